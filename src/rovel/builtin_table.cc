// The table of built-in functions. Each row: lower-case name, minimum and maximum
// argument count (-1: any), strict, body over evaluated arguments, special form.
// A row whose body is nullptr yields the error value until its body is written.
#include <array>

#include "rovel/builtins.h"
#include "rovel/builtins_convert.h"
#include "rovel/builtins_list.h"
#include "rovel/builtins_number.h"
#include "rovel/builtins_string.h"
#include "rovel/functions.h"

namespace rovel {

namespace {

constexpr int64_t kAny = -1;

// The order is fixed: it is the order of the published table.
constexpr std::array<BuiltinFunction, kBuiltinCount> kBuiltins = {{
    {"unparse", {1, 1}, false, nullptr, &evaluateUnparse},
    {"eval", {1, 1}, false, nullptr, &evaluateEval},
    {"ifthenelse", {3, 3}, false, nullptr, &evaluateIfThenElse},
    {"strcat", {0, kAny}, false, &BuiltinStrcat, &evaluateStrcat},
    {"substr", {2, 3}, true, &BuiltinSubstr, nullptr},
    {"size", {1, 1}, true, &BuiltinSize, nullptr},
    {"tolower", {1, 1}, true, &BuiltinToLower, nullptr},
    {"toupper", {1, 1}, true, &BuiltinToUpper, nullptr},
    {"floor", {1, 1}, true, &BuiltinFloor, nullptr},
    {"ceiling", {1, 1}, true, &BuiltinCeiling, nullptr},
    {"ceil", {1, 1}, true, &BuiltinCeiling, nullptr},
    {"round", {1, 1}, true, &BuiltinRound, nullptr},
    {"random", {0, 1}, false, &BuiltinRandom, nullptr},
    {"int", {1, 1}, true, &BuiltinInt, nullptr},
    {"real", {1, 1}, true, &BuiltinReal, nullptr},
    {"isundefined", {1, 1}, true, &BuiltinIsUndefined, nullptr},
    {"iserror", {1, 1}, true, &BuiltinIsError, nullptr},
    {"isstring", {1, 1}, true, &BuiltinIsString, nullptr},
    {"isinteger", {1, 1}, true, &BuiltinIsInteger, nullptr},
    {"isreal", {1, 1}, true, &BuiltinIsReal, nullptr},
    {"isboolean", {1, 1}, true, &BuiltinIsBoolean, nullptr},
    {"islist", {1, 1}, true, &BuiltinIsList, nullptr},
    {"isrovel", {1, 1}, true, &BuiltinIsRovel, nullptr},
    {"time", {0, 0}, false, nullptr, nullptr},
    {"member", {2, 2}, true, &BuiltinMember, nullptr},
    {"stringlistmember", {2, 3}, true, nullptr, nullptr},
    {"stringlistimember", {2, 3}, true, nullptr, nullptr},
    {"regexp", {2, 3}, true, nullptr, nullptr},
    {"string", {1, 1}, true, &BuiltinString, nullptr},
    {"bool", {1, 1}, true, &BuiltinBool, nullptr},
    {"pow", {2, 2}, true, &BuiltinPow, nullptr},
    {"quantize", {2, 2}, true, &BuiltinQuantize, nullptr},
    {"sum", {1, 1}, true, &BuiltinSum, nullptr},
    {"avg", {1, 1}, true, &BuiltinAvg, nullptr},
    {"min", {1, 1}, true, &BuiltinMin, nullptr},
    {"max", {1, 1}, true, &BuiltinMax, nullptr},
    {"join", {1, kAny}, true, &BuiltinJoin, nullptr},
    {"split", {1, 2}, true, &BuiltinSplit, nullptr},
    {"splitusername", {1, 1}, true, &BuiltinSplitUserName, nullptr},
    {"splitslotname", {1, 1}, true, &BuiltinSplitSlotName, nullptr},
    {"strcmp", {2, 2}, true, &BuiltinStrcmp, nullptr},
    {"stricmp", {2, 2}, true, &BuiltinStricmp, nullptr},
    {"versioncmp", {2, 2}, true, nullptr, nullptr},
    {"version_in_range", {3, 3}, true, nullptr, nullptr},
    {"versionge", {2, 2}, true, nullptr, nullptr},
    {"versiongt", {2, 2}, true, nullptr, nullptr},
    {"versionle", {2, 2}, true, nullptr, nullptr},
    {"versionlt", {2, 2}, true, nullptr, nullptr},
    {"versioneq", {2, 2}, true, nullptr, nullptr},
    {"countmatches", {2, 2}, false, nullptr, &evaluateCountMatches},
    {"evalineachcontext", {2, 2}, false, nullptr, &evaluateEvalInEachContext},
    {"formattime", {0, 2}, false, nullptr, nullptr},
    {"interval", {1, 1}, true, nullptr, nullptr},
    {"identicalmember", {2, 2}, true, &BuiltinIdenticalMember, nullptr},
    {"anycompare", {3, 3}, true, &BuiltinAnyCompare, nullptr},
    {"allcompare", {3, 3}, true, &BuiltinAllCompare, nullptr},
    {"stringlistsize", {1, 2}, true, nullptr, nullptr},
    {"stringlistsum", {1, 2}, true, nullptr, nullptr},
    {"stringlistavg", {1, 2}, true, nullptr, nullptr},
    {"stringlistmin", {1, 2}, true, nullptr, nullptr},
    {"stringlistmax", {1, 2}, true, nullptr, nullptr},
    {"stringlistsintersect", {2, 3}, true, nullptr, nullptr},
    {"stringlistsubsetmatch", {2, 3}, true, nullptr, nullptr},
    {"stringlistregexpmember", {2, 4}, true, nullptr, nullptr},
    {"regexpmember", {2, 3}, true, nullptr, nullptr},
    {"regexps", {3, 4}, true, nullptr, nullptr},
    {"replace", {3, 4}, true, nullptr, nullptr},
    {"replaceall", {3, 4}, true, nullptr, nullptr},
    {"textmatch", {2, 2}, true, nullptr, nullptr},
    {"textmatchall", {1, 1}, false, nullptr, nullptr},  // special form, body to come
}};

}  // namespace

std::span<const BuiltinFunction> BuiltinFunctions() { return kBuiltins; }

}  // namespace rovel

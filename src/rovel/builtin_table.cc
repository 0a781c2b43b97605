// The table of built-in functions. Each row: lower-case name, minimum and maximum
// argument count (-1: any), strict, body over evaluated arguments, special form.
// A row whose body is nullptr yields the error value until its body is written.
#include <array>

#include "rovel/builtins/builtins.h"
#include "rovel/builtins/builtins_convert.h"
#include "rovel/builtins/builtins_list.h"
#include "rovel/builtins/builtins_number.h"
#include "rovel/builtins/builtins_regex.h"
#include "rovel/builtins/builtins_string.h"
#include "rovel/builtins/builtins_strlist.h"
#include "rovel/builtins/builtins_textsearch.h"
#include "rovel/builtins/builtins_time.h"
#include "rovel/functions.h"

namespace rovel {

namespace {

// Used as a maximum only: strcat takes zero or more arguments and join takes one or more, while a
// fixed count has equal bounds, as in pow with {2, 2}. In the rows below, a null body goes
// together with a special form, and strcat alone has both. The strict flag has to be set for each
// row by itself: random, time and formattime have an ordinary body and are still not strict. Two
// names may share a body, as ceil does with ceiling and replaceall with regexps.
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
    {"time", {0, 0}, false, &BuiltinTime, nullptr},
    {"member", {2, 2}, true, &BuiltinMember, nullptr},
    {"stringlistmember", {2, 3}, true, &BuiltinStringListMember, nullptr},
    {"stringlistimember", {2, 3}, true, &BuiltinStringListIMember, nullptr},
    {"regexp", {2, 3}, true, &BuiltinRegexp, nullptr},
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
    {"versioncmp", {2, 2}, true, &BuiltinVersionCmp, nullptr},
    {"version_in_range", {3, 3}, true, &BuiltinVersionInRange, nullptr},
    {"versionge", {2, 2}, true, &BuiltinVersionGe, nullptr},
    {"versiongt", {2, 2}, true, &BuiltinVersionGt, nullptr},
    {"versionle", {2, 2}, true, &BuiltinVersionLe, nullptr},
    {"versionlt", {2, 2}, true, &BuiltinVersionLt, nullptr},
    {"versioneq", {2, 2}, true, &BuiltinVersionEq, nullptr},
    {"countmatches", {2, 2}, false, nullptr, &evaluateCountMatches},
    {"evalineachcontext", {2, 2}, false, nullptr, &evaluateEvalInEachContext},
    {"formattime", {0, 2}, false, &BuiltinFormatTime, nullptr},
    {"interval", {1, 1}, true, &BuiltinInterval, nullptr},
    {"identicalmember", {2, 2}, true, &BuiltinIdenticalMember, nullptr},
    {"anycompare", {3, 3}, true, &BuiltinAnyCompare, nullptr},
    {"allcompare", {3, 3}, true, &BuiltinAllCompare, nullptr},
    {"stringlistsize", {1, 2}, true, &BuiltinStringListSize, nullptr},
    {"stringlistsum", {1, 2}, true, &BuiltinStringListSum, nullptr},
    {"stringlistavg", {1, 2}, true, &BuiltinStringListAvg, nullptr},
    {"stringlistmin", {1, 2}, true, &BuiltinStringListMin, nullptr},
    {"stringlistmax", {1, 2}, true, &BuiltinStringListMax, nullptr},
    {"stringlistsintersect", {2, 3}, true, &BuiltinStringListsIntersect, nullptr},
    {"stringlistsubsetmatch", {2, 3}, true, &BuiltinStringListSubsetMatch, nullptr},
    {"stringlistregexpmember", {2, 4}, true, &BuiltinStringListRegexpMember, nullptr},
    {"regexpmember", {2, 3}, true, &BuiltinRegexpMember, nullptr},
    {"regexps", {3, 4}, true, &BuiltinRegexps, nullptr},
    {"replace", {3, 4}, true, &BuiltinReplace, nullptr},
    {"replaceall", {3, 4}, true, &BuiltinRegexps, nullptr},
    {"textmatch", {2, 2}, true, &BuiltinTextMatch, nullptr},
    {"textmatchall", {1, 1}, false, nullptr, &evaluateTextMatchAll},
}};

}  // namespace

// The span views a constexpr array with static storage, so it stays valid for the whole run, and
// callers may keep it or pointers to its rows. Rows come in table order, which is not
// alphabetical, so a binary search by name would not work on it. The array's length is
// kBuiltinCount and must change along with the rows: one row too many does not compile, but one
// too few compiles and leaves a default-initialized row at the end of this span.
std::span<const BuiltinFunction> BuiltinFunctions() { return kBuiltins; }

}  // namespace rovel

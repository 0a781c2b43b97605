// Regular expressions of the record language (the RE2 dialect: Perl syntax, named
// groups, no back-references, matching in time linear in the text): the process-wide
// cache of compiled patterns, and the bodies of regexp, regexpmember, regexps (and
// replaceall, the same function), replace and stringlistregexpmember.
//
// Every call is safe from any number of threads: the cache is sharded, each shard
// under its own lock, and a compiled pattern is immutable and shared. The cache
// holds at most 1024 patterns and drops the least recently used one when full, so
// that patterns built from record data, a new one per row, neither grow it nor
// push out the patterns every row of other queries uses; each thread also keeps
// its last few small patterns, so a scan worker compiles a text it meets row
// after row once. The built-ins charge each
// pattern they compile (a hit costs nothing) to the evaluation's work, so that an
// evaluation compiling large patterns one after another ends with error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "rovel/value.h"

namespace re2 {
class RE2;
}

namespace rovel {

class Evaluator;

inline constexpr int64_t kRegexpCacheLimit = 1024;
// The bytes it holds (patterns, compiled programs, error texts) stay under this;
// an entry bigger than a sixteenth of it is not kept at all.
inline constexpr int64_t kRegexpCacheBytes = int64_t{64} << 20;

// The compiled form of `pattern` (options already written into it as "(?i)" and
// the like), from the cache or compiled and cached now. A pattern the engine
// refuses gives its error; failures are cached too. Charges no work.
base::Result<std::shared_ptr<const re2::RE2>> compileRegexpCached(std::string_view pattern);

// The work (as Evaluator::chargeWork takes it) that the built-ins charge for
// compiling `pattern` before the engine starts: an upper bound, from the text,
// of what parsing it may cost. The compiled program is charged after.
int64_t RegexpParseWork(std::string_view pattern);

// Entries in the cache now, and the bytes counted for them (for tests; racy under
// concurrent use).
int64_t RegexpCacheSize();
int64_t RegexpCacheBytes();
// Patterns compiled (cache misses) since the process started.
int64_t RegexpCompiles();

// Bodies of the built-ins (see functions.h).
Value BuiltinRegexp(Evaluator& ev, std::span<const Value> args);
Value BuiltinRegexpMember(Evaluator& ev, std::span<const Value> args);
Value BuiltinRegexps(Evaluator& ev, std::span<const Value> args);
Value BuiltinReplace(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListRegexpMember(Evaluator& ev, std::span<const Value> args);

}  // namespace rovel

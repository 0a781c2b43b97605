// Two-sided matchmaking: the resources of a table whose Requirements accept a
// request record and that the request's Requirements accepts, each evaluated
// in its own record with the other as its target, ordered by the request's
// Rank. The request side is worked out and compiled once per call; every
// visible record of the table is tested (match_candidate.h), on parallel
// workers when the table is large enough and query slots are free. Results
// are merged in scan-task order, so the serial and parallel scans return the
// same matches in the same order.
//
// Threads: any number of matches may run at once on one table. The request
// record is borrowed: it is linked to each resource as its target on the
// serial paths (its previous target link is restored on every exit) and
// must not be read by another thread during the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/match/match_candidate.h"
#include "rovel/collections/vm/query.h"

namespace rovel {
class Rovel;
}

namespace rovel::collections {

class Collection;

struct RankedMatch {
  std::shared_ptr<Rovel> Ad;
  double Rank = 0;  // 0 when HasRank is false
  bool HasRank = false;
};

// The matching resources in scan order, unsorted. Each walk runs the whole
// match again; false from the visitor ends it.
using MatchVisitor = std::function<bool(const std::shared_ptr<Rovel>& ad)>;
using MatchSeq = std::function<void(const MatchVisitor& visit)>;
MatchSeq Match(const Collection& c, std::shared_ptr<Rovel> job);

// The best limit matches (every match when limit is 0 or less): ranked ones
// first, higher ranks first, a NaN rank after every number; equal ranks and
// unranked matches keep their scan order. A survivor whose record cannot be
// decoded is dropped without being replaced. No request: empty.
std::vector<std::shared_ptr<Rovel>> MatchSorted(const Collection& c, std::shared_ptr<Rovel> job,
                                                std::int64_t limit);
std::vector<RankedMatch> MatchSortedRanked(const Collection& c, std::shared_ptr<Rovel> job,
                                           std::int64_t limit);
// As a reader without the data key: sealed resource attributes read as
// undefined, in the tests and in the returned records.
std::vector<std::shared_ptr<Rovel>> MatchSortedRedacted(const Collection& c,
                                                        std::shared_ptr<Rovel> job,
                                                        std::int64_t limit);
std::vector<RankedMatch> MatchSortedRankedRedacted(const Collection& c,
                                                   std::shared_ptr<Rovel> job,
                                                   std::int64_t limit);
// Only matches whose record satisfies filter (boolean true). A filter of
// blanks is no filter; one that does not parse returns the parser's error.
[[nodiscard]] base::Result<std::vector<RankedMatch>> MatchSortedRankedFiltered(
    const Collection& c, std::shared_ptr<Rovel> job, std::string_view filter, std::int64_t limit);
[[nodiscard]] base::Result<std::vector<RankedMatch>> MatchSortedRankedFilteredRedacted(
    const Collection& c, std::shared_ptr<Rovel> job, std::string_view filter, std::int64_t limit);

std::vector<RankedMatch> matchSortedRankedAs(const Collection& c, std::shared_ptr<Rovel> job,
                                             std::int64_t limit, bool redacted);
[[nodiscard]] base::Result<std::vector<RankedMatch>> matchSortedRankedFilteredAs(
    const Collection& c, std::shared_ptr<Rovel> job, std::string_view filter, std::int64_t limit,
    bool redacted);

// The survivors in scan order.
// With keep above 0 only the best keep survivors are wanted, and each
// worker's lists may hold no more than them.
std::vector<rankedMatch> collectMatches(const Collection& c, const std::shared_ptr<Rovel>& job,
                                        bool deferMat, bool redacted, std::int64_t keep = 0);
// One match's task t: the resources it covers tested by worker w into out.
using matchTaskFn =
    std::function<void(matchWorker& w, std::size_t t, std::vector<rankedMatch>& out)>;
// Runs the tasks on up to min(queryPar, nTasks) workers holding query slots
// taken without waiting (each on its own copy of the request) when
// wantParallel, the request prints and parses back and at least 2 slots were
// free; otherwise serially on the caller's request. Results in task order.
std::vector<rankedMatch> runMatchTasks(const Collection& c, const std::shared_ptr<Rovel>& job,
                                       const jobPlan& plan, bool deferMat, std::size_t nTasks,
                                       bool wantParallel, const matchTaskFn& fn);
// As collectMatches, never deferred, with the index candidates of the
// filter's probes too (filter may be null).
std::vector<rankedMatch> collectMatchesFiltered(const Collection& c,
                                                const std::shared_ptr<Rovel>& job,
                                                const vm::QueryPtr& filter, bool redacted);
// Forces the scan to one worker (parallel false) or lets it take query slots.
std::vector<rankedMatch> taskMatches(const Collection& c, const std::shared_ptr<Rovel>& job,
                                     const jobPlan& plan, bool deferMat, bool parallel = true);
// The tree test over every record with its parent's attributes merged in.
std::vector<rankedMatch> serialScanMatches(const Collection& c, const std::shared_ptr<Rovel>& job,
                                           bool redacted);

jobPlan compileJobSide(const Collection& c, Rovel& job);
// The value of the first attribute named Requirements (Rank), any letter
// case, of the request's tree; null when there is none.
ast::ExprPtr jobRequirementsExpr(const Rovel& job);
ast::ExprPtr jobRankExpr(const Rovel& job);

// Every match, best first as MatchSortedRanked orders them, left as found:
// a survivor decided on its stored bytes keeps only those (a copy), so that a
// caller reading a few attributes never decodes it.
std::vector<rankedMatch> matchSurvivorsRankedAs(const Collection& c, std::shared_ptr<Rovel> job,
                                                bool redacted);
// One attribute of a survivor as the decoded record evaluates it: a stored
// literal read in place, anything else from the record decoded now (undefined
// when it cannot be).
Value survivorAttr(rankedMatch& s, const Collection& c, std::string_view name);

// Sorts the survivors, keeps the first limit (all when limit is 0 or less)
// and decodes them; one that cannot be decoded is dropped.
std::vector<RankedMatch> rankMatches(std::vector<rankedMatch>& survivors, const Collection& c,
                                     std::int64_t limit);
// Stable: ranked before unranked, higher rank first, NaN after every number.
void sortSurvivors(std::vector<rankedMatch>& s);

}  // namespace rovel::collections

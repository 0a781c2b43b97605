// Rechoosing the hot attribute set of a table from its recent records and
// its read demand (the set itself: store/hot_names.cc).
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/hot_closure.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

// Records the closure decodes at most: choosing itself walks the encoded
// samples without decoding them.
constexpr std::size_t kHotClosureSamples = 256;

// The given names with every attribute that the first samples reach from
// them through attribute references, each spelled as given, else as first
// met in the samples, else lower-cased; sorted by byte order.
NameList closeHotSet(const Collection& c, const RecordSamples& samples, const NameList& given,
                     const std::map<std::string, std::string>& spelling) {
  std::map<std::string, std::string> wanted;  // lower-cased -> spelling, "" when not given
  std::vector<std::string> roots;
  for (const auto& n : given) {
    if (wanted.emplace(ast::LowerName(n), n).second) roots.push_back(n);
  }
  for (std::size_t i = 0; i < samples.size() && i < kHotClosureSamples; i++) {
    auto rec = c.decodeWire(samples[i]);
    if (!rec || *rec == nullptr) continue;
    for (auto& n : astClosure(**rec, roots).first) wanted.emplace(std::move(n), std::string());
  }
  NameList out;
  for (const auto& [folded, given_] : wanted) {
    if (!given_.empty()) {
      out.push_back(given_);
    } else if (auto it = spelling.find(folded); it != spelling.end()) {
      out.push_back(it->second);
    } else {
      out.push_back(folded);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::int64_t Collection::RefreshHotSet(std::int64_t sampleCount, std::int64_t maxNames) {
  if (maxNames <= 0) return 0;
  const RecordSamples samples = CollectSamplesRecentN(sampleCount);
  std::map<std::string, std::int64_t> freq;
  std::map<std::string, std::string> spelling;
  for (std::size_t i = 0; i < samples.size(); i++) {
    (void)wire::Ad(samples[i]).ForEachNamed(intern_.get(), [&](std::string_view name, std::string_view) {
      std::string f = ast::LowerName(name);
      if (++freq[f] == 1) spelling.emplace(std::move(f), std::string(name));
      return true;
    });
  }
  if (freq.empty()) return 0;
  // The demand is read once per candidate before sorting: counters that move
  // during the sort would make its order inconsistent.
  struct candidate {
    const std::string* name;
    std::int64_t reads, freq;
  };
  std::vector<candidate> cands;
  std::int64_t withDemand = 0;
  for (const auto& [name, n] : freq) {
    auto d = demand_->countsFor(name);
    const std::int64_t reads = d ? d->reads.load(std::memory_order_relaxed) : 0;
    if (reads > 0) withDemand++;
    cands.push_back({&name, reads, n});
  }
  std::sort(cands.begin(), cands.end(), [](const candidate& a, const candidate& b) {
    if (a.reads != b.reads) return a.reads > b.reads;
    if (a.freq != b.freq) return a.freq > b.freq;
    return *a.name < *b.name;
  });
  std::int64_t take = maxNames;
  if (withDemand > 0 && withDemand < take) take = withDemand;
  take = std::min<std::int64_t>(take, static_cast<std::int64_t>(cands.size()));
  NameList chosen;
  for (std::int64_t i = 0; i < take; i++) chosen.push_back(spelling.at(*cands[static_cast<std::size_t>(i)].name));
  const NameList closed = closeHotSet(*this, samples, ensureHotDefaults(std::move(chosen)), spelling);
  installHotNames(closed);
  return static_cast<std::int64_t>(closed.size());
}

}  // namespace rovel::collections

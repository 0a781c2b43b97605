// Feeds arbitrary bytes to spoke discovery: the text is cut at line feeds
// into a jobqd record, a spoke record and a bare address, which go through
// a whole pass (with a collector that answers with those records), the host
// check and the address reader. Nothing may crash or hang; a host read from
// an address is lower-cased, and a pass pairs no jobqd it did not match.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/federate/discovery.h"

namespace {

using Ads = std::vector<std::shared_ptr<rovel::Rovel>>;

class fixedCollector : public federate::CollectorQuerier {
 public:
  Ads jobqds, spokes;
  base::Result<Ads> Query(const base::ContextPtr&, std::string_view type, std::string_view,
                          const std::vector<std::string>&) override {
    return type == "Jobqd" ? jobqds : spokes;
  }
};

std::shared_ptr<rovel::Rovel> record(std::string_view text) {
  auto tree = rovel::parser::ParseRovel(text);
  if (!tree) return nullptr;
  return rovel::Rovel::FromAST(*tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    parts.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  parts.push_back(text);
  const std::string_view address = parts.back();

  const std::string host = federate::primaryHost(address);
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  const auto resolve = [address](const base::ContextPtr&,
                                 std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{std::string(address), "10.0.0.1", "::1"};
  };
  auto ctx = base::Context::Background();
  (void)federate::hostValid(ctx, address, address, resolve);
  (void)federate::hostPart(address);

  auto collector = std::make_shared<fixedCollector>();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (auto r = record(parts[i])) {
      collector->jobqds.push_back(r);
      collector->spokes.push_back(r);
    }
  }
  federate::Discovery d;
  d.Collector = collector;
  d.JobqdConstraint = "true";
  d.Resolve = resolve;
  auto pass = d.Discover(ctx);
  for (const auto& [jobqd, spoke] : pass.snapshot.Spokes) {
    if (!pass.snapshot.Matched.contains(jobqd)) std::abort();
  }
  (void)d.ValidateRestored(ctx, address, address);
  return 0;
}

/*
 * Lists the features a server can offer, writes a feature list as session attributes, and parses a
 * peer's attributes into answers about its features. The parsed set is optional, which keeps a
 * peer that announced nothing apart from one that announced an empty list. The first case gives
 * Unknown and falls back to the baseline set, the second a plain No.
 */
#include "rovel/dbrpc/features.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"

namespace rovel::dbrpc {

const std::vector<Feature>& ServerFeatures() {
  // Order matters here: the first ten names form the baseline, so a name inserted among them
  // changes what is assumed of silent peers.
  static const std::vector<Feature> all = {
      "projrefs",     "rawwire",     "rawwirerefs", "pagination",   "topk",          "archiveagg",
      "bucketagg",    "extagg",      "watchwire",   "txnread",      "join",          "joinwire",
      "joinchain",    "joinchainwire", "queryvalues", "valuedict",  "evaltypes",     "namedagg",
      "joinexplain",  "typedgroups", "joinagg",     "joinstats",    "primarykey",    "insertselect",
      "insertrows",   "joinband",    "topkrows",    "frameext",     "streamcancel",  "wirenames",
      "groupexpr",    "aggexpr",     "quantiles",   "archiveappendwire", "wirewrites",
  };
  return all;
}

const std::set<Feature, std::less<>>& baselineFeatures() {
  // Takes "projrefs" up to "txnread"; "join", the eleventh, is outside.
  static const std::set<Feature, std::less<>> base(ServerFeatures().begin(), ServerFeatures().begin() + 10);
  return base;
}

bool isJoinFeature(std::string_view f) {
  static constexpr std::string_view joins[] = {"join",        "joinwire", "joinchain", "joinchainwire",
                                               "joinexplain", "joinagg",  "joinband",  "joinstats"};
  return std::find(std::begin(joins), std::end(joins), f) != std::end(joins);
}

std::string_view String(Support s) {
  switch (s) {
    case Support::No: return "no";
    case Support::Yes: return "yes";
    default: return "unknown";
  }
}

SessionAttrMap sessionAttrsFor(const std::vector<Feature>& features) {
  // Sorting a copy makes the text independent of the caller's order: topk and join give
  // "join,topk".
  std::vector<Feature> sorted = features;
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (const auto& f : sorted) {
    if (!joined.empty()) joined += ',';
    joined += f;
  }
  return {{std::string(kAttrProtocolVersion), std::to_string(kProtocolVersion)},
          {std::string(kAttrProtocolFeatures), joined}};
}

std::vector<std::string> ClientSessionAttrNames() {
  return {std::string(kAttrProtocolVersion), std::string(kAttrProtocolFeatures)};
}

int parseProtocol(std::string_view text) {
  text = base::TrimSpace(text);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing stops at the first character that is no digit, so the end test is what turns "17x"
  // into 0; a number too large for int is caught by ec.
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return 0;
  return v;
}

PeerInfo PeerInfo::FromAttrs(const SessionAttrMap& attrs) {
  PeerInfo p;
  if (attrs.empty()) return p;
  p.attrsGiven = true;
  if (auto it = attrs.find(std::string(kAttrProtocolVersion)); it != attrs.end()) p.protocol = parseProtocol(it->second);
  if (auto it = attrs.find(std::string(kAttrProtocolFeatures)); it != attrs.end()) {
    // The set is created before any name is read, so an empty attribute still counts as announced.
    p.features.emplace();
    std::string_view rest = it->second;
    for (;;) {
      // Without a further comma c is npos, substr takes all that remains, and the loop ends after
      // that piece.
      const size_t c = rest.find(',');
      std::string_view piece = base::TrimSpace(rest.substr(0, c));
      if (!piece.empty()) p.features->emplace(piece);
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  return p;
}

Support PeerInfo::Supports(std::string_view f) const {
  if (!features) return Support::Unknown;
  return features->contains(f) ? Support::Yes : Support::No;
}

bool PeerInfo::SupportsNewer(std::string_view f) const {
  switch (Supports(f)) {
    case Support::Yes: return true;
    case Support::No: return false;
    // Only a silent peer gets here; an announced list is final even for baseline names.
    default: return baselineFeatures().contains(f);
  }
}

}  // namespace rovel::dbrpc

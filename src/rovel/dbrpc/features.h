// Protocol version and features. A server publishes its protocol version and
// the names of the optional capabilities it serves as two session attributes
// of the security handshake; a client hands what it got to its Client, which
// answers feature questions from them. Pure data; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::dbrpc {

inline constexpr int kProtocolVersion = 17;
inline constexpr std::string_view kAttrProtocolVersion = "DBProtocolVersion";
inline constexpr std::string_view kAttrProtocolFeatures = "DBProtocolFeatures";

using Feature = std::string;
using SessionAttrMap = std::map<std::string, std::string>;

// Every feature a server of this version can offer, in their fixed order.
const std::vector<Feature>& ServerFeatures();
// What a peer that did not announce its features is assumed to have.
const std::set<Feature, std::less<>>& baselineFeatures();
// The join features and the "wirewrites" feature, which a server may withhold.
bool isJoinFeature(std::string_view f);

enum class Support : uint8_t { Unknown = 0, No = 1, Yes = 2 };
std::string_view String(Support s);

// The two attributes for a list of features (sorted copy, comma-joined).
SessionAttrMap sessionAttrsFor(const std::vector<Feature>& features);
// The attribute names a client asks for in its handshake.
std::vector<std::string> ClientSessionAttrNames();
// Trimmed decimal; anything else, or a negative number, is 0.
int parseProtocol(std::string_view text);

// What a client learnt of its peer.
struct PeerInfo {
  int protocol = 0;
  std::optional<std::set<Feature, std::less<>>> features;  // absent: not announced
  bool attrsGiven = false;

  static PeerInfo FromAttrs(const SessionAttrMap& attrs);
  Support Supports(std::string_view f) const;
  bool SupportsNewer(std::string_view f) const;
};

}  // namespace rovel::dbrpc

// Records in Tolvan messages: an entry count, one "name = expression" string
// per attribute (old record syntax), then the record's MyType and TargetType.
//
// Private attributes are withheld unless asked for; one sent while the stream has
// a key but is not sealing goes out as a secret: the marker "ZKM", then the entry
// in a frame of its own with sealing switched on for it. A secret entry switches
// the stream's sealing state, which both directions share: no other thread may
// use the stream until the record is written or read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/version/version.h"

namespace tolvan::message {

inline constexpr int64_t PutNoTypes = 1;
inline constexpr int64_t PutNoPrivate = 2;
inline constexpr int64_t PutServerTime = 4;
inline constexpr int64_t PutIncludePrivate = 32;
inline constexpr int64_t kServerTimeValue = 1699200000;

struct PutRovelOptions {
  int64_t Flags = 0;
  std::vector<std::string> Whitelist;
  std::vector<std::string> PrivateAttrs;
  std::optional<version::VelmarVersion> PeerVersion;
};

base::Status PutRovel(Message& m, const base::ContextPtr& ctx, const rovel::Rovel& r);
base::Status PutRovelWithOptions(Message& m, const base::ContextPtr& ctx, const rovel::Rovel& r,
                                 const PutRovelOptions* opts);
base::Result<std::shared_ptr<rovel::Rovel>> GetRovel(Message& m, const base::ContextPtr& ctx);
// limit in bytes of entry texts with their terminators; 0 or less: none.
base::Result<std::shared_ptr<rovel::Rovel>> GetRovelWithMaxSize(Message& m, const base::ContextPtr& ctx,
                                                               int64_t limit);

bool RovelAttributeIsPrivateV1(std::string_view name);
bool RovelAttributeIsPrivateV2(std::string_view name);
bool RovelAttributeIsPrivateAny(std::string_view name);

std::vector<std::string> filterAttributesByPrivacy(const std::vector<std::string>& names, bool excludePrivate,
                                                   bool excludePrefixed, const std::vector<std::string>& privateList);
std::vector<std::string> filterAttributesByWhitelist(const std::vector<std::string>& names, const rovel::Rovel& r,
                                                     const std::vector<std::string>& whitelist, bool excludePrivate,
                                                     bool excludePrefixed,
                                                     const std::vector<std::string>& privateList);

base::Status putSecretExpr(Message& m, const base::ContextPtr& ctx, std::string_view text);
base::Result<std::string> getSecretString(Message& m, const base::ContextPtr& ctx);
base::Result<std::string> getSecretStringWithMaxSize(Message& m, const base::ContextPtr& ctx, int64_t limit);
base::Status parseAndInsertExpression(rovel::Rovel& r, std::string_view text);
// False when the value is not a simple literal ("not a simple literal").
bool tryInsertLiteral(rovel::Rovel& r, std::string_view name, std::string_view value);

}  // namespace tolvan::message

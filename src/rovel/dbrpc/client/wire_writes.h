// Record writes that carry their records in the binary record format with
// inline names instead of the old line syntax: the server's decoding and
// checks of such a record, the single and batched inserts inside a
// transaction, and the client calls (wire_writes_client.cc).
//
// A record whose top-level names the old line syntax cannot hold is refused
// (a replicated insert travels as old text), and so is one that nests deeper
// than a record may be stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/dbrpc/frame.h"

namespace rovel {
class Rovel;
}

namespace rovel::dbrpc {

class Client;
class Tx;

// Whether the old line syntax can write an attribute of this name.
bool oldTextName(std::string_view name);

// The record of an encoded write, checked as above; the errors begin with
// opName and key (an archive's name for appends). A nesting error stays
// recognisable as the record codec's depth error.
[[nodiscard]] base::Result<ast::RovelPtr> decodeWireWrite(std::string_view opName, std::string_view key,
                                                          std::string_view bytes);

// Takes one accepted insert into the transaction; a refusal text when it
// cannot.
using WireAdSink =
    std::function<std::optional<std::string>(std::string_view key, ast::RovelPtr ad, std::string_view bytes)>;

// The items of one NewRovelWire (batch false) or NewRovelBatchWire request,
// read and checked from the payload after its transaction id. The checks need
// no transaction, so they run before its lock is taken and pipelined batches
// of one transaction decode side by side.
struct WireItem {
  std::string_view key;    // views into the request's frame
  std::string_view bytes;
  ast::RovelPtr ad;        // null when refused
  std::string refusal;
};
struct WireItems {
  std::vector<WireItem> items;
  // The payload ended early or its count cannot be; the items read before
  // are still taken.
  bool bad = false;
};
[[nodiscard]] WireItems readWireItems(reader payload, bool batch);

// The reply to the items, each accepted record handed to buffer in order.
std::string applyWireItems(uint64_t reqID, WireItems& items, bool batch, const WireAdSink& buffer);

// Appends one record to the archive table in wire form.
[[nodiscard]] base::Status ArchiveAppendWire(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                             std::string_view archive, const rovel::Rovel& ad);

// The client's refusal when the server advertised features without this
// one; none when it advertised it or no list at all.
[[nodiscard]] base::Status refuseWireWrites(const Client& c, std::string_view feature);
// A wire-form write's reply status as an error (none for 0).
[[nodiscard]] base::Status wireWriteStatus(const Client& c, std::string_view feature, int32_t status, reader body);

// The encoded form of a record a wire-form write carries: inline names, no
// hot-attribute table, every attribute (private ones too).
[[nodiscard]] base::Result<std::string> encodeWireAd(const ast::Rovel& ad);

}  // namespace rovel::dbrpc

// Writes through the consensus group: a Batch of record operations, encoded
// as JSON (one log entry, or the body of one "apply" request to the group's
// control command), and the client that sends requests to the group,
// following the replies that name another node as the leader.
//
// The JSON form is {"ops":[...]} without white space; each op has the members
// "k", "t", "key", "n", "v", "w" in this order, "t", "n", "v" and "w" left out
// when empty, "w" in standard base64 with padding; a batch without ops writes
// "ops" as null. Strings escape <, > and & as \u003c, \u003e and \u0026. What
// Encode writes DecodeBatch reads back unchanged; text that is not UTF-8 is
// refused by Encode rather than altered.
//
// Threads: a Batch belongs to one caller. A ControlClient holds no state that
// a call changes; it may be used from several threads when its exchange
// function may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}

namespace consistent {

// The command numbers of the consensus transport and of the control command.
inline constexpr int64_t kTransportCommand = 74002;
inline constexpr int64_t kControlCommand = 74003;

// The consensus engine's refusal on a node that is not the leader. The engine
// side returns it (or an error wrapping it); the control command turns it into
// a redirect, found through the error chain with base::Is.
inline const base::Error ErrNotLeader = base::Error::Sentinel("node is not the leader");

// An exchange that never delivered its request (no connection, or no
// finished handshake in time): an exchange function marks such a failure
// with it, and the client then asks another member it knows.
inline const base::Error ErrUnreachable = base::Error::Sentinel("member unreachable");

// Operation kinds of a batch.
enum OpKind : uint8_t { OpNewRovel = 0, OpDestroyRovel = 1, OpSetAttribute = 2, OpDeleteAttribute = 3 };

// DecodeBatch refuses a batch of more operations than this: a hostile text of
// empty objects would otherwise cost far more memory than its size.
inline constexpr size_t kMaxBatchOps = 1 << 20;
// Nesting that DecodeBatch follows inside members it ignores.
inline constexpr int kMaxBatchNesting = 64;

struct Op {
  OpKind Kind = OpNewRovel;
  std::string Table;  // empty: the applying node's default table
  std::string Key;
  std::string Name;   // the attribute of OpSetAttribute and OpDeleteAttribute
  std::string Value;  // OpNewRovel: old-syntax record text; OpSetAttribute: expression text
  std::string Wire;   // OpNewRovel: the record in wire form; wins over Value

  // The record of a create operation: Wire decoded when not empty (failure:
  // "decoding wire record: <cause>"), else Value parsed as old-syntax text.
  [[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> ad() const;

  bool operator==(const Op&) const = default;
};

struct Batch {
  // Each appends one op and returns this batch, so calls chain. Arguments are
  // not checked; fields an operation does not set stay empty.
  Batch& NewRovel(std::string key, std::string text);
  Batch& DestroyRovel(std::string key);
  Batch& SetAttribute(std::string key, std::string name, std::string expr);
  Batch& DeleteAttribute(std::string key, std::string name);
  Batch& NewRovelIn(std::string table, std::string key, std::string text);
  Batch& NewRovelWireIn(std::string table, std::string key, std::string text, std::string wire);
  Batch& DestroyRovelIn(std::string table, std::string key);
  Batch& SetAttributeIn(std::string table, std::string key, std::string name, std::string expr);
  Batch& DeleteAttributeIn(std::string table, std::string key, std::string name);

  [[nodiscard]] bool Empty() const { return Ops.empty(); }

  // The JSON text (see the top of this file). Fails, naming the op, when a
  // text is not UTF-8.
  [[nodiscard]] base::Result<std::string> Encode() const;

  bool operator==(const Batch&) const = default;

  std::vector<Op> Ops;
};

[[nodiscard]] Batch NewBatch();

// A batch from its JSON text: member names match without regard to case,
// unknown members are ignored, an absent or null "ops" is an empty batch.
// Failure: "consistent: decoding batch: <cause>".
[[nodiscard]] base::Result<Batch> DecodeBatch(std::string_view text);

// The register request: ControlOp "register", PeerID, PeerAddress.
[[nodiscard]] std::shared_ptr<rovel::Rovel> BuildRegisterRequest(const std::string& id, const std::string& addr);
// The apply request of b: ControlOp "apply" and Batch, the JSON text.
[[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> BuildApplyRequest(const Batch& b);

// Sends one request record to an address and returns the reply record.
using ExchangeFn = std::function<base::Result<std::shared_ptr<rovel::Rovel>>(
    const base::ContextPtr& ctx, const std::string& addr, const rovel::Rovel& request)>;

inline constexpr int kDefaultMaxRedirects = 5;

struct ControlClient {
  std::string Addr;  // the first node asked
  ExchangeFn Exchange;
  int MaxRedirects = kDefaultMaxRedirects;
  // Other members, asked in order when a member is unreachable or knows no
  // leader: a hung leader then costs one handshake deadline, not the pause.
  std::vector<std::string> Others{};

  // Sends request, following leader redirects: a reply with Result true is
  // success; Redirect true with a LeaderAddress other than empty or the
  // address just asked repeats the request there, at most MaxRedirects
  // times. An exchange error marked ErrUnreachable, or a redirect naming no
  // usable leader, moves on to the next member of Others not yet asked, each
  // at most once. Exchange errors come back unchanged (the last one when every
  // member was unreachable); a refusal is "consistent: <ErrorString>".
  [[nodiscard]] base::Status doWithRedirect(const base::ContextPtr& ctx, const rovel::Rovel& request) const;

  // Asks the group to admit the node id at addr as a member.
  [[nodiscard]] base::Status Register(const base::ContextPtr& ctx, const std::string& id,
                                      const std::string& addr) const;
  // Builds the apply request of b and sends it with redirects.
  [[nodiscard]] base::Status Apply(const base::ContextPtr& ctx, const Batch& b) const;
};

}  // namespace consistent

// Writes through the consensus group: a Batch of record operations, encoded
// as JSON and sent as one "apply" request to the group's command, following
// the replies that name another node as the leader.
//
// Threads: a Batch belongs to one caller. A ControlClient holds no state that
// a call changes; it may be used from several threads when its exchange
// function may.
#pragma once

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

// The command number of the consensus group's control command.
inline constexpr int64_t kControlCommand = 74003;

// Operation kinds of a batch.
enum OpKind : int64_t { OpNewRovel = 0, OpDestroyRovel = 1, OpSetAttribute = 2, OpDeleteAttribute = 3 };

struct Op {
  int64_t Kind = OpNewRovel;
  std::string Table;  // empty: the table the group serves
  std::string Key;
  std::string Name;   // the attribute of OpSetAttribute and OpDeleteAttribute
  std::string Value;  // OpNewRovel: old-syntax record text; OpSetAttribute: expression text
  std::string Wire;   // a record in wire form
};

struct Batch {
  void NewRovel(std::string key, std::string text);
  void DestroyRovel(std::string key);
  void SetAttribute(std::string key, std::string name, std::string expr);

  // {"ops":[...]}: per op "k", "t", "key", "n", "v", "w" in this order, each
  // text member but "key" left out when empty, "w" in base64.
  [[nodiscard]] base::Result<std::string> Encode() const;

  std::vector<Op> Ops;
};

[[nodiscard]] Batch NewBatch();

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

  // Sends request, following leader redirects: a reply with Result true is
  // success; Redirect true with a LeaderAddress other than empty or the
  // address just asked repeats the request there, at most MaxRedirects
  // times. Exchange errors come back unchanged.
  [[nodiscard]] base::Status doWithRedirect(const base::ContextPtr& ctx, const rovel::Rovel& request) const;

  // Builds the apply request of b and sends it with redirects.
  [[nodiscard]] base::Status Apply(const base::ContextPtr& ctx, const Batch& b) const;
};

}  // namespace consistent

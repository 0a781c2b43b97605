// The change feed's events: one server-sent event per change, as a compact
// JSON object whose members are written in a fixed order and left out when
// zero or empty (all but "kind").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace rovel {
class Rovel;
}

namespace rovel::changefeed {

// One change to hand to a consumer.
struct Change {
  std::string Kind;  // "upsert", "delete", "reset", "synced" or "gap"
  std::string Src;
  std::uint64_t Ver = 0;
  std::string Key;
  std::shared_ptr<const rovel::Rovel> Record;  // upserts
  std::string Cursor;                          // raw watch cursor bytes
  std::int64_t TS = 0;
  std::int64_t FromMillis = 0;
  std::int64_t ToMillis = 0;
  std::string Reason;
};

struct Event {
  std::string Kind;
  std::string Src;
  std::uint64_t Ver = 0;
  std::string Key;
  std::string Ad;      // raw JSON object
  std::string Cursor;  // raw bytes; written in standard base64
  std::int64_t TS = 0;
  std::int64_t FromMillis = 0;
  std::int64_t ToMillis = 0;
  std::string Reason;
};

// For an upsert with a record, Ad is the record's JSON form without private
// attributes; a record that has none fails with
// "changefeed: marshaling ad for <key>: <cause>".
[[nodiscard]] base::Result<Event> ToEvent(const Change& c);

// The event's JSON object. Text members must be valid UTF-8, else an error:
// JSON cannot carry the bytes unchanged.
[[nodiscard]] base::Result<std::string> MarshalEvent(const Event& e);

// Appends text as a JSON string; false (out unchanged) when it is not UTF-8.
bool AppendJSONString(std::string& out, std::string_view text);

}  // namespace rovel::changefeed

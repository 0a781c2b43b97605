// velmardb-cli load: a stream of Rovel records from standard input into
// tables. Records come in the old line syntax (blank-line separated) or
// bracketed ([ a = 1; b = "x" ], any number to a line or spread over lines).
// Each table's records go in chunks (10,000 by default, -chunk N), each chunk
// one transaction whose records travel in frames of 200, all in flight at
// once, committed under an idempotency token so that a chunk retried after a
// dropped connection is applied once. A record that cannot be loaded is
// named by its line, and a load that skipped any ends with an error.
//
// The pieces are separate so that each can be driven on its own: loadAds reads
// and batches records for any sink, the batch sink of runLoadWith sends them
// over sessions from any dialer (tests dial stand-in servers and drop their
// connections). Records are prepared (parsed, keyed) on a few threads while
// the caller's thread reads on, and applied in input order on the caller's
// thread; each chunk's commit is awaited on a thread of its own, several
// chunks in flight on as many sessions, committed one after another in input
// order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/velmardb-cli/connect.h"
#include "cmd/velmardb-cli/flags.h"
#include "cmd/velmardb-cli/load_scan.h"

namespace velmarkit::config {
class Config;
}
namespace rovel {
class Rovel;
struct Value;
}  // namespace rovel
namespace repl {
struct WriteOp;
}

namespace cli {

[[nodiscard]] base::Status runLoad(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                   const std::string& address, const Flags& f);

// Reads up to n bytes into buf: how many, 0 at the end of input.
using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;
// The bytes of a file descriptor (standard input), read as they arrive.
ReadFn fdReader(int fd);
// Asks for a pipe of kLoadPipeBytes when fd is one; otherwise, or when that
// is refused, leaves it as it is.
inline constexpr int kLoadPipeBytes = 1 << 20;
void widenInputPipe(int fd);
// Whether the next read returns at once (bytes or the end are there).
using ReadyFn = std::function<bool()>;
ReadyFn fdReady(int fd);

// The table a parsed record goes to.
using TableChooser = std::function<std::string(const rovel::Rovel&)>;
// Sends one table's writes; an error ends the load. The sink may take the
// writes' keys and texts (move them out): the caller only counts and clears
// them afterwards.
using BatchSink = std::function<base::Status(const std::string& table, std::vector<repl::WriteOp>& writes)>;

// The longest input line, and the longest record.
inline constexpr size_t kMaxLoadLine = 16u << 20;
inline constexpr size_t kMaxLoadRecord = 64u << 20;
// Records per insert frame, and per transaction unless -chunk says otherwise.
inline constexpr size_t kLoadBatchSize = 200;
inline constexpr size_t kLoadChunk = 10'000;
// A table's pending records are sent once their text reaches this, whatever
// the chunk, so that a chunk of large records stays bounded in memory.
inline constexpr size_t kMaxChunkBytes = 32u << 20;
// The sessions the subcommand loads over: the server stages the next chunks
// while one commits (each session's frames one after another, so the
// staging of several chunks keeps pace with the commits).
inline constexpr size_t kLoadSessions = 6;
// How many skipped records are named one by one.
inline constexpr size_t kMaxSkipNotes = 10;

struct LoadCounts {
  int64_t loaded = 0;   // records committed
  int64_t skipped = 0;  // records that did not parse or had no key
  std::map<std::string, int64_t> perTable;  // records committed to each table
  // "line N: why" of the first kMaxSkipNotes skipped records.
  std::vector<std::string> skipNotes;
};

// Reads records (old line syntax, blank-line separated, or bracketed) from
// in, keys each by keyAttr and sends them per table in batches of batchSize
// records (0 counts as 1) or kMaxChunkBytes of text. The counts are filled as
// far as the load went, also on failure. Before a read that may wait (ready
// empty or false), every record read is handed to the sink; while ready says
// more is there, records are read on and handed over a block at a time.
// With scan, old-syntax records are keyed by the scanner where it can decide
// them (load_scan.h), routed as scan says, which must agree with choose.
[[nodiscard]] base::Status loadAds(const ReadFn& in, std::string_view keyAttr, const TableChooser& choose,
                                   size_t batchSize, const BatchSink& sink, LoadCounts& counts,
                                   const ReadyFn& ready = {}, const scanRouting* scan = nullptr);

// What one record makes: by the scanner where scan is given and it can
// decide, else by the full parse (routed by choose).
void prepareRecord(recordText& r, std::string_view keyAttr, const TableChooser& choose, const scanRouting* scan,
                   preparedRecord& out);

// The table named after the record's MyType (lower-cased, "s" appended unless
// it ends in one) when that makes a plain table name, else def.
[[nodiscard]] std::string tableForType(const rovel::Rovel& r, const std::string& def);

// A string's text; the printed form of a boolean, number, list or record;
// empty for undefined and error.
[[nodiscard]] std::string keyString(const rovel::Value& v);

// A string literal of the old line syntax, in which the added Key line is
// read: a backslash there escapes only a double quote.
[[nodiscard]] std::string quoteRovel(std::string_view text);

// A fresh database session.
using SessionDialer = std::function<base::Result<DbSession>()>;

struct LoadOptions {
  // The pause before a batch's next attempt; empty: wait on ctx.
  std::function<void(std::chrono::milliseconds)> wait;
  // The run's load identifier; empty: 8 random bytes in hex.
  std::string loadID;
  // Where the skipped records are named; null: standard error.
  std::ostream* notes = nullptr;
  // Whether the input has more to read at once; empty: any read may wait.
  ReadyFn inputReady;
  // The most sessions chunks go out on (one more is dialed while every open
  // one has a commit in flight), and so the most chunks in flight at once.
  size_t sessions = 1;
};

// The subcommand over sessions from dial, reading in and printing the summary
// on out.
[[nodiscard]] base::Status runLoadWith(const base::ContextPtr& ctx, const SessionDialer& dial, const Flags& f,
                                       const ReadFn& in, std::ostream& out, const LoadOptions& opts = {});

}  // namespace cli

// The shell's live tail of a table: WATCH opens the table's change stream and
// prints one line per change until Ctrl+C, its limit, the end of the stream or
// the end of the session's context.
#include "repl/shell/shell_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "repl/shell/shell_interrupt.h"
#include "repl/shell/shell_session.h"
#include "repl/parse/statement.h"
#include "repl/exec/values.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/db/db.h"
#include "rovel/record.h"
#include "rovel/value.h"
#include "rovel/watchfeed/watchfeed.h"

namespace repl {

namespace {

using rovel::collections::WatchKind;
// Events carry their kind as a raw byte, so the enumerators are converted once here for comparison
// with ev.Kind.
constexpr auto kUpsert = static_cast<std::uint8_t>(WatchKind::Upsert);
constexpr auto kDelete = static_cast<std::uint8_t>(WatchKind::Delete);
constexpr auto kReset = static_cast<std::uint8_t>(WatchKind::Reset);
constexpr auto kSynced = static_cast<std::uint8_t>(WatchKind::Synced);

void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  // Padding goes by display width and not by size(): a three-letter text of six bytes still gets
  // three blanks in a column of 6.
  const std::size_t have = displayWidth(text);
  if (have < width) out.append(width - have, ' ');
}

// True for `*` alone; a star next to other items takes the column layout with a heading.
bool loneStar(const Statement& s) { return s.Items.size() == 1 && s.Items[0].Star; }

void printError(std::ostream& w, const base::Error& err) {
  w << "error: " << err.message() << "\n";
  if (const std::string hint = HintFor(err); !hint.empty()) w << "  hint: " << hint << "\n";
  w.flush();
}

// Ends the session's hold on the executor's context on every way out.
struct restoreOnExit {
  std::function<void()> fn;
  ~restoreOnExit() {
    if (fn) fn();
  }
};

}  // namespace

std::string watchRow(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ' ';
    // With cells that fit, columns start at offsets 0, 7, 32 and 47: each width plus the joining
    // blank. A longer cell pushes the rest of its row to the right.
    appendPadded(out, cells[i], i == 0 ? 6 : i == 1 ? 24 : 14);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void watchHeader(std::ostream& w, const Statement& s) {
  if (loneStar(s)) return;
  std::vector<std::string> cells{"event", "Key"};
  for (const auto& item : s.Items) cells.push_back(item.Header());
  w << watchRow(cells) << "\n";
}

bool watchEmit(std::ostream& w, const Statement& s, const rovel::vm::Query* where,
               const rovel::watchfeed::Event& ev) {
  const bool star = loneStar(s);
  if (ev.Kind == kDelete) {
    if (star) {
      std::string line;
      appendPadded(line, "DELETE", 6);
      w << line << ' ' << ev.Key << "\n";
    } else {
      std::vector<std::string> cells{"DELETE", ev.Key};
      // Empty cells fill up to the heading's column count; watchRow trims them again, so the line
      // ends after the key.
      cells.resize(2 + s.Items.size());
      w << watchRow(cells) << "\n";
    }
    return true;
  }
  std::string line;
  appendPadded(line, "UPSERT", 6);
  line += ' ';
  // Both cases without a usable ad are settled before the filter, which needs an ad to evaluate.
  // Such upserts are therefore printed, and counted by runWatch, even under a WHERE.
  if (ev.Err) {
    w << line << ev.Key << "  (undecodable ad: " << ev.Err->message() << ")\n";
    return true;
  }
  if (!ev.Ad) {
    w << line << ev.Key << "  (no ad)\n";
    return true;
  }
  if (where && !where->Matches(ev.Ad.get())) return false;
  if (star) {
    appendPadded(line, ev.Key, 24);
    line += ' ';
    line += base::TrimSpace(ev.Ad->String());
    w << line << "\n";
    return true;
  }
  std::vector<std::string> cells{"UPSERT", ev.Key};
  // The item's heading doubles as the attribute name to evaluate, so the columns match those of
  // watchHeader.
  for (const auto& item : s.Items) cells.push_back(valueDisplay(ev.Ad->EvaluateAttr(item.Header())));
  w << watchRow(cells) << "\n";
  return true;
}

void Session::runWatch(const base::ContextPtr& ctxIn, std::ostream& w, const Statement& s) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  std::optional<rovel::db::DB::Constraint> where;
  if (!s.Where.empty()) {
    // Parsed before the executor is asked for anything, so a bad constraint returns with no stream
    // to close.
    auto c = rovel::db::DB::ParseConstraint(s.Where);
    if (!c) {
      w << "error: bad WHERE constraint: " << c.error().message() << "\n";
      w.flush();
      return;
    }
    where = std::move(*c);
  }
  const bool replay = s.Since == "beginning";

  // The head, the stream and its converter all end with the session's context.
  restoreOnExit restoreCtx{executor.SetOpContext(ctx)};
  std::string cursor;  // empty: the server replays the table first
  // Without replay the stream starts from the table's current head, so records already stored are
  // not printed.
  if (!replay) {
    auto head = executor.WatchHead(s.Table);
    if (!head) return printError(w, head.error());
    cursor = std::move(*head);
  }
  auto stream = executor.WatchStream(s.Table, cursor);
  if (!stream) return printError(w, stream.error());
  auto events = stream->Watch->Events;

  // Ctrl+C cancels this derived context and leaves ctx alone, which lets the loop tell an
  // interrupt from the end of the session's context.
  auto [watchCtx, endWait] = base::Context::WithCancel(ctx);
  InterruptCatch interrupt(endWait);

  if (replay)
    w << "# replaying " << s.Table << " from the beginning, then watching for changes (Ctrl+C to stop)\n";
  else
    w << "# watching " << s.Table << " for changes (Ctrl+C to stop)\n";
  watchHeader(w, s);
  w.flush();

  const auto start = std::chrono::steady_clock::now();
  std::int64_t count = 0;
  std::string_view reason;
  // Borrowed from where, which lives until the function returns; null lets every upsert through.
  const rovel::vm::Query* filter = where ? where->Query.get() : nullptr;
  for (;;) {
    rovel::watchfeed::Event ev;
    const bool got = events->Next(watchCtx, ev);
    // The order of these checks picks the reason. An interrupt or a cancelled session can also
    // make Next return false, so testing got first would report both as a closed stream. An event
    // that arrives together with either is not printed.
    if (interrupt.interrupted()) {
      reason = "watch stopped";
      break;
    }
    if (ctx->Done()) {
      reason = "watch cancelled";
      break;
    }
    if (!got) {
      reason = "watch stream closed";
      break;
    }
    // An upsert without a key counts as the caught-up marker as well. Neither form reaches the
    // event count, and without replay it passes silently.
    if (ev.Kind == kSynced || (ev.Kind == kUpsert && ev.Key.empty())) {
      if (replay) w << "# --- now live ---\n" << std::flush;
      continue;
    }
    if (ev.Kind == kReset) continue;
    // Events dropped by the filter skip the count, so LIMIT applies to printed events.
    if (!watchEmit(w, s, filter, ev)) continue;
    w.flush();
    ++count;
    // A Limit of zero or less means no limit.
    if (s.Limit > 0 && count >= s.Limit) {
      reason = "watch limit reached";
      break;
    }
  }

  // Rounded half away from zero to the millisecond; the time never runs backwards.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // For example, 1,499,999 ns gives 1 ms and 1,500,000 ns gives 2 ms.
  const std::int64_t ms = (ns.count() + 500'000) / 1'000'000;
  w << "# " << reason << " -- " << count << " event(s) in " << base::FormatDuration(ms * 1'000'000) << "\n";
  w.flush();

  // The stream is stopped and dropped while Ctrl+C is still caught; the previous handling comes
  // back after that. restoreCtx was declared before the stream, so it is destroyed later and the
  // executor keeps this context until the stream is gone.
  if (stream->Stop) stream->Stop();
  stream->Watch.reset();
  interrupt.release();
  endWait();
}

}  // namespace repl

// Drives the hub's archive sink with arbitrary sessions over a real archive:
// each input is a list of steps (a step byte, then for an upsert a length
// byte and that much record text). Nothing may crash or hang; every appended
// record carries the hub's jobqd name, and no cursor is saved while an append
// before it is not yet durable.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/federate/archive_sink.h"
#include "server/federate/metrics.h"

namespace {

// Set by a successful deferred append and cleared only by a successful flush or the start of the
// next input. It sits at file scope because the cursor store and the sink's two hooks share it.
bool unsynced = false;

// Passes everything to the in-memory store, but aborts first if a non-empty cursor arrives while
// an append is still unflushed. An empty cursor names no position, so it may be saved at any time.
struct checkedStore final : rovel::replicate::CursorStore {
  rovel::replicate::MemCursorStore inner;
  base::Result<std::string> Load() override { return inner.Load(); }
  base::Status Save(std::string_view cursor) override {
    if (unsynced && !cursor.empty()) std::abort();
    return inner.Save(cursor);
  }
};

// Built on the first input and reused by later ones. The directory is declared before the table
// because members are built in order and the table opens inside it.
struct world {
  FuzzScratchDir dir{"archive_sink_fuzz"};
  std::shared_ptr<rovel::db::ArchiveTable> arch;
  std::shared_ptr<federate::Metrics> metrics = federate::NewMetrics();
  world() {
    auto a = rovel::db::openArchiveTable(static_cast<const std::string&>(dir) + "/a", std::nullopt,
                                         rovel::db::ArchiveConfig{});
    if (!a) std::abort();
    arch = *a;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world w;
  // The archive outlives each input, so its records and the flag are both reset here; otherwise
  // one input's result would depend on those before it.
  w.arch->Truncate();
  unsynced = false;
  static const char* const kTables[] = {"history", "epoch_history", "job_metrics"};
  if (size == 0) return 0;
  std::string table = kTables[data[0] % 3];
  auto store = std::make_shared<checkedStore>();
  auto made = federate::archiveSink::newArchiveSink(base::Context::Background(), w.arch, table, "Sub-A", store, w.metrics,
                                       nullptr, nullptr, std::make_shared<federate::identityBudget>(64));
  if (!made) std::abort();
  auto sink = std::move(*made);
  auto clock = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The sink reads this clock by reference, so its time moves only when a step advances it and a
  // failing input replays the same way.
  sink->now = [&clock] { return clock; };
  sink->batchLimit = 4096;
  sink->dedup().identityChunk = 8;
  // The name is checked before the append. A failed append leaves the flag as it was.
  sink->appendAd = [&](const rovel::ast::RovelPtr& r) -> base::Status {
    auto v = rovel::Rovel::NewView(r);
    auto name = v->EvaluateAttrString("JobqdName");
    if (!name || *name != "Sub-A") std::abort();
    auto s = w.arch->AppendDeferred(r);
    if (s) unsynced = true;
    return s;
  };
  sink->syncData = [&]() -> base::Status {
    // A failed flush keeps the flag set, so a cursor saved after it still aborts.
    auto s = w.arch->Flush();
    if (s) unsynced = false;
    return s;
  };

  std::size_t at = 1;
  int n = 0;
  sink->BeginSession();
  while (at < size) {
    std::uint8_t step = data[at++];
    rovel::replicate::Change c;
    c.Cursor = "c" + std::to_string(n++);
    // The same byte picks key and action: step 12 is an upsert (12 % 10 = 2) of k4 (12 % 8 = 4).
    c.Key = "k" + std::to_string(step % 8);
    switch (step % 10) {
      case 0:
      case 1:
      case 2: {
        std::size_t len = at < size ? data[at++] : 0;
        // Clamped to the input: a length of 200 with 5 bytes left takes 5.
        if (len > size - at) len = size - at;
        auto tree = rovel::parser::ParseRovel(std::string_view(reinterpret_cast<const char*>(data + at), len));
        at += len;
        c.Kind = std::string(rovel::replicate::kUpsert);
        // Text that does not parse is still applied, with no record attached.
        if (tree) c.Ad = *tree;
        (void)sink->Apply(c);
        break;
      }
      case 3:
        c.Kind = std::string(rovel::replicate::kDelete);
        (void)sink->Apply(c);
        break;
      case 4:
        c.Kind = std::string(rovel::replicate::kReset);
        c.Cursor.clear();
        (void)sink->Apply(c);
        break;
      case 5:
        c.Kind = std::string(rovel::replicate::kSynced);
        (void)sink->Apply(c);
        break;
      case 6:
        c.Kind = std::string(rovel::replicate::kUpsert);
        (void)sink->ApplyUndecodable(c, base::Error::New("undecodable"));
        break;
      case 7:
        (void)sink->Flush();
        break;
      case 8:
        // Step 248 advances 24 seconds, step 8 none.
        clock += std::chrono::seconds(step / 10);
        break;
      default:
        (void)sink->Flush();
        sink->EndSession();
        (void)sink->Cursor();
        // The next session runs on the same sink and cursor store.
        sink->BeginSession();
        break;
    }
  }
  (void)sink->Flush();
  sink->EndSession();
  return 0;
}

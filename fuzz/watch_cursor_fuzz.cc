// Feeds arbitrary bytes to the watch cursor, epoch-file and kept key proof
// file readers, and as a cursor to a watch's catch-up over a small store. Nothing may crash or run
// away; bytes a reader accepts must be exactly what its writer writes for
// what it read. A cursor whose shape fits the store is also tried with the
// store's own epoch, so that hostile sequences reach the incremental path. A
// key proof file read back is written again and must read back alike (its
// keys in their sorted order, so not byte for byte).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/watch.h"
#include "rovel/collections/shard/watch_epoch.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/dbrpc/key_proof_file.h"
#include "rovel/parser/parser.h"

namespace rc = rovel::collections;

namespace {

rc::Collection& Store() {
  static std::unique_ptr<rc::Collection> c = [] {
    rc::Options o;
    o.Shards = 2;
    o.WatchHistory = 2;
    auto made = rc::Collection::New(std::move(o));
    if (!made) __builtin_trap();
    auto& s = **made;
    for (int i = 0; i < 6; i++) {
      auto ad = rovel::parser::ParseRovel("[ N = " + std::to_string(i) + " ]");
      if (!s.Put("k" + std::to_string(i), *ad)) __builtin_trap();
    }
    for (int i = 0; i < 4; i++) (void)s.Delete("k" + std::to_string(i));
    return std::move(*made);
  }();
  return *c;
}

void RunCatchUp(rc::Collection& c, std::string_view cursor) {
  auto seq = c.Watch(nullptr, cursor);
  if (!seq) __builtin_trap();
  int events = 0;
  bool synced = false;
  seq->Run([&](const rc::WatchEvent& e) {
    events++;
    if (e.Kind == rc::WatchKind::Synced) {
      synced = true;
      return false;
    }
    // Two records and six deletions at most, after a reset.
    if (events > 16) __builtin_trap();
    return true;
  });
  if (!synced) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto cur = rc::decodeCursor(in)) {
    if (rc::encodeCursor(cur->epoch, cur->seqs) != in) __builtin_trap();
  }
  if (auto st = rc::decodeWatchEpoch(in)) {
    // Version 1 files are read but never written.
    if (in.size() == 36 + 8 * st->seqs.size() &&
        rc::encodeWatchEpoch(st->epoch, st->seqs, st->stamp) != in)
      __builtin_trap();
  }
  if (auto kept = rovel::dbrpc::DecodeKeyProofFile(in)) {
    auto again = rovel::dbrpc::DecodeKeyProofFile(rovel::dbrpc::EncodeKeyProofFile(*kept));
    if (!again || again->size() != kept->size()) __builtin_trap();
    for (size_t i = 0; i < kept->size(); i++)
      if ((*again)[i].Table != (*kept)[i].Table || (*again)[i].At != (*kept)[i].At ||
          (*again)[i].Proof.Doubtful != (*kept)[i].Proof.Doubtful)
        __builtin_trap();
  }
  rc::Collection& c = Store();
  RunCatchUp(c, in);
  if (auto cur = rc::decodeCursor(in); cur && cur->seqs.size() == c.shardCount()) {
    RunCatchUp(c, rc::encodeCursor(c.watchHub()->epoch(), cur->seqs));
  }
  return 0;
}

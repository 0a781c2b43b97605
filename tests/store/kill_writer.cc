// The writer that the kill test starts and kills: it opens the store in the
// directory given, runs writer threads of puts, deletes and two-key
// transactions on keys of their own for ever, and reports on descriptor 3,
// one line per write() (so lines never interleave):
//   "B <key> <value>"  before an operation on key (-1: the key is deleted),
//   "A <key>"          after the store acknowledged it.
// Arguments: <dir> <round> <threads> <keys per thread>.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"

namespace {

using namespace rovel;
using namespace rovel::collections;

void Report(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(3, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

ast::RovelPtr Record(long v) {
  auto r = parser::ParseRovel("[ v" + std::to_string(v) + " = 1 ]");
  if (!r) std::_Exit(4);
  return *r;
}

void Fail(const char* what, const base::Error& e) {
  std::fprintf(stderr, "kill_writer: %s: %s\n", what, e.message().c_str());
  std::_Exit(5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string dir = argv[1];
  const long round = std::atol(argv[2]);
  const int threads = std::atoi(argv[3]);
  const int keys = std::atoi(argv[4]);
  Options o;
  o.Shards = 4;
  o.SegmentSize = 16 << 10;
  o.Dir = dir;
  auto opened = Open(o);
  if (!opened) Fail("open", opened.error());
  Collection& c = **opened;
  Report("R");
  std::vector<std::thread> ws;
  for (int t = 0; t < threads; t++) {
    ws.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(round) * 1000 + t);
      std::vector<bool> present(keys, true);  // unknown: deleting an absent key is fine
      for (long i = 0;; i++) {
        const int k = static_cast<int>(rng() % keys);
        const std::string key = "t" + std::to_string(t) + "-k" + std::to_string(k);
        const long v = (round * 100 + t) * 10000000 + i;
        const int kind = static_cast<int>(rng() % 10);
        if (kind < 6) {
          Report("B " + key + " " + std::to_string(v));
          if (auto st = c.Put(key, Record(v)); !st) Fail("put", st.error());
          present[k] = true;
          Report("A " + key);
        } else if (kind < 8) {
          Report("B " + key + " -1");
          auto r = c.Delete(key);
          if (!r) Fail("delete", r.error());
          present[k] = false;
          Report("A " + key);
        } else {
          const int k2 = (k + 1) % keys;
          if (k2 == k) continue;
          const std::string key2 = "t" + std::to_string(t) + "-k" + std::to_string(k2);
          Report("B " + key + " " + std::to_string(v));
          Report("B " + key2 + " " + std::to_string(v + 5000000));
          auto txn = c.Begin();
          txn->SetDurable(true);
          txn->Put(key, Record(v));
          txn->Put(key2, Record(v + 5000000));
          CommitResult res = txn->Commit();
          if (res.Err) Fail("commit", *res.Err);
          if (res.Committed != 2) std::_Exit(6);
          Report("A " + key);
          Report("A " + key2);
        }
      }
    });
  }
  for (auto& w : ws) w.join();
  return 0;
}

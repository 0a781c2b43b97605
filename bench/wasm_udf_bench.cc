// One WebAssembly user function per record over --records records, here and
// in node's WebAssembly on the same module bytes: a call-bound function
// (x*2+1) and a loop-bound one (64 rounds of a multiply-xorshift hash).
// Ours runs through the user-function host (slots written, the guest called,
// the result slot read back, one Value per record), untrusted (a deadline per
// call) and trusted; node's harness writes the same argument slot from
// JavaScript and calls the same export per record.
//
// Repetitions interleave ours and node's; medians of --reps=5, ratios
// ours/node, and the load average.
//
// Usage: wasm_udf_bench [--records=1000000] [--reps=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/collections/wasmudf/udf.h"

namespace {

using Clock = std::chrono::steady_clock;

// A slot holds a tag in its first four bytes and a 64-bit payload at offset 8. The guest takes the
// argument's payload without looking at its tag, stores tag 3 and the new payload in the result
// slot, and returns 0, the status node's harness insists on. An argument of 5 gives 5*2+1 = 11.
const char* kCallBound = R"((module
  (memory (export "memory") 1)
  (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
  (func (export "rovel_udf_call") (param $a i32) (param $n i32) (param $r i32) (result i32)
    (i32.store (local.get $r) (i32.const 3))
    (i64.store offset=8 (local.get $r) (i64.add (i64.mul (i64.load offset=8 (local.get $a)) (i64.const 2)) (i64.const 1)))
    (i32.const 0)))
)";

// Same slots and status as the call-bound module. $i starts at zero, as WebAssembly locals do, and
// is incremented before it is compared with 64, so the body runs 64 times. Each round works on the
// value the previous one left. Zero maps to zero, so record 0 returns 0.
const char* kLoopBound = R"((module
  (memory (export "memory") 1)
  (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
  (func (export "rovel_udf_call") (param $a i32) (param $n i32) (param $r i32) (result i32) (local $x i64) (local $i i32)
    (local.set $x (i64.load offset=8 (local.get $a)))
    (loop $l
      (local.set $x (i64.xor (i64.mul (local.get $x) (i64.const 0x9E3779B97F4A7C15)) (i64.shr_u (local.get $x) (i64.const 29))))
      (br_if $l (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 64))))
    (i32.store (local.get $r) (i32.const 3))
    (i64.store offset=8 (local.get $r) (local.get $x))
    (i32.const 0)))
)";

// Writes the slot at the grown region's start, as the host does, and calls
// the export once per record.
const char* kNodeHarness = R"(
const fs = require('fs');
const [, , path, nStr] = process.argv;
const n = Number(nStr);
const inst = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(path)), {});
const mem = inst.exports.memory;
const base = mem.grow(2) * 65536;
const call = inst.exports.rovel_udf_call;
let dv = new DataView(mem.buffer);
let sum = 0n;
const t0 = process.hrtime.bigint();
for (let i = 0; i < n; i++) {
  dv.setUint32(base, 3, true);
  dv.setUint32(base + 4, 0, true);
  dv.setBigUint64(base + 8, BigInt(i), true);
  dv.setUint32(base + 16, 0xFFFFFFFF, true);
  if (call(base, 1, base + 16) !== 0) throw new Error('status');
  if (dv.getUint32(base + 16, true) !== 3) throw new Error('tag');
  sum += dv.getBigUint64(base + 24, true);
}
const t1 = process.hrtime.bigint();
console.log(Number(t1 - t0) / 1e9, String(BigInt.asUintN(64, sum)));
)";

// Assembles the text with wat2wasm and returns the module's bytes. The .wasm file stays in dir
// because main passes its path to node, which is how both engines get the same module.
std::vector<uint8_t> Wat(const base::TempDir& dir, const std::string& name, const char* text) {
  std::string in = dir.Join(name + ".wat"), out = dir.Join(name + ".wasm");
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // wat2wasm opens it.
  std::ofstream(in) << text;
  if (std::system(("wat2wasm " + in + " -o " + out).c_str()) != 0) {
    std::fprintf(stderr, "wat2wasm failed (scripts/install-deps installs wabt)\n");
    std::exit(1);
  }
  std::ifstream f(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Sorts its own copy; v must not be empty. Five runs give the third smallest, and so do four: an
// even count takes the upper middle value, not a mean.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds for n calls with the arguments 0 to n-1. Results are added modulo 2^64, as node's sum is
// cut to 64 bits, so that main can compare the two; the call-bound function gives 1+3+5 = 9 for n
// = 3.
double Ours(rovel::wasmudf::UDF& f, int64_t n, uint64_t& sum) {
  std::vector<rovel::Value> args(1);
  sum = 0;
  auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    args[0] = rovel::NewIntValue(i);
    rovel::Value v = f.Call(args);
    sum += uint64_t(v.intVal);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The harness reads the clock around its record loop, so node's start-up and the module's
// compilation are outside the returned seconds. The result is -1 when popen fails or the two
// printed numbers cannot be read.
double Node(const std::string& harness, const std::string& wasm, int64_t n, uint64_t& sum) {
  std::string cmd = "node " + harness + " " + wasm + " " + std::to_string(n);
  FILE* p = popen(cmd.c_str(), "r");
  double secs = -1;
  unsigned long long s = 0;
  if (p) {
    if (std::fscanf(p, "%lf %llu", &secs, &s) != 2) secs = -1;
    pclose(p);
  }
  sum = s;
  return secs;
}

std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t records = 1'000'000;
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--records=", 0) == 0) records = std::stoll(a.substr(10));
    if (a.rfind("--reps=", 0) == 0) reps = std::stoi(a.substr(7));
  }
  base::TempDir dir;
  std::ofstream(dir.Join("harness.js")) << kNodeHarness;
  // Node is optional: without it the runs of ours still happen, and the node time and both ratios
  // print as 0.
  const bool node = std::system("node --version > /dev/null 2>&1") == 0;
  std::printf("load average before: %s\n", LoadAvg().c_str());
  rovel::wasmudf::Options o;
  o.MaxInstances = 1;
  auto loader = rovel::wasmudf::Loader::New(base::Context::Background(), o);
  if (!loader) return 1;
  struct Mod {
    const char* name;
    const char* text;
  } mods[] = {{"call-bound", kCallBound}, {"loop-bound", kLoopBound}};
  std::printf("%-11s %12s %12s %12s %10s %10s\n", "function", "ours s", "trusted s", "node s", "ours/node", "trusted/node");
  for (const Mod& m : mods) {
    auto bytes = Wat(dir, m.name, m.text);
    // The same bytes are loaded twice under different names, the second time with Trusted set, so
    // both variants can be timed in turn within each repetition.
    auto u = (*loader)->Load(base::Context::Background(), std::string(m.name) + "_u", 1, 1, bytes);
    auto t = (*loader)->LoadWith(base::Context::Background(), std::string(m.name) + "_t", 1, 1, bytes, {.Trusted = true});
    if (!u || !t) {
      std::fprintf(stderr, "load: %s\n", (!u ? u.error() : t.error()).message().c_str());
      return 1;
    }
    std::vector<double> ours, trusted, theirs;
    uint64_t s1 = 0, s2 = 0, s3 = 0;
    for (int r = 0; r < reps; ++r) {
      ours.push_back(Ours(**u, records, s1));
      trusted.push_back(Ours(**t, records, s2));
      if (node) theirs.push_back(Node(dir.Join("harness.js"), dir.Join(std::string(m.name) + ".wasm"), records, s3));
    }
    // Each repetition overwrites the sums, so this compares those of the last one. A mismatch is
    // reported on stderr, and the timings are printed all the same.
    if ((s1 != s2) || (node && s1 != s3)) std::fprintf(stderr, "%s: sums differ: %llu %llu %llu\n", m.name,
                                                      (unsigned long long)s1, (unsigned long long)s2, (unsigned long long)s3);
    double a = Median(ours), b = Median(trusted), c = node ? Median(theirs) : 0;
    std::printf("%-11s %12.3f %12.3f %12.3f %10.2f %10.2f\n", m.name, a, b, c, node ? a / c : 0, node ? b / c : 0);
  }
  std::printf("load average after: %s\n", LoadAvg().c_str());
  return 0;
}

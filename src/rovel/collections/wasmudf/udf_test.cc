/*
 * Runs small WebAssembly guests through Loader, UDF, Pool and RegisterWith and compares values,
 * failure reasons and counters with exact expectations. Guest builds the text of a scalar module
 * whose first argument selects its behaviour, VecGuest one that also has a batch entry point; Wat
 * turns the text into the bytes that Load takes. A test then calls the loaded function and reads
 * GetStats, whose counters only accumulate, so the order of calls inside a test matters. Expected
 * numbers sit on limits from Options or on the defaults, and changing a limit means working them
 * out again. Loaders are made per test; the reason log is the only state at file level.
 */
#include "rovel/collections/wasmudf/udf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/wasm/wat_for_tests.h"

namespace rovel::wasmudf {
namespace {

using wasm::testing::Bytes;
using wasm::testing::Wat;

// A guest whose first argument picks what it does; the second (and third)
// are its operands.
std::string Guest(const std::string& memory = "(memory (export \"memory\") 1)", const std::string& extra = "") {
  // Arguments lie 16 bytes apart, each with a tag at 0, a length at 4 and a payload at 8, so the
  // mode is read at offset 8, the second argument's payload at 24 and the third's at 40. The
  // result has the same layout, which lets mode 4 echo any scalar or string by copying 16 bytes.
  // Mode 6 reports fuel on each turn, while modes 7 and 9 loop without reporting any. A mode above
  // 9 returns the argument count. The extra text stands before the memory because imports must
  // precede definitions in the text format.
  return R"((module
  (import "rovel_udf" "fuel" (func $fuel (param i32)))
  )" + extra + memory + R"(
  (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
  (func $int (param $res i32) (param $v i64) (result i32)
    (i32.store (local.get $res) (i32.const 3))
    (i32.store offset=4 (local.get $res) (i32.const 0))
    (i64.store offset=8 (local.get $res) (local.get $v))
    (i32.const 0))
  (func (export "rovel_udf_call") (param $a i32) (param $n i32) (param $res i32) (result i32) (local $mode i64) (local $i i64)
    (if (i32.eqz (local.get $n)) (then (return (call $int (local.get $res) (i64.const 0)))))
    (local.set $mode (i64.load offset=8 (local.get $a)))
    (if (i64.eq (local.get $mode) (i64.const 0)) (then
      (return (call $int (local.get $res) (i64.add (i64.mul (i64.load offset=24 (local.get $a)) (i64.const 2)) (i64.const 1))))))
    (if (i64.eq (local.get $mode) (i64.const 1)) (then (return (i32.const 7))))
    (if (i64.eq (local.get $mode) (i64.const 2)) (then (return (i32.const 0))))
    (if (i64.eq (local.get $mode) (i64.const 3)) (then
      (i32.store (local.get $res) (i32.const 2)) (i64.store offset=8 (local.get $res) (i64.const 2)) (return (i32.const 0))))
    (if (i64.eq (local.get $mode) (i64.const 4)) (then
      (i64.store (local.get $res) (i64.load offset=16 (local.get $a)))
      (i64.store offset=8 (local.get $res) (i64.load offset=24 (local.get $a)))
      (return (i32.const 0))))
    (if (i64.eq (local.get $mode) (i64.const 5)) (then
      (i32.store (local.get $res) (i32.const 5))
      (i32.store offset=4 (local.get $res) (i32.wrap_i64 (i64.load offset=24 (local.get $a))))
      (i64.store offset=8 (local.get $res) (i64.const 0))
      (return (i32.const 0))))
    (if (i64.eq (local.get $mode) (i64.const 6)) (then
      (block $done (loop $l
        (br_if $done (i64.ge_u (local.get $i) (i64.load offset=24 (local.get $a))))
        (call $fuel (i32.wrap_i64 (i64.load offset=40 (local.get $a))))
        (local.set $i (i64.add (local.get $i) (i64.const 1)))
        (br $l)))
      (return (call $int (local.get $res) (local.get $i)))))
    (if (i64.eq (local.get $mode) (i64.const 7)) (then (loop $spin (br $spin))))
    (if (i64.eq (local.get $mode) (i64.const 8)) (then unreachable))
    (if (i64.eq (local.get $mode) (i64.const 9)) (then
      (block $d2 (loop $l2 (br_if $d2 (i64.ge_u (local.get $i) (i64.load offset=24 (local.get $a))))
        (local.set $i (i64.add (local.get $i) (i64.const 1))) (br $l2)))
      (return (call $int (local.get $res) (local.get $i)))))
    (call $int (local.get $res) (i64.extend_i32_u (local.get $n))))
))";
}

std::shared_ptr<Loader> NewLoader(Options o = {}) {
  // A gtest ASSERT needs a function that returns void, so this helper has to use EXPECT.
  auto l = Loader::New(base::Context::Background(), std::move(o));
  EXPECT_TRUE(l.has_value());
  return *l;
}

Value Int(int64_t v) { return NewIntValue(v); }

// Filled by the OnFailure callback in the first test and cleared before each case; g_mu guards
// every access.
std::vector<Reason> g_reasons;
std::mutex g_mu;

TEST(WasmUdf, CallsAndResults) {
  Options o;
  o.OnFailure = [](std::string_view, Reason r, const std::optional<base::Error>&) {
    std::lock_guard l(g_mu);
    g_reasons.push_back(r);
  };
  auto loader = NewLoader(o);
  // A maximum of -1 means no upper arity, which the case with eight arguments depends on.
  auto u = loader->Load(base::Context::Background(), "g", 0, -1, Wat(Guest()));
  ASSERT_TRUE(u.has_value()) << u.error().message();
  UDF& f = **u;
  EXPECT_EQ(f.Abi(), 1u);
  EXPECT_EQ(f.RegionSize(), 131'072u);
  // Two arguments and the result take 3 * 16 = 48 bytes of the region, so the longest string that
  // fits has 131,072 - 48 = 131,024 bytes. One byte more must give ArgumentsTooLarge.
  const uint32_t size = 131'072;  // the region's two whole pages

  struct Case {
    const char* what;
    std::vector<Value> args;
    ValueType type;     // of the result
    int64_t value;      // integer result, or string length
    Reason reason;      // the failure, or None
  };
  // The trap has to stay last: it costs the function its instance, and the instance count after
  // the loop relies on exactly one more call following it. In the longest string case the guest
  // claims 65,536 bytes, the default MaxResultBytes; 65,537 is malformed although the guest itself
  // returns success.
  std::vector<Case> cases = {
      {"x*2+1", {Int(0), Int(20)}, ValueType::Integer, 41, Reason::None},
      {"no upper arity", {Int(10), Int(1), Int(2), Int(3), Int(4), Int(5), Int(6), Int(7)}, ValueType::Integer, 8,
       Reason::None},
      {"guest status", {Int(1)}, ValueType::Error, 0, Reason::GuestStatus},
      {"result left unwritten", {Int(2)}, ValueType::Error, 0, Reason::MalformedResult},
      {"boolean 2", {Int(3)}, ValueType::Error, 0, Reason::MalformedResult},
      {"echo a string", {Int(4), NewStringValue("héllo")}, ValueType::String, 6, Reason::None},
      {"echo a real", {Int(4), NewRealValue(2.5)}, ValueType::Real, 0, Reason::None},
      {"echo true", {Int(4), NewBoolValue(true)}, ValueType::Boolean, 1, Reason::None},
      {"echo undefined", {Int(4), NewUndefinedValue()}, ValueType::Undefined, 0, Reason::None},
      {"longest string", {Int(5), Int(65'536)}, ValueType::String, 65'536, Reason::None},
      {"string one past", {Int(5), Int(65'537)}, ValueType::Error, 0, Reason::MalformedResult},
      {"empty string", {Int(5), Int(0)}, ValueType::String, 0, Reason::None},
      {"strings end at the region's end", {Int(0), NewStringValue(std::string(size - 48, 'x'))}, ValueType::Integer, -1,
       Reason::None},
      {"strings end one past", {Int(0), NewStringValue(std::string(size - 47, 'x'))}, ValueType::Error, 0,
       Reason::ArgumentsTooLarge},
      {"a list", {Int(0), NewListValue({Int(1)})}, ValueType::Error, 0, Reason::UnsupportedArgument},
      {"trap", {Int(8)}, ValueType::Error, 0, Reason::Trap},
  };
  for (const Case& c : cases) {
    {
      // The lock must end with this block. The callback takes g_mu while Call is running, so
      // holding it across the call would deadlock.
      std::lock_guard l(g_mu);
      g_reasons.clear();
    }
    Value v = f.Call(c.args);
    EXPECT_EQ(v.Type(), c.type) << c.what;
    // A value of -1 turns the comparison off. It is used where mode 0 doubles the payload of a
    // string argument, a number that depends on where the host put the bytes.
    if (c.type == ValueType::Integer && c.value >= 0) {
      EXPECT_EQ(v.intVal, c.value) << c.what;
    } else if (c.type == ValueType::String) {
      // The size counts bytes, not characters: "héllo" has 6 because é takes two in UTF-8.
      EXPECT_EQ(int64_t(v.StringView().size()), c.value) << c.what;
    } else if (c.type == ValueType::Boolean) {
      EXPECT_EQ(v.intVal, c.value) << c.what;
    } else if (c.type == ValueType::Real) {
      EXPECT_EQ(v.AsReal(), 2.5) << c.what;
    }
    std::lock_guard l(g_mu);
    if (c.reason == Reason::None) {
      EXPECT_TRUE(g_reasons.empty()) << c.what;
    } else {
      // Comparing the whole vector also proves that the callback ran once for the failure and not
      // several times.
      EXPECT_EQ(g_reasons, std::vector<Reason>{c.reason}) << c.what;
    }
  }
  EXPECT_EQ(f.Call(std::vector<Value>{Int(4), NewStringValue("héllo")}).StringView(), "héllo");
  Stats s = f.GetStats();
  // Failed calls count as well: 16 cases and the echo just above make 17.
  EXPECT_EQ(s.Calls, cases.size() + 1);
  // The seven are the guest status, the unwritten result, the boolean 2, the string one past the
  // limit, the arguments one past the region, the list and the trap.
  EXPECT_EQ(s.Failures, 7u);
  EXPECT_EQ(s.ByReason[Reason::MalformedResult], 3u);
  EXPECT_EQ(s.ByReason[Reason::GuestStatus], 1u);
  // It also shows that a guest status or a malformed result leaves the instance in use, since
  // those failures come earlier and add none.
  EXPECT_EQ(s.Instances, 2u);  // the trap discarded the first
}

// The cases share one loader and run in order. The first "ok" must load so that the second meets a
// taken name, and "a" can appear twice because a refused load does not reserve its name.
TEST(WasmUdf, LoadChecks) {
  auto loader = NewLoader();
  const auto ctx = base::Context::Background();
  struct Case {
    std::string name;
    int64_t min, max;
    std::string wat;
    std::string error;
  };
  const std::string fn_sig = R"((func (export "rovel_udf_abi_version") (result i32) i32.const 1))";
  // Most modules lack or distort one thing that the loader requires. "fixed" declares a maximum of
  // one page, so its memory cannot grow by the two pages that a region of 131,072 bytes needs.
  std::vector<Case> cases = {
      {"", 0, 1, Guest(), "wasmudf: empty function name"},
      {"a", 2, 1, Guest(), "wasmudf: a: bad arity range 2..1"},
      {"a", -1, 1, Guest(), "wasmudf: a: bad arity range -1..1"},
      {"imports", 0, 1,
       Guest(R"((import "env" "mem" (memory 1)))", R"((import "env" "zz" (func)))"),
       "wasmudf: imports: the host offers only rovel_udf.fuel, but this module imports [env.mem (memory) env.zz]"},
      {"nomem", 0, 1, "(module " + fn_sig + ")",
       "wasmudf: nomem: no exported memory \"memory\": there is nowhere to pass a value"},
      {"nover", 0, 1, "(module (memory (export \"memory\") 1))",
       "wasmudf: nover: no exported function \"rovel_udf_abi_version\""},
      {"badver", 0, 1, "(module (memory (export \"memory\") 1) (func (export \"rovel_udf_abi_version\") (param i32) (result i32) i32.const 1))",
       "wasmudf: badver: rovel_udf_abi_version must be (func (result i32))"},
      {"nocall", 0, 1, "(module (memory (export \"memory\") 1) " + fn_sig + ")",
       "wasmudf: nocall: no exported function \"rovel_udf_call\""},
      {"badcall", 0, 1,
       "(module (memory (export \"memory\") 1) " + fn_sig +
           " (func (export \"rovel_udf_call\") (param i32 i64) (result i32) i32.const 0))",
       "wasmudf: badcall: rovel_udf_call must be (func (param i32 i32 i32) (result i32)), got params [127 126] results [127]"},
      {"v3", 0, 1,
       "(module (memory (export \"memory\") 1) (func (export \"rovel_udf_abi_version\") (result i32) i32.const 3)"
       " (func (export \"rovel_udf_call\") (param i32 i32 i32) (result i32) i32.const 0))",
       "wasmudf: v3: module speaks ABI version 3, host speaks 1..2"},
      {"fixed", 0, 1, Guest("(memory (export \"memory\") 1 1)"),
       "wasmudf: fixed: cannot grow memory by 2 pages for the 131072-byte call region"},
      {"ok", 0, 1, Guest(), ""},
      {"ok", 0, 1, Guest(), "wasmudf: ok is already loaded"},
  };
  for (const Case& c : cases) {
    auto u = loader->Load(ctx, c.name, c.min, c.max, Wat(c.wat));
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(u.has_value()) << c.name << ": " << u.error().message();
    } else {
      // Stops the test here, because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(u.has_value()) << c.name;
      EXPECT_EQ(u.error().message(), c.error);
    }
  }
  // The refused second load must leave the first "ok" in place.
  EXPECT_NE(loader->Lookup("ok"), nullptr);
  EXPECT_EQ(loader->Lookup("fixed"), nullptr);
  // 15 is the first number past the last reason. The cast is valid because the enum has a fixed
  // underlying type.
  EXPECT_STREQ(ReasonString(Reason(15)), "unknown");
  EXPECT_STREQ(ReasonString(Reason::StateDoesNotFit), "aggregate state does not fit");
  ASSERT_TRUE(loader->Close(ctx).has_value());
  auto after = loader->Load(ctx, "late", 0, 1, Wat(Guest()));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "wasmudf: loader is closed");
  // A function of a closed loader fails its calls.
  EXPECT_TRUE(loader->Lookup("ok")->Call(std::vector<Value>{Int(0), Int(1)}).IsError());
}

TEST(WasmUdf, StepsAndDeadlines) {
  Options o;
  // The limit is inclusive: reporting exactly 5 steps passes and the sixth ends the call.
  o.Steps = 5;
  o.Timeout = std::chrono::milliseconds(5);
  auto loader = NewLoader(o);
  const auto ctx = base::Context::Background();
  auto u = loader->Load(ctx, "g", 0, -1, Wat(Guest()));
  ASSERT_TRUE(u.has_value()) << u.error().message();
  UDF& f = **u;
  // Each call reports cost steps, reports times over. A report of 0 still costs one step, so {5,
  // 0} passes while {6, 0} hits the limit. {1, 6} passes the limit with a single report.
  struct Case {
    int64_t reports, cost;
    Reason want;
  } cases[] = {
      {5, 1, Reason::None}, {6, 1, Reason::StepLimit}, {5, 0, Reason::None},
      {6, 0, Reason::StepLimit}, {1, 5, Reason::None}, {1, 6, Reason::StepLimit},
  };
  uint64_t failures = 0;
  for (const auto& c : cases) {
    Value v = f.Call(std::vector<Value>{Int(6), Int(c.reports), Int(c.cost)});
    if (c.want == Reason::None) {
      EXPECT_EQ(v.intVal, c.reports);
    } else {
      EXPECT_TRUE(v.IsError());
      ++failures;
    }
  }
  Stats s = f.GetStats();
  EXPECT_EQ(s.ByReason[Reason::StepLimit], failures);
  // Each step limit discarded its instance; the call after it made a new one
  // (no call follows the last).
  EXPECT_EQ(s.Instances, failures);

  // An untrusted endless loop ends at its deadline; a trusted long one runs on.
  EXPECT_TRUE(f.Call(std::vector<Value>{Int(7)}).IsError());
  // Mode 7 never calls fuel, so the step budget cannot end it and only the deadline can.
  EXPECT_EQ(f.GetStats().ByReason[Reason::Timeout], 1u);
  auto t = loader->LoadWith(ctx, "trusted", 0, -1, Wat(Guest()), {.Trusted = true});
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE((*t)->Trusted() == false);
  // Mode 9 reports no fuel either, so the budget of 5 does not stop three million turns, and a
  // trusted function has no deadline.
  Value long_run = (*t)->Call(std::vector<Value>{Int(9), Int(3'000'000)});
  EXPECT_EQ(long_run.intVal, 3'000'000);

  // A module looping in its start section is refused at its deadline.
  auto looping = loader->Load(ctx, "starts", 0, 1,
                              Wat(Guest("(memory (export \"memory\") 1)", "(func $s (loop $l (br $l))) (start $s)")));
  ASSERT_FALSE(looping.has_value());
  // The deadline must stay recognisable through whatever the loader adds to the error, hence Is
  // and not a comparison of messages.
  EXPECT_TRUE(base::Is(looping.error(), base::ErrDeadlineExceeded)) << looping.error().message();
}

TEST(WasmUdf, InstancesBoundConcurrentCalls) {
  Options o;
  o.MaxInstances = 1;
  auto loader = NewLoader(o);
  auto u = loader->Load(base::Context::Background(), "g", 0, -1, Wat(Guest()));
  ASSERT_TRUE(u.has_value());
  std::vector<std::thread> ts;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<int64_t> got(4);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] { got[size_t(i)] = (*u)->Call(std::vector<Value>{Int(9), Int(10'000 + i)}).intVal; });
  // The joins must come before the reads of got, which has no other synchronisation.
  for (auto& t : ts) t.join();
  // Each thread asks for a different count, so a result delivered to the wrong caller would show.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[size_t(i)], 10'000 + i);
  // One instance served all four calls, one after another.
  EXPECT_EQ((*u)->GetStats().Instances, 1u);
}

// Many threads taking and returning instances, some discarding theirs and
// some failing to make one: never more than the tokens in use or in
// existence, and every caller served.
TEST(WasmUdf, PoolBoundsInstancesUnderContention) {
  // Counts its live objects, idle ones in the pool included, which is how the test sees more than
  // the instances in use.
  struct Obj {
    std::atomic<int>* alive;
    explicit Obj(std::atomic<int>* a) : alive(a) { alive->fetch_add(1); }
    ~Obj() { alive->fetch_sub(1); }
  };
  std::atomic<int> alive{0}, inUse{0}, most{0}, served{0};
  {
    // The inner scope destroys the pool before the final check, so instances still idle must be
    // deleted by then.
    Pool<Obj> pool;
    pool.SetTokens(3);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          // Fails at most 21 of a thread's 2,000 rounds, and only if the pool has to make an
          // object, since an idle one is handed out without calling the factory.
          const bool failMake = (i + t) % 97 == 0;
          auto in = pool.Acquire([&]() -> base::Result<std::unique_ptr<Obj>> {
            if (failMake) return std::unexpected(base::Error::New("no"));
            return std::make_unique<Obj>(&alive);
          });
          // A failed make must give its token back. If tokens were lost here, the threads would
          // soon wait for ever.
          if (!in) continue;
          const int now = inUse.fetch_add(1) + 1;
          int m = most.load();
          // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once
          // the stored value is at least now.
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          EXPECT_LE(alive.load(), 3);
          // Must come before Release. Otherwise another thread could take the freed token and
          // raise inUse first, and the count would reach 4 with only 3 tokens.
          inUse.fetch_sub(1);
          served.fetch_add(1);
          pool.Release(std::move(*in), (i + t) % 13 == 0);
        }
      });
    }
    for (auto& th : ts) th.join();
    EXPECT_LE(most.load(), 3);
    // At most 8 * 21 = 168 of the 16,000 rounds can fail, so at least 15,832 are served and the
    // bound of 15,200 has room.
    EXPECT_GT(served.load(), 8 * 1900);
  }
  EXPECT_EQ(alive.load(), 0);
}

TEST(WasmUdf, RegisterWith) {
  struct Fake : Registry {
    std::vector<std::string> names;
    base::Status RegisterFunction(std::string_view name, int64_t, int64_t, rovel::Func fn) override {
      if (name == "taken") return std::unexpected(base::Error::New("already there"));
      names.emplace_back(name);
      std::vector<Value> args = {Int(0), Int(4)};
      // Calls the function during registration, so it must already work when the registry receives
      // it: 4 * 2 + 1 = 9.
      EXPECT_EQ(fn(args).intVal, 9);
      return {};
    }
  } reg;
  auto loader = NewLoader();
  auto ok = RegisterWith(base::Context::Background(), *loader, reg, "twice", 0, 3, Wat(Guest()), {});
  EXPECT_TRUE(ok.status.has_value());
  EXPECT_EQ(reg.names, std::vector<std::string>{"twice"});
  auto taken = RegisterWith(base::Context::Background(), *loader, reg, "taken", 0, 3, Wat(Guest()), {});
  ASSERT_FALSE(taken.status.has_value());
  EXPECT_EQ(taken.status.error().message(), "wasmudf: registering taken: already there");
  // A refused registration does not undo the load. The caller gets the function along with the
  // error, and the name stays taken in the loader.
  EXPECT_NE(taken.udf, nullptr);
  EXPECT_NE(loader->Lookup("taken"), nullptr);
  // Four arguments exceed the maximum of 3 given to RegisterWith, so the arity holds for direct
  // calls too.
  Value arity = loader->Lookup("twice")->Call(std::vector<Value>{Int(0), Int(1), Int(2), Int(3)});
  EXPECT_TRUE(arity.IsError());
}


// A vectored guest: lanes of integers become x*2+1; it declines every other
// lane and the value 77; 99 traps; 13 leaves its result unwritten. Its scalar
// entry point computes integers and reals alike (99.0 traps).
std::string VecGuest(int version) {
  // A column descriptor holds its kind, a constant flag and the addresses of states and values.
  // Kind 0 has a state byte per lane, kind 2 one byte for the whole column; for another kind the
  // guest uses state 9 and so declines every lane. Declining lane i sets bit i mod 64 of mask word
  // i / 64. With 65 lanes the guest also sets all bits of the second word except bit 0, which is
  // lane 64; the others lie past n and the host must ignore them.
  return R"((module
  (memory (export "memory") 1)
  (func (export "rovel_udf_abi_version") (result i32) i32.const )" + std::to_string(version) + R"()
  (func (export "rovel_udf_call") (param $a i32) (param $n i32) (param $r i32) (result i32) (local $tag i32)
    (local.set $tag (i32.load (local.get $a)))
    (if (i32.eq (local.get $tag) (i32.const 3)) (then
      (i32.store (local.get $r) (i32.const 3))
      (i64.store offset=8 (local.get $r) (i64.add (i64.mul (i64.load offset=8 (local.get $a)) (i64.const 2)) (i64.const 1)))
      (return (i32.const 0))))
    (if (i32.eq (local.get $tag) (i32.const 4)) (then
      (if (f64.eq (f64.load offset=8 (local.get $a)) (f64.const 99)) (then unreachable))
      (i32.store (local.get $r) (i32.const 4))
      (f64.store offset=8 (local.get $r) (f64.add (f64.mul (f64.load offset=8 (local.get $a)) (f64.const 2)) (f64.const 1)))
      (return (i32.const 0))))
    (i32.store (local.get $r) (i32.const 0))
    (i32.const 0))
  (func (export "rovel_udf_call_vec") (param $n i32) (param $args i32) (param $na i32) (param $res i32) (param $mask i32) (result i32)
    (local $i i32) (local $kind i32) (local $const i32) (local $sa i32) (local $va i32) (local $li i32) (local $st i32) (local $v i64) (local $rkind i32) (local $w i32)
    (local.set $kind (i32.load (local.get $args)))
    (local.set $const (i32.load offset=4 (local.get $args)))
    (local.set $sa (i32.load offset=8 (local.get $args)))
    (local.set $va (i32.load offset=12 (local.get $args)))
    (local.set $rkind (i32.load (local.get $res)))
    (block $done (loop $l
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $li (select (i32.const 0) (local.get $i) (local.get $const)))
      (local.set $st (if (result i32) (i32.eqz (local.get $kind))
        (then (i32.load8_u (i32.add (local.get $sa) (local.get $li))))
        (else (if (result i32) (i32.eq (local.get $kind) (i32.const 2)) (then (i32.load8_u (local.get $sa))) (else (i32.const 9))))))
      (local.set $v (i64.load (i32.add (local.get $va) (i32.shl (local.get $li) (i32.const 3)))))
      (if (i32.or (local.get $st) (i64.eq (local.get $v) (i64.const 77)))
        (then
          (local.set $w (i32.add (local.get $mask) (i32.shl (i32.shr_u (local.get $i) (i32.const 6)) (i32.const 3))))
          (i64.store (local.get $w) (i64.or (i64.load (local.get $w))
            (i64.shl (i64.const 1) (i64.extend_i32_u (i32.and (local.get $i) (i32.const 63)))))))
        (else
          (if (i64.eq (local.get $v) (i64.const 99)) (then unreachable))
          (if (i64.ne (local.get $v) (i64.const 13)) (then
            (i32.store8 (i32.add (i32.load offset=8 (local.get $res))
                                 (select (i32.const 0) (local.get $i) (i32.eq (local.get $rkind) (i32.const 2)))) (i32.const 0))
            (i64.store (i32.add (i32.load offset=12 (local.get $res)) (i32.shl (local.get $i) (i32.const 3)))
                       (i64.add (i64.mul (local.get $v) (i64.const 2)) (i64.const 1)))))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l)))
    (if (i32.eq (local.get $n) (i32.const 65)) (then
      (i64.store offset=8 (local.get $mask) (i64.or (i64.load offset=8 (local.get $mask)) (i64.const -2)))))
    (i32.const 0)))
)";
}

Batch Lanes(const std::vector<Value>& vs) {
  Batch b;
  b.N = int64_t(vs.size());
  b.St.resize(vs.size());
  b.I.resize(vs.size());
  // setValue is false for a value that a lane cannot hold, so a wrong test value shows up here and
  // not in the batch result.
  for (size_t i = 0; i < vs.size(); ++i) EXPECT_TRUE(b.setValue(int64_t(i), vs[i]));
  return b;
}

// Allocates the result lanes beforehand, because the caller owns the storage of a batch.
Batch Out(int64_t n) {
  Batch b;
  b.N = n;
  b.St.assign(size_t(n), 0);
  b.I.assign(size_t(n), 0);
  return b;
}

Value R(double d) { return NewRealValue(d); }

TEST(WasmUdf, BatchCalls) {
  Options o;
  o.MaxBatch = 100;

  auto loader = NewLoader(o);
  // Both functions run the same code and differ only in the version they report, so differences
  // between their cases come from how the host lays out columns.
  auto v1 = loader->Load(base::Context::Background(), "v1", 1, 1, Wat(VecGuest(1)));
  auto v2 = loader->Load(base::Context::Background(), "v2", 1, 1, Wat(VecGuest(2)));
  ASSERT_TRUE(v1.has_value()) << v1.error().message();
  ASSERT_TRUE(v2.has_value()) << v2.error().message();
  EXPECT_TRUE((*v1)->Vectored());
  std::vector<Value> ints65;
  for (int i = 0; i < 65; ++i) ints65.push_back(Int(100 + i));  // clear of 13, 77 and 99
  auto with_string = Lanes({Int(1), Int(2)});
  // Marks the lane as carrying a string by its state alone, since setValue would refuse a string.
  with_string.St[1] = 5;
  auto wrong_n = Lanes({Int(1), Int(2)});
  // Claims three records while only two lanes are stored.
  wrong_n.N = 3;
  std::vector<Value> too_many(101, Int(1));
  Batch constant = Lanes({Int(20)});
  constant.Const = true;
  constant.N = 5;

  struct Case {
    const char* what;
    int abi;
    Batch arg;
    bool want;                 // CallBatch's result
    std::vector<Value> lanes;  // out's lanes, when want
    uint64_t escalated;
    Reason reason;             // the one failure counted, or None
  };
  // A malformed result turns the whole batch into errors yet CallBatch returns true. After a trap
  // in a scalar call that record and the later ones are errors. Under ABI 2, lanes outside the
  // column's most frequent state go to scalar calls, and a tie takes the lower state. With six
  // reals of ten the four integers go that way and the guest declines the six reals, making 10;
  // with four integers, four reals and two undefined, integer wins and 6 are escalated.
  std::vector<Case> cases = {
      {"integers", 1, Lanes({Int(1), Int(2), Int(3)}), true, {Int(3), Int(5), Int(7)}, 0, Reason::None},
      {"declined lanes", 1, Lanes({Int(1), R(1.5), Int(77)}), true, {Int(3), R(4.0), Int(155)}, 2, Reason::None},
      {"a result left unwritten", 1, Lanes({Int(1), Int(13), Int(3)}), true,
       {NewErrorValue(), NewErrorValue(), NewErrorValue()}, 0, Reason::MalformedResult},
      {"an escalated record traps", 1, Lanes({Int(1), R(99), Int(3)}), true, {Int(3), NewErrorValue(), NewErrorValue()},
       1, Reason::Trap},
      {"string lanes", 1, with_string, false, {}, 0, Reason::BatchHoldsStrings},
      {"bad shape", 1, wrong_n, false, {}, 0, Reason::MalformedBatch},
      {"MaxBatch + 1", 1, Lanes(too_many), false, {}, 0, Reason::BatchTooLarge},
      {"65 lanes, bits past n ignored", 1, Lanes(ints65), true, {}, 0, Reason::None},
      {"two reals of ten", 2,
       Lanes({Int(1), Int(2), R(0.5), Int(4), Int(5), R(1.5), Int(7), Int(8), Int(9), Int(10)}), true,
       {Int(3), Int(5), R(2.0), Int(9), Int(11), R(4.0), Int(15), Int(17), Int(19), Int(21)}, 2, Reason::None},
      {"six reals of ten", 2, Lanes({Int(1), R(1), R(1), R(1), Int(1), R(1), R(1), Int(1), R(1), Int(1)}), true,
       {Int(3), R(3), R(3), R(3), Int(3), R(3), R(3), Int(3), R(3), Int(3)}, 10, Reason::None},
      {"five of each, lane 0 an integer", 2, Lanes({Int(1), R(1), R(1), R(1), Int(1), R(1), R(1), Int(1), Int(1), Int(1)}),
       true, {}, 5, Reason::None},
      {"the lower of two most frequent", 2,
       Lanes({NewUndefinedValue(), Int(1), Int(1), Int(1), Int(1), R(1), R(1), R(1), R(1), NewUndefinedValue()}), true,
       {NewUndefinedValue(), Int(3), Int(3), Int(3), Int(3), R(3), R(3), R(3), R(3), NewUndefinedValue()}, 6,
       Reason::None},
  };
  for (const Case& c : cases) {
    UDF& f = c.abi == 1 ? **v1 : **v2;
    // The cases of one ABI share a function and its counters, so only differences say anything
    // about a single case.
    Stats before = f.GetStats();
    Batch out = Out(c.arg.N);
    std::vector<Batch> args = {c.arg};
    EXPECT_EQ(f.CallBatch(args, out), c.want) << c.what;
    Stats after = f.GetStats();
    EXPECT_EQ(after.Escalated - before.Escalated, c.escalated) << c.what;
    EXPECT_EQ(after.Failures - before.Failures, c.reason == Reason::None ? 0u : 1u) << c.what;
    if (c.reason != Reason::None) {
      // Indexing the map gives 0 for a reason it does not hold, which is why the two Stats are not
      // const.
      EXPECT_EQ(after.ByReason[c.reason] - before.ByReason[c.reason], 1u) << c.what;
    }
    for (size_t j = 0; j < c.lanes.size(); ++j) {
      Value got = out.value(int64_t(j));
      EXPECT_EQ(got.Type(), c.lanes[j].Type()) << c.what << " lane " << j;
      EXPECT_EQ(got.intVal, c.lanes[j].intVal) << c.what << " lane " << j;
    }
    // Selects the case by the start of its description, so that text must keep beginning with 65.
    // Its lanes list is empty and the loop above checks nothing for it.
    if (std::string(c.what).rfind("65", 0) == 0) {
      for (int j = 0; j < 65; ++j) EXPECT_EQ(out.value(j).intVal, 2 * (100 + j) + 1);
    }
  }

  // All arguments constant: one scalar call, one result for every record.
  Batch out = Out(5);
  std::vector<Batch> args = {constant};
  uint64_t calls = (*v1)->GetStats().Calls;
  EXPECT_TRUE((*v1)->CallBatch(args, out));
  EXPECT_TRUE(out.Const);
  EXPECT_EQ(out.value(0).intVal, 41);
  EXPECT_EQ((*v1)->GetStats().Calls, calls + 1);
}

TEST(WasmUdf, BatchPastTheRegionGoesRecordByRecord) {
  // The region is sized for one argument of a variadic function; three
  // arguments over a full batch do not fit, but each record fits a scalar call.
  Options o;
  o.MaxBatchArgs = 1;
  auto loader = NewLoader(o);
  auto f = loader->Load(base::Context::Background(), "var", 1, -1, Wat(VecGuest(1)));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Equal to the default MaxBatch, so the refusal comes from the space needed and not from the
  // record count. Values of three columns take 3 * 4,096 * 8 = 98,304 bytes and the results
  // 32,768, together the default RegionBytes before a single state byte.
  const int64_t n = 4'096;
  std::vector<Value> lanes;
  // Starting at 1,000 keeps the lanes clear of 13, 77 and 99, which the guest treats specially.
  for (int64_t i = 0; i < n; ++i) lanes.push_back(Int(1'000 + i));
  std::vector<Batch> args = {Lanes(lanes), Lanes(lanes), Lanes(lanes)};
  Batch out = Out(n);
  // 9 is not a lane state, so any write by the refused call would be noticed.
  out.St[0] = 9;
  EXPECT_FALSE((*f)->CallBatch(args, out));
  EXPECT_EQ(out.St[0], 9) << "out untouched";
  EXPECT_EQ((*f)->GetStats().ByReason[Reason::BatchTooLarge], 1u);
  // The guest reads only its first argument: 5 * 2 + 1 = 11.
  EXPECT_EQ((*f)->Call(std::vector<Value>{Int(5), Int(6), Int(7)}).intVal, 11);
  // One argument fits.
  std::vector<Batch> one = {Lanes(lanes)};
  EXPECT_TRUE((*f)->CallBatch(one, out));
  // The last lane holds 1,000 + 4,095 = 5,095, which gives 10,191.
  EXPECT_EQ(out.value(4'095).intVal, 10'191);
}

}  // namespace
}  // namespace rovel::wasmudf

/*
 * Runs aggregates whose steps are exports of a WebAssembly module. Loading checks the module's
 * exports, builds a first instance, checks its ABI version and computes the identity state, from
 * which each accumulator starts. An accumulator keeps its state as bytes in host memory and queues
 * values; a flush writes state and batch into a pooled instance, calls the guest and copies the
 * new state back. Instances therefore carry no accumulator state between calls, and successive
 * calls may use different ones. Failures inside a call come back as AggError values, which the
 * accumulators throw.
 */
#include "rovel/collections/wasmudf/agg.h"

#include <fmt/format.h>

#include <bit>

#include "rovel/collections/wasmudf/internal.h"

namespace rovel::wasmudf {

using base::Error;
using base::Result;
using base::Status;
using namespace detail;

namespace {

constexpr uint64_t kPage = 65'536;
constexpr const char* kInit = "rovel_udaf_init";
constexpr const char* kFold = "rovel_udaf_fold";
constexpr const char* kMerge = "rovel_udaf_merge";
constexpr const char* kResult = "rovel_udaf_result";

// Checks a compiled module before anything is instantiated, so NewInstance and the calls can rely
// on the entry points and their shapes. The first mismatch ends the check with an error naming the
// export.
Status CheckAggExports(const wasm::Module& m) {
  const wasm::Export* mem = m.FindExport("memory");
  if (!mem || mem->kind != wasm::ExternKind::Memory)
    return std::unexpected(NewErr("no exported memory \"memory\": there is nowhere to pass a state"));
  auto version = ExportedFunc(m, "rovel_udaf_abi_version");
  if (!version) return std::unexpected(NewErr("no exported function \"rovel_udaf_abi_version\""));
  const wasm::FuncType& vt = m.TypeOfFunc(*version);
  if (!vt.params.empty() || vt.results.size() != 1 || vt.results[0] != wasm::ValType::I32)
    return std::unexpected(NewErr("rovel_udaf_abi_version must be (func (result i32))"));
  // Each number is the count of stack words the matching call loads: 2 in Init, 6 in Fold and
  // Merge, 3 in Result. Changing a call's arguments means changing its number here, and
  // Instance::stack if more than 6 are needed.
  const std::pair<const char*, size_t> entries[] = {{kInit, 2}, {kFold, 6}, {kMerge, 6}, {kResult, 3}};
  for (auto [name, k] : entries) {
    auto f = ExportedFunc(m, name);
    if (!f) return std::unexpected(NewErr(fmt::format("no exported function \"{}\"", name)));
    VELMAR_TRY(CheckSignature(m, *f, name, k));
  }
  // The numeric fold is optional, but when present it must take the same six words, because Fold
  // fills the stack the same way for both functions.
  if (auto f = ExportedFunc(m, "rovel_udaf_fold_num")) VELMAR_TRY(CheckSignature(m, *f, "rovel_udaf_fold_num", 6));
  return {};
}

}  // namespace

// The arguments are moved into the members, so the text has to be built from name_, op_ and err_
// rather than from the parameters.
AggError::AggError(std::string name, std::string op, Reason r, std::optional<base::Error> err)
    : name_(std::move(name)), op_(std::move(op)), reason_(r), err_(std::move(err)) {
  text_ = err_ ? fmt::format("wasmudf: aggregate {}: {}: {}: {}", name_, op_, ReasonString(r), err_->message())
               : fmt::format("wasmudf: aggregate {}: {}: {}", name_, op_, ReasonString(r));
}

// Offsets in guest memory of the buffers used by each call, and their capacities in bytes. They
// are computed once per instance and stay fixed after that.
struct UDAF::Frame {
  uint32_t stateA = 0, stateB = 0, stateOut = 0, result = 0, vals = 0;
  uint32_t stateCap = 0, valsCap = 0;
};

struct UDAF::Instance {
  std::unique_ptr<wasm::Instance> mod;
  uint32_t init = 0, fold = 0, merge = 0, result = 0;
  std::optional<uint32_t> fold_num;
  Frame frame;
  base::ContextPtr ctx;
  std::shared_ptr<CallState> fuel;
  // Carries arguments in and results out: after a call, stack[0] holds the guest's return word.
  // Assigning a shorter list zeroes the remaining slots.
  std::array<uint64_t, 6> stack{};
};

UDAF::~UDAF() = default;

// The counters are loaded one after another, so a snapshot taken during concurrent calls may be
// slightly inconsistent. Folds counts batches and Values counts what was in them: one batch of 10
// adds 1 and 10.
AggStats UDAF::GetStats() const {
  AggStats s;
  s.Accumulators = accums_.load();
  s.Folds = folds_.load();
  s.Merges = merges_.load();
  s.Results = results_.load();
  s.Values = values_.load();
  s.Instances = instances_.load();
  s.Failures = CountFailures(failures_, s.ByReason);
  return s;
}

// Counts the failure and tells the OnFailure hook, then returns the error without throwing it. The
// hook runs on the calling thread and sees err before it is moved into the AggError.
AggError UDAF::AggFail(const char* op, Reason r, std::optional<base::Error> err) {
  failures_[size_t(r)].fetch_add(1);
  if (opts_.OnFailure) opts_.OnFailure(name_, r, err);
  return AggError(name_, op, r, std::move(err));
}

// Instantiates the module, resolves its exports to indices and reserves the buffers in freshly
// grown memory. Serves both the loader, for the first instance, and Run, when the pool needs
// another.
Result<std::unique_ptr<UDAF::Instance>> UDAF::NewInstance(const base::ContextPtr& ctx) {
  auto in = std::make_unique<Instance>();
  in->fuel = std::make_shared<CallState>();
  // Set before Make, since a start section already executes guest code under this metered context.
  in->fuel->steps = opts_.Steps;
  in->ctx = MeteredContext(ctx, in->fuel);
  // An untrusted start section runs under the aggregate's deadline.
  base::ContextPtr start = in->ctx;
  base::CancelFunc cancel;
  if (timeout_.count() >= 0) std::tie(start, cancel) = base::Context::WithTimeout(in->ctx, timeout_);
  auto made = wasm::Instance::Make(rt_, compiled_, host_, start);
  // Cancels just the start context. Later calls use in->ctx, which has no timeout from here, and
  // get their own deadline from Run.
  if (cancel) cancel();
  if (!made) return std::unexpected(made.error());
  in->mod = std::move(*made);
  auto init = in->mod->ExportedFunc(kInit), fold = in->mod->ExportedFunc(kFold), merge = in->mod->ExportedFunc(kMerge),
       result = in->mod->ExportedFunc(kResult), version = in->mod->ExportedFunc("rovel_udaf_abi_version");
  if (!init || !fold || !merge || !result || !version || !in->mod->ExportsMemory("memory") || !in->mod->HasMemory())
    return std::unexpected(NewErr("instance is missing an export the module declares"));
  in->init = *init;
  in->fold = *fold;
  in->merge = *merge;
  in->result = *result;
  in->fold_num = in->mod->ExportedFunc("rovel_udaf_fold_num");
  if (columnar_ && !in->fold_num) return std::unexpected(NewErr("instance is missing the numeric fold the module declares"));
  // Rounds up to whole pages: a region of 65,536 bytes takes 1 page, 65,537 bytes take 2.
  uint32_t pages = uint32_t((uint64_t(region_) + kPage - 1) / kPage);
  auto old = in->mod->GrowMemory(pages);
  if (!old)
    return std::unexpected(
        NewErr(fmt::format("cannot grow memory by {} pages for the {}-byte aggregate region", pages, region_)));
  // The old page count is where the new pages begin, so the region does not overlap memory the
  // module had at that point.
  uint64_t base = uint64_t(*old) * kPage;
  // The end may be at most 2^32, which lets the offsets below be held in 32 bits.
  if (in->mod->MemorySize() < base + region_ || base + region_ > (uint64_t(1) << 32))
    return std::unexpected(NewErr("grown memory does not contain the aggregate region"));
  const uint32_t cap = uint32_t(opts_.MaxStateBytes), b = uint32_t(base);
  // Three state buffers, 16 bytes for the result slot, then the value arena. With MaxStateBytes
  // 1000, AggBatch 10 and RegionBytes 4000, the arena starts at b + 3016 and holds 4160 bytes,
  // ending at b + 7176. That total must equal region_ as computed in LoadAggregateWith.
  in->frame = {b, b + cap, b + 2 * cap, b + 3 * cap, b + 3 * cap + 16, cap,
               uint32_t(16 * opts_.AggBatch + opts_.RegionBytes)};
  instances_.fetch_add(1);
  return in;
}

// Shared path of all four guest operations: takes an instance from the pool, runs body on it,
// gives it back and turns any reason but None into an AggError. The body reports through its
// return value and err; a std::exception escaping it becomes HostPanic.
template <class Body>
std::optional<AggError> UDAF::Run(const char* op, Body body) {
  auto got = pool_.Acquire([&] { return NewInstance(base::Context::Background()); });
  if (!got) return AggFail(op, Reason::InstantiationFailed, got.error());
  std::unique_ptr<Instance> in = std::move(*got);
  std::optional<base::Context::Clock::time_point> deadline;
  if (timeout_.count() >= 0) deadline = base::Context::Clock::now() + timeout_;
  std::optional<Error> err;
  Reason r;
  try {
    // A pooled instance may have been used before, so the step budget is set afresh for each call.
    in->fuel->steps = opts_.Steps;
    r = body(*in, deadline, err);
  } catch (const std::exception& e) {
    r = Reason::HostPanic;
    err = NewErr(fmt::format("panic in wasm aggregate path: {}", e.what()));
  }
  // Released on success and failure alike, with Discards telling the pool whether this outcome
  // rules out reuse. It happens before AggFail, so the OnFailure hook runs while no instance is
  // held.
  pool_.Release(std::move(in), Discards(r));
  if (r != Reason::None) return AggFail(op, r, std::move(err));
  return std::nullopt;
}

namespace {

Reason WriteState(wasm::Instance& m, uint32_t at, uint32_t cap, const std::string& s) {
  if (s.size() > cap) return Reason::StateDoesNotFit;
  // Nothing is written for an empty state; the guest learns of it from the zero length passed
  // beside the offset.
  if (s.empty()) return Reason::None;
  return m.Write(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()))
             ? Reason::None
             : Reason::MalformedResult;
}

// Interprets the guest's return word as a signed 32-bit length, then copies that many bytes out.
// With a cap of 1000, 12 reads 12 bytes, 1001 gives StateDoesNotFit and 0xFFFFFFFF, being -1,
// gives GuestStatus. out is assigned only on success.
Reason ReadState(const wasm::Instance& m, uint32_t at, uint32_t cap, uint64_t word, std::string& out) {
  int32_t len = int32_t(uint32_t(word));
  if (len < 0) return Reason::GuestStatus;
  if (uint32_t(len) > cap) return Reason::StateDoesNotFit;
  std::string s(size_t(len), '\0');
  if (len && !m.Read(at, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size())))
    return Reason::MalformedResult;
  out = std::move(s);
  return Reason::None;
}

// Runs an export and classifies its failure.
Reason Invoke(wasm::Instance& m, const base::ContextPtr& ctx, uint32_t fn, std::span<uint64_t> stack,
              std::optional<base::Context::Clock::time_point> deadline, std::optional<Error>& err) {
  Status st = m.Call(ctx, fn, stack, deadline);
  if (st) return Reason::None;
  err = st.error();
  return Classify(st.error());
}

}  // namespace

std::optional<AggError> UDAF::Init(std::string& state) {
  return Run(kInit, [&](Instance& in, auto deadline, std::optional<Error>& err) {
    in.stack = {in.frame.stateOut, in.frame.stateCap};
    if (Reason r = Invoke(*in.mod, in.ctx, in.init, in.stack, deadline, err); r != Reason::None) return r;
    return ReadState(*in.mod, in.frame.stateOut, in.frame.stateCap, in.stack[0], state);
  });
}

// Folds one batch into state and returns the new state through out; the input state is left alone,
// so a failed fold loses nothing on the host side.
std::optional<AggError> UDAF::Fold(const std::string& state, const std::vector<PendingValue>& vals, bool numeric,
                                   std::string& out) {
  auto e = Run(kFold, [&](Instance& in, auto deadline, std::optional<Error>& err) {
    const Frame& f = in.frame;
    if (Reason r = WriteState(*in.mod, f.stateA, f.stateCap, state); r != Reason::None) return r;
    const uint64_t n = vals.size();
    if (16 * n > f.valsCap) return Reason::ArgumentsTooLarge;
    // Fixed 16-byte slots come first and string bytes are packed behind them. For the strings "ab"
    // and "cde" with the arena at V, the slots are at V and V + 16, and the bytes at V + 32 and V
    // + 34.
    uint64_t cursor = uint64_t(f.vals) + 16 * n;
    const uint64_t end = uint64_t(f.vals) + f.valsCap;
    for (uint64_t i = 0; i < n; ++i) {
      const PendingValue& v = vals[i];
      uint64_t payload = v.payload;
      uint32_t len = 0;
      if (v.tag == 5) {
        if (cursor + v.s.size() > end) return Reason::ArgumentsTooLarge;
        if (!in.mod->Write(uint32_t(cursor), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.s.data()), v.s.size())))
          return Reason::MalformedResult;
        // For a string the payload is its guest address, with the length in the slot; other tags
        // carry the value itself and length 0.
        payload = cursor;
        len = uint32_t(v.s.size());
        cursor += v.s.size();
      }
      uint32_t slot = uint32_t(f.vals + 16 * i);
      if (!in.mod->WriteU32(slot, v.tag) || !in.mod->WriteU32(slot + 4, len) || !in.mod->WriteU64(slot + 8, payload))
        return Reason::MalformedResult;
    }
    uint32_t fn = in.fold;
    if (numeric) {
      if (!in.fold_num) {
        err = NewErr("column values offered to a module with no numeric fold");
        return Reason::GuestStatus;
      }
      fn = *in.fold_num;
    }
    in.stack = {f.stateA, state.size(), f.vals, n, f.stateOut, f.stateCap};
    if (Reason r = Invoke(*in.mod, in.ctx, fn, in.stack, deadline, err); r != Reason::None) return r;
    return ReadState(*in.mod, f.stateOut, f.stateCap, in.stack[0], out);
  });
  if (!e) {
    folds_.fetch_add(1);
    values_.fetch_add(vals.size());
  }
  return e;
}

std::optional<AggError> UDAF::Merge(const std::string& a, const std::string& b, std::string& out) {
  auto e = Run(kMerge, [&](Instance& in, auto deadline, std::optional<Error>& err) {
    const Frame& f = in.frame;
    if (Reason r = WriteState(*in.mod, f.stateA, f.stateCap, a); r != Reason::None) return r;
    if (Reason r = WriteState(*in.mod, f.stateB, f.stateCap, b); r != Reason::None) return r;
    in.stack = {f.stateA, a.size(), f.stateB, b.size(), f.stateOut, f.stateCap};
    if (Reason r = Invoke(*in.mod, in.ctx, in.merge, in.stack, deadline, err); r != Reason::None) return r;
    return ReadState(*in.mod, f.stateOut, f.stateCap, in.stack[0], out);
  });
  if (!e) merges_.fetch_add(1);
  return e;
}

std::optional<AggError> UDAF::Result(const std::string& state, Value& out) {
  auto e = Run(kResult, [&](Instance& in, auto deadline, std::optional<Error>& err) {
    const Frame& f = in.frame;
    if (Reason r = WriteState(*in.mod, f.stateA, f.stateCap, state); r != Reason::None) return r;
    // Overwrites the tag left by an earlier call on this instance, so a guest that returns 0
    // without writing a result cannot have the old one decoded as its own.
    if (!in.mod->WriteU32(f.result, 0xFFFFFFFFu)) return Reason::MalformedResult;
    in.stack = {f.stateA, state.size(), f.result};
    if (Reason r = Invoke(*in.mod, in.ctx, in.result, in.stack, deadline, err); r != Reason::None) return r;
    if (uint32_t status = uint32_t(in.stack[0]); status != 0) {
      err = NewErr(fmt::format("guest returned status {}", status));
      return Reason::GuestStatus;
    }
    return DecodeResult(*in.mod, f.result, opts_.MaxResultBytes, out);
  });
  if (!e) results_.fetch_add(1);
  return e;
}

// One accumulator: the state in host memory and the values not yet folded.
class Accum final : public collections::ColumnAccumulator {
 public:
  // Starts from a copy of the identity computed at load time, so creating an accumulator does not
  // call the guest.
  explicit Accum(std::shared_ptr<UDAF> a) : a_(std::move(a)), state_(a_->identity_) {}

  void Add(const Value& v) override {
    PendingValue p;
    switch (v.Type()) {
      case ValueType::Undefined: p.tag = 0; break;
      case ValueType::Error: p.tag = 1; break;
      case ValueType::Boolean: p.tag = 2; p.payload = v.intVal ? 1 : 0; break;
      case ValueType::Integer: p.tag = 3; p.payload = uint64_t(v.intVal); break;
      case ValueType::Real: p.tag = 4; p.payload = uint64_t(v.intVal); break;
      case ValueType::String: p.tag = 5; p.s = std::string(v.StringView()); break;
      default:
        // Thrown before Push, so the rejected value leaves the queue, the state and any cached
        // result unchanged.
        throw a_->AggFail(kFold, Reason::UnsupportedArgument, NewErr("a list or nested ad has no tag in this ABI"));
    }
    Push(std::move(p), false);
  }

  // Queues a column value without building a Value. A real is passed as its bit pattern (1.0
  // becomes 0x3FF0000000000000), and kinds other than 1 and 2 are treated as integers. If the
  // module has no numeric fold, the error appears at the flush, not here.
  void AddNum(const collections::NumValue& c) override {
    PendingValue p;
    if (c.Kind == 1) {
      p.tag = 4;
      p.payload = std::bit_cast<uint64_t>(c.F);
    } else if (c.Kind == 2) {
      p.tag = 2;
      p.payload = c.I != 0;
    } else {
      p.tag = 3;
      p.payload = uint64_t(c.I);
    }
    Push(std::move(p), true);
  }

  void Merge(collections::Accumulator& other) override {
    auto* o = dynamic_cast<Accum*>(&other);
    if (!o || o->a_ != a_)
      throw a_->AggFail(kMerge, Reason::GuestStatus, NewErr("merged with an accumulator from another aggregate"));
    // Both queues must be folded first, or the merged state would miss pending values. The other
    // accumulator keeps its own state and stays usable.
    Flush();
    o->Flush();
    std::string merged;
    if (auto e = a_->Merge(state_, o->state_, merged)) throw *e;
    state_ = std::move(merged);
    has_res_ = false;
  }

  // Calls the guest once and caches the value until the next Push or Merge. state_ is not
  // consumed, so more values can be added after a result was read.
  Value Result() override {
    if (has_res_) return res_;
    Flush();
    Value v;
    if (auto e = a_->Result(state_, v)) throw *e;
    res_ = v;
    has_res_ = true;
    return v;
  }

 private:
  // Queues a value, flushing first if it cannot join the current batch. With AggBatch 3, the
  // fourth value triggers the fold of the first three and then starts a new batch. These limits
  // match the arena size, so a queued batch fits in Fold.
  void Push(PendingValue p, bool numeric) {
    has_res_ = false;
    const Options& o = a_->opts_;
    if (int64_t(p.s.size()) > o.RegionBytes)
      throw a_->AggFail(kFold, Reason::ArgumentsTooLarge, NewErr("one string is larger than the whole value arena"));
    // One batch goes to one guest function, so a switch between Add and AddNum ends it. Flushing
    // before the new value is queued also keeps the values in order.
    if (!pend_.empty() && pend_num_ != numeric) Flush();
    if (int64_t(pend_.size()) >= o.AggBatch || pend_str_ + int64_t(p.s.size()) > o.RegionBytes) Flush();
    pend_str_ += int64_t(p.s.size());
    pend_.push_back(std::move(p));
    pend_num_ = numeric;
  }

  void Flush() {
    if (pend_.empty()) return;
    std::string next;
    // If the fold fails, the throw leaves state_ and the queue as they were. They change only once
    // the new state has arrived.
    if (auto e = a_->Fold(state_, pend_, pend_num_, next)) throw *e;
    state_ = std::move(next);
    pend_.clear();
    pend_str_ = 0;
  }

  std::shared_ptr<UDAF> a_;
  std::string state_;
  std::vector<PendingValue> pend_;
  int64_t pend_str_ = 0;
  bool pend_num_ = false;
  Value res_;
  bool has_res_ = false;
};

class WasmAggregate final : public collections::Aggregate {
 public:
  explicit WasmAggregate(std::shared_ptr<UDAF> a) : a_(std::move(a)) {}
  std::unique_ptr<collections::Accumulator> NewAccumulator() const override;

 private:
  // Shared ownership keeps the module and its pool alive for as long as this aggregate or one of
  // its accumulators exists.
  std::shared_ptr<UDAF> a_;
};

std::unique_ptr<collections::Accumulator> WasmAggregate::NewAccumulator() const { return a_->NewAccumulatorFor(a_); }

// shared_from_this needs the UDAF to be owned by a shared_ptr already, which LoadAggregateWith
// ensures.
collections::AggregatePtr UDAF::Aggregate() { return std::make_shared<WasmAggregate>(shared_from_this()); }

std::unique_ptr<collections::Accumulator> UDAF::NewAccumulatorFor(const std::shared_ptr<UDAF>& self) {
  accums_.fetch_add(1);
  return std::make_unique<Accum>(self);
}

Result<std::shared_ptr<UDAF>> Loader::LoadAggregateWith(const base::ContextPtr& ctx, std::string_view name,
                                                        std::span<const uint8_t> bytes, LoadOptions lo) {
  if (name.empty()) return std::unexpected(NewErr("wasmudf: empty aggregate name"));
  // Held for the whole load, so two loads of the same name cannot both pass the duplicate check.
  // Lookups wait until the load has finished.
  std::lock_guard g(mu_);
  if (closed_) return std::unexpected(NewErr("wasmudf: loader is closed"));
  if (aggs_.contains(name)) return std::unexpected(NewErr(fmt::format("wasmudf: aggregate {} is already loaded", name)));
  const std::string prefix = fmt::format("wasmudf: {}", name);
  auto rt = RuntimeFor(lo.Trusted);
  if (!rt) return std::unexpected(Error::Wrap(prefix, rt.error()));
  auto m = Compile(bytes, CheckAggExports);
  if (!m) return std::unexpected(Error::Wrap(prefix, m.error()));

  std::shared_ptr<UDAF> a(new UDAF());
  a->name_ = std::string(name);
  a->columnar_ = ExportedFunc(*m, "rovel_udaf_fold_num").has_value();
  a->compiled_ = std::make_shared<const wasm::Module>(std::move(*m));
  a->rt_ = *rt;
  a->opts_ = opts_;
  a->trusted_ = lo.Trusted;
  // A negative timeout means no deadline, as tested by the >= 0 checks here, in NewInstance and in
  // Run. Zero still sets one.
  a->timeout_ = lo.Trusted ? std::chrono::nanoseconds(-1) : opts_.Timeout;
  a->region_ = uint32_t(3 * opts_.MaxStateBytes + 16 * opts_.AggBatch + opts_.RegionBytes + 16);
  a->host_.push_back(FuelImport());
  a->pool_.SetTokens(opts_.MaxInstances);

  // Building an instance now makes a module that cannot be instantiated fail at load rather than
  // at the first value.
  auto in = a->NewInstance(ctx);
  if (!in) return std::unexpected(Error::Wrap(prefix, in.error()));
  {
    auto fn = (*in)->mod->ExportedFunc("rovel_udaf_abi_version");
    std::array<uint64_t, 1> stack{};
    std::optional<base::Context::Clock::time_point> deadline;
    if (a->timeout_.count() >= 0) deadline = base::Context::Clock::now() + a->timeout_;
    Status st = (*in)->mod->Call((*in)->ctx, *fn, stack, deadline);
    if (!st) return std::unexpected(Error::Wrap(prefix, Error::Wrap("calling rovel_udaf_abi_version", st.error())));
    uint32_t v = uint32_t(stack[0]);
    if (v != 1)
      return std::unexpected(
          Error::Wrap(prefix, NewErr(fmt::format("module speaks aggregate ABI version {}, host speaks 1..1", v))));
  }
  a->pool_.Keep(std::move(*in));
  // Runs through the pool like any later call, so it needs the options, region and token count set
  // above. The name is entered in aggs_ only after this succeeds.
  if (auto e = a->Init(a->identity_)) {
    std::string text = prefix + ": " + e->what();
    return std::unexpected(e->Err() ? Error::WithCauses(text, {*e->Err()}) : NewErr(text));
  }
  aggs_.emplace(a->name_, a);
  return a;
}

std::shared_ptr<UDAF> Loader::LookupAggregate(std::string_view name) {
  std::lock_guard g(mu_);
  auto it = aggs_.find(name);
  return it == aggs_.end() ? nullptr : it->second;
}

// Has three outcomes: a null aggregate with the load error, a loaded aggregate with the registry's
// error, or a loaded aggregate with success. In the second case the name stays taken in the
// loader, so loading it again reports that it is already loaded.
RegisteredAggregate RegisterAggregateWith(const base::ContextPtr& ctx, Loader& loader, AggregateRegistry& registry,
                                          std::string_view name, std::span<const uint8_t> wasm, LoadOptions lo) {
  auto a = loader.LoadAggregateWith(ctx, name, wasm, lo);
  if (!a) return {nullptr, std::unexpected(a.error())};
  if (auto st = registry.RegisterAggregate(name, (*a)->Aggregate()); !st)
    return {*a, std::unexpected(Error::Wrap(fmt::format("wasmudf: registering aggregate {}", name), st.error()))};
  return {*a, {}};
}

}  // namespace rovel::wasmudf

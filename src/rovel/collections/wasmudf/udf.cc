/*
 * Runs functions written in WebAssembly on host values. A load checks the module's imports and
 * exports, sizes a call region in guest memory, builds a first instance and asks it for its ABI
 * version; the function enters the loader's table only once all of that has passed. A call then
 * borrows an instance from the function's pool, writes its arguments into the region as 16-byte
 * slots, runs the export under a step budget and an optional deadline, and decodes one result
 * slot. Failures come back as a Reason, which decides both what is counted and whether the
 * instance is reused.
 */
#include "rovel/collections/wasmudf/udf.h"
#include "rovel/collections/wasmudf/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace rovel::wasmudf {

using base::Error;
using base::Result;
using base::Status;

namespace detail {

// The size of a WebAssembly memory page, the unit in which memory grows.
constexpr uint64_t kPage = 65'536;
// Written as the tag of the result slot before a call. It is no tag that DecodeResult accepts, so
// a guest that returns success without storing a result gives MalformedResult, not a value left by
// an earlier call.
constexpr uint32_t kNoResult = 0xFFFFFFFFu;
// The key under which an instance's context carries its step counter.
const char kFuelKey = 0;

Error NewErr(std::string msg) { return Error::New(std::move(msg)); }

// The counter is found through the calling context, so one import serves every instance while each
// pays from its own budget.
wasm::HostImport FuelImport() {
  return {"rovel_udf", "fuel", {{wasm::ValType::I32}, {}}, [](const base::ContextPtr& c, std::span<uint64_t> io) -> Status {
            const auto* st = c ? static_cast<const CallState*>(c->Value(&kFuelKey)) : nullptr;
            if (!st) return std::unexpected(NewErr("wasmudf: fuel called outside a metered call"));
            uint64_t cost = uint32_t(io[0]);
            // A charge of zero still costs one step, so a loop that keeps asking for nothing runs
            // out as well.
            if (cost == 0) cost = 1;
            if (st->steps < cost) {
              // Emptying the counter makes the failure stick: as each charge is at least 1, later
              // ones in the same call fail too. With 10 steps left, a charge of 12 leaves 0, not
              // 10.
              st->steps = 0;
              return std::unexpected(ErrStepBudget);
            }
            st->steps -= cost;
            return {};
          }};
}

// The key is the address of kFuelKey, not its value, so it cannot collide with other context keys.
// Both this function and FuelImport must use that same object.
base::ContextPtr MeteredContext(const base::ContextPtr& parent, const std::shared_ptr<CallState>& fuel) {
  return base::Context::WithValue(parent, &kFuelKey, fuel);
}

// A slot is 16 bytes: tag at 0, length at 4, payload at 8. The guest wrote all three, so each is
// checked before use, and out is set only when the result is Reason::None.
Reason DecodeResult(const wasm::Instance& m, uint32_t at, int64_t max_bytes, Value& out) {
  uint32_t tag = 0, len = 0;
  uint64_t payload = 0;
  if (!m.ReadU32(at, tag) || !m.ReadU32(at + 4, len) || !m.ReadU64(at + 8, payload)) return Reason::MalformedResult;
  switch (tag) {
    case 0: out = NewUndefinedValue(); return Reason::None;
    case 1: out = NewErrorValue(); return Reason::None;
    case 2:
      // Only 0 and 1 are booleans; a payload of 2 is malformed, not true.
      if (payload > 1) return Reason::MalformedResult;
      out = NewBoolValue(payload == 1);
      return Reason::None;
    case 3: out = NewIntValue(int64_t(payload)); return Reason::None;
    case 4: out = NewRealValue(std::bit_cast<double>(payload)); return Reason::None;
    case 5: {
      // The payload of a string is its address, which must fit the 32 bits of guest memory. The
      // length is held to the limit before the buffer is allocated, so a guest cannot make the
      // host reserve up to 4 GiB.
      if (payload > 0xFFFFFFFFu || int64_t(len) > max_bytes) return Reason::MalformedResult;
      // An empty string has no bytes to read, so its address may lie outside the memory.
      if (len == 0) {
        out = NewStringValue(std::string());
        return Reason::None;
      }
      std::string s(len, '\0');
      if (!m.Read(uint32_t(payload), std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size())))
        return Reason::MalformedResult;
      out = NewStringValue(std::move(s));
      return Reason::None;
    }
    default: return Reason::MalformedResult;
  }
}

// Prints the numeric codes of the types, separated by spaces, for the message of CheckSignature.
std::string TypeCodes(std::span<const wasm::ValType> ts) {
  std::string s = "[";
  for (size_t i = 0; i < ts.size(); ++i) s += (i ? " " : "") + std::to_string(int(ts[i]));
  return s + "]";
}

// func must be a valid function index of m, as ExportedFunc gives it. For k = 3 the message asks
// for (param i32 i32 i32).
Status CheckSignature(const wasm::Module& m, uint32_t func, std::string_view name, size_t k) {
  const wasm::FuncType& t = m.TypeOfFunc(func);
  bool ok = t.params.size() == k && t.results.size() == 1 && t.results[0] == wasm::ValType::I32;
  for (wasm::ValType p : t.params) ok = ok && p == wasm::ValType::I32;
  if (ok) return {};
  std::string ps;
  for (size_t i = 0; i < k; ++i) ps += " i32";
  return std::unexpected(NewErr(fmt::format("{} must be (func (param{}) (result i32)), got params {} results {}", name, ps,
                                          TypeCodes(t.params), TypeCodes(t.results))));
}

// Gathers each offending import before failing, so that one load reports them all.
Status CheckImports(const wasm::Module& m) {
  std::vector<std::string> bad;
  for (const wasm::Import& im : m.imports) {
    if (im.kind == wasm::ExternKind::Func && (im.module != "rovel_udf" || im.name != "fuel"))
      bad.push_back(im.module + "." + im.name);
    if (im.kind == wasm::ExternKind::Memory) bad.push_back(im.module + "." + im.name + " (memory)");
  }
  if (bad.empty()) return {};
  // Sorted so that the message does not depend on the order of imports in the module.
  std::sort(bad.begin(), bad.end());
  std::string list = "[";
  for (size_t i = 0; i < bad.size(); ++i) list += (i ? " " : "") + bad[i];
  return std::unexpected(
      NewErr(fmt::format("the host offers only rovel_udf.fuel, but this module imports {}]", list)));
}

// An export of that name but of another kind, such as a global, counts as absent.
std::optional<uint32_t> ExportedFunc(const wasm::Module& m, std::string_view name) {
  const wasm::Export* e = m.FindExport(name);
  if (!e || e->kind != wasm::ExternKind::Func) return std::nullopt;
  return e->index;
}

Status CheckExports(const wasm::Module& m) {
  const wasm::Export* mem = m.FindExport("memory");
  if (!mem || mem->kind != wasm::ExternKind::Memory)
    return std::unexpected(NewErr("no exported memory \"memory\": there is nowhere to pass a value"));
  auto version = ExportedFunc(m, "rovel_udf_abi_version");
  if (!version) return std::unexpected(NewErr("no exported function \"rovel_udf_abi_version\""));
  const wasm::FuncType& vt = m.TypeOfFunc(*version);
  if (!vt.params.empty() || vt.results.size() != 1 || vt.results[0] != wasm::ValType::I32)
    return std::unexpected(NewErr("rovel_udf_abi_version must be (func (result i32))"));
  auto call = ExportedFunc(m, "rovel_udf_call");
  if (!call) return std::unexpected(NewErr("no exported function \"rovel_udf_call\""));
  VELMAR_TRY(CheckSignature(m, *call, "rovel_udf_call", 3));
  // The vector entry point is optional, but once exported it must have the right shape, because
  // LoadWith sizes the region and NewInstance the batch scratch by its presence.
  if (auto vec = ExportedFunc(m, "rovel_udf_call_vec")) VELMAR_TRY(CheckSignature(m, *vec, "rovel_udf_call_vec", 5));
  return {};
}

// Imports are checked before exports, so a module that breaks both rules is told about its
// imports.
Result<wasm::Module> Compile(std::span<const uint8_t> bytes, Status (*check_exports)(const wasm::Module&)) {
  auto m = wasm::DecodeModule(bytes);
  if (!m) return m;
  VELMAR_TRY(CheckImports(*m));
  VELMAR_TRY(check_exports(*m));
  return m;
}

}  // namespace detail

using namespace detail;

// The names are indexed by the numeric value of Reason, so a new reason needs its name at the same
// position here. A value outside the table gives "unknown".
const char* ReasonString(Reason r) {
  static const char* const kNames[kReasons] = {"none",
                                               "arity",
                                               "unsupported argument",
                                               "arguments too large",
                                               "instantiation failed",
                                               "trap",
                                               "step limit",
                                               "timeout",
                                               "guest status",
                                               "malformed result",
                                               "host panic",
                                               "batch too large",
                                               "batch holds strings",
                                               "malformed batch",
                                               "aggregate state does not fit"};
  return size_t(r) < kReasons ? kNames[size_t(r)] : "unknown";
}

Options WithDefaults(Options o) {
  if (o.MemoryLimitPages == 0) o.MemoryLimitPages = 128;
  if (o.Steps == 0) o.Steps = 10'000'000;
  // Only zero selects the default. A negative timeout is kept and means no deadline, as
  // WithDeadline and Deadline read it.
  if (o.Timeout.count() == 0) o.Timeout = std::chrono::seconds(1);
  if (o.RegionBytes <= 0) o.RegionBytes = 131'072;
  if (o.MaxResultBytes <= 0) o.MaxResultBytes = 65'536;
  if (o.MaxBatch <= 0) o.MaxBatch = 4'096;
  if (o.MaxBatchArgs <= 0) o.MaxBatchArgs = 4;
  if (o.MaxStateBytes <= 0) o.MaxStateBytes = 16'384;
  if (o.AggBatch <= 0) o.AggBatch = 1'024;
  // hardware_concurrency may return 0 when the count is not known; the max keeps at least one
  // instance.
  if (o.MaxInstances < 1) o.MaxInstances = std::max<int64_t>(1, std::thread::hardware_concurrency());
  return o;
}

UDF::~UDF() = default;

// The counters are read one after another while calls go on, so the numbers need not belong to a
// single moment.
Stats UDF::GetStats() const {
  Stats s;
  s.Calls = calls_.load();
  s.Batches = batches_.load();
  s.Escalated = escalated_.load();
  s.Instances = instances_.load();
  s.Failures = CountFailures(failures_, s.ByReason);
  return s;
}

// Without a timeout, cancel stays empty, which is why callers test it before calling it. Otherwise
// they must call it once the guarded work is done.
base::ContextPtr UDF::WithDeadline(const base::ContextPtr& ctx, base::CancelFunc& cancel) const {
  if (timeout_.count() < 0) return ctx;
  auto [c, f] = base::Context::WithTimeout(ctx, timeout_);
  cancel = std::move(f);
  return c;
}

// Builds an instance in the order its parts depend on: counter, context, module, exports, then the
// call region. Any failure returns early and the partly built instance is destroyed.
Result<std::unique_ptr<UDF::Instance>> UDF::NewInstance(const base::ContextPtr& ctx) {
  auto in = std::make_unique<Instance>();
  in->fuel = std::make_shared<CallState>();
  // Filled before the module is instantiated, because the start section may already charge steps.
  in->fuel->steps = opts_.Steps;
  in->ctx = MeteredContext(ctx, in->fuel);
  // The start section, if any, runs here: an untrusted one under the
  // function's deadline, so that a module looping there cannot hang a load.
  base::CancelFunc cancel;
  // The deadline goes on a derived context only. in->ctx is kept for the instance's later calls,
  // and a deadline there would expire and fail them.
  base::ContextPtr start = WithDeadline(in->ctx, cancel);
  auto made = wasm::Instance::Make(rt_, compiled_, host_, start);
  if (cancel) cancel();
  if (!made) return std::unexpected(made.error());
  in->mod = std::move(*made);
  auto call = in->mod->ExportedFunc("rovel_udf_call");
  auto version = in->mod->ExportedFunc("rovel_udf_abi_version");
  if (!call || !version || !in->mod->ExportsMemory("memory") || !in->mod->HasMemory())
    return std::unexpected(NewErr("instance is missing an export the module declares"));
  in->call = *call;
  in->version = *version;
  if (vectored_) {
    auto vec = in->mod->ExportedFunc("rovel_udf_call_vec");
    if (!vec) return std::unexpected(NewErr("instance is missing the vector export the module declares"));
    in->call_vec = *vec;
    // One bit per row, rounded up to whole words: 4096 rows need 64 words, 4097 need 65.
    size_t words = size_t((opts_.MaxBatch + 63) / 64);
    in->declined.assign(words, 0);
    in->host_declined.assign(words, 0);
    in->col_exceptions.assign(words, 0);
  }
  // Rounded up to whole pages, so the region may be larger than asked: 131072 bytes take 2 pages,
  // 131073 take 3.
  uint32_t pages = uint32_t((uint64_t(region_) + kPage - 1) / kPage);
  // The region is made of fresh pages behind the memory the module has after its start section, so
  // it does not overlap the data the module placed there. GrowMemory gives the old size in pages,
  // which is where the region begins: with 2 old pages, base is 131072.
  auto old = in->mod->GrowMemory(pages);
  if (!old)
    return std::unexpected(
        NewErr(fmt::format("cannot grow memory by {} pages for the {}-byte call region", pages, region_)));
  uint64_t base = uint64_t(*old) * kPage, size = uint64_t(pages) * kPage;
  // Computed in 64 bits, since the end of the region may be exactly 4 GiB, which 32 bits cannot
  // hold.
  if (in->mod->MemorySize() < base + size || base + size > (uint64_t(1) << 32))
    return std::unexpected(NewErr("grown memory does not contain the call region"));
  in->base = uint32_t(base);
  // A region of 65536 pages is 2^32 bytes and would become 0 in the 32-bit field, so it is cut to
  // the largest value that fits.
  in->size = uint32_t(std::min<uint64_t>(size, UINT32_MAX));
  instances_.fetch_add(1);
  return in;
}

// An instance made here stays in the pool after the call that needed it, so it is built on the
// background context and not on one that ends with a caller.
Result<std::unique_ptr<UDF::Instance>> UDF::Acquire() {
  return pool_.Acquire([&] { return NewInstance(base::Context::Background()); });
}

// Reasons that leave the guest in an orderly state, such as GuestStatus or MalformedResult, return
// the instance to the pool; those named by Discards destroy it and free its place.
void UDF::Release(std::unique_ptr<Instance> in, Reason r) { pool_.Release(std::move(in), Discards(r)); }

// The one exit for failed calls: counts the reason, tells the hook if there is one, and gives the
// error value that the caller returns.
Value UDF::Fail(Reason r, std::optional<base::Error> err) {
  failures_[size_t(r)].fetch_add(1);
  if (opts_.OnFailure) opts_.OnFailure(name_, r, err);
  return NewErrorValue();
}

// Lays out the region as n argument slots, the result slot, then the string bytes. For two
// arguments the slots are at base and base + 16, the result at base + 32 and the first string at
// base + 48.
Reason UDF::WriteArgs(Instance& in, std::span<const Value> args) {
  const uint64_t n = args.size();
  // The slots alone must fit before anything is written; this also covers the result slot at the
  // end.
  if (in.size < 16 * (n + 1)) return Reason::ArgumentsTooLarge;
  uint64_t cursor = uint64_t(in.base) + 16 * (n + 1);
  const uint64_t end = uint64_t(in.base) + in.size;
  for (uint64_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    uint32_t slot = uint32_t(in.base + 16 * i);
    uint32_t tag = 0, len = 0;
    uint64_t payload = 0;
    switch (v.Type()) {
      case ValueType::Undefined: tag = 0; break;
      case ValueType::Error: tag = 1; break;
      case ValueType::Boolean: tag = 2; payload = v.intVal ? 1 : 0; break;
      case ValueType::Integer: tag = 3; payload = uint64_t(v.intVal); break;
      case ValueType::Real: tag = 4; payload = uint64_t(v.intVal); break;
      case ValueType::String: {
        std::string_view s = v.StringView();
        if (cursor + s.size() > end) return Reason::ArgumentsTooLarge;
        if (!in.mod->Write(uint32_t(cursor), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())))
          return Reason::MalformedResult;
        tag = 5;
        len = uint32_t(s.size());
        // Strings are passed as absolute guest addresses, not offsets into the region, and are
        // packed without padding: after a 5-byte string at base + 48 the next starts at base + 53.
        payload = cursor;
        cursor += s.size();
        break;
      }
      default: return Reason::UnsupportedArgument;
    }
    if (!in.mod->WriteU32(slot, tag) || !in.mod->WriteU32(slot + 4, len) || !in.mod->WriteU64(slot + 8, payload))
      return Reason::MalformedResult;
  }
  if (!in.mod->WriteU32(uint32_t(in.base + 16 * n), kNoResult)) return Reason::MalformedResult;
  return Reason::None;
}

// No value means that the call has no time limit; the step budget still applies.
std::optional<base::Context::Clock::time_point> UDF::Deadline() const {
  if (timeout_.count() < 0) return std::nullopt;
  return base::Context::Clock::now() + timeout_;
}

// Runs one call on an instance that the caller holds alone. err is set when the guest or the host
// failed during the call, but stays empty when only the arguments or the result slot were at
// fault.
Reason UDF::Invoke(Instance& in, std::span<const Value> args, std::optional<base::Error>& err, Value& out,
                   std::optional<base::Context::Clock::time_point> deadline) {
  // Exceptions are turned into HostPanic here, so they do not pass into the caller and Call still
  // gets to release the instance, which is then discarded.
  try {
    if (Reason r = WriteArgs(in, args); r != Reason::None) return r;
    // A pooled instance still has what its last call left over, so the budget is refilled for each
    // call.
    in.fuel->steps = opts_.Steps;
    const uint32_t n = uint32_t(args.size());
    const uint32_t result = in.base + 16 * n;
    // The array carries parameters in and results out: the guest gets the region's address, the
    // argument count and the result slot's address, and its status replaces the first element.
    // Five elements leave room for the vector entry point; this call uses three.
    in.stack = {in.base, n, result, 0, 0};
    Status st = in.mod->Call(in.ctx, in.call, in.stack, deadline);
    if (!st) {
      err = st.error();
      return Classify(st.error());
    }
    uint32_t status = uint32_t(in.stack[0]);
    if (status != 0) {
      err = Error::New(fmt::format("guest returned status {}", status));
      return Reason::GuestStatus;
    }
    return DecodeResult(*in.mod, result, opts_.MaxResultBytes, out);
  } catch (const std::exception& e) {
    err = Error::New(fmt::format("panic in wasm call path: {}", e.what()));
    return Reason::HostPanic;
  } catch (...) {
    err = Error::New("panic in wasm call path: unknown exception");
    return Reason::HostPanic;
  }
}

// Each call is counted, even one refused for its arity. A negative max_args_ means no upper bound.
Value UDF::Call(std::span<const Value> args) {
  calls_.add(1);
  const int64_t n = int64_t(args.size());
  if (n < min_args_ || (max_args_ >= 0 && n > max_args_))
    return Fail(Reason::Arity, Error::New(fmt::format("{} arguments, want {}..{}", n, min_args_, max_args_)));
  auto in = Acquire();
  if (!in) return Fail(Reason::InstantiationFailed, in.error());
  std::optional<Error> err;
  Value out;
  // The deadline is taken once an instance is in hand, so time spent waiting for the pool does not
  // count against the guest.
  Reason r = Invoke(**in, args, err, out, Deadline());
  // Released before Fail runs, so a slow failure hook does not keep an instance from other
  // callers.
  Release(std::move(*in), r);
  if (r != Reason::None) return Fail(r, std::move(err));
  return out;
}

rovel::Func UDF::Func() {
  // The returned function owns a reference, so the UDF lives as long as a registry holds the
  // function, even after the loader is gone.
  std::shared_ptr<UDF> self = shared_from_this();
  return [self](std::span<const Value> args) { return self->Call(args); };
}

Result<std::shared_ptr<Loader>> Loader::New(const base::ContextPtr&, Options o) {
  std::shared_ptr<Loader> l(new Loader());
  l->opts_ = WithDefaults(std::move(o));
  // RuntimeFor reads and fills rts_ without locking; its callers hold mu_.
  std::lock_guard g(l->mu_);
  VELMAR_TRY(l->RuntimeFor(false));
  return l;
}

Loader::~Loader() {
  for (auto& rt : rts_)
    if (rt) rt->Close();
}

Result<std::shared_ptr<wasm::Runtime>> Loader::RuntimeFor(bool trusted) {
  // Slot 0 serves untrusted functions when a timeout is set, slot 1 those that run without a
  // deadline. Each runtime is made on first use and then shared by the functions of its kind.
  size_t slot = !trusted && opts_.Timeout.count() >= 0 ? 0 : 1;
  if (!rts_[slot]) {
    wasm::RuntimeOptions ro;
    ro.max_memory_pages = opts_.MemoryLimitPages;
    rts_[slot] = std::make_shared<wasm::Runtime>(ro);
  }
  return rts_[slot];
}

std::shared_ptr<UDF> Loader::Lookup(std::string_view name) {
  std::lock_guard g(mu_);
  auto it = udfs_.find(name);
  return it == udfs_.end() ? nullptr : it->second;
}

Status Loader::Close(const base::ContextPtr&) {
  std::array<std::shared_ptr<wasm::Runtime>, 2> rts;
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    // The runtimes are copied under the lock and closed outside it, so Lookup is not held up
    // meanwhile. Later calls return at once, and LoadWith refuses from here on.
    rts = rts_;
  }
  for (auto& rt : rts)
    if (rt) rt->Close();
  return {};
}

Result<std::shared_ptr<UDF>> Loader::LoadWith(const base::ContextPtr& ctx, std::string_view name, int64_t min_args,
                                              int64_t max_args, std::span<const uint8_t> bytes, LoadOptions lo) {
  if (name.empty()) return std::unexpected(NewErr("wasmudf: empty function name"));
  if (min_args < 0 || (max_args >= 0 && max_args < min_args))
    return std::unexpected(NewErr(fmt::format("wasmudf: {}: bad arity range {}..{}", name, min_args, max_args)));
  // Held for the whole load, so no other load can take the name between the check and the
  // insertion. Lookup waits until the load has ended.
  std::lock_guard g(mu_);
  if (closed_) return std::unexpected(NewErr("wasmudf: loader is closed"));
  if (udfs_.contains(name)) return std::unexpected(NewErr(fmt::format("wasmudf: {} is already loaded", name)));
  const std::string prefix = fmt::format("wasmudf: {}", name);
  auto rt = RuntimeFor(lo.Trusted);
  if (!rt) return std::unexpected(Error::Wrap(prefix, rt.error()));
  auto m = Compile(bytes, CheckExports);
  if (!m) return std::unexpected(Error::Wrap(prefix, m.error()));

  std::shared_ptr<UDF> u(new UDF());
  u->name_ = std::string(name);
  u->min_args_ = min_args;
  u->max_args_ = max_args;
  // Read before the module is moved into compiled_.
  u->vectored_ = ExportedFunc(*m, "rovel_udf_call_vec").has_value();
  u->compiled_ = std::make_shared<const wasm::Module>(std::move(*m));
  u->rt_ = *rt;
  u->opts_ = opts_;
  u->trusted_ = lo.Trusted;
  // A trusted function has no deadline, which the negative value expresses; it keeps the same step
  // budget.
  u->timeout_ = lo.Trusted ? std::chrono::nanoseconds(-1) : opts_.Timeout;
  uint64_t region = uint64_t(opts_.RegionBytes);
  if (u->vectored_) {
    uint64_t mm = uint64_t(max_args >= 0 ? max_args : opts_.MaxBatchArgs);
    uint64_t b = uint64_t(opts_.MaxBatch);
    // Room for a full batch: the slots, one bitmap of the rows, and for each argument and the
    // result a column of 8-byte values plus one byte per row, rounded up to 8. With 4 arguments
    // and 4096 rows this is 80 + 512 + 5 * 36864 = 184912 bytes, more than the default region.
    uint64_t vec = 16 * (mm + 1) + 8 * ((b + 63) / 64) + (mm + 1) * (8 * b + (b + 7) / 8 * 8);
    region = std::max(region, vec);
  }
  if (region > UINT32_MAX) return std::unexpected(Error::Wrap(prefix, NewErr("the call region is larger than a memory")));
  u->region_ = uint32_t(region);
  u->host_.push_back(FuelImport());
  // Must come before Keep, which drops the instance when the pool has no slots yet.
  u->pool_.SetTokens(opts_.MaxInstances);

  // The first instance, made under the load's context; its version call is
  // bounded like any untrusted call.
  auto in = u->NewInstance(ctx);
  // NewInstance reads the options, timeout, region, runtime and host imports, so all of them are
  // set by now.
  if (!in) return std::unexpected(Error::Wrap(prefix, in.error()));
  UDF::Instance& first = **in;
  first.stack = {};
  base::CancelFunc cancel;
  base::ContextPtr vctx = u->WithDeadline(first.ctx, cancel);
  // The start section may have used part of the budget, so the version call gets a full one.
  first.fuel->steps = opts_.Steps;
  Status st = first.mod->Call(vctx, first.version, first.stack);
  if (cancel) cancel();
  if (!st)
    return std::unexpected(
        Error::Wrap(prefix, Error::Wrap("calling rovel_udf_abi_version", st.error())));
  uint32_t v = uint32_t(first.stack[0]);
  if (v != 1 && v != 2)
    return std::unexpected(Error::Wrap(prefix, NewErr(fmt::format("module speaks ABI version {}, host speaks 1..2", v))));
  u->abi_ = v;
  // The instance that proved the module works becomes the first idle one and takes one of the
  // pool's tokens.
  u->pool_.Keep(std::move(*in));
  // The last step, so a failed load leaves the name free for another try.
  udfs_.emplace(u->name_, u);
  return u;
}

// If only the registration fails, the function is returned beside the error, since it is loaded by
// then and stays in the loader under its name.
Registered RegisterWith(const base::ContextPtr& ctx, Loader& loader, Registry& registry, std::string_view name,
                        int64_t min_args, int64_t max_args, std::span<const uint8_t> wasm, LoadOptions lo) {
  auto u = loader.LoadWith(ctx, name, min_args, max_args, wasm, lo);
  if (!u) return {nullptr, std::unexpected(u.error())};
  if (auto st = registry.RegisterFunction(name, min_args, max_args, (*u)->Func()); !st)
    return {*u, std::unexpected(Error::Wrap(fmt::format("wasmudf: registering {}", name), st.error()))};
  return {*u, {}};
}

}  // namespace rovel::wasmudf

// Batch calls of vectored functions: argument columns written into the call
// region, one guest call, a result column read back, and the records the
// guest (or, for columnar modules, the host) declined computed one by one.
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "rovel/collections/wasmudf/internal.h"
#include "rovel/collections/wasmudf/udf.h"

namespace rovel::wasmudf {

static_assert(std::endian::native == std::endian::little, "columns are copied to guest memory as they are");

namespace {

using base::Error;

int64_t Words(int64_t lanes) { return (lanes + 63) / 64; }
bool Bit(const std::vector<uint64_t>& v, int64_t i) { return (v[size_t(i / 64)] >> (i % 64)) & 1; }
void SetBit(std::vector<uint64_t>& v, int64_t i) { v[size_t(i / 64)] |= uint64_t(1) << (i % 64); }

void ErrorLanes(Batch& out, int64_t from, int64_t n) {
  for (int64_t j = from; j < n; ++j) {
    out.St[size_t(j)] = 4;
    out.I[size_t(j)] = 0;
  }
}

// Places items in the call region from a cursor, refusing any past its end.
class RegionWriter {
 public:
  // The cursor and the end are guest addresses, held in 64 bits so that adding a large size does
  // not wrap at 4 GiB.
  RegionWriter(wasm::Instance& m, uint64_t cursor, uint64_t end) : m_(m), cur_(cursor), end_(end) {}
  uint64_t cursor() const { return cur_; }
  // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays. It may step past the end; the next
  // Take then refuses.
  void Align() { cur_ = (cur_ + 7) / 8 * 8; }
  // Reserves n bytes at the cursor; their address, or nullopt past the end.
  std::optional<uint32_t> Take(uint64_t n) {
    if (cur_ + n > end_) return std::nullopt;
    uint32_t at = uint32_t(cur_);
    cur_ += n;
    return at;
  }
  std::optional<uint32_t> Put(const void* p, uint64_t n) {
    auto at = Take(n);
    if (!at || !m_.Write(*at, std::span<const uint8_t>(static_cast<const uint8_t*>(p), n))) return std::nullopt;
    return at;
  }
  std::optional<uint32_t> Fill(uint8_t b, uint64_t n, std::vector<uint8_t>& scratch) {
    scratch.assign(n, b);
    return Put(scratch.data(), n);
  }
  // Four 32-bit words. Kind 0 has a state byte per lane at a and the words at b, kind 1 the two
  // mask planes, kind 2 a single state byte for the whole column plus the words.
  bool Descriptor(uint32_t at, uint32_t kind, uint32_t constant, uint32_t a, uint32_t b) {
    uint32_t d[4] = {kind, constant, a, b};
    return m_.Write(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d), 16));
  }

 private:
  wasm::Instance& m_;
  uint64_t cur_;
  uint64_t end_;
};

// A mask column: the high plane aligned, the low plane after it.
bool WriteMask(RegionWriter& w, uint32_t desc, const Batch& b, int64_t lanes) {
  w.Align();
  uint64_t words = uint64_t(Words(lanes));
  auto hi = w.Put(b.Hi.data(), 8 * words);
  if (!hi) return false;
  auto lo = w.Put(b.Lo.data(), 8 * words);
  return lo && w.Descriptor(desc, 1, b.Const, *hi, *lo);
}

}  // namespace

Value Batch::value(int64_t lane) const {
  if (Const) lane = 0;
  // Two bits per lane, high then low: 00 is false, 01 true, 10 undefined and 11 error.
  if (Mask) {
    bool hi = (Hi[size_t(lane / 64)] >> (lane % 64)) & 1, lo = (Lo[size_t(lane / 64)] >> (lane % 64)) & 1;
    if (!hi) return NewBoolValue(lo);
    return lo ? NewErrorValue() : NewUndefinedValue();
  }
  int64_t v = I[size_t(lane)];
  switch (St[size_t(lane)]) {
    case 0: return NewIntValue(v);
    case 1: return NewRealValue(std::bit_cast<double>(v));
    case 2: return NewBoolValue(v != 0);
    case 3: return NewUndefinedValue();
    default: return NewErrorValue();
  }
}

// Fills a lane so that value() reads the same value back; a real's bits come from intVal, matching
// the bit_cast there. A type with no column form returns false before the lane is touched, and
// CallBatch then gives up the batch.
bool Batch::setValue(int64_t lane, const Value& v) {
  uint8_t st;
  int64_t w = 0;
  switch (v.Type()) {
    case ValueType::Undefined: st = 3; break;
    case ValueType::Error: st = 4; break;
    case ValueType::Boolean: st = 2; w = v.intVal ? 1 : 0; break;
    case ValueType::Integer: st = 0; w = v.intVal; break;
    case ValueType::Real: st = 1; w = v.intVal; break;
    default: return false;
  }
  St[size_t(lane)] = st;
  I[size_t(lane)] = w;
  return true;
}

namespace {

// The column state of a non-mask batch and its exception lanes (lanes of
// another state), or the reason it cannot be passed.
Reason ColumnState(const Batch& b, int64_t n, std::vector<uint64_t>& exc, uint8_t& state) {
  // scan only sets bits, so leftovers of the previous column have to go first.
  std::fill(exc.begin(), exc.begin() + Words(n), 0);
  auto refuse = [](uint8_t s) { return s == 5 || s == 6 ? Reason::BatchHoldsStrings : Reason::MalformedBatch; };
  if (n == 0) {
    state = 3;
    return Reason::None;
  }
  // One state speaks for the whole column, so no lane can be an exception and St is not scanned.
  if (b.Const || b.Uniform) {
    state = b.Const ? b.St[0] : b.State;
    return state > 4 ? refuse(state) : Reason::None;
  }
  // Eight lanes at a time; single lanes only where a group differs.
  auto scan = [&](uint8_t against, int64_t& count) -> Reason {
    count = 0;
    // Multiplying copies the byte into all eight: state 4 gives 0x0404040404040404. One compare
    // then settles eight lanes; a tail shorter than eight goes through the single-lane loop.
    const uint64_t pattern = uint64_t(against) * 0x0101010101010101ull;
    for (int64_t i = 0; i < n;) {
      if (i + 8 <= n) {
        uint64_t g;
        std::memcpy(&g, b.St.data() + i, 8);
        if (g == pattern) {
          i += 8;
          continue;
        }
      }
      int64_t stop = std::min(n, i + 8);
      for (; i < stop; ++i) {
        uint8_t s = b.St[size_t(i)];
        if (s > 4) return refuse(s);
        if (s != against) {
          SetBit(exc, i);
          ++count;
        }
      }
    }
    return Reason::None;
  };
  int64_t count = 0;
  state = b.St[0];
  if (state > 4) return refuse(state);
  if (Reason r = scan(state, count); r != Reason::None) return r;
  // Lane 0's state stands while at most half the lanes differ. Otherwise the most frequent state
  // wins, ties going to the lower number. States 0,1,1,1,1,2 give count 5, and 6 < 10, so state
  // becomes 1 with lanes 0 and 5 as exceptions. The first scan has proved each state at most 4,
  // which freq relies on for its index.
  if (n >= 2 * count) return Reason::None;
  int64_t freq[5] = {};
  for (int64_t i = 0; i < n; ++i) ++freq[b.St[size_t(i)]];
  state = 0;
  for (uint8_t s = 1; s < 5; ++s)
    if (freq[s] > freq[state]) state = s;
  std::fill(exc.begin(), exc.begin() + Words(n), 0);
  return scan(state, count);
}

}  // namespace

// Picks one state per column for a columnar guest and gathers in host_declined the lanes where
// some column deviates. Such a lane is declined as a whole: with an exception at lane 3 in one
// column and at lane 9 in another, both lanes go to scalar calls.
Reason UDF::PlanColumns(Instance& in, std::span<const Batch> args, int64_t n) {
  std::fill(in.host_declined.begin(), in.host_declined.begin() + Words(n), 0);
  in.plan.assign(args.size(), ColPlan{});
  for (size_t a = 0; a < args.size(); ++a) {
    const Batch& b = args[a];
    if (b.Mask) {
      in.plan[a] = {true, 0};
      continue;
    }
    uint8_t state = 0;
    if (Reason r = ColumnState(b, n, in.col_exceptions, state); r != Reason::None) return r;
    in.plan[a] = {false, state};
    if (!b.Const)
      for (int64_t w = 0; w < Words(n); ++w) in.host_declined[size_t(w)] |= in.col_exceptions[size_t(w)];
  }
  return Reason::None;
}

// Region layout from in.base: one 16-byte descriptor per argument, the result's descriptor, the
// decline mask, the argument columns, the result column. With two arguments the result descriptor
// is at base + 32 and the data starts at base + 48, before alignment. On a failure out may be
// partly written, so the caller must overwrite it.
Reason UDF::InvokeVec(Instance& in, std::span<const Batch> args, int64_t n, Batch& out,
                      std::optional<base::Error>& err, std::optional<base::Context::Clock::time_point> deadline) {
  try {
    const bool columnar = abi_ == 2;
    const uint64_t na = args.size();
    const uint64_t words = uint64_t(Words(n));
    RegionWriter w(*in.mod, uint64_t(in.base) + 16 * (na + 1), uint64_t(in.base) + in.size);
    auto too_large = [&] {
      err = Error::New(fmt::format("the {}-byte region cannot hold {} arguments over {} records", in.size, na, n));
      return Reason::BatchTooLarge;
    };
    const uint32_t result_desc = uint32_t(in.base + 16 * na);
    w.Align();
    // The guest marks the lanes it declines here. A columnar guest finds the host's declined lanes
    // already set; the other kind starts from zeros.
    std::optional<uint32_t> mask =
        columnar ? w.Put(in.host_declined.data(), 8 * words) : w.Fill(0, 8 * words, in.scratch);
    if (!mask) return too_large();
    for (uint64_t a = 0; a < na; ++a) {
      const Batch& b = args[a];
      const uint32_t desc = uint32_t(in.base + 16 * a);
      const int64_t lanes = b.Const ? 1 : n;
      if (b.Mask) {
        if (!WriteMask(w, desc, b, lanes)) return too_large();
        continue;
      }
      if (!columnar) {
        auto st = w.Put(b.St.data(), uint64_t(lanes));
        w.Align();
        auto vals = st ? w.Put(b.I.data(), 8 * uint64_t(lanes)) : std::nullopt;
        if (!vals || !w.Descriptor(desc, 0, b.Const, *st, *vals)) return too_large();
        continue;
      }
      uint8_t state = in.plan[a].state;
      auto st = w.Put(&state, 1);
      w.Align();
      std::optional<uint32_t> vals;
      if (st && !b.Const) {
        // Lanes the host declined carry a neutral value, so that the guest
        // computes nothing odd from a word of another kind.
        const int64_t neutral = state == 0 ? 1 : state == 1 ? std::bit_cast<int64_t>(1.0) : 0;
        // host_declined unites all columns, so a lane is neutral here even when only another
        // column deviates.
        in.scratch.resize(size_t(8 * lanes));
        auto* words_out = reinterpret_cast<int64_t*>(in.scratch.data());
        for (int64_t j = 0; j < lanes; ++j) words_out[j] = Bit(in.host_declined, j) ? neutral : b.I[size_t(j)];
        vals = w.Put(in.scratch.data(), 8 * uint64_t(lanes));
      } else if (st) {
        vals = w.Put(b.I.data(), 8);
      }
      if (!vals || !w.Descriptor(desc, 2, b.Const, *st, *vals)) return too_large();
    }
    std::optional<uint32_t> rs, rv;
    if (!columnar) {
      // 0xFF is no valid state: a lane the guest neither writes nor declines is caught below as
      // malformed. The words can therefore stay unfilled, since they count only beside a valid
      // state.
      rs = w.Fill(0xFF, uint64_t(n), in.scratch);
      w.Align();
      rv = rs ? w.Take(8 * uint64_t(n)) : std::nullopt;
      if (!rv || !w.Descriptor(result_desc, 0, 0, *rs, *rv)) return too_large();
    } else {
      rs = w.Fill(0xFF, 1, in.scratch);
      w.Align();
      rv = rs ? w.Fill(0, 8 * uint64_t(n), in.scratch) : std::nullopt;
      if (!rv || !w.Descriptor(result_desc, 2, 0, *rs, *rv)) return too_large();
    }

    in.fuel->steps = opts_.Steps;
    in.stack = {uint64_t(n), in.base, na, result_desc, *mask};
    base::Status st = in.mod->Call(in.ctx, in.call_vec, in.stack, deadline);
    if (!st) {
      err = st.error();
      return Classify(st.error());
    }
    if (uint32_t status = uint32_t(in.stack[0]); status != 0) {
      err = Error::New(fmt::format("guest returned status {} from the vector entry point", status));
      return Reason::GuestStatus;
    }
    if (!in.mod->Read(*mask, std::span<uint8_t>(reinterpret_cast<uint8_t*>(in.declined.data()), 8 * words))) {
      err = Error::New(fmt::format("cannot read the decline mask at {}", *mask));
      return Reason::MalformedResult;
    }
    // Clears the bits beyond the last lane: with n = 70 the second word keeps its low 6. For a
    // multiple of 64 the mask would come out as 0 and wipe a full word, hence the test.
    if (n % 64) in.declined[words - 1] &= (uint64_t(1) << (n % 64)) - 1;
    auto malformed = [&] {
      err = Error::New("the result column holds a state that is not a value");
      return Reason::MalformedResult;
    };
    if (!columnar) {
      in.scratch.resize(size_t(n));
      std::vector<int64_t> vals(static_cast<size_t>(n));
      if (!in.mod->Read(*rs, std::span<uint8_t>(in.scratch.data(), size_t(n))) ||
          !in.mod->Read(*rv, std::span<uint8_t>(reinterpret_cast<uint8_t*>(vals.data()), 8 * size_t(n))))
        return malformed();
      for (int64_t j = 0; j < n; ++j) {
        if (Bit(in.declined, j)) continue;
        uint8_t s = in.scratch[size_t(j)];
        if (s > 4 || (s == 2 && uint64_t(vals[size_t(j)]) > 1)) return malformed();
        out.St[size_t(j)] = s;
        out.I[size_t(j)] = vals[size_t(j)];
      }
      return Reason::None;
    }
    bool all = true;
    // The guest can write to the mask, so host bits it may have cleared are set again.
    for (uint64_t k = 0; k < words; ++k) in.declined[k] |= in.host_declined[k];
    for (int64_t j = 0; j < n && all; ++j) all = Bit(in.declined, j);
    // With no lane computed, the guest may have left the state at 0xFF, which must not count as
    // malformed. An empty batch ends here too.
    if (all) return Reason::None;
    uint8_t s = 0;
    if (!in.mod->Read(*rs, std::span<uint8_t>(&s, 1)) ||
        !in.mod->Read(*rv, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.I.data()), 8 * size_t(n))))
      return malformed();
    if (s > 4) return malformed();
    if (s == 2)
      for (int64_t j = 0; j < n; ++j)
        if (!Bit(in.declined, j) && uint64_t(out.I[size_t(j)]) > 1) return malformed();
    // Declined lanes get this state as well; CallBatch overwrites them one by one.
    std::fill(out.St.begin(), out.St.begin() + n, s);
    return Reason::None;
  } catch (const std::exception& e) {
    // The exception must not leave the function, so that CallBatch still gives the instance to
    // Release and fills the lanes.
    err = Error::New(fmt::format("panic in wasm vector call path: {}", e.what()));
    return Reason::HostPanic;
  }
}

// False means out is not to be used and the caller computes the records itself; true means out
// holds the answer, with failed records as errors.
bool UDF::CallBatch(std::span<const Batch> args, Batch& out) {
  if (!vectored_) return false;
  const int64_t n = out.N, na = int64_t(args.size());
  bool ok = !out.Mask && n >= 0 && na >= min_args_ && (max_args_ < 0 || na <= max_args_) &&
            int64_t(out.St.size()) >= n && int64_t(out.I.size()) >= n;
  // InvokeVec copies straight from these vectors without checking, so their sizes are settled
  // here. A constant column needs just one lane stored, though its N must still match.
  for (const Batch& b : args) {
    if (!ok) break;
    const int64_t lanes = b.Const ? 1 : n;
    ok = b.N == n && (b.Mask ? int64_t(b.Hi.size()) >= Words(lanes) && int64_t(b.Lo.size()) >= Words(lanes)
                             : int64_t(b.St.size()) >= lanes && int64_t(b.I.size()) >= lanes);
  }
  if (!ok) {
    Fail(Reason::MalformedBatch,
         Error::New(fmt::format("malformed batch: {} arguments for arity {}..{}", na, min_args_, max_args_)));
    return false;
  }
  if (n > opts_.MaxBatch) {
    Fail(Reason::BatchTooLarge, Error::New(fmt::format("batch of {} exceeds MaxBatch {}", n, opts_.MaxBatch)));
    return false;
  }
  if (abi_ == 1)
    for (const Batch& b : args) {
      if (b.Mask) continue;
      const int64_t lanes = b.Const ? 1 : n;
      for (int64_t j = 0; j < lanes; ++j)
        if (b.St[size_t(j)] == 5 || b.St[size_t(j)] == 6) {
          Fail(Reason::BatchHoldsStrings, std::nullopt);
          return false;
        }
    }
  bool all_const = true;
  for (const Batch& b : args) all_const = all_const && b.Const;
  // One scalar call stands for the whole batch, and its answer in lane 0 is marked constant. A
  // function called without arguments also lands here.
  if (all_const) {
    std::vector<Value> lane0;
    for (const Batch& b : args) lane0.push_back(b.value(0));
    if (!out.setValue(0, Call(lane0))) return false;
    out.Const = true;
    return true;
  }
  out.Const = false;
  auto got = Acquire();
  if (!got) {
    batches_.fetch_add(1);
    Fail(Reason::InstantiationFailed, got.error());
    ErrorLanes(out, 0, n);
    return true;
  }
  std::unique_ptr<Instance> in = std::move(*got);
  if (abi_ == 2) {
    if (Reason r = PlanColumns(*in, args, n); r != Reason::None) {
      Release(std::move(in), Reason::None);
      Fail(r, std::nullopt);
      return false;
    }
  }
  batches_.fetch_add(1);
  // One deadline covers the vector call and the scalar calls after it, so a batch with many
  // declined lanes gets no extra time.
  const auto deadline = Deadline();
  std::optional<Error> err;
  Reason r = InvokeVec(*in, args, n, out, err, deadline);
  if (r == Reason::BatchTooLarge) {
    // A variadic call past the arguments the region was sized for: each
    // record still fits a scalar call, so the caller goes record by record.
    Release(std::move(in), r);
    Fail(r, std::move(err));
    return false;
  }
  if (r != Reason::None) {
    Release(std::move(in), r);
    Fail(r, std::move(err));
    ErrorLanes(out, 0, n);
    return true;
  }
  uint64_t escalated = 0;
  for (int64_t j = 0; j < n; ++j) {
    if (!Bit(in->declined, j)) continue;
    calls_.add(1);
    ++escalated;
    in->scalar_args.resize(size_t(na));
    for (int64_t a = 0; a < na; ++a) in->scalar_args[size_t(a)] = args[size_t(a)].value(j);
    std::optional<Error> e;
    Value v;
    Reason sr = Invoke(*in, in->scalar_args, e, v, deadline);
    if (sr != Reason::None) {
      Fail(sr, std::move(e));
      // A discarded instance cannot serve the later declined lanes, so the rest of the batch
      // becomes errors, including lanes the guest had already computed. If lane 1 of 5 fails this
      // way, lane 0 stays and lanes 1 to 4 are errors.
      if (Discards(sr)) {
        Release(std::move(in), sr);
        escalated_.fetch_add(escalated);
        ErrorLanes(out, j, n);
        return true;
      }
      ErrorLanes(out, j, j + 1);
      continue;
    }
    // A scalar result may be of a type that columns cannot hold; the whole batch then goes back to
    // the caller, lanes already computed included.
    if (!out.setValue(j, v)) {
      Release(std::move(in), Reason::None);
      escalated_.fetch_add(escalated);
      return false;
    }
  }
  Release(std::move(in), Reason::None);
  escalated_.fetch_add(escalated);
  return true;
}

}  // namespace rovel::wasmudf

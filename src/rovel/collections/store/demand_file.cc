/*
 * Turns demand into compact JSON and back, and ties both to the tracker and the store directory. A
 * save first applies the decay that is due, then encodes a snapshot and replaces the file. A load
 * parses the bytes event by event into a record, checks version and save time, and hands it to the
 * tracker to fade and add. The reader keeps a stack of open containers plus the field the last key
 * named, and judges values against the two. The Collection methods supply the directory, file
 * system, half-life and clock, and hold one mutex in both directions.
 */
#include "rovel/collections/store/demand_file.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

namespace {

using ojson = nlohmann::ordered_json;

// Walks the text one sequence at a time: the lead byte gives n, the count of continuation bytes,
// and the first bits of the code point; each further byte adds six bits. The bytes C0 80 give n =
// 1 and cp = 0, an overlong form, so they are refused. Empty text is valid.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; k++) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Counts hold whole values: written as integers while a real holds them
// exactly, so the file reads as counts.
ojson number(double v) {
  // An infinity equals its own truncation, so the range test is what keeps it from the cast; NaN
  // fails the equality. 7.0 is written as 7, while 2^60 takes the real form.
  if (v == std::trunc(v) && std::fabs(v) <= 0x1p53) return ojson(static_cast<std::int64_t>(v));
  return ojson(v);
}

// Builds the record from parse events and refuses any other shape as soon
// as it is met; values under unknown keys are passed over whatever they
// hold, so nothing but the record itself is kept.
class demandReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  persistedDemand rec;
  bool sawRoot = false;

  bool null() override {
    if (skip_ > 0) return true;
    // A null leaves the field as it was; a null tuple or name is an empty one.
    if (ctx() == kTuples) rec.Tuples.emplace_back();
    if (ctx() == kTupleAttrs) rec.Tuples.back().Attrs.emplace_back();
    want_ = kNone;
    return ctx() != kTop;
  }
  bool boolean(bool) override { return scalarOther(); }
  bool binary(binary_t&) override { return false; }
  bool number_integer(number_integer_t v) override { return integer(v, true); }
  // The parser reports non-negative integers here. A value past INT64_MAX wraps in the cast and is
  // marked as not fitting, and integer() casts it back: 18446744073709551615 passes as -1 and ends
  // as about 1.8e19.
  bool number_unsigned(number_unsigned_t v) override {
    return integer(static_cast<std::int64_t>(v), v <= static_cast<number_unsigned_t>(INT64_MAX));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (skip_ > 0) return true;
    if (want_ == kSkip) return taken();
    if (isIntField()) return false;
    return real(v);
  }
  bool string(string_t& v) override {
    if (skip_ > 0) return true;
    if (want_ == kSkip) return taken();
    if (ctx() == kTupleAttrs) {
      rec.Tuples.back().Attrs.push_back(std::move(v));
      return true;
    }
    return false;
  }

  bool start_object(std::size_t) override {
    if (opensSkipped()) return true;
    switch (ctx()) {
      case kTop:
        if (sawRoot) return false;
        sawRoot = true;
        return push(kRoot);
      case kRoot:
        if (want_ != kAttrsField) return false;
        return push(kAttrs);
      case kAttrs:
        // A repeated name starts over, as its last writing is the one kept.
        rec.Attrs[pendingName_] = persistedCounts{};
        // A std::map node keeps its address when others are inserted, so the pointer holds while
        // this object's fields arrive.
        counts_ = &rec.Attrs[pendingName_];
        return push(kCounts);
      case kTuples:
        rec.Tuples.emplace_back();
        return push(kTuple);
      default:
        return false;
    }
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (opensSkipped()) return true;
    if (ctx() == kRoot && want_ == kTuplesField) {
      rec.Tuples.clear();
      return push(kTuples);
    }
    if (ctx() == kTuple && want_ == kTupleAttrsField) {
      rec.Tuples.back().Attrs.clear();
      return push(kTupleAttrs);
    }
    return false;
  }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    switch (ctx()) {
      case kRoot:
        want_ = k == "version"          ? kVersion
                : k == "saved_unix"     ? kSaved
                : k == "observed_nanos" ? kObserved
                : k == "total"          ? kTotal
                : k == "attrs"          ? kAttrsField
                : k == "tuples"         ? kTuplesField
                                        : kSkip;
        return true;
      case kAttrs:
        pendingName_ = std::move(k);
        want_ = kNone;
        return true;
      case kCounts:
        want_ = k == "eq" ? kEq : k == "rng" ? kRng : k == "reads" ? kReads : kSkip;
        return true;
      case kTuple:
        want_ = k == "attrs" ? kTupleAttrsField : k == "eq" ? kTupleEq : kSkip;
        return true;
      default:
        return false;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Where the parser stands, innermost container last on stack_; want_ says which key's value is
  // due there. Skipped containers are not pushed, only counted in skip_.
  enum context { kTop, kRoot, kAttrs, kCounts, kTuples, kTuple, kTupleAttrs };
  enum wanted {
    kNone, kSkip, kVersion, kSaved, kObserved, kTotal, kAttrsField, kTuplesField, kEq, kRng, kReads,
    kTupleAttrsField, kTupleEq
  };

  context ctx() const { return stack_.empty() ? kTop : stack_.back(); }
  bool push(context c) {
    stack_.push_back(c);
    want_ = kNone;
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      if (--skip_ == 0) want_ = kNone;
      return true;
    }
    if (stack_.empty()) return false;
    stack_.pop_back();
    want_ = kNone;
    return true;
  }
  // A container under an unknown key, or inside one, is walked and dropped.
  bool opensSkipped() {
    if (skip_ > 0) {
      // Depth is all that is needed to find the matching end. For "x":[[{"y":[1]}]] the count goes
      // 1, 2, 3, 4 and back to 0, and scalars are dropped while it is above 0.
      skip_++;
      return true;
    }
    if (want_ == kSkip) {
      skip_ = 1;
      return true;
    }
    return false;
  }
  bool taken() {
    want_ = kNone;
    return true;
  }
  bool isIntField() const { return want_ == kVersion || want_ == kSaved || want_ == kObserved; }
  bool scalarOther() {
    if (skip_ > 0) return true;
    if (want_ == kSkip) return taken();
    return false;
  }
  bool integer(std::int64_t v, bool fits) {
    if (skip_ > 0) return true;
    if (want_ == kSkip) return taken();
    if (isIntField()) {
      if (!fits) return false;
      (want_ == kVersion ? rec.Version : want_ == kSaved ? rec.SavedUnix : rec.Observed) = v;
      return taken();
    }
    // An unsigned value past the signed range still reads as a real.
    return real(fits ? static_cast<double>(v) : static_cast<double>(static_cast<std::uint64_t>(v)));
  }
  bool real(double v) {
    switch (want_) {
      case kTotal: rec.Total = v; break;
      case kEq: counts_->Eq = v; break;
      case kRng: counts_->Rng = v; break;
      case kReads: counts_->Reads = v; break;
      case kTupleEq: rec.Tuples.back().Eq = v; break;
      default: return false;
    }
    return taken();
  }

  std::vector<context> stack_;
  wanted want_ = kNone;
  std::size_t skip_ = 0;
  std::string pendingName_;
  persistedCounts* counts_ = nullptr;
};

std::int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> encodeDemand(const persistedDemand& rec) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the file.
  ojson j = ojson::object();
  j["version"] = rec.Version;
  j["saved_unix"] = rec.SavedUnix;
  j["observed_nanos"] = rec.Observed;
  // The library writes a non-finite real as null, which the reader would take as a field left out,
  // so the whole record is refused instead.
  if (!std::isfinite(rec.Total)) return std::nullopt;
  j["total"] = number(rec.Total);
  ojson attrs = ojson::object();
  for (const auto& [name, c] : rec.Attrs) {
    if (!validUTF8(name)) continue;
    if (!std::isfinite(c.Eq) || !std::isfinite(c.Rng) || !std::isfinite(c.Reads)) return std::nullopt;
    ojson e = ojson::object();
    e["eq"] = number(c.Eq);
    e["rng"] = number(c.Rng);
    e["reads"] = number(c.Reads);
    attrs[name] = std::move(e);
  }
  j["attrs"] = std::move(attrs);
  ojson tuples = ojson::array();
  for (const persistedTuple& t : rec.Tuples) {
    bool ok = true;
    ojson names = ojson::array();
    for (const std::string& n : t.Attrs) {
      ok = ok && validUTF8(n);
      names.push_back(n);
    }
    // Leaving out just the one name would credit the count to a different set of attributes, so
    // the tuple goes whole.
    if (!ok) continue;
    if (!std::isfinite(t.Eq)) return std::nullopt;
    ojson e = ojson::object();
    e["attrs"] = std::move(names);
    e["eq"] = number(t.Eq);
    tuples.push_back(std::move(e));
  }
  if (!tuples.empty()) j["tuples"] = std::move(tuples);
  std::string out;
  try {
    out = j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (out.size() > kDemandFileMax) return std::nullopt;
  return out;
}

std::optional<persistedDemand> decodeDemand(std::string_view bytes) {
  if (bytes.size() > kDemandFileMax) return std::nullopt;
  demandReader r;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &r);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok || !r.sawRoot) return std::nullopt;
  return std::move(r.rec);
}

std::int64_t demandHalfLifeNanos(std::chrono::nanoseconds configured) {
  if (configured.count() == 0) return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 7)).count();
  return configured.count() < 0 ? 0 : configured.count();
}

void saveDemandFile(base::Fs& fs, const std::string& dir, demandTracker& t, std::int64_t halfLifeNanos,
                    std::int64_t nowUnixNanos) {
  if (halfLifeNanos > 0) {
    const std::int64_t last = t.lastDecayUnix.load();
    // Zero means the clock has not started. Measured from it, the elapsed time would run from
    // 1970, and a half-life of a week would fade everything to nothing.
    if (last == 0) {
      t.lastDecayUnix.store(nowUnixNanos);
    } else {
      std::int64_t elapsed = 0;
      if (__builtin_sub_overflow(nowUnixNanos, last, &elapsed)) elapsed = INT64_MAX;
      // Smaller steps wait and accumulate, so no applied step fades by less
      // than 1%.
      const double f = demandTracker::decayFactor(elapsed, halfLifeNanos);
      // With a half-life of a week, two hours give about 0.992 and wait; three hours give about
      // 0.988 and are applied.
      if (f <= 0.99) {
        t.decay(f);
        // The clock moves only with an applied step. Were it moved on every save, hourly saves
        // would each see about 0.996 and demand would not fade at all.
        t.lastDecayUnix.store(nowUnixNanos);
      }
    }
  }
  // Taken after the decay so that the file holds the faded counts. The snapshot closes the
  // observation window even if the encoding or the write then fails.
  const auto bytes = encodeDemand(t.snapshot(nowUnixNanos));
  if (!bytes) return;
  (void)base::WriteFileAtomic(fs, dir + "/" + std::string(kDemandFile), *bytes);
}

void loadDemandFile(base::Fs& fs, const std::string& dir, demandTracker& t, std::int64_t halfLifeNanos,
                    std::int64_t nowUnixNanos) {
  // Set before any return, so the clock runs even with no usable file. The time since the save is
  // faded by restore, and starting the clock at now keeps the next save from fading it again.
  t.lastDecayUnix.store(nowUnixNanos);
  auto bytes = base::ReadSmallFile(fs, dir + "/" + std::string(kDemandFile), kDemandFileMax);
  if (!bytes) return;
  auto rec = decodeDemand(*bytes);
  // Keys the file lacks keep their defaults, so a file with no version or no save time fails here
  // too; without a save time the age would be unknown.
  if (!rec || rec->Version != 1 || rec->SavedUnix == 0) return;
  t.restore(*rec, halfLifeNanos, nowUnixNanos);
}

void Collection::SaveDemand() {
  if (dir_.empty()) return;
  // Two saves at once would share the temporary file.
  std::lock_guard l(demandSaveMu_);
  saveDemandFile(fs_ != nullptr ? *fs_ : base::PosixFs(), dir_, *demand_, demandHalfLifeNanos(demandHalf_),
                 unixNanosNow());
}

void Collection::loadDemand() {
  if (dir_.empty()) return;
  // The save's mutex, so a load does not overlap a save through this collection.
  std::lock_guard l(demandSaveMu_);
  loadDemandFile(fs_ != nullptr ? *fs_ : base::PosixFs(), dir_, *demand_, demandHalfLifeNanos(demandHalf_),
                 unixNanosNow());
}

}  // namespace rovel::collections

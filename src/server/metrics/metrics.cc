/*
 * Holds metric values, gathers them from registered collectors and prints them in the text
 * exposition format. Registration checks descriptions and claims their names. A scrape copies the
 * collector list under the registry's lock, runs the collectors at the same time, then merges
 * their samples in registration order, dropping malformed ones and noting the first inconsistency.
 * The writer groups the merged samples by name and sorts families and rows, so its output does not
 * depend on thread timing. Counters and gauges are lock-free atomics, while a vector of them
 * guards its map with a mutex.
 */
#include "server/metrics/metrics.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>
#include <optional>
#include <utility>
#include <unordered_map>

#include <fmt/format.h>

#include "base/format.h"

namespace metrics {

namespace {

// The description is built once and then shared by pointer with every sample of the metric;
// sorting and gathering compare these pointers first to avoid comparing strings.
DescPtr makeDesc(const Opts& o, MetricType t, std::vector<std::string> labels) {
  auto d = std::make_shared<Desc>();
  d->FqName = BuildFQName(o.Namespace, o.Subsystem, o.Name);
  d->Help = o.Help;
  d->Type = t;
  d->LabelNames = std::move(labels);
  return d;
}

// The double is stored as its bit pattern in an integer atomic. Relaxed order is enough because no
// other data is published through the value.
double load(const std::atomic<std::uint64_t>& bits) {
  return std::bit_cast<double>(bits.load(std::memory_order_relaxed));
}

void addTo(std::atomic<std::uint64_t>& bits, double v) {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  // A failed exchange reloads old with the current bits, so the sum is computed again from the
  // newest value and no concurrent addition is lost.
  while (!bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. For C3 A9 the
  // lead byte gives 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, and this test also keeps the loop
  // below inside s.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and code points past U+10FFFF, which the byte patterns
  // alone let through: E0 80 80 decodes to 0, below the 0x800 that needs three bytes.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Replaces each byte that starts no valid sequence with U+FFFD and resumes at the very next byte,
// so a valid character after a broken one survives: C3 followed by "(" becomes U+FFFD and "(". The
// result can be longer than the input.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

const char* typeName(MetricType t) { return t == MetricType::kCounter ? "counter" : "gauge"; }

}  // namespace

// Joins the non-empty parts with underscores, so "velmardb", "" and "ads" give "velmardb_ads". An
// empty name gives an empty result whatever the other parts are, and registration then refuses it.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

Counter::Counter(const Opts& opts) : desc_(makeDesc(opts, MetricType::kCounter, {})) {}
Counter::Counter(DescPtr desc, std::vector<std::string> labelValues)
    : desc_(std::move(desc)), labelValues_(std::move(labelValues)) {}

void Counter::Add(double v) {
  // Written as a negation so that NaN is ignored together with zero and negative amounts; a
  // counter must not go down.
  if (!(v > 0)) return;
  addTo(bits_, v);
}

double Counter::Value() const { return load(bits_); }
void Counter::Describe(std::vector<DescPtr>& out) const { out.push_back(desc_); }
void Counter::Collect(std::vector<Sample>& out) const { out.push_back({desc_, labelValues_, Value()}); }

Gauge::Gauge(const Opts& opts) : desc_(makeDesc(opts, MetricType::kGauge, {})) {}
Gauge::Gauge(DescPtr desc, std::vector<std::string> labelValues)
    : desc_(std::move(desc)), labelValues_(std::move(labelValues)) {}

void Gauge::Set(double v) { bits_.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }
void Gauge::Add(double v) { addTo(bits_, v); }
double Gauge::Value() const { return load(bits_); }
void Gauge::Describe(std::vector<DescPtr>& out) const { out.push_back(desc_); }
void Gauge::Collect(std::vector<Sample>& out) const { out.push_back({desc_, labelValues_, Value()}); }

template <class M>
MetricVec<M>::MetricVec(const Opts& opts, std::vector<std::string> labelNames)
    : desc_(makeDesc(opts, M::kType, std::move(labelNames))) {}

template <class M>
std::shared_ptr<M> MetricVec<M>::get(std::vector<std::string> values) {
  // With the wrong number of values the caller still gets a usable metric, but it is not put in
  // the map, so the vector does not collect it.
  if (values.size() != desc_->LabelNames.size()) return std::make_shared<M>(desc_, std::move(values));
  // Values are repaired before the lookup, so the map holds only valid UTF-8 and two inputs that
  // repair to the same text share one series.
  for (auto& v : values) v = validUTF8(v);
  // One lock spans lookup and insertion, so two threads asking for the same new labels get the
  // same metric.
  std::lock_guard l(mu_);
  auto it = series_.find(values);
  if (it != series_.end()) return it->second;
  auto m = std::make_shared<M>(desc_, values);
  series_.emplace(std::move(values), m);
  return m;
}

template <class M>
std::shared_ptr<M> MetricVec<M>::WithLabelValues(std::initializer_list<std::string_view> values) {
  return get(std::vector<std::string>(values.begin(), values.end()));
}

template <class M>
std::shared_ptr<M> MetricVec<M>::WithLabelValues(const std::vector<std::string>& values) {
  return get(values);
}

template <class M>
bool MetricVec<M>::Delete(std::initializer_list<std::string_view> values) {
  return Delete(std::vector<std::string>(values.begin(), values.end()));
}

template <class M>
bool MetricVec<M>::Delete(const std::vector<std::string>& values) {
  // The key needs the same repair as in get, or a series created from invalid bytes could not be
  // found again. A caller that still holds the removed metric can go on updating it, but the
  // vector no longer reports it, and the next request for these labels makes a new one.
  std::vector<std::string> key = values;
  for (auto& v : key) v = validUTF8(v);
  std::lock_guard l(mu_);
  return series_.erase(key) > 0;
}

template <class M>
void MetricVec<M>::Reset() {
  std::lock_guard l(mu_);
  series_.clear();
}

template <class M>
std::size_t MetricVec<M>::Size() const {
  std::lock_guard l(mu_);
  return series_.size();
}

template <class M>
void MetricVec<M>::Describe(std::vector<DescPtr>& out) const {
  out.push_back(desc_);
}

template <class M>
void MetricVec<M>::Collect(std::vector<Sample>& out) const {
  // The lock keeps the map steady during the walk. It does not hold back updates through metrics
  // already handed out, since those touch only their atomics.
  std::lock_guard l(mu_);
  for (const auto& [values, m] : series_) out.push_back({desc_, values, m->Value()});
}

// The template members are defined in this source file, so other files can link only against the
// instantiations made here.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;

namespace {

// Appends v with backslash and line feed escaped ("\\", "\n"), and with
// quote also the double quote; runs without one are copied whole.
void appendEscaped(std::string& out, std::string_view v, bool quote) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    // For a"b with quote set, the run "a" is copied when the quote is met, then the backslash and
    // the quote, and from moves to 2 so that the final append adds "b".
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out.append(v, from, i - from);
    out.push_back('\\');
    out.push_back(c == '\n' ? 'n' : c);
    from = i + 1;
  }
  out.append(v, from, v.size() - from);
}

// Prints the shortest decimal that reads back as the same double, in plain digits for ordinary
// magnitudes and with an exponent for very small or large ones.
void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Zero is handled apart because the integer conversion below would lose the sign of negative
  // zero.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  // Whole numbers below 2^53 (most series: counts and sizes) print as their
  // digits, which is what the shortest exact decimal of them is.
  if (std::abs(v) < 9007199254740992.0 && v == std::trunc(v)) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  // The scientific form is made first just to learn the decimal exponent. 0.5 gives 5e-01,
  // exponent -1, and is printed again as 0.5; 0.00001 gives 1e-05, exponent -5, and stays as it
  // is.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = std::find(buf, r.ptr, 'e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp);
  if (exp < -4 || exp >= 21) {
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The positions of d's label names in name order.
std::vector<std::uint32_t> labelOrder(const Desc& d) {
  std::vector<std::uint32_t> order(d.LabelNames.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return d.LabelNames[a] < d.LabelNames[b]; });
  return order;
}

// A series with its labels in name order, as the exposition prints it.
struct sortedSeries {
  const Sample* s;
  const std::vector<std::uint32_t>* order;
  std::size_t size() const { return std::min(order->size(), s->LabelValues.size()); }
  const std::string& name(std::size_t i) const { return s->Desc->LabelNames[(*order)[i]]; }
  const std::string& value(std::size_t i) const { return s->LabelValues[(*order)[i]]; }
};

// Orders by the (name, value) pairs in turn, a prefix first.
int compareLabels(const sortedSeries& a, const sortedSeries& b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Series of one description (the common case) share their names.
  const bool sameNames = a.s->Desc == b.s->Desc;
  // Names are compared before values, which gives one consistent order even for rows whose
  // descriptions carry different labels.
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = sameNames ? 0 : a.name(i).compare(b.name(i)); c != 0) return c;
    if (int c = a.value(i).compare(b.value(i)); c != 0) return c;
  }
  // With all shared pairs equal the shorter row comes first: {a="1"} goes before {a="1",b="2"}.
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Label orders of the descriptions met, by address; the samples keep the
// descriptions alive while it is used.
class labelOrders {
 public:
  // The returned reference stays good while more descriptions are added, because unordered_map
  // does not move its elements when it grows. Rows keep its address.
  const std::vector<std::uint32_t>& of(const Desc& d) {
    auto [it, fresh] = orders_.try_emplace(&d);
    if (fresh) it->second = labelOrder(d);
    return it->second;
  }

 private:
  std::unordered_map<const Desc*, std::vector<std::uint32_t>> orders_;
};

// Sorts rows by their labels. Rows of one description compare by their
// values joined with NUL, one comparison instead of one per label: the same
// order as long as no value holds a NUL, else every pair goes label by label.
void sortRows(std::vector<sortedSeries>& rows, std::string& keys) {
  keys.clear();
  // Offsets are kept instead of views because keys may reallocate while it grows; the views are
  // taken once it is complete.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // of each row's key in keys
  spans.reserve(rows.size());
  bool joined = true;
  for (const auto& r : rows) {
    const std::size_t from = keys.size();
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i) keys.push_back('\0');
      const std::string& v = r.value(i);
      // NUL works as the separator because it sorts below every other byte: ("a", "z") stays
      // before ("ab", "a"), as the label-by-label order demands. A NUL inside a value would blur
      // where one value ends, so a single one turns the shortcut off for the whole family.
      joined = joined && v.find('\0') == std::string::npos;
      keys += v;
    }
    spans.emplace_back(from, keys.size() - from);
  }
  struct keyed {
    std::string_view key;
    sortedSeries row;
  };
  std::vector<keyed> k;
  k.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    k.push_back({std::string_view(keys).substr(spans[i].first, spans[i].second), rows[i]});
  // The key holds values only, so it decides just between rows of one description, whose names
  // match by position. The stable sort leaves rows with equal labels in the order they arrived.
  std::stable_sort(k.begin(), k.end(), [joined](const keyed& a, const keyed& b) {
    if (joined && a.row.s->Desc == b.row.s->Desc) return a.key < b.key;
    return compareLabels(a.row, b.row) < 0;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = k[i].row;
}

}  // namespace

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  appendEscaped(out, help, false);
  return out;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendEscaped(out, value, true);
  return out;
}

std::string FormatValue(double v) {
  std::string out;
  appendValue(out, v);
  return out;
}

// Groups samples by name, then prints each family once with its HELP and TYPE lines followed by
// its rows. The rows point into samples, so the vector must not change until the text is done. A
// name without samples gets no header.
std::string WriteText(std::vector<Sample> samples) {
  struct family {
    const Desc* desc;  // of its first series
    std::vector<sortedSeries> rows;
  };
  labelOrders orders;
  // The keys are views of names owned by the descriptions, which the samples keep alive.
  std::unordered_map<std::string_view, std::size_t> index;  // name -> position in families
  std::vector<family> families;
  std::size_t estimate = 0;
  for (const auto& s : samples) {
    // A sample without a description has no name to print under and is skipped.
    if (!s.Desc) continue;
    auto [it, fresh] = index.try_emplace(s.Desc->FqName, families.size());
    if (fresh) families.push_back({s.Desc.get(), {}});
    families[it->second].rows.push_back({&s, &orders.of(*s.Desc)});
    // The estimate only sizes the reservation; a wrong guess costs a reallocation or some spare
    // memory, not correctness.
    estimate += s.Desc->FqName.size() + 24;
    for (std::size_t i = 0; i < s.LabelValues.size() && i < s.Desc->LabelNames.size(); ++i)
      estimate += s.Desc->LabelNames[i].size() + s.LabelValues[i].size() + 4;
  }
  std::sort(families.begin(), families.end(),
            [](const family& a, const family& b) { return a.desc->FqName < b.desc->FqName; });
  std::string out;
  out.reserve(estimate + families.size() * 256);
  // Shared by the sorts of all families so that its buffer is reused.
  std::string keys;
  for (auto& f : families) {
    sortRows(f.rows, keys);
    const std::string& name = f.desc->FqName;
    out += "# HELP ";
    out += name;
    out.push_back(' ');
    // Help text stands unquoted on its line, so double quotes stay as they are; label values below
    // need them escaped.
    appendEscaped(out, f.desc->Help, false);
    out += "\n# TYPE ";
    out += name;
    out.push_back(' ');
    out += typeName(f.desc->Type);
    out.push_back('\n');
    for (const auto& row : f.rows) {
      out += name;
      // A series without labels is printed as the bare name, with no empty braces.
      if (row.size() > 0) {
        out.push_back('{');
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (i) out.push_back(',');
          out += row.name(i);
          out += "=\"";
          appendEscaped(out, row.value(i), true);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      appendValue(out, row.s->Value);
      out.push_back('\n');
    }
  }
  return out;
}

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validUTF8Only(std::string_view s) {
  // Pure ASCII is the quick way out; only strings with a high byte are decoded sequence by
  // sequence.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Why desc cannot be exported, or empty.
std::string descFault(const Desc& d) {
  if (!IsValidMetricName(d.FqName)) return fmt::format("{} is not a valid metric name", base::Quote(d.FqName));
  for (std::size_t i = 0; i < d.LabelNames.size(); ++i) {
    if (!IsValidLabelName(d.LabelNames[i]))
      return fmt::format("metric {}: {} is not a valid label name", base::Quote(d.FqName),
                         base::Quote(d.LabelNames[i]));
    // Each name is compared with those before it, which is quadratic but needs no extra storage
    // for short label lists.
    for (std::size_t k = 0; k < i; ++k)
      if (d.LabelNames[k] == d.LabelNames[i])
        return fmt::format("metric {}: label name {} is repeated", base::Quote(d.FqName),
                           base::Quote(d.LabelNames[i]));
  }
  return {};
}

// Gives the first fault found, or an empty string. The description is checked before the label
// count and the values, so the later messages can quote its name.
std::string sampleFault(const Sample& s) {
  if (!s.Desc) return "a series without a description";
  if (auto f = descFault(*s.Desc); !f.empty()) return f;
  if (s.LabelValues.size() != s.Desc->LabelNames.size())
    return fmt::format("metric {}: {} label values for {} label names", base::Quote(s.Desc->FqName),
                       s.LabelValues.size(), s.Desc->LabelNames.size());
  for (const auto& v : s.LabelValues)
    if (!validUTF8Only(v))
      return fmt::format("metric {}: label value {} is not valid UTF-8", base::Quote(s.Desc->FqName), base::Quote(v));
  return {};
}

// The series' labels as the exposition prints them, sorted by name.
std::string labelText(const Sample& s) {
  std::vector<std::pair<std::string_view, std::string_view>> l;
  // Names are looked up by the position of the value, so the sample must already have passed the
  // label count check.
  for (std::size_t i = 0; i < s.LabelValues.size(); ++i) l.emplace_back(s.Desc->LabelNames[i], s.LabelValues[i]);
  std::sort(l.begin(), l.end());
  std::string out = "{";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out.push_back(',');
    out += fmt::format("{}=\"{}\"", l[i].first, EscapeLabelValue(l[i].second));
  }
  out.push_back('}');
  return out;
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is allowed anywhere but first: "a9" passes and "9a" does not.
    if (!(isAlpha(c) || c == '_' || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Names with two leading underscores are reserved in the Prometheus data model; a single one
  // passes. Unlike metric names, label names may not contain a colon.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isAlpha(c) || c == '_' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// Checks nothing itself; a bad name or label is reported when the description is registered or
// used for a constant sample.
DescPtr NewDesc(std::string fqName, std::string help, MetricType type, std::vector<std::string> labelNames) {
  auto d = std::make_shared<Desc>();
  d->FqName = std::move(fqName);
  d->Help = std::move(help);
  d->Type = type;
  d->LabelNames = std::move(labelNames);
  return d;
}

// Refuses a faulty sample at once, whereas the registry silently drops one it meets while
// gathering.
base::Result<Sample> NewConstSample(DescPtr desc, double value, std::vector<std::string> labelValues) {
  Sample s{std::move(desc), std::move(labelValues), value};
  if (auto f = sampleFault(s); !f.empty()) return std::unexpected(base::Errorf("metrics: {}", f));
  return s;
}

GaugeFunc::GaugeFunc(const Opts& opts, std::function<double()> fn)
    : desc_(makeDesc(opts, MetricType::kGauge, {})), fn_(std::move(fn)) {}
void GaugeFunc::Describe(std::vector<DescPtr>& out) const { out.push_back(desc_); }
// The function is called anew for each collection, on whichever thread runs the collector, and
// overlapping scrapes may call it at the same time. An empty function reads as 0.
void GaugeFunc::Collect(std::vector<Sample>& out) const { out.push_back({desc_, {}, fn_ ? fn_() : 0.0}); }

// Checks every description before changing anything, so a refused collector leaves no names
// claimed and no entry behind. A collector that describes nothing is accepted, and its samples are
// then not checked against a description list.
base::Status Registry::Register(std::shared_ptr<const Collector> c) {
  if (!c) return std::unexpected(base::Errorf("metrics: no collector"));
  std::vector<DescPtr> descs;
  // Called before the lock is taken, so the collector's own code does not run under the registry's
  // mutex.
  c->Describe(descs);
  std::lock_guard l(mu_);
  std::vector<std::string> added;
  for (const auto& d : descs) {
    if (!d) return std::unexpected(base::Errorf("metrics: a collector described a null metric"));
    if (auto f = descFault(*d); !f.empty()) return std::unexpected(base::Errorf("metrics: {}", f));
    // names_ catches a clash with earlier collectors, and added catches a name that this collector
    // describes twice.
    if (names_.count(d->FqName) || std::find(added.begin(), added.end(), d->FqName) != added.end())
      return std::unexpected(base::Errorf("metrics: duplicate metric name {}", base::Quote(d->FqName)));
    added.push_back(d->FqName);
  }
  for (const auto& d : descs) names_.emplace(d->FqName, d);
  entries_.push_back({std::move(c), std::move(descs)});
  return {};
}

namespace {

// Whether a series' labels are the same set as another's, in any order.
bool sameLabels(const sortedSeries& a, const sortedSeries& b) {
  return a.size() == b.size() && compareLabels(a, b) == 0;
}

// A hash of a series' name and its labels in name order; key is scratch
// space kept between calls.
std::size_t seriesHash(const sortedSeries& r, std::string& key) {
  // Labels go in by name order, so the same set hashes alike however its description lists it. The
  // NUL separators keep neighbouring parts apart; any collision left is settled by the full
  // comparison in the index.
  key.assign(r.s->Desc->FqName);
  for (std::size_t i = 0; i < r.size(); ++i) {
    key.push_back('\0');
    key += r.name(i);
    key.push_back('\0');
    key += r.value(i);
  }
  return std::hash<std::string_view>{}(key);
}

// Positions of the series gathered so far, found by their hash (open
// addressing; at most half full).
class seriesIndex {
 public:
  // The position of a series already in that eq says is equal, else none
  // after pos is taken in.
  template <class Eq>
  std::optional<std::size_t> insert(std::size_t hash, std::size_t pos, Eq&& eq) {
    // Growing before the probe leaves at least half the slots free, so the loop below is sure to
    // reach an empty one or a match.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    // The slot count is a power of two, starting at 1024 and doubling, so the mask stands in for a
    // modulo.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      slot& sl = slots_[i];
      if (!sl.used) {
        sl = {hash, pos, true};
        ++count_;
        return std::nullopt;
      }
      // Comparing the stored hash first spares most calls of eq. On a match nothing is stored, and
      // the earlier position stays in the index.
      if (sl.hash == hash && eq(sl.pos)) return sl.pos;
    }
  }

 private:
  struct slot {
    std::size_t hash = 0, pos = 0;
    bool used = false;
  };
  void grow() {
    // The 513th series triggers the first doubling: (512 + 1) * 2 = 1026 is more than 1024, so the
    // table goes to 2048.
    std::vector<slot> old = std::exchange(slots_, std::vector<slot>(std::max<std::size_t>(1024, slots_.size() * 2)));
    const std::size_t mask = slots_.size() - 1;
    for (const slot& sl : old) {
      if (!sl.used) continue;
      // The stored hash is enough to place an entry again, and no equality test is needed because
      // the entries are already distinct.
      std::size_t i = sl.hash & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = sl;
    }
  }
  std::vector<slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace

// Each entry's series, every collector running in a thread of its own (the
// first in the caller's), so a scrape takes as long as its slowest collector.
// Where no thread can be started the collector runs in the caller's; what a
// collector throws comes out here.
std::vector<std::vector<Sample>> Registry::collectConcurrently(const std::vector<entry>& es) {
  // Both vectors get their full size up front and each task writes only its own element, so the
  // tasks need no lock among themselves.
  std::vector<std::vector<Sample>> batches(es.size());
  std::vector<std::exception_ptr> thrown(es.size());
  auto run = [&](std::size_t k) {
    // An exception that left a thread's function would end the process, so it is kept and raised
    // again in the caller.
    try {
      es[k].c->Collect(batches[k]);
    } catch (...) {
      thrown[k] = std::current_exception();
    }
  };
  std::vector<std::thread> tasks;
  for (std::size_t k = 1; k < es.size(); ++k) {
    try {
      tasks.emplace_back(run, k);
    } catch (const std::system_error&) {
      run(k);
    }
  }
  if (!es.empty()) run(0);
  // All threads are joined before anything is rethrown, because they use the local vectors by
  // reference. If several collectors threw, the first in registration order wins.
  for (auto& t : tasks) t.join();
  for (const auto& x : thrown)
    if (x) std::rethrow_exception(x);
  return batches;
}

// Merges all collectors' samples into one list. With err given, the first inconsistency is stored
// there; with null it is ignored. Either way the merge runs to the end, and a series reported as
// inconsistent or duplicate stays in the result.
std::vector<Sample> Registry::collectAll(std::string* err) const {
  std::vector<entry> es;
  {
    std::lock_guard l(mu_);
    // The copy shares ownership of the collectors and lets them run without the lock, so a slow
    // one does not block registration or other scrapes.
    es = entries_;
  }
  auto batches = collectConcurrently(es);
  std::vector<Sample> out;
  auto fail = [&](std::string msg) {
    if (err && err->empty()) *err = std::move(msg);
  };
  // Each description is checked once per gathering; held keeps every one met
  // alive meanwhile, so that no address below is taken again by another.
  std::unordered_map<const Desc*, bool> exportable;
  std::vector<DescPtr> held;
  labelOrders orders;
  std::unordered_map<std::string_view, const Desc*> families;  // name -> first series' description
  seriesIndex seen;
  std::string key;
  for (std::size_t k = 0; k < es.size(); ++k) {
    const entry& e = es[k];
    // Checked in registration order; what is dropped is closed up behind.
    const std::size_t from = out.size();
    out.insert(out.end(), std::make_move_iterator(batches[k].begin()), std::make_move_iterator(batches[k].end()));
    batches[k] = {};
    // kept is where the next good sample goes. If samples 10, 11 and 12 arrive and 11 is
    // malformed, 12 moves to position 11 and the resize below cuts the tail.
    std::size_t kept = from;
    for (std::size_t i = from; i < out.size(); ++i) {
      Sample& s = out[i];
      if (!s.Desc) continue;
      const Desc& d = *s.Desc;
      auto [ok, fresh] = exportable.try_emplace(&d, false);
      if (fresh) {
        ok->second = descFault(d).empty();
        held.push_back(s.Desc);
      }
      // Such a sample is dropped without an error, so one bad label value does not fail the whole
      // scrape.
      if (!ok->second || s.LabelValues.size() != d.LabelNames.size() ||
          !std::all_of(s.LabelValues.begin(), s.LabelValues.end(),
                       [](const std::string& v) { return validUTF8Only(v); }))
        continue;
      // A match by name is enough, since a collector may build a new description object for each
      // collection.
      if (!e.descs.empty() &&
          std::none_of(e.descs.begin(), e.descs.end(),
                       [&](const DescPtr& x) { return x.get() == &d || x->FqName == d.FqName; }))
        fail(fmt::format("metrics: collected metric {} was not described by its collector", base::Quote(d.FqName)));
      auto [f, first] = families.try_emplace(d.FqName, &d);
      // The same description object cannot disagree with itself, so type and help are compared
      // only when the pointers differ.
      if (!first && f->second != &d) {
        if (f->second->Type != d.Type)
          fail(fmt::format("metrics: collected metric {} is a {}, but an earlier series of that name is a {}",
                           base::Quote(d.FqName), typeName(d.Type), typeName(f->second->Type)));
        else if (f->second->Help != d.Help)
          fail(fmt::format("metrics: collected metric {} has help {} but should have {}", base::Quote(d.FqName),
                           base::Quote(d.Help), base::Quote(f->second->Help)));
      }
      const sortedSeries row{&s, &orders.of(d)};
      // The index stores positions because out may reallocate as later batches are appended. It is
      // given kept, the place s will have after the move below, and row still points at s in its
      // old place, so the move has to come after this call and after the message that prints the
      // labels.
      const auto earlier = seen.insert(seriesHash(row, key), kept, [&](std::size_t pos) {
        const Sample& o = out[pos];
        return o.Desc->FqName == d.FqName && sameLabels(row, {&o, &orders.of(*o.Desc)});
      });
      if (earlier)
        fail(fmt::format("metrics: collected metric {} {} was collected before with the same name and label values",
                         base::Quote(d.FqName), labelText(s)));
      // The test avoids moving a sample onto itself while nothing has been dropped yet.
      if (kept != i) out[kept] = std::move(s);
      ++kept;
    }
    out.resize(kept);
  }
  return out;
}

// One inconsistency anywhere turns the whole gathering into an error, and the samples are
// discarded.
base::Result<std::vector<Sample>> Registry::Gather() const {
  std::string err;
  auto out = collectAll(&err);
  // The message is passed as an argument, not as the format string, because the help and label
  // texts in it may contain braces.
  if (!err.empty()) return std::unexpected(base::Errorf("{}", err));
  return out;
}

// Unlike Gather, this prints whatever was collected, even when the samples contradict each other.
std::string Registry::Text() const { return WriteText(collectAll(nullptr)); }

Response Handle(const Registry& reg) {
  auto g = reg.Gather();
  if (!g) {
    return {500, "text/plain; charset=utf-8",
            "An error has occurred while serving metrics:\n\n" + g.error().message() + "\n"};
  }
  return {200, std::string(kTextContentType), WriteText(std::move(*g))};
}

}  // namespace metrics

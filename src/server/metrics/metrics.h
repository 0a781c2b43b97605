// The server's small metrics core: counters and gauges, plain or as vectors
// keyed by label values, described and collected through one Collector
// interface, and a Registry that renders every registered collector in the
// Prometheus text exposition format (version 0.0.4).
//
// A vector has no series until one is first used; Delete removes one. A
// plain Counter or Gauge always exports its one series. Values are 64-bit
// reals, as the exposition model has them.
//
// Threads: every update, read, Describe and Collect is safe from any number
// of threads at once. A handle returned by WithLabelValues stays usable after
// the series is deleted; it then updates a series nobody exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace metrics {

enum class MetricType { kCounter, kGauge };

// Names of a metric: the exported name joins the non-empty parts with "_".
struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// What a metric is: its exported name, help text, type and label names.
struct Desc {
  std::string FqName;
  std::string Help;
  MetricType Type = MetricType::kCounter;
  std::vector<std::string> LabelNames;
};
using DescPtr = std::shared_ptr<const Desc>;

// One series as collected: its description, label values (in the order of
// Desc::LabelNames) and value.
struct Sample {
  DescPtr Desc;
  std::vector<std::string> LabelValues;
  double Value = 0;
};

// A collector that describes nothing is unchecked: the registry takes
// whatever series it yields, so its set may change from scrape to scrape.
// The registry runs the collectors of a scrape concurrently, and scrapes may
// overlap: Collect must be safe from any number of threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the description of every metric this collector can export.
  virtual void Describe(std::vector<DescPtr>& out) const = 0;
  // Appends every series it currently has.
  virtual void Collect(std::vector<Sample>& out) const = 0;
};

// A value that only goes up. Add of a negative or not-a-number amount is
// ignored, so a counter never decreases.
class Counter final : public Collector {
 public:
  static constexpr MetricType kType = MetricType::kCounter;
  explicit Counter(const Opts& opts);
  Counter(DescPtr desc, std::vector<std::string> labelValues);
  void Inc() { Add(1); }
  void Add(double v);
  double Value() const;

  void Describe(std::vector<DescPtr>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  DescPtr desc_;
  std::vector<std::string> labelValues_;
  std::atomic<std::uint64_t> bits_{0};  // the double's bits
};

class Gauge final : public Collector {
 public:
  static constexpr MetricType kType = MetricType::kGauge;
  explicit Gauge(const Opts& opts);
  Gauge(DescPtr desc, std::vector<std::string> labelValues);
  void Set(double v);
  void Add(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const;

  void Describe(std::vector<DescPtr>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  DescPtr desc_;
  std::vector<std::string> labelValues_;
  std::atomic<std::uint64_t> bits_{0};
};

// The series of one metric, keyed by their label values.
template <class M>
class MetricVec final : public Collector {
 public:
  MetricVec(const Opts& opts, std::vector<std::string> labelNames);
  // The series for these values (one per label name), made on first use.
  // Label values that are not valid UTF-8 have each bad byte replaced by
  // U+FFFD, so the exposition stays valid. A call with the wrong number of
  // values gets a series that is never exported.
  std::shared_ptr<M> WithLabelValues(std::initializer_list<std::string_view> values);
  std::shared_ptr<M> WithLabelValues(const std::vector<std::string>& values);
  // Removes the series of these values; whether it existed.
  bool Delete(std::initializer_list<std::string_view> values);
  bool Delete(const std::vector<std::string>& values);
  // Removes every series.
  void Reset();
  std::size_t Size() const;

  void Describe(std::vector<DescPtr>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  std::shared_ptr<M> get(std::vector<std::string> values);
  DescPtr desc_;
  mutable std::mutex mu_;  // guards series_
  std::map<std::vector<std::string>, std::shared_ptr<M>> series_;
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;

// A description made directly (for collectors that build their series at
// each scrape).
DescPtr NewDesc(std::string fqName, std::string help, MetricType type, std::vector<std::string> labelNames);

// A series of desc with these label values, or an error when it cannot be
// exported: a name that is not a valid metric name, a label name that is not
// valid (empty, reserved "__" prefix, bad characters, repeated), the wrong
// number of values, or a value that is not valid UTF-8. Collectors drop the
// series then.
base::Result<Sample> NewConstSample(DescPtr desc, double value, std::vector<std::string> labelValues);

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

// A gauge of no labels whose value is read from fn at every scrape; an
// integer-valued function converts to the exposition's real.
class GaugeFunc final : public Collector {
 public:
  GaugeFunc(const Opts& opts, std::function<double()> fn);
  void Describe(std::vector<DescPtr>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  DescPtr desc_;
  std::function<double()> fn_;
};

// The standard process families of this process, read from /proc/self at
// every scrape; a family whose source cannot be read is left out.
std::shared_ptr<Collector> NewProcessCollector();
// The families are read from procDir (a /proc/<pid> directory) and, for the
// boot time, statFile (normally "/proc/stat"); for tests.
std::shared_ptr<Collector> NewProcessCollector(std::string procDir, std::string statFile);

// Threads and the allocator's figures of this process.
std::shared_ptr<Collector> NewRuntimeCollector();

// The content type of WriteText's output.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The text exposition of these samples: families sorted by name, each with
// its HELP and TYPE lines, series sorted by label values, labels in name
// order. A family without series is left out. Help texts escape backslash
// and line feed; label values escape backslash, double quote and line feed.
std::string WriteText(std::vector<Sample> samples);

// The collectors one endpoint serves, in registration order.
class Registry {
 public:
  // Refuses a collector whose metric names clash with one registered before
  // or with each other ("metrics: duplicate metric name %q"), or that
  // describes a metric that cannot be exported (an invalid metric or label
  // name, a repeated label name); nothing is registered then. A collector
  // that describes nothing is registered unchecked.
  [[nodiscard]] base::Status Register(std::shared_ptr<const Collector> c);
  // Every registered collector's series, in registration order; the
  // collectors run concurrently, each in a thread of its own. Series that
  // cannot be exported are dropped.
  // An error when two series share a name and label set, when series of one
  // name disagree on type or help, or when a checked collector yields a
  // series of a name it did not describe, or one an unchecked collector's
  // series clashes with.
  base::Result<std::vector<Sample>> Gather() const;
  // WriteText of Gather's series; on a gathering error, of every exportable
  // series regardless.
  std::string Text() const;

 private:
  struct entry {
    std::shared_ptr<const Collector> c;
    std::vector<DescPtr> descs;  // empty: unchecked
  };
  static std::vector<std::vector<Sample>> collectConcurrently(const std::vector<entry>& es);
  std::vector<Sample> collectAll(std::string* err) const;
  mutable std::mutex mu_;  // guards entries_ and names_
  std::vector<entry> entries_;
  std::map<std::string, DescPtr> names_;
};

// What the metrics endpoint answers for one scrape.
struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};
// 200 with the text exposition, or 500 with the gathering error.
Response Handle(const Registry& reg);

// The exposition's escapes (exposed for tests and for other writers).
std::string EscapeHelp(std::string_view help);
std::string EscapeLabelValue(std::string_view value);
// The exposition's number form: "+Inf", "-Inf", "NaN", else the shortest
// decimal that reads back exactly, in exponent form when the exponent is
// below -4 or at least 21.
std::string FormatValue(double v);

}  // namespace metrics

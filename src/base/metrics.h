// Process metrics in the Prometheus text exposition format.
//
// Counters, gauges and histograms (fixed buckets), each in a family with a
// name, a help text and fixed label names; a family hands out one child per
// set of label values. Updating a child is lock-free (atomics); finding a
// child takes the family's lock, so hot paths keep the child they use. One
// process-wide registry holds the families; `scrape()` renders it, together
// with the standard process_* metrics read from /proc/self at that moment.
//
// Registering a name twice returns the first family when type, labels and
// buckets agree and throws std::logic_error otherwise (a programming error,
// found at start-up). Children and families live as long as the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::metrics {

enum class Type { Counter, Gauge, Histogram };

// Label names and values, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void add(double v = 1) { value_.fetch_add(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double v = 1) { value_.fetch_add(v, std::memory_order_relaxed); }
  void sub(double v = 1) { value_.fetch_sub(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Adds one to the gauge for as long as it lives.
class GaugeScope {
 public:
  explicit GaugeScope(Gauge& gauge) : gauge_(gauge) { gauge_.add(); }
  ~GaugeScope() { gauge_.sub(); }
  GaugeScope(const GaugeScope&) = delete;
  GaugeScope& operator=(const GaugeScope&) = delete;

 private:
  Gauge& gauge_;
};

class Histogram {
 public:
  // Upper bounds, ascending and finite; +Inf is implied.
  explicit Histogram(std::span<const double> bounds);

  void observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bucket, not cumulative; last is +Inf
  std::atomic<double> sum_{0};
};

// Writes families in the text format. A family name is written once: a
// second family of the same name is left out whole.
class TextWriter {
 public:
  // Starts a family; false when its name was written before (skip its samples).
  bool family(std::string_view name, std::string_view help, Type type);
  // One sample line; `name` is the family's name plus any suffix (_bucket...).
  void sample(std::string_view name, const Labels& labels, double value);
  void histogram(std::string_view name, const Labels& labels, const Histogram& h);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::set<std::string, std::less<>> written_;
};

// Go's strconv.FormatFloat(v, 'g', -1, 64), with +Inf, -Inf and NaN.
std::string formatValue(double v);
// Label values: \ " and newline escaped.
std::string escapeLabelValue(std::string_view s);
// HELP texts: \ and newline escaped.
std::string escapeHelp(std::string_view s);

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), type_(type), labelNames_(std::move(labelNames)) {}
  virtual ~FamilyBase() = default;
  const std::string& name() const { return name_; }
  Type type() const { return type_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  virtual void write(TextWriter& w) const = 0;

 protected:
  Labels labelsOf(const std::vector<std::string>& values) const;

  std::string name_;
  std::string help_;
  Type type_;
  std::vector<std::string> labelNames_;
};

template <class M>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
         std::function<std::unique_ptr<M>()> make)
      : FamilyBase(std::move(name), std::move(help), type, std::move(labelNames)), make_(std::move(make)) {}

  // The child for these label values (one per label name, in order).
  M& with(std::vector<std::string> values) {
    if (values.size() != labelNames_.size()) throw std::logic_error("metric " + name_ + ": wrong number of labels");
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(values); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto& child = children_[std::move(values)];
    if (!child) child = make_();
    return *child;
  }

  void write(TextWriter& w) const override {
    if (!w.family(name_, help_, type_)) return;
    std::shared_lock lock(mu_);
    for (const auto& [values, child] : children_) {
      if constexpr (std::is_same_v<M, Histogram>)
        w.histogram(name_, labelsOf(values), *child);
      else
        w.sample(name_, labelsOf(values), child->value());
    }
  }

 private:
  std::function<std::unique_ptr<M>()> make_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

class Registry {
 public:
  // The process's registry.
  static Registry& global();

  Family<Counter>& counter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Gauge>& gauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Histogram>& histogram(std::string name, std::string help, std::vector<double> bounds,
                               std::vector<std::string> labelNames = {});

  // Every family, in name order.
  void write(TextWriter& w) const;

 private:
  template <class M>
  Family<M>& add(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
                 std::vector<double> bounds);

  mutable std::mutex mu_;
  struct Entry {
    std::unique_ptr<FamilyBase> family;
    std::vector<double> bounds;
  };
  std::map<std::string, Entry, std::less<>> families_;
};

// process_cpu_seconds_total, process_resident_memory_bytes, process_open_fds,
// process_threads and process_start_time_seconds, read from /proc now;
// a value that cannot be read is left out.
void writeProcessMetrics(TextWriter& w);

// The global registry and the process metrics, as one exposition text.
std::string scrape();

}  // namespace base::metrics

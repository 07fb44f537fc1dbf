/*
 * Keeps counters, gauges and histograms and renders them as Prometheus text. Registry::add creates
 * a family or returns the one already registered; at a scrape the registry walks its families,
 * which pass their children's values to a TextWriter that formats and escapes them. The writer
 * remembers the family names it has written, so the registry and the process metrics from /proc
 * can share one without repeating a family. Updates are relaxed atomics, so a scrape may read
 * values that are still moving.
 */
#include "base/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <unistd.h>

namespace base::metrics {

namespace {

std::string_view typeName(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

// Without labels not even the braces are written; otherwise the form is {path="/x",le="0.1"}. Only
// the values are escaped, the names go out as they are.
void appendLabels(std::string& out, const Labels& labels) {
  if (labels.empty()) return;
  out += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].first;
    out += "=\"";
    out += escapeLabelValue(labels[i].second);
    out += '"';
  }
  out += '}';
}

}  // namespace

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  // The shortest digits that read back as v, and their decimal exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so "e+05" is read from after the plus and "e-03"
  // from the minus on.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Go's 'g' with the shortest precision: exponent form outside [-4, 6).
  if (exp < -4 || exp >= 6) return std::string(sci);
  std::string out = v < 0 ? "-" : "";
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  // 0.005 has the digit 5 and exponent -3, so two zeros go between the point and the 5.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The exponent plus one is the number of digits before the point: 100 (digit 1, exponent 2) is
  // padded with two zeros, 12.75 (digits 1275, exponent 1) is split after two.
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits).append(".").append(digits, intDigits);
  }
  return out;
}

std::string escapeLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string escapeHelp(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), buckets_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // is_sorted lets equal neighbours pass, so adjacent_find has to catch duplicates. The finite
  // check also rejects NaN, which has no place in the order, and an explicit +Inf, which the extra
  // last bucket already covers. Empty bounds pass and leave just that bucket.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end() ||
      std::any_of(bounds_.begin(), bounds_.end(), [](double b) { return !std::isfinite(b); }))
    throw std::logic_error("histogram bounds must be finite and strictly ascending");
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// lower_bound finds the first bound not below v: with bounds 0.1 and 1, the value 0.1 goes to
// bucket 0, 0.5 to 1 and 7 to 2, the +Inf bucket. NaN is handled apart because its comparisons are
// false, which would put it in bucket 0.
void Histogram::observe(double v) {
  // A bucket counts the values up to and including its bound; NaN lands in +Inf.
  const size_t i = std::isnan(v)
                       ? bounds_.size()
                       : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The count comes from the buckets just read, so it equals the +Inf bucket even while observe()
  // runs. The sum is read separately and may be ahead of or behind them.
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

bool TextWriter::family(std::string_view name, std::string_view help, Type type) {
  if (!written_.emplace(name).second) return false;
  out_.append("# HELP ").append(name).append(" ").append(escapeHelp(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(typeName(type)).append("\n");
  return true;
}

void TextWriter::sample(std::string_view name, const Labels& labels, double value) {
  out_.append(name);
  appendLabels(out_, labels);
  out_.append(" ").append(formatValue(value)).append("\n");
}

void TextWriter::histogram(std::string_view name, const Labels& labels, const Histogram& h) {
  const Histogram::Snapshot s = h.snapshot();
  const std::string bucket = std::string(name) + "_bucket";
  Labels withLe = labels;
  withLe.emplace_back("le", "");
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    // le is the last label, and its slot is reused for each bucket; the one entry beyond the
    // bounds is +Inf.
    withLe.back().second = i < h.bounds().size() ? formatValue(h.bounds()[i]) : "+Inf";
    sample(bucket, withLe, static_cast<double>(s.cumulative[i]));
  }
  sample(std::string(name) + "_sum", labels, s.sum);
  sample(std::string(name) + "_count", labels, static_cast<double>(s.count));
}

// Pairs names and values by position; Family::with has already refused value lists of another
// length.
Labels FamilyBase::labelsOf(const std::vector<std::string>& values) const {
  Labels labels;
  labels.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) labels.emplace_back(labelNames_[i], values[i]);
  return labels;
}

Registry& Registry::global() {
  // Never destroyed: metrics may be touched late in the exit sequence.
  static Registry* const registry = new Registry;
  return *registry;
}

template <class M>
Family<M>& Registry::add(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
                         std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  if (auto it = families_.find(name); it != families_.end()) {
    FamilyBase& f = *it->second.family;
    // The help text is not compared: a repeated registration may bring another one, and the first
    // stays.
    if (f.type() != type || f.labelNames() != labelNames || it->second.bounds != bounds)
      throw std::logic_error("metric " + name + " registered twice with different shapes");
    // The type check above makes this cast valid, since counter(), gauge() and histogram() each
    // pass the Type that belongs to their M.
    return static_cast<Family<M>&>(f);
  }
  // The family keeps make and calls it for each new child. The histogram version holds its own
  // copy of the bounds, because the originals are moved into the entry below.
  std::function<std::unique_ptr<M>()> make;
  if constexpr (std::is_same_v<M, Histogram>)
    make = [bounds] { return std::make_unique<Histogram>(bounds); };
  else
    make = [] { return std::make_unique<M>(); };
  auto family = std::make_unique<Family<M>>(name, std::move(help), type, std::move(labelNames), std::move(make));
  // Moving the unique_ptr into the map leaves the family where it is, so this reference stays
  // valid.
  Family<M>& ref = *family;
  families_.emplace(std::move(name), Entry{std::move(family), std::move(bounds)});
  return ref;
}

Family<Counter>& Registry::counter(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<Counter>(std::move(name), std::move(help), Type::Counter, std::move(labelNames), {});
}

Family<Gauge>& Registry::gauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<Gauge>(std::move(name), std::move(help), Type::Gauge, std::move(labelNames), {});
}

Family<Histogram>& Registry::histogram(std::string name, std::string help, std::vector<double> bounds,
                                       std::vector<std::string> labelNames) {
  Histogram check(bounds);  // rejects bad bounds at registration, not at first use
  return add<Histogram>(std::move(name), std::move(help), Type::Histogram, std::move(labelNames), std::move(bounds));
}

void Registry::write(TextWriter& w) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, entry] : families_) entry.family->write(w);
}

void writeProcessMetrics(TextWriter& w) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));

  // /proc/self/stat: the fields after the command's closing parenthesis,
  // which start at field 3; utime 14, stime 15, num_threads 20, starttime 22, rss 24.
  std::vector<std::string> fields;
  {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // The command name may itself contain spaces and parentheses, so only the last ')' surely ends
    // it.
    if (auto close = line.rfind(')'); close != std::string::npos) {
      std::istringstream rest(line.substr(close + 1));
      for (std::string f; rest >> f;) fields.push_back(std::move(f));
    }
  }
  // n is the field's number in the stat line: utime, 14, is fields[11]. On false, because the line
  // is too short or the text is not wholly a number, out must not be used.
  auto field = [&](int n, double& out) {
    const size_t i = static_cast<size_t>(n - 3);
    if (i >= fields.size()) return false;
    auto [p, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), out);
    return ec == std::errc() && p == fields[i].data() + fields[i].size();
  };
  double bootTime = -1;
  {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
      if (key == "btime") {
        in >> bootTime;
        break;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }

  double utime, stime, threads, start, rss;
  // family() comes last in each of these conditions because it writes the header: a value that
  // could not be read then leaves no header without a sample.
  if (ticks > 0 && field(14, utime) && field(15, stime) &&
      w.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::Counter))
    w.sample("process_cpu_seconds_total", {}, (utime + stime) / ticks);
  if (pageSize > 0 && field(24, rss) &&
      w.family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge))
    w.sample("process_resident_memory_bytes", {}, rss * pageSize);

  std::error_code ec;
  double fds = 0;
  // A listing that breaks off with an error is dropped rather than reported as a smaller count.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  if (!ec && w.family("process_open_fds", "Number of open file descriptors.", Type::Gauge))
    w.sample("process_open_fds", {}, fds);

  if (field(20, threads) && w.family("process_threads", "Number of OS threads in the process.", Type::Gauge))
    w.sample("process_threads", {}, threads);
  // The start time counts ticks since boot: with a btime of 1000, 100 ticks a second and a start
  // of 500, the result is 1005.
  if (ticks > 0 && bootTime >= 0 && field(22, start) &&
      w.family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::Gauge))
    w.sample("process_start_time_seconds", {}, bootTime + start / ticks);
}

std::string scrape() {
  TextWriter w;
  // The registry goes first, so a registered family with the name of a process metric wins and the
  // process one is left out.
  Registry::global().write(w);
  writeProcessMetrics(w);
  return w.take();
}

}  // namespace base::metrics

/*
 * Collects counters and histograms in named families and writes them out as text. A caller asks
 * the Registry for a family by name, then the family for a series by label values; from then on
 * the series is updated with relaxed atomics and no lock. The registry's mutex guards the list of
 * entries and each family's mutex guards its own map, and render() takes them in that order. The
 * store functions at the end feed series in the process-wide registry.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace velmora::metrics {

// bounds_ is declared before counts_, so it is already filled when its size sets the array length.
// The extra slot is for values above the last bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i] = 0;
}

void Histogram::observe(double v) {
  // Finds the first bound not below v, so bounds are inclusive: with {1, 5}, 1 goes to slot 0, 3
  // to slot 1 and 7 to slot 2, the +Inf slot.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  counts_[static_cast<size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Slots {2, 0, 1} become cumulative {2, 2, 3} with count 3. Count comes from the same loads as the
// buckets, so the two agree even while observe() runs; sum is loaded separately and may be an
// observation apart.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

template <class Series>
Series& Registry::Family<Series>::with(const std::vector<std::string>& values) {
  std::lock_guard lock(mutex_);
  // operator[] inserts a null pointer for new label values, which make_ then fills. The series
  // sits behind its own pointer, so the returned reference stays valid as the map grows.
  auto& slot = series_[values];
  if (!slot) slot = make_();
  return *slot;
}

// The body of with() is visible only here, so each Series type used elsewhere needs an
// instantiation.
template class Registry::Family<Counter>;
template class Registry::Family<Histogram>;

struct Registry::Entry {
  std::string name;
  std::string help;
  Type type = Type::counter;
  std::vector<std::string> labels;
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Histogram>> histograms;
  std::function<std::vector<Sample>()> read;
};

// Defaulted here, where Entry is complete, because destroying the unique_ptr<Entry> elements needs
// the full type.
Registry::Registry() = default;
Registry::~Registry() = default;

// The caller must hold mutex_. A known name returns its entry unchanged: the help, type and labels
// of the first registration stay.
Registry::Entry& Registry::entry(std::string name, std::string help, Type type,
                                 std::vector<std::string> labels) {
  for (auto& e : entries_) {
    if (e->name == name) return *e;
  }
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = type;
  e->labels = std::move(labels);
  entries_.push_back(std::move(e));
  return *entries_.back();
}

Registry::Family<Counter>& Registry::counter(std::string name, std::string help,
                                             std::vector<std::string> label_names) {
  std::lock_guard lock(mutex_);
  Entry& e = entry(std::move(name), std::move(help), Type::counter, std::move(label_names));
  if (!e.counters) {
    e.counters = std::make_unique<Family<Counter>>();
    e.counters->make_ = [] { return std::make_unique<Counter>(); };
  }
  return *e.counters;
}

Registry::Family<Histogram>& Registry::histogram(std::string name, std::string help,
                                                 std::vector<std::string> label_names,
                                                 std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  Entry& e = entry(std::move(name), std::move(help), Type::histogram, std::move(label_names));
  if (!e.histograms) {
    e.histograms = std::make_unique<Family<Histogram>>();
    // The bounds of the first registration are kept in the factory and copied into each new
    // series; a later call's bounds are ignored.
    e.histograms->make_ = [bounds = std::move(bounds)] {
      return std::make_unique<Histogram>(bounds);
    };
  }
  return *e.histograms;
}

void Registry::collected(std::string name, std::string help, Type type,
                         std::vector<std::string> label_names,
                         std::function<std::vector<Sample>()> read) {
  std::lock_guard lock(mutex_);
  Entry& e = entry(std::move(name), std::move(help), type, std::move(label_names));
  // Unlike a family, a reader registered again under the same name replaces the earlier one.
  e.read = std::move(read);
}

std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string format_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // to_chars gives the shortest text that reads back to the same double, at most 24 characters,
  // independent of locale. It writes no terminator, so the length comes from r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// HELP text escapes only backslash and line feed.
std::string escape_help(std::string_view help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* type_name(Registry::Type t) {
  switch (t) {
    case Registry::Type::counter:
      return "counter";
    case Registry::Type::gauge:
      return "gauge";
    case Registry::Type::histogram:
      return "histogram";
  }
  return "untyped";
}

// {a="x",b="y"} with an optional extra pair (the bucket's le); nothing when
// there are no labels at all.
std::string label_set(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extra_name = {}, std::string_view extra_value = {}) {
  std::string out;
  // Surplus names or values are dropped, so a length mismatch cannot read past either vector.
  const size_t n = std::min(names.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i];
    out += "=\"";
    out += escape_label(values[i]);
    out += '"';
  }
  if (!extra_name.empty()) {
    out += out.empty() ? "{" : ",";
    out += extra_name;
    out += "=\"";
    // Appended unescaped, so the caller must pass text that needs no escaping, such as a formatted
    // bound.
    out += extra_value;
    out += '"';
  }
  if (!out.empty()) out += '}';
  return out;
}

void line(std::string& out, std::string_view name, const std::string& labels, double v) {
  out += name;
  out += labels;
  out += ' ';
  out += format_value(v);
  out += '\n';
}

}  // namespace

std::string Registry::render() const {
  std::string out;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    out += "# HELP " + e->name + " " + escape_help(e->help) + "\n";
    out += "# TYPE " + e->name + " " + type_name(e->type) + "\n";
    if (e->read) {
      // The reader runs with the registry's mutex held, so it must not register metrics or call
      // render() on this registry.
      for (const Sample& s : e->read())
        line(out, e->name, label_set(e->labels, s.label_values), s.value);
    }
    if (e->counters) {
      // Keeps with() from inserting a series during the walk; updates to existing series go on.
      std::lock_guard series_lock(e->counters->mutex_);
      for (const auto& [values, c] : e->counters->series_) {
        line(out, e->name, label_set(e->labels, values), c->value());
      }
    }
    if (e->histograms) {
      std::lock_guard series_lock(e->histograms->mutex_);
      for (const auto& [values, h] : e->histograms->series_) {
        const Histogram::Snapshot s = h->snapshot();
        const std::string bucket = e->name + "_bucket";
        for (size_t i = 0; i < s.cumulative.size(); ++i) {
          // The index one past the last bound is the overflow bucket: bounds {0.5, 1} give le
          // values 0.5, 1 and +Inf.
          const std::string le = i < h->bounds().size() ? format_value(h->bounds()[i]) : "+Inf";
          line(out, bucket, label_set(e->labels, values, "le", le),
               static_cast<double>(s.cumulative[i]));
        }
        line(out, e->name + "_sum", label_set(e->labels, values), s.sum);
        line(out, e->name + "_count", label_set(e->labels, values), static_cast<double>(s.count));
      }
    }
  }
  return out;
}

Registry& registry() {
  static Registry r;
  return r;
}

namespace {

// The unlabelled series are held directly, so counting them needs no map lookup; errors stays a
// family because its label varies by call.
struct StoreSeries {
  Counter& redis_connections;
  Counter& pool_wait;
  Registry::Family<Counter>& errors;
};

StoreSeries& store_series() {
  static StoreSeries s{
      registry()
          .counter("velmora_redis_new_connections_total", "Connections opened to the Redis server.")
          .with({}),
      registry()
          .counter("velmora_mysql_pool_wait_seconds_total",
                   "Time spent waiting for a free database connection.")
          .with({}),
      registry().counter("velmora_store_errors_total",
                         "Failed database statements and cache commands.", {"store"})};
  return s;
}

}  // namespace

void init_store_metrics() {
  StoreSeries& s = store_series();
  // with() is called only for its side effect of creating the series at zero; store_series() has
  // already made the two unlabelled ones.
  s.errors.with({"mysql"});
  s.errors.with({"redis"});
}

void count_redis_connection() { store_series().redis_connections.add(); }

void count_store_error(std::string_view store) {
  store_series().errors.with({std::string(store)}).add();
}

void add_mysql_pool_wait(double seconds) { store_series().pool_wait.add(seconds); }

}  // namespace velmora::metrics

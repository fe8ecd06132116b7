#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A small metrics registry written out in the Prometheus text format 0.0.4.
// Series are made on first use and live as long as the registry; label values
// must come from bounded sets (route patterns, method names, status codes).
namespace velmora::metrics {

/// A value that only grows.
class Counter {
 public:
  void add(double v = 1) { value_.fetch_add(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

/// Observations counted into fixed buckets, with their sum.
class Histogram {
 public:
  /// `bounds` are the upper bucket bounds, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // not cumulative; last is +Inf
  std::atomic<double> sum_{0};
};

/// One sample of a metric whose value is read at scrape time.
struct Sample {
  std::vector<std::string> label_values;
  double value = 0;
};

class Registry {
 public:
  enum class Type { counter, gauge, histogram };

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// A family of series told apart by the values of `label_names`. The same
  /// name asked again returns the same family.
  template <class Series>
  class Family {
   public:
    /// The series for `values` (one per label name), made on first use.
    Series& with(const std::vector<std::string>& values);

   private:
    friend class Registry;
    std::function<std::unique_ptr<Series>()> make_;
    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
  };

  Family<Counter>& counter(std::string name, std::string help,
                           std::vector<std::string> label_names = {});
  Family<Histogram>& histogram(std::string name, std::string help,
                               std::vector<std::string> label_names, std::vector<double> bounds);
  /// A metric whose samples `read` gives at every scrape.
  void collected(std::string name, std::string help, Type type,
                 std::vector<std::string> label_names, std::function<std::vector<Sample>()> read);

  /// Every family in registration order, in the text exposition format.
  std::string render() const;

 private:
  struct Entry;
  Entry& entry(std::string name, std::string help, Type type, std::vector<std::string> labels);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

/// The process-wide registry that /metrics shows.
Registry& registry();

/// Content-Type of render()'s text.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

/// Label value escaped for the exposition format (backslash, quote, line feed).
std::string escape_label(std::string_view value);

/// A sample value as the exposition format writes it (+Inf, -Inf, NaN).
std::string format_value(double v);

// The stores' series. init_store_metrics() registers them with zero values
// so that they show before the first event.
void init_store_metrics();
void count_redis_connection();
void count_store_error(std::string_view store);  // "mysql" or "redis"
void add_mysql_pool_wait(double seconds);

}  // namespace velmora::metrics

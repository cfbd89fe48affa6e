// Counters, gauges and histograms that every layer feeds, and their Prometheus text exposition.
// Updating a metric is an atomic add; finding the child of a labelled family takes a shared lock,
// so hot paths keep the reference they got. Label values must come from small fixed sets (route
// templates, kinds, formats), never from raw paths or uuids. All of it is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vyr::metrics {

namespace detail {
inline std::atomic<bool> enabled{true};
}  // namespace detail

// Whether metrics are kept (`Metrics.Enabled`). Off, updates do nothing and hot paths skip
// even finding their family's child; /metrics is not served. Set once at start, before the
// service runs; it is a process-wide switch only because the registry is one.
inline bool enabled() noexcept { return detail::enabled.load(std::memory_order_relaxed); }
inline void setEnabled(bool on) noexcept { detail::enabled.store(on, std::memory_order_relaxed); }

class Counter {
 public:
  void inc(uint64_t n = 1) noexcept {
    if (enabled()) value_.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void set(int64_t v) noexcept {
    if (enabled()) value_.store(v, std::memory_order_relaxed);
  }
  void add(int64_t n = 1) noexcept {
    if (enabled()) value_.fetch_add(n, std::memory_order_relaxed);
  }
  void sub(int64_t n = 1) noexcept {
    if (enabled()) value_.fetch_sub(n, std::memory_order_relaxed);
  }
  int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Buckets by upper bound (sorted, +Inf implied); the exposition makes them cumulative.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double value) noexcept;

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Bounds for durations in seconds: 1 ms to 5 min.
const std::vector<double>& durationBounds();

namespace detail {
uint64_t nextFamilyId() noexcept;
}  // namespace detail

// Children of one metric, one per combination of label values, created on first use and kept
// for the life of the family (so references stay valid).
template <class T>
class Family {
 public:
  Family(std::vector<std::string> labelNames, std::function<std::unique_ptr<T>()> make)
      : labelNames_(std::move(labelNames)), make_(std::move(make)) {}

  // REQUIRES: as many values as label names. Each thread remembers the children it has found,
  // so a request path that names its series per request takes no lock and allocates nothing
  // once it has met those values.
  T& with(std::initializer_list<std::string_view> values) {
    // By family id (never reused, unlike an address) and the values' hash; a hit is checked
    // against the values, so a collision only means the slow way.
    struct Found {
      uint64_t family;
      std::string key;
      T* child;
    };
    thread_local std::unordered_map<uint64_t, Found> found;
    uint64_t hash = 1469598103934665603ull ^ id_;
    for (std::string_view v : values) {
      for (unsigned char c : v) hash = (hash ^ c) * 1099511628211ull;
      hash = (hash ^ 0xff) * 1099511628211ull;
    }
    auto hit = found.find(hash);
    if (hit != found.end() && hit->second.family == id_ && sameKey(hit->second.key, values)) return *hit->second.child;
    std::string key;
    for (std::string_view v : values) {
      key.append(v);
      key.push_back('\0');
    }
    T* child = nullptr;
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) child = it->second.get();
    }
    if (!child) {
      std::unique_lock lock(mu_);
      auto& slot = children_[key];
      if (!slot) slot = make_();
      child = slot.get();
    }
    if (hit == found.end() && found.size() < 4096) found.emplace(hash, Found{id_, std::move(key), child});
    return *child;
  }

  const std::vector<std::string>& labelNames() const { return labelNames_; }
  // Calls `visit(values, child)` for each child, in the order of their values.
  template <class Visit>
  void forEach(Visit&& visit) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, child] : children_) {
      std::vector<std::string> values;
      for (size_t start = 0, end; (end = key.find('\0', start)) != std::string::npos; start = end + 1) {
        values.push_back(key.substr(start, end - start));
      }
      visit(values, *child);
    }
  }

 private:
  // Whether `key` (values joined by NUL) holds exactly `values`.
  static bool sameKey(const std::string& key, std::initializer_list<std::string_view> values) {
    size_t at = 0;
    for (std::string_view v : values) {
      if (key.size() < at + v.size() + 1 || key.compare(at, v.size(), v) != 0 || key[at + v.size()] != '\0') return false;
      at += v.size() + 1;
    }
    return at == key.size();
  }

  const uint64_t id_ = detail::nextFamilyId();
  std::vector<std::string> labelNames_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<T>> children_;  // label values joined by NUL
};

enum class Type { Counter, Gauge, Histogram };

// Removes a callback metric when it goes out of scope.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  explicit CallbackHandle(std::function<void()> remove) : remove_(std::move(remove)) {}
  CallbackHandle(CallbackHandle&& other) noexcept : remove_(std::move(other.remove_)) { other.remove_ = nullptr; }
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  ~CallbackHandle() { reset(); }
  void reset();

 private:
  std::function<void()> remove_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Asking again for a name returns the metric already made; the type and labels must match.
  Counter& counter(const std::string& name, const std::string& help);
  Gauge& gauge(const std::string& name, const std::string& help);
  Histogram& histogram(const std::string& name, const std::string& help, const std::vector<double>& bounds);
  Family<Counter>& counters(const std::string& name, const std::string& help, std::vector<std::string> labels);
  Family<Gauge>& gauges(const std::string& name, const std::string& help, std::vector<std::string> labels);
  Family<Histogram>& histograms(const std::string& name, const std::string& help, std::vector<std::string> labels,
                                const std::vector<double>& bounds);

  // A value read when the metrics are written: sizes and counts another unit holds, /proc.
  // `labels` are name/value pairs. A later callback for the same name and labels replaces an
  // earlier one; the handle removes its own callback only. `read` must not call back into the
  // registry and must be cheap (it runs on every scrape). Once the handle's reset returns the
  // callback runs no more, so it may read what the handle's owner holds; it must not take a lock
  // that is held while a handle is reset.
  [[nodiscard]] CallbackHandle callback(const std::string& name, const std::string& help, Type type,
                                        std::vector<std::pair<std::string, std::string>> labels,
                                        std::function<double()> read);

  // What the callback of that name and labels reads now, as the next exposition would show it;
  // nothing when there is no such callback (or it threw). For summaries that quote the figures
  // /metrics shows.
  std::optional<double> read(const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& labels) const;

  // The text exposition format (version 0.0.4), metrics sorted by name.
  std::string expose() const;

 private:
  struct Entry;
  Entry& entry(const std::string& name, const std::string& help, Type type, const std::vector<std::string>& labels);

  mutable std::mutex mu_;
  mutable std::shared_mutex reading_;  // held shared while callbacks run, exclusively to remove one
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  uint64_t nextCallbackId_ = 1;
};

// The process's registry, the one /metrics shows.
Registry& registry();

// The standard process_* metrics from /proc/self: resident and virtual memory, open and maximum
// file descriptors, threads, CPU seconds and start time, shown while the handles live.
[[nodiscard]] std::vector<CallbackHandle> addProcessMetrics(Registry& registry);

// The content type of the exposition.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vyr::metrics

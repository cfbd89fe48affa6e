/*
 * Holds the process's metrics and renders them in the Prometheus text format. Each name maps to an
 * Entry with help, type and label names, holding families of counters, gauges or histograms, or
 * read callbacks keyed by their label text. mu_ guards the map. reading_ is held shared while
 * callbacks run and taken exclusively by a callback's removal, so a removal waits for any read in
 * progress; both paths take reading_ before mu_.
 */
#include "common/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vyr::metrics {
namespace {
// Set while this thread runs callbacks: a handle reset by one of them (its owner's last reference
// went with the callback) must not wait for the callbacks to end.
thread_local bool runningCallbacks = false;
}  // namespace

// Each call gets a distinct id from one shared counter starting at 1; relaxed order is enough for
// that.
uint64_t detail::nextFamilyId() noexcept {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// ---- values ----

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // Bounds are sorted so observe can binary-search them; buckets_ has one more slot than there are
  // bounds, for values above the last bound.
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::observe(double value) noexcept {
  if (!enabled()) return;
  // lower_bound picks the first bound not below the value, so a value equal to a bound counts in
  // that bound's bucket. Example: with bounds {1, 5}, 5 goes to index 1 and 6 to index 2, the
  // overflow slot.
  const size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  uint64_t total = 0;
  // Buckets become running totals, the form the exposition prints. The loads are separate, so
  // observations made meanwhile may show in some buckets or in the sum but not in others.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

const std::vector<double>& durationBounds() {
  // There are 17 bounds, so a histogram built with them has 18 buckets, the overflow one included.
  static const std::vector<double> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                             1,     2.5,    5,     10,   30,    60,   120,  300};
  return bounds;
}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    // The handle's own callback is removed before it takes the other's, and the source is left
    // empty so its later reset removes nothing.
    reset();
    remove_ = std::move(other.remove_);
    other.remove_ = nullptr;
  }
  return *this;
}

void CallbackHandle::reset() {
  if (remove_) remove_();
  remove_ = nullptr;
}

// ---- registry ----

struct Registry::Entry {
  std::string help;
  Type type;
  std::vector<std::string> labels;
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
  struct Callback {
    uint64_t id;
    std::vector<std::pair<std::string, std::string>> labels;
    std::shared_ptr<std::function<double()>> read;
  };
  // Keyed by labelText of the pairs, so the same labels in another order make a different key.
  std::map<std::string, Callback> callbacks;  // by label text
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Entry& Registry::entry(const std::string& name, const std::string& help, Type type,
                                 const std::vector<std::string>& labels) {
  // The first registration fixes help, type and labels. A later one with the same type and labels
  // gets the same entry, and its help is ignored.
  auto& slot = entries_[name];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->help = help;
    slot->type = type;
    slot->labels = labels;
  } else if (slot->type != type || slot->labels != labels) {
    throw std::logic_error("metric " + name + " registered again with another type or labels");
  }
  return *slot;
}

Family<Counter>& Registry::counters(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  Entry& e = entry(name, help, Type::Counter, labels);
  if (!e.counters) e.counters = std::make_unique<Family<Counter>>(std::move(labels), [] { return std::make_unique<Counter>(); });
  return *e.counters;
}

Family<Gauge>& Registry::gauges(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  Entry& e = entry(name, help, Type::Gauge, labels);
  if (!e.gauges) e.gauges = std::make_unique<Family<Gauge>>(std::move(labels), [] { return std::make_unique<Gauge>(); });
  return *e.gauges;
}

Family<Histogram>& Registry::histograms(const std::string& name, const std::string& help,
                                        std::vector<std::string> labels, const std::vector<double>& bounds) {
  std::lock_guard lock(mu_);
  Entry& e = entry(name, help, Type::Histogram, labels);
  if (!e.histograms) {
    // bounds is captured by value, so every child histogram of this family uses the first caller's
    // bounds; bounds given on later calls are ignored.
    e.histograms = std::make_unique<Family<Histogram>>(std::move(labels),
                                                       [bounds] { return std::make_unique<Histogram>(bounds); });
  }
  return *e.histograms;
}

Counter& Registry::counter(const std::string& name, const std::string& help) { return counters(name, help, {}).with({}); }
Gauge& Registry::gauge(const std::string& name, const std::string& help) { return gauges(name, help, {}).with({}); }
Histogram& Registry::histogram(const std::string& name, const std::string& help, const std::vector<double>& bounds) {
  return histograms(name, help, {}, bounds).with({});
}

namespace {

void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    // Backslash and newline are always escaped; double quotes only inside label values, since HELP
    // text leaves them bare.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quotes) out += "\\\"";
    else out += c;
  }
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// {a="x",b="y"} with an extra pair at the end (for "le"); nothing when there are no pairs.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  // Example: names {a}, values {x} and the extra pair le and "0.5" give {a="x",le="0.5"}; names
  // beyond the shorter list are dropped.
  std::string out;
  auto add = [&](std::string_view n, std::string_view v) {
    out += out.empty() ? "{" : ",";
    out += n;
    out += "=\"";
    appendEscaped(out, v, true);
    out += '"';
  };
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) add(names[i], values[i]);
  if (!extraName.empty()) add(extraName, extraValue);
  if (!out.empty()) out += '}';
  return out;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

CallbackHandle Registry::callback(const std::string& name, const std::string& help, Type type,
                                  std::vector<std::pair<std::string, std::string>> labels,
                                  std::function<double()> read) {
  std::vector<std::string> names, values;
  for (auto& [n, v] : labels) {
    names.push_back(n);
    values.push_back(v);
  }
  const std::string key = labelText(names, values);
  std::lock_guard lock(mu_);
  // Unlike entry(), this path does no type or label-name check and leaves the entry's label names
  // empty; each callback carries its own pairs.
  auto& slot = entries_[name];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->help = help;
    slot->type = type;
  }
  const uint64_t id = nextCallbackId_++;
  // A second registration with the same name and label key replaces the first; the id keeps the
  // old handle's removal from erasing the replacement.
  slot->callbacks[key] = {id, std::move(labels), std::make_shared<std::function<double()>>(std::move(read))};
  return CallbackHandle([this, name, key, id] {
    // Waits for any expose or read in progress by taking reading_ exclusively. A thread already
    // inside a callback holds it shared and would block on itself, so it skips the wait. The
    // lambda holds this, so the registry must outlive the handle.
    std::unique_lock wait(reading_, std::defer_lock);
    if (!runningCallbacks) wait.lock();
    std::lock_guard lock(mu_);
    auto e = entries_.find(name);
    if (e == entries_.end()) return;
    auto c = e->second->callbacks.find(key);
    if (c != e->second->callbacks.end() && c->second.id == id) e->second->callbacks.erase(c);
  });
}

std::optional<double> Registry::read(const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& labels) const {
  std::vector<std::string> names, values;
  for (const auto& [n, v] : labels) {
    names.push_back(n);
    values.push_back(v);
  }
  std::shared_ptr<std::function<double()>> read;
  // The shared lock is held across the call, so a concurrent removal waits for the callback to
  // return.
  std::shared_lock reading(reading_);
  {
    std::lock_guard lock(mu_);
    auto e = entries_.find(name);
    if (e == entries_.end()) return std::nullopt;
    auto c = e->second->callbacks.find(labelText(names, values));
    if (c == e->second->callbacks.end()) return std::nullopt;
    read = c->second.read;
  }
  // Outside the lock, as in expose().
  std::optional<double> value;
  runningCallbacks = true;
  // An exception from the callback is swallowed and reported as no value.
  try {
    value = (*read)();
  } catch (...) {
  }
  runningCallbacks = false;
  return value;
}

std::string Registry::expose() const {
  // Families and callbacks are taken under the lock and read outside it: a callback may lock
  // what another thread holds while it registers a metric.
  struct Item {
    std::string name;
    const Entry* entry;
    std::vector<Entry::Callback> callbacks;
  };
  std::vector<Item> items;
  // Nothing in this file erases from entries_, so the Entry pointers kept here stay valid after
  // mu_ is released.
  std::shared_lock reading(reading_);
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, e] : entries_) {
      Item item{name, e.get(), {}};
      for (const auto& [key, c] : e->callbacks) item.callbacks.push_back(c);
      items.push_back(std::move(item));
    }
  }
  std::string out;
  for (const Item& item : items) {
    const Entry& e = *item.entry;
    // A name whose callbacks have all been removed, and that has no family, has nothing to print
    // and gets no HELP or TYPE lines.
    if (!e.counters && !e.gauges && !e.histograms && item.callbacks.empty()) continue;
    out += "# HELP " + item.name + " ";
    appendEscaped(out, e.help, false);
    out += "\n# TYPE " + item.name + " " + typeName(e.type) + "\n";
    if (e.counters) {
      e.counters->forEach([&](const std::vector<std::string>& v, const Counter& c) {
        out += item.name + labelText(e.labels, v) + " " + std::to_string(c.value()) + "\n";
      });
    }
    if (e.gauges) {
      e.gauges->forEach([&](const std::vector<std::string>& v, const Gauge& g) {
        out += item.name + labelText(e.labels, v) + " " + std::to_string(g.value()) + "\n";
      });
    }
    if (e.histograms) {
      e.histograms->forEach([&](const std::vector<std::string>& v, const Histogram& h) {
        const auto s = h.snapshot();
        // Example: bounds {1, 5} after 0.5, 5 and 7 print le="1" 1, le="5" 2 and le="+Inf" 3, then
        // _sum 12.5 and _count 3.
        for (size_t i = 0; i < s.cumulative.size(); ++i) {
          const std::string le = i < h.bounds().size() ? number(h.bounds()[i]) : "+Inf";
          out += item.name + "_bucket" + labelText(e.labels, v, "le", le) + " " + std::to_string(s.cumulative[i]) + "\n";
        }
        out += item.name + "_sum" + labelText(e.labels, v) + " " + number(s.sum) + "\n";
        out += item.name + "_count" + labelText(e.labels, v) + " " + std::to_string(s.cumulative.back()) + "\n";
      });
    }
    for (const auto& c : item.callbacks) {
      std::vector<std::string> names, values;
      for (const auto& [n, v] : c.labels) {
        names.push_back(n);
        values.push_back(v);
      }
      double value = std::numeric_limits<double>::quiet_NaN();
      // The flag tells a removal made from inside this callback not to wait on reading_, which
      // this thread already holds.
      runningCallbacks = true;
      try {
        value = (*c.read)();
      } catch (...) {
        // NaN tells the scraper the figure could not be read.
      }
      runningCallbacks = false;
      out += item.name + labelText(names, values) + " " + number(value) + "\n";
    }
  }
  return out;
}

Registry& registry() {
  // Never destroyed: threads may still count while the process ends.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace vyr::metrics

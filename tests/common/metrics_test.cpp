/*
 * Checks the metrics registry and its text exposition in the Prometheus format. Counters, gauges,
 * histograms and labelled families are looked up by name, and asking again returns the same
 * object. Callback series are read at exposition time and live as long as their handles. The tests
 * also cover concurrent updates, a process-wide switch that stops updates, and process metrics
 * read from /proc.
 */
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <thread>

namespace vyr::metrics {
namespace {

TEST(Metrics, ExpositionOfEachType) {
  Registry r;
  // Registered out of order; exposition sorts by name, so t_open comes before t_requests_total.
  r.counter("t_events_total", "Events.").inc(3);
  auto& requests = r.counters("t_requests_total", "Requests by route.", {"route", "status"});
  requests.with({"/v1/a/{id}", "200"}).inc();
  requests.with({"/v1/a/{id}", "200"}).inc();
  requests.with({"q\"x\\y\nz", "404"}).inc();
  r.gauge("t_open", "Open things.").set(-2);
  auto& h = r.histogram("t_seconds", "Durations.", {0.5, 1});
  h.observe(0.25);
  h.observe(0.5);  // a bound is inclusive
  // 0.25 and 0.5 fall in le="0.5", and 4 only in +Inf. Buckets are cumulative, giving 2, 2 and 3,
  // and the sum is 0.25+0.5+4 = 4.75.
  h.observe(4);
  EXPECT_EQ(r.expose(),
            "# HELP t_events_total Events.\n# TYPE t_events_total counter\nt_events_total 3\n"
            "# HELP t_open Open things.\n# TYPE t_open gauge\nt_open -2\n"
            "# HELP t_requests_total Requests by route.\n# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/v1/a/{id}\",status=\"200\"} 2\n"
            "t_requests_total{route=\"q\\\"x\\\\y\\nz\",status=\"404\"} 1\n"
            "# HELP t_seconds Durations.\n# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.5\"} 2\nt_seconds_bucket{le=\"1\"} 2\nt_seconds_bucket{le=\"+Inf\"} 3\n"
            "t_seconds_sum 4.75\nt_seconds_count 3\n");
}

TEST(Metrics, AskingAgainGivesTheSameMetricAndAnotherTypeIsRefused) {
  Registry r;
  Counter& a = r.counter("t_total", "x");
  Counter& b = r.counter("t_total", "x");
  EXPECT_EQ(&a, &b);
  // The same name with another type, or as a labelled family, throws std::logic_error.
  EXPECT_THROW(r.gauge("t_total", "x"), std::logic_error);
  EXPECT_THROW(r.counters("t_total", "x", {"kind"}), std::logic_error);
}

TEST(Metrics, CallbacksAreReadAtExpositionAndRemovedByTheirHandle) {
  Registry r;
  double value = 1.5;
  // The lambda captures value by reference, so each exposition shows the current number. Resetting
  // the returned handle removes the series.
  auto handle = r.callback("t_size_bytes", "Size.", Type::Gauge, {{"dir", "geometry"}}, [&] { return value; });
  EXPECT_NE(r.expose().find("t_size_bytes{dir=\"geometry\"} 1.5\n"), std::string::npos);
  value = 7;
  EXPECT_NE(r.expose().find("t_size_bytes{dir=\"geometry\"} 7\n"), std::string::npos);
  {
    // A later callback with the same labels replaces it; the older handle then removes nothing.
    auto newer = r.callback("t_size_bytes", "Size.", Type::Gauge, {{"dir", "geometry"}}, [] { return 9.0; });
    // The older handle removes nothing, because the series now belongs to newer, so 9 still shows.
    handle.reset();
    EXPECT_NE(r.expose().find("t_size_bytes{dir=\"geometry\"} 9\n"), std::string::npos);
  }
  // Leaving the block destroys newer, and the name disappears completely, HELP and TYPE lines
  // included.
  EXPECT_EQ(r.expose().find("t_size_bytes"), std::string::npos);
}

TEST(Metrics, ACallbackCanBeReadByNameAndLabels) {
  Registry r;
  double value = 3;
  auto handle = r.callback("t_open", "Open.", Type::Gauge, {{"listener", "rest"}, {"kind", "tcp"}}, [&] { return value; });
  // read needs the name and the full label set; a different listener value or an unknown name
  // gives nullopt.
  EXPECT_EQ(r.read("t_open", {{"listener", "rest"}, {"kind", "tcp"}}), 3.0);
  value = 4;
  EXPECT_EQ(r.read("t_open", {{"listener", "rest"}, {"kind", "tcp"}}), 4.0);
  EXPECT_EQ(r.read("t_open", {{"listener", "rpc"}, {"kind", "tcp"}}), std::nullopt);
  EXPECT_EQ(r.read("t_closed", {}), std::nullopt);
  auto throws = r.callback("t_broken", "Broken.", Type::Gauge, {}, []() -> double { throw std::runtime_error("x"); });
  // A callback that throws reads as nullopt; the exception does not reach the caller.
  EXPECT_EQ(r.read("t_broken", {}), std::nullopt);
  handle.reset();
  EXPECT_EQ(r.read("t_open", {{"listener", "rest"}, {"kind", "tcp"}}), std::nullopt);
}

TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  auto& family = r.counters("t_total", "x", {"kind"});
  auto& h = r.histogram("t_seconds", "x", durationBounds());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // Each of the children "a" and "b" gets two threads of 10000 increments, which must add up
        // to 40000 however they interleave.
        family.with({t % 2 ? "a" : "b"}).inc();
        h.observe(0.5);
      }
    });
  }
  std::thread reader([&] {
    // Exposition runs while the updates are in flight.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(r.expose().empty());
  });
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_EQ(family.with({"a"}).value() + family.with({"b"}).value(), 40000u);
  EXPECT_EQ(h.snapshot().cumulative.back(), 40000u);
  // 40000 observations of 0.5 sum to 20000.
  EXPECT_DOUBLE_EQ(h.snapshot().sum, 20000);
}

// Threads remember the children they found: a later family, even at the same address, has its own.
TEST(Metrics, EachFamilyKeepsItsOwnChildren) {
  // Every round must read 1. A child carried over from an earlier round's family would show 2 or
  // 3.
  for (int i = 0; i < 3; ++i) {
    Registry r;
    auto& f = r.counters("t_total", "x", {"kind"});
    f.with({"a"}).inc();
    EXPECT_EQ(f.with({"a"}).value(), 1u);
    EXPECT_NE(r.expose().find("t_total{kind=\"a\"} 1\n"), std::string::npos);
  }
  Registry r;
  auto& f = r.counters("t_total", "x", {"a", "b"});
  // ("ab","c") and ("a","bc") join to the same characters, so children must be kept apart by value
  // boundaries; the other child stays at 0.
  f.with({"ab", "c"}).inc();
  EXPECT_EQ(f.with({"a", "bc"}).value(), 0u);
  EXPECT_EQ(f.with({"ab", "c"}).value(), 1u);
}

TEST(Metrics, SwitchedOffNothingMoves) {
  Registry r;
  Counter& c = r.counter("t_total", "x");
  Gauge& g = r.gauge("t_open", "x");
  Histogram& h = r.histogram("t_seconds", "x", {1});
  // The switch is process-wide. While it is off, inc, add, set and observe all leave their values
  // unchanged.
  setEnabled(false);
  c.inc();
  g.add(2);
  g.set(5);
  h.observe(0.5);
  setEnabled(true);
  EXPECT_EQ(c.value(), 0u);
  EXPECT_EQ(g.value(), 0);
  EXPECT_EQ(h.snapshot().cumulative.back(), 0u);
  // Once switched back on, updates count again from the untouched values.
  c.inc();
  h.observe(0.5);
  EXPECT_EQ(c.value(), 1u);
  EXPECT_EQ(h.snapshot().cumulative.back(), 1u);
}

TEST(Metrics, ProcessMetricsReadProc) {
  // Enough CPU time to show in clock ticks.
  while (std::clock() < CLOCKS_PER_SEC / 20) {
  }
  Registry r;
  // Holding the returned handles keeps the process series registered while the text is built.
  const auto handles = addProcessMetrics(r);
  const std::string text = r.expose();
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_threads ",
                           "process_open_fds ", "process_max_fds ", "process_start_time_seconds "}) {
    // A line feed before the name, with the space after it, matches only sample lines and never
    // the HELP or TYPE lines.
    const size_t at = text.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << name;
    // The number starts right after the name and its space; stod stops at the line feed.
    const double value = std::stod(text.substr(at + 1 + std::string(name).size()));
    EXPECT_GT(value, 0) << name;
  }
}

}  // namespace
}  // namespace vyr::metrics

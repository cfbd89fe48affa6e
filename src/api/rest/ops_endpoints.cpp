/*
 * Serves the operator endpoints and records per-request metrics for the REST listener. healthPath
 * picks out the two health paths. answerHealth runs the readiness checks through failureOf, which
 * turns a thrown exception into a failure text. RequestMeter takes a start time when a request
 * arrives; in done it adds to a counter and a latency histogram, each created once on first use.
 */
#include "api/rest/ops_endpoints.h"

#include "api/rest/router.h"
#include "common/metrics.h"

#include <nlohmann/json.hpp>

namespace vyr::rest {
namespace {

// Label values come from fixed sets: a client's made-up method must not create a series.
std::string_view methodLabel(std::string_view m) {
  // The comparison is case-sensitive, so "get" and "PROPFIND" both count as "other".
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (m == known) return known;
  }
  return "other";
}

metrics::Family<metrics::Counter>& requests() {
  // The function-local static registers the family once, on first use, and its initialisation is
  // thread-safe.
  static auto& f = metrics::registry().counters("vyr_http_requests_total", "HTTP requests answered.",
                                                {"listener", "route", "method", "status"});
  return f;
}

metrics::Family<metrics::Histogram>& latency() {
  static auto& f = metrics::registry().histograms("vyr_http_request_duration_seconds",
                                                  "Time from a request's arrival to its answer.",
                                                  {"listener", "route", "method"}, metrics::durationBounds());
  return f;
}

}  // namespace

void serveMetrics(const net::ResponsePtr& res) {
  res->addHeader("cache-control", "no-store");
  res->send(200, metrics::kContentType, metrics::registry().expose());
}

std::string_view healthPath(const net::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return {};
  // Matching on the cleaned path lets "/readyz/" or "//healthz" through as well.
  const std::string path = cleanPath(req.path);
  if (path == "/healthz") return "/healthz";
  if (path == "/readyz") return "/readyz";
  return {};
}

std::string failureOf(const ReadinessCheck& check) {
  try {
    return check.failure();
  } catch (const std::exception& e) {
    return e.what();
  }
}

void answerHealth(std::string_view path, const ReadinessChecks& readiness, const net::ResponsePtr& res) {
  nlohmann::json checks = nlohmann::json::object();
  bool ok = true;
  // /healthz runs no checks, so it always answers 200.
  if (path == "/readyz") {
    for (const ReadinessCheck& check : readiness) {
      const std::string why = failureOf(check);
      // Once a check fails, ok stays false, but the remaining checks still run and are reported.
      ok = ok && why.empty();
      checks[check.name] = why.empty() ? "ok" : why;
    }
  }
  nlohmann::json body = {{"status", ok ? "ok" : "fail"}, {"checks", checks}};
  res->addHeader("cache-control", "no-store");
  // The replace handler swaps invalid UTF-8 in a failure text for a replacement character instead
  // of letting dump throw.
  res->send(ok ? 200 : 503, "application/json",
            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// The clock is read only when metrics are enabled, and done checks the same flag before using
// start.
RequestMeter::RequestMeter(std::string_view m)
    : start(metrics::enabled() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}),
      method(methodLabel(m)) {}

void RequestMeter::done(std::string_view route, int status) const {
  if (!metrics::enabled()) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  requests().with({"rest", route, method, std::to_string(status)}).inc();
  latency().with({"rest", route, method}).observe(seconds);
}

}  // namespace vyr::rest

// The operator's side of the REST listener: /metrics (Prometheus text exposition), and the
// request metrics every REST answer feeds (by route template, never by raw path).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace vyr::rest {

// Answers with the process's metrics (GET or HEAD /metrics). Reads /proc and takes locks: call it
// on a worker.
void serveMetrics(const net::ResponsePtr& response);

// One readiness check: `failure` gives why the service is not ready, empty when it is.
struct ReadinessCheck {
  std::string name;
  std::function<std::string()> failure;
};
using ReadinessChecks = std::vector<ReadinessCheck>;
// Why the check fails (the text of what it threw, when it throws); empty when it passes.
std::string failureOf(const ReadinessCheck& check);

// "/healthz" or "/readyz" for a GET or HEAD of one of them (served without the token, for load
// balancers and supervisors), else empty.
std::string_view healthPath(const net::Request& request);
// The answer of a health path, 200 or 503 with {"status": "ok"|"fail", "checks": {name: "ok"|why}}.
// /healthz has no checks of its own: answering shows the listener and the workers run. May block
// (the checks touch files and Redis): call it on a worker.
void answerHealth(std::string_view path, const ReadinessChecks& readiness, const net::ResponsePtr& response);

// Counts one request when it is answered: vyr_http_requests_total and its latency histogram.
struct RequestMeter {
  explicit RequestMeter(std::string_view method);
  // `route` is the document's path template or a fixed name ("static", "unmatched", ...);
  // it must outlive the meter.
  void done(std::string_view route, int status) const;

  std::chrono::steady_clock::time_point start;
  std::string_view method;  // one of a fixed set
};

}  // namespace vyr::rest

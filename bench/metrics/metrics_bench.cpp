// What the metrics of one request cost on the hot path, in nanoseconds, with metrics on and off:
//   RestRequest  the REST front's request meter (its clock read, the request counter and the
//                latency histogram of the route), as every REST answer runs it;
//   GrpcCall     the counter a gRPC call adds to when it ends (by method, wire and status).
// Threads 1 and 4 (the listeners' I/O pools): the series are shared, so 4 threads contend for
// the same cache lines as a loaded service does. Compare with a request's whole CPU time, which
// bench/metrics/run.sh reports.
#include <benchmark/benchmark.h>

#include "api/rest/ops_endpoints.h"
#include "common/metrics.h"

namespace {

using namespace vyr;

void RestRequest(benchmark::State& state) {
  metrics::setEnabled(state.range(0) != 0);
  for (auto _ : state) {
    rest::RequestMeter meter("GET");
    meter.done("/v1/service/info", 200);
  }
  metrics::setEnabled(true);
}

void GrpcCall(benchmark::State& state) {
  metrics::setEnabled(state.range(0) != 0);
  static auto& calls = metrics::registry().counters("vyr_grpc_calls_total", "gRPC calls ended, by method and status.",
                                                    {"method", "wire", "code"});
  const std::string method = "/sync.SyncService/Sync";
  for (auto _ : state) {
    // As GrpcCall::count does it.
    if (metrics::enabled()) calls.with({method, "native", "OK"}).inc();
  }
  metrics::setEnabled(true);
}

BENCHMARK(RestRequest)->ArgName("metrics")->Arg(1)->Arg(0)->Threads(1)->Threads(4);
BENCHMARK(GrpcCall)->ArgName("metrics")->Arg(1)->Arg(0)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();

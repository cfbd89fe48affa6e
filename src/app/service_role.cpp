#include "app/service_role.h"

#include <iostream>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/plugin_probe.h"
#include "app/service_monitor.h"
#include "app/systemd_notify.h"

#include "api/rest/server.h"
#include "api/rpc/grpc_api_server.h"
#include "cache/builder/cached_models_builder.h"
#include "cache/cache_usage.h"
#include "cluster/coordination.h"
#include "common/log.h"
#include "common/metrics.h"
#include "service/service.h"
#include "service/stores.h"

namespace vyr {
namespace {

// Calls in progress on the RPC front may end within this long once the REST front has stopped.
constexpr std::chrono::seconds kRpcStopGrace{5};
// The probe import process loads every plugin (OCCT's libraries included) within this.
constexpr std::chrono::seconds kPluginProbeTime{60};

// Empty when a file can be made in the cache directory, else why not.
std::string cacheWritable(const std::string& dir) {
  static std::atomic<uint64_t> serial{0};
  const std::string probe = dir + "/.readyz-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "the cache directory " + dir + " is not writable: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// What /readyz checks: the listeners, the plugins, the cache directory, and in a cluster Redis.
rest::ReadinessChecks readinessChecks(const Config& cfg, const PluginProbe& plugins, const GrpcAPIServer& rpc,
                                      const std::shared_ptr<Service>& service) {
  rest::ReadinessChecks checks;
  checks.push_back({"listeners", [&rpc] { return rpc.port() ? std::string() : "the RPC listener is not bound"; }});
  checks.push_back({"plugins", [why = plugins.readinessFailure()] { return why; }});
  checks.push_back({"cache", [dir = cfg.Cache.Directory] { return cacheWritable(dir); }});
  if (!cfg.Cluster.Redis.empty()) {
    checks.push_back({"redis", [service] {
                        Error err = service->CheckCoordination();
                        return err ? "Redis is not reachable: " + err.message() : std::string();
                      }});
  }
  return checks;
}

// Readiness and the cache's file system as gauges, for alerts: read at each scrape.
std::vector<metrics::CallbackHandle> operatorGauges(const Config& cfg, const rest::ReadinessChecks& checks) {
  auto& r = metrics::registry();
  std::vector<metrics::CallbackHandle> gauges;
  for (const auto& check : checks) {
    gauges.push_back(r.callback("vyr_ready_check", "1 when the readiness check passes, else 0.", metrics::Type::Gauge,
                                {{"check", check.name}}, [f = check.failure] { return f().empty() ? 1.0 : 0.0; }));
  }
  auto fileSystem = [dir = cfg.Cache.Directory](bool available) {
    return [dir, available] {
      struct statvfs st {};
      if (::statvfs(dir.c_str(), &st) != 0) return 0.0;
      return static_cast<double>(available ? st.f_bavail : st.f_blocks) * static_cast<double>(st.f_frsize);
    };
  };
  gauges.push_back(r.callback("vyr_cache_filesystem_avail_bytes",
                              "Bytes the service may still write on the cache directory's file system.",
                              metrics::Type::Gauge, {}, fileSystem(true)));
  gauges.push_back(r.callback("vyr_cache_filesystem_size_bytes", "Size of the cache directory's file system.",
                              metrics::Type::Gauge, {}, fileSystem(false)));
  return gauges;
}

// Why the service is not ready, "check: why" for each failing check; empty when it is ready.
std::string failingChecks(const rest::ReadinessChecks& checks) {
  std::string out;
  for (const auto& check : checks) {
    const std::string why = rest::failureOf(check);
    if (!why.empty()) out += (out.empty() ? "" : "; ") + check.name + ": " + why;
  }
  return out;
}

// The status line's figures, read where /metrics reads them.
std::string statusFigures() {
  auto figure = [](const char* name, std::vector<std::pair<std::string, std::string>> labels) {
    return std::to_string(static_cast<long long>(metrics::registry().read(name, labels).value_or(0)));
  };
  return "builds " + figure("vyr_builds", {{"state", "running"}}) + " running, " +
         figure("vyr_builds", {{"state", "queued"}}) + " queued; connections " +
         figure("vyr_connections_open", {{"listener", "rpc"}}) + " RPC, " +
         figure("vyr_connections_open", {{"listener", "rest"}}) + " REST";
}

// Watched by the manager's watchdog: the service's executor and both listeners' I/O threads.
MonitorHooks monitorHooks(Service& service, GrpcAPIServer& rpc, rest::RestAPIServer& rest,
                          const rest::ReadinessChecks& checks) {
  MonitorHooks hooks;
  hooks.pools.push_back([&service](std::function<void()> task) { return service.GetExecutor().Post(std::move(task)); });
  hooks.pools.push_back([&rpc](std::function<void()> task) { return rpc.PostToNetwork(std::move(task)); });
  hooks.pools.push_back([&rest](std::function<void()> task) { return rest.PostToNetwork(std::move(task)); });
  hooks.notReady = [&checks] { return failingChecks(checks); };
  hooks.figures = statusFigures;
  return hooks;
}

// How often the cache directory is walked for its object counts and size: once a minute, as
// the walk reads every directory of a cache that may hold millions of files. Tests shorten it.
std::chrono::milliseconds cacheScanPeriod() {
  const char* text = std::getenv("VYR_TEST_CACHE_SCAN_MS");
  const long ms = text ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::milliseconds(ms > 0 ? ms : 60000);
}

// Shorter session lifetimes for the end-to-end tests of expiry and of kept workspaces; never set
// in production.
ServiceOptions serviceOptions() {
  ServiceOptions options;
  auto millis = [](const char* name) -> std::optional<std::chrono::milliseconds> {
    const char* v = std::getenv(name);
    if (!v || std::atoi(v) <= 0) return std::nullopt;
    return std::chrono::milliseconds(std::atoi(v));
  };
  if (auto v = millis("VYR_TEST_WORKSPACE_LIFETIME_MS")) options.timings.workspaceLifetime = *v;
  if (auto v = millis("VYR_TEST_EXPIRY_PERIOD_MS")) {
    options.timings.expiryPeriod = *v;
    options.keptSweepPeriod = *v;
  }
  return options;
}

}  // namespace

std::chrono::milliseconds serviceStartTime() { return kPluginProbeTime + std::chrono::seconds(30); }

std::chrono::milliseconds serviceStopTime() { return rest::kRestDrainTime + kRpcStopGrace + BuilderOptions{}.stopGrace; }

std::vector<std::string> collectExtensions(const std::vector<PluginConfig>& plugins) {
  std::vector<std::string> all;
  for (const PluginConfig& p : plugins) all.insert(all.end(), p.Extensions.begin(), p.Extensions.end());
  return all;
}

void serviceMain(const ContextPtr& ctx, WaitGroup& wg, const Config& cfg) {
  wg.add();
  struct Leave {
    WaitGroup& wg;
    ~Leave() { wg.done(); }
  } leave{wg};

  // A killed service left its uploads behind; this one owns the directory now (the lock file).
  if (size_t removed = IncomingModelsStore::RemoveStaleUploads(std::chrono::system_clock::now())) {
    log::info("Removed uploads a stopped service left behind", {{"Count", std::to_string(removed)}});
  }
  metrics::setEnabled(cfg.Metrics.Enabled);
  const auto processMetrics = metrics::addProcessMetrics(metrics::registry());
  // Null unless a service manager listens (NOTIFY_SOCKET): then nothing is sent.
  auto notifier = systemd::Notifier::fromEnvironment();
  if (notifier) notifier->send("STATUS=Starting: loading the import plugins");
  std::optional<CacheUsageWatch> cacheUsage;
  if (cfg.Metrics.Enabled) cacheUsage.emplace(cfg.Cache.Directory, cacheScanPeriod());
  // Only the formats of plugins that load are offered; when the probe itself failed nothing is known.
  const PluginProbe plugins = probePlugins(cfg.Plugins, kPluginProbeTime);
  if (cfg.Workspaces.Keep && !cfg.Connection.ShareWorkspaces) {
    log::warning("Kept workspaces open again by their uuid only with Connection.ShareWorkspaces");
  }
  ServiceOptions options = serviceOptions();
  if (!cfg.Cluster.Redis.empty()) options.coordinate = cluster::RedisCoordination(cfg);
  auto service = CreateService(ctx, cfg, collectExtensions(plugins.error.empty() ? plugins.loaded : cfg.Plugins),
                               std::move(options));
  if (!service.ok()) log::fatal("The service could not be created", {{"Error", service.error()}});
  RpcOptions rpcOptions;
  // Replicas of a cluster stamp with the cluster's clock, so a viewer moving between them
  // misses nothing.
  if (!cfg.Cluster.Redis.empty()) rpcOptions.now = [svc = *service] { return svc->Now(); };
  auto rpc = CreateGrpcAPIServer(*service, cfg.Connection, rpcOptions);
  if (Error err = rpc->Start()) {
    log::panic(rpc->secure() ? "Failed starting https server" : "Failed starting http server",
               {{"error", err}, {"host name", cfg.Connection.Host}, {"port", cfg.Connection.Port}});
  }
  rest::RestAPIServer rest(cfg.Api, *service);
  rest::ViewerSettings viewer{cfg.Connection.Host, rpc->port(), rpc->secure(), {}};
  for (const DemoModelCfg& demo : cfg.DemoModels) viewer.demoWorkspaces.push_back(demo.UUID);
  rest.SetViewer(std::move(viewer));
  rest.SetSharedWorkspaces(!cfg.Cluster.Redis.empty());
  const rest::ReadinessChecks checks = readinessChecks(cfg, plugins, *rpc, *service);
  rest.SetReadiness(checks);
  const auto gauges = operatorGauges(cfg, checks);  // before rpc goes: the checks read it
  if (Error err = rest.Start()) {
    std::cerr << err.message() << std::endl;
    log::exitNow(1);
  }
  std::unique_ptr<ServiceMonitor> monitor;
  if (notifier) monitor = std::make_unique<ServiceMonitor>(std::move(notifier), monitorHooks(**service, *rpc, rest, checks));
  ctx->wait();
  // Before the pools it watches go.
  if (monitor) monitor->Stop();
  // REST first: its requests in progress may still need the RPC side's connections.
  rest.Stop();
  rest.Wait();
  rpc->Stop(kRpcStopGrace);
  // Import processes end with the service, not through their own watch on it.
  (*service)->GetCacheEditor()->StopBuilds();
}

}  // namespace vyr

#include "app/service_role.h"

#include <iostream>

#include "api/rest/server.h"
#include "api/rpc/grpc_api_server.h"
#include "cache/builder/cached_models_builder.h"
#include "common/log.h"
#include "service/service.h"
#include "service/stores.h"

namespace vyr {
namespace {

// Calls in progress on the RPC front may end within this long once the REST front has stopped.
constexpr std::chrono::seconds kRpcStopGrace{5};

}  // namespace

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
  auto service = CreateService(ctx, cfg, collectExtensions(cfg.Plugins));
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
  if (Error err = rest.Start()) {
    std::cerr << err.message() << std::endl;
    log::exitNow(1);
  }
  ctx->wait();
  // REST first: its requests in progress may still need the RPC side's connections.
  rest.Stop();
  rest.Wait();
  rpc->Stop(kRpcStopGrace);
  // Import processes end with the service, not through their own watch on it.
  (*service)->GetCacheEditor()->StopBuilds();
}

}  // namespace vyr

#include "app/service_role.h"

#include "api/rpc/grpc_api_server.h"
#include "common/log.h"
#include "service/service.h"

namespace vyr {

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

  auto service = CreateService(ctx, cfg, collectExtensions(cfg.Plugins));
  if (!service.ok()) log::fatal("The service could not be created", {{"Error", service.error()}});
  auto rpc = CreateGrpcAPIServer(*service, cfg.Connection);
  rpc->Start();
  log::info("The REST API is not part of this build", {{"Host", cfg.Api.Host}, {"Port", cfg.Api.Port}});
  ctx->wait();
  rpc->Stop();
}

}  // namespace vyr

/*
 * Builds the factory that wires one replica to Redis. Each call parses Cluster.Redis and derives
 * the node name and build options. It then opens one RedisClient whose connections serve the
 * cluster cache editor, the session journal and the availability check together. The lambda
 * captures a copy of the whole config, so the factory can be called after `cfg` is gone.
 */
#include "cluster/coordination.h"

#include <unistd.h>

#include <algorithm>

#include "cluster/cluster_builds.h"
#include "cluster/redis_client.h"
#include "cluster/redis_sessions.h"
#include "common/log.h"

namespace vyr::cluster {

CoordinationFactory RedisCoordination(const ServiceConfig& cfg) {
  return [cfg](std::shared_ptr<CachedObjectEditor> local, uint32_t maxBuilds) -> Result<Coordination> {
    auto address = ParseRedisAddress(cfg.Cluster.Redis);
    if (!address.ok()) return address.error();
    ClusterBuildOptions buildOptions;
    buildOptions.node = ClusterNodeName(cfg.Cluster);
    // Leases below 300 ms are raised to 300. For example, a LeaseMs of 100 gives a 300 ms lease,
    // while 10000 stays 10000.
    buildOptions.lease = std::chrono::milliseconds(std::max(cfg.Cluster.LeaseMs, 300));
    buildOptions.maxBuilds = maxBuilds;
    buildOptions.sharedDirectories = {cfg.LocalStoreDir};
    log::info("Cluster replica", {{"Redis", address->String()}, {"Node", buildOptions.node}});
    RedisClientOptions clientOptions;
    clientOptions.name = "vyr-" + buildOptions.node;
    // A configured count of 0 or less still gives one connection.
    clientOptions.connections = static_cast<size_t>(std::max(cfg.Cluster.RedisConnections, 1));
    auto redis = std::make_shared<RedisClient>(*address, clientOptions);
    // Kept workspaces stay in Redis for KeepDays after their last use.
    std::chrono::nanoseconds keep{};
    if (cfg.Workspaces.Keep) keep = KeepDuration(cfg.Workspaces.KeepDays);
    Coordination c;
    c.editor = CreateClusterCacheEditor(std::move(local), redis, buildOptions);
    c.journal = CreateRedisSessionJournal(redis, "vyr:", keep);
    c.check = [redis] { return redis->Available(); };
    return c;
  };
}

std::string ClusterNodeName(const ClusterConfig& cfg) {
  if (!cfg.Node.empty()) return cfg.Node;
  char host[256] = {};
  // Passing one byte less than the zero-filled buffer keeps a terminating NUL even if the name is
  // truncated. A failing call or an empty name falls back to a fixed name.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "vyrservice";
  return host;
}

}  // namespace vyr::cluster

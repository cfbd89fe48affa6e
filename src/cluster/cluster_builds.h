// Cache builds shared by the replicas of a cluster. A build request enters one queue in Redis;
// whichever replica has a free import process takes the next build, holding a lease on it that
// it renews while the build runs, and writes the build's progress and result into the build's
// record. Every replica follows the records of the builds it was asked about, so one build per
// cache object runs in the whole cluster and its progress reads the same everywhere. A replica
// that dies mid-build stops renewing its lease; once the lease has run out the build is queued
// again and another replica takes it over.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cache/builder/cache_editor.h"
#include "cluster/redis_client.h"

namespace vyr::cluster {

struct ClusterBuildOptions {
  std::string node;                         // shown in build records and logs
  std::chrono::milliseconds lease{10000};   // a build not renewed for this long is taken over
  uint32_t maxBuilds = 24;                  // builds this replica runs at once
  std::chrono::milliseconds pollPeriod{100};  // queue polling and build-record following
  std::string keyPrefix = "vyr:";
  // Directories every replica reads alike (the models directory on the shared file system).
  // Builds of other sources, such as uploads in a replica's own temporary directory, run on the
  // replica that asked for them.
  std::vector<std::string> sharedDirectories;
};

// A cache editor over `local` whose builds are shared through Redis: InitBuild queues the build
// in the cluster (or joins the one queued or running anywhere) and returns a build that follows
// the cluster's record of it; GetBuild finds builds running on any replica. The file-system
// cache operations are the local editor's. InitBuild fails with kind Unavailable while Redis
// cannot be reached.
std::shared_ptr<CachedObjectEditor> CreateClusterCacheEditor(std::shared_ptr<CachedObjectEditor> local,
                                                             std::shared_ptr<RedisClient> redis,
                                                             ClusterBuildOptions options);

}  // namespace vyr::cluster

// A replica of a cluster: the coordination through Redis (Cluster.Redis) that the application
// gives the service (ServiceOptions::coordinate) — builds queued for every replica, connections
// and workspaces shared through a journal, and the check that Redis can be reached.
#pragma once

#include <string>

#include "common/config.h"
#include "service/service.h"

namespace vyr::cluster {

// The coordination of a replica of `cfg` (Cluster.Redis must be set). The factory fails when
// Cluster.Redis is no Redis address.
CoordinationFactory RedisCoordination(const ServiceConfig& cfg);

// This replica's name in a cluster: Cluster.Node, or the host name when it is empty.
std::string ClusterNodeName(const ClusterConfig& cfg);

}  // namespace vyr::cluster

// The session journal in Redis: connection and workspace records with expiry, each workspace's
// log of changes as a list, one clock for the cluster's time stamps, and a channel on which
// every change of a workspace is announced by its uuid.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cluster/redis_client.h"
#include "service/session_journal.h"

namespace vyr::cluster {

// Uses `redis` for its commands and a subscription of its own (to the same address) for the
// announcements, which it hands to the OnChanged callback; after a lost subscription it
// announces every workspace, since messages of the meantime are gone. With a `keep` time,
// workspaces are kept: the record and log of a workspace expire `keep` after its last use
// instead of its lifetime, so that it can be found (and its copies made) again until then.
std::shared_ptr<SessionJournal> CreateRedisSessionJournal(std::shared_ptr<RedisClient> redis,
                                                          std::string keyPrefix = "vyr:",
                                                          std::chrono::nanoseconds keep = {});

}  // namespace vyr::cluster

// Pieces shared by the cache operations and the composed-model operation of the REST front.
// Private to src/api/rest.
#pragma once

#include <string>

#include "api/rest/operations.h"
#include "common/text.h"

namespace vyr::rest {

// POST /v1/cache/compose-model: stores a model assembled from geometry caches.
OperationResult cacheComposeModel(Service& service, const OperationCall& call);

// Composed trees deeper than this are refused before anything is built or written.
inline constexpr int kMaxComposeDepth = 512;

// True while a build of the key is queued or running.
bool BuildRunning(CachedObjectEditor& editor, const ObjectStoreUuid& key);

// The member `name` of a JSON object when it is a string; empty otherwise.
std::string StringMember(const nlohmann::json& object, const char* name);

}  // namespace vyr::rest

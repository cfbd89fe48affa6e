// Metrics of the build scheduler: builds ended by outcome and failure kind, their duration by
// source format, and crashes and restarts of import processes. Called by the scheduler; labels come from
// fixed sets (a file's extension names a format only when it is one the plugin reads).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/metrics.h"

namespace vyr {
class CachedModelsBuilder;
}

namespace vyr::build_metrics {

// The scheduler's gauges (builds queued and running, import processes alive), read at each
// scrape while the handles live.
std::vector<metrics::CallbackHandle> watch(const std::weak_ptr<CachedModelsBuilder>& builder);

// One build ended: status 3 (failed, with `err`), 4 (succeeded) or 5 (interrupted), `started`
// being when it was asked for.
void ended(const std::string& sourceFile, int32_t status, const Error& err,
           std::chrono::steady_clock::time_point started);
// An import process died while it held a build or while idle.
void importCrashed();
// An import process was started again in place of one that died or was ended at a limit.
void importRestarted();

// "crash", "unknown_format", "stopped" or "import": what a failed build's error says.
std::string_view failureKind(const Error& err);
// The lower-case extension when it is a known format, else "other".
std::string_view formatLabel(const std::string& sourceFile);

}  // namespace vyr::build_metrics

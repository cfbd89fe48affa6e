// How long the loading stages take, for operators: vyr_load_stage_duration_seconds by stage.
// Internal to the stages; an observation is an atomic add on a child found once.
#pragma once

#include <chrono>

namespace vyr {

enum class LoadStage {
  Walk,   // finding a store path's source files, the whole walk
  Cache,  // one source file: its cache checked, and built when it was not current
  Read,   // one model read from the cache and checked
};

// Counts the time from `since` to now under the stage.
void observeStage(LoadStage stage, std::chrono::steady_clock::time_point since);

}  // namespace vyr

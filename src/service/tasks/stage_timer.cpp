/*
 * Records a stage's elapsed time in a labelled histogram. The family and its three children are
 * registered on the first call made while metrics are enabled.
 */
#include "service/tasks/stage_timer.h"

#include "common/metrics.h"

namespace vyr {

void observeStage(LoadStage stage, std::chrono::steady_clock::time_point since) {
  if (!metrics::enabled()) return;
  static auto& family = metrics::registry().histograms(
      "vyr_load_stage_duration_seconds", "Time of each stage of loading models into workspaces.", {"stage"},
      metrics::durationBounds());
  static metrics::Histogram* const children[] = {&family.with({"walk"}), &family.with({"cache"}),
                                                 &family.with({"read"})};
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  // Indexed by the enum value (Walk 0, Cache 1, Read 2), which matches the label order above.
  children[static_cast<int>(stage)]->observe(seconds);
}

}  // namespace vyr

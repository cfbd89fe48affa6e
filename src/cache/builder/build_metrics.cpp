/*
 * Turns the end of each build into counter and histogram updates, and exposes the scheduler's live
 * counts as gauges that are read at each scrape. Label values are mapped from error text and file
 * extensions onto small fixed sets, so the number of label combinations stays bounded. Each metric
 * is registered once, on the first call that needs it, through a function-local static.
 */
#include "cache/builder/build_metrics.h"

#include <algorithm>

#include "cache/builder/cached_models_builder.h"
#include "common/metrics.h"
#include "common/text.h"

namespace vyr::build_metrics {

// Substrings are tested in this order, so a message holding both "has been crashed" and "Unknown
// extension" counts as "crash". Any failure not matched is "import".
std::string_view failureKind(const Error& err) {
  const std::string& m = err.message();
  if (m.find("has been crashed") != std::string::npos) return "crash";
  if (m.find("Unknown file format") != std::string::npos || m.find("Unknown extension") != std::string::npos) {
    return "unknown_format";
  }
  if (m.find("scheduler has been stopped") != std::string::npos) return "stopped";
  return "import";
}

std::string_view formatLabel(const std::string& sourceFile) {
  static constexpr std::string_view kKnown[] = {"step", "stp",  "iges", "igs", "brep", "brp", "gltf",
                                                "glb",  "obj",  "stl",  "wrl", "vrml", "vyr"};
  const size_t dot = sourceFile.rfind('.');
  const size_t slash = sourceFile.rfind('/');
  // Only a dot after the last slash starts an extension: "dir.v2/model" gives "other". "a/b.STEP"
  // is lowered to "step".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "other";
  const std::string ext = LowerAscii(sourceFile.substr(dot + 1));
  for (std::string_view known : kKnown) {
    // The view returned points into the static table, so it stays valid after `ext` is destroyed.
    if (ext == known) return known;
  }
  return "other";
}

void ended(const std::string& sourceFile, int32_t status, const Error& err,
           std::chrono::steady_clock::time_point started) {
  // These statics are initialised once, thread-safely, and reused by every later call.
  static auto& finished = metrics::registry().counters(
      "vyr_builds_finished_total", "Cache builds ended, by outcome (success, failed, interrupted).", {"outcome"});
  static auto& failures = metrics::registry().counters(
      "vyr_build_failures_total", "Failed cache builds, by what failed (crash, unknown_format, stopped, import).",
      {"kind"});
  static auto& duration = metrics::registry().histograms(
      "vyr_build_duration_seconds", "Time from a build's request to its end, queue wait included, by source format.",
      {"format", "outcome"}, metrics::durationBounds());
  // Any status other than succeeded or failed is labelled "interrupted".
  std::string_view outcome = status == kBuildSucceeded ? "success" : status == kBuildFailed ? "failed" : "interrupted";
  finished.with({outcome}).inc();
  if (status == kBuildFailed) failures.with({failureKind(err)}).inc();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  duration.with({formatLabel(sourceFile), outcome}).observe(seconds);
}

// Each callback holds only a weak pointer. The builder stores these handles itself, so a strong
// pointer would keep it alive through its own gauges. A builder that is gone reads as 0.
std::vector<metrics::CallbackHandle> watch(const std::weak_ptr<CachedModelsBuilder>& weak) {
  auto read = [weak](auto get) {
    return [weak, get]() -> double {
      auto b = weak.lock();
      return b ? get(*b) : 0.0;
    };
  };
  auto& r = metrics::registry();
  std::vector<metrics::CallbackHandle> handles;
  handles.push_back(r.callback("vyr_builds", "Cache builds waiting for an import process or being imported.",
                               metrics::Type::Gauge, {{"state", "queued"}},
                               read([](CachedModelsBuilder& b) { return double(b.queuedBuilds()); })));
  handles.push_back(r.callback("vyr_builds", "Cache builds waiting for an import process or being imported.",
                               metrics::Type::Gauge, {{"state", "running"}}, read([](CachedModelsBuilder& b) {
                                 // The two counts are read one after the other, so they can
                                 // disagree for a moment. The clamp keeps the gauge from going
                                 // negative. For example, 3 waiting and 1 queued gives 2 running.
                                 const double queued = b.queuedBuilds(), all = b.waitingBuilders();
                                 return std::max(0.0, all - queued);
                               })));
  handles.push_back(r.callback("vyr_import_processes", "Import processes alive.", metrics::Type::Gauge, {},
                               read([](CachedModelsBuilder& b) { return double(b.runningProcesses()); })));
  return handles;
}

void importCrashed() {
  static auto& crashes =
      metrics::registry().counter("vyr_import_process_crashes_total", "Import processes that died unasked.");
  crashes.inc();
}

void importRestarted() {
  static auto& restarts = metrics::registry().counter(
      "vyr_import_process_restarts_total", "Import processes started again after one died or was ended at a limit.");
  restarts.inc();
}

}  // namespace vyr::build_metrics

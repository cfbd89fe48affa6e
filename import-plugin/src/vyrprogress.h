// Progress of one plugin call as the host sees it: the call's own fraction of work is placed in
// the share of the whole import that the call stands for, never goes back, and reaches the host
// at most once per 1 % or 150 ms, so a reader that reports per entity costs next to nothing.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "vyr/kx_base.h"
#include "vyrimport/plugin_api.h"

namespace vyrimport {

// Shares of the whole import: `load` reads the file (0 to 70 %), `build_reps` meshes and fills
// the representations (70 to 95 %); the host writes its cache in the rest.
constexpr double kReadShareEnd = 0.70;
constexpr double kMeshShareEnd = 0.90;
constexpr double kBuildShareEnd = 0.95;

class ProgressReporter : public vyr::KxProgress {
 public:
  // Reports fractions of this call as `from + fraction * (to - from)`.
  ProgressReporter(vyrplugin::ProgressStruct host, double from, double to);

  // `fraction` (0..1) of this call is done. Values from other threads are kept and sent by the
  // calling thread at its next report. False once the host asked to stop.
  bool Progress(double fraction) override;
  // Sends `fraction` whatever the pacing (a phase's start or end) unless it was sent already;
  // false once the host asked to stop.
  bool Send(double fraction);

 private:
  bool sendLocked(double value);

  vyrplugin::ProgressStruct host_;
  double from_, to_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mu_;
  double highest_ = -1;  // the highest value reported, sent or not
  double sent_ = -1;
  std::chrono::steady_clock::time_point sentAt_{};
};

// A part of another progress: fractions of the part become `from + fraction * (to - from)` of
// the whole. Stopping the whole stops the part.
class ProgressPart : public vyr::KxProgress {
 public:
  ProgressPart(vyr::KxProgress& whole, double from, double to) : whole_(whole), from_(from), to_(to) {}
  bool Progress(double fraction) override;

 private:
  vyr::KxProgress& whole_;
  double from_, to_;
};

}  // namespace vyrimport

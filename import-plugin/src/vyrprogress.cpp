/*
 * Places each call's fraction inside the host's share and keeps reported values from ever going
 * back. Progress sends only from the constructing thread and paces sends, while Send pushes any
 * unsent rise at once; ProgressPart nests a sub-range inside another indicator. For example, with
 * a reporter over 0..0.7 and a part over 0.5..1, a part fraction of 0.5 becomes 0.75 of the
 * reporter and 0.525 for the host.
 */
#include "vyrprogress.h"

#include <algorithm>
#include <cmath>

namespace vyrimport {
namespace {

constexpr double kMinStep = 0.01;
constexpr auto kMinPause = std::chrono::milliseconds(150);

// NaN or infinite fractions count as 0, so they can never raise the highest value.
double clampFraction(double fraction) { return std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0; }

}  // namespace

ProgressReporter::ProgressReporter(vyrplugin::ProgressStruct host, double from, double to)
    : host_(host), from_(from), to_(to) {}

bool ProgressReporter::Progress(double fraction) {
  const double value = from_ + clampFraction(fraction) * (to_ - from_);
  std::lock_guard lock(mu_);
  highest_ = std::max(highest_, value);
  // Other threads only raise highest_, and the owner thread sends it at its next report.
  if (IsCancelled() || std::this_thread::get_id() != owner_ || highest_ <= sent_) return !IsCancelled();
  const bool due = highest_ - sent_ >= kMinStep || std::chrono::steady_clock::now() - sentAt_ >= kMinPause;
  return due ? sendLocked(highest_) : !IsCancelled();
}

bool ProgressReporter::Send(double fraction) {
  const double value = from_ + clampFraction(fraction) * (to_ - from_);
  std::lock_guard lock(mu_);
  highest_ = std::max(highest_, value);
  return highest_ > sent_ ? sendLocked(highest_) : !IsCancelled();
}

bool ProgressReporter::sendLocked(double value) {
  sent_ = value;
  sentAt_ = std::chrono::steady_clock::now();
  // A null callback never cancels. A zero return cancels for good, so every later call returns
  // false.
  if (host_.callback != nullptr && host_.callback(host_.userData, static_cast<float>(value)) == 0) SetCancelled(true);
  return !IsCancelled();
}

bool ProgressPart::Progress(double fraction) {
  if (!whole_.Progress(from_ + clampFraction(fraction) * (to_ - from_))) SetCancelled(true);
  return !IsCancelled();
}

}  // namespace vyrimport

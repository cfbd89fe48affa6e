// Progress sinks of plugin calls and the C callback plugins report through. A sink is bound to
// a call by an opaque token resolved through a process-wide registry, so a plugin that calls
// back with a stale or unknown pointer gets "continue" and nothing else happens.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/channel.h"
#include "vyrimport/plugin_api.h"

namespace vyr {

class UpdateProgress {
 public:
  // `out` may be null: the sink then only records the value.
  explicit UpdateProgress(Channel<float>* out = nullptr) : out_(out) {}

  // Records the value, hands it to `out` (waiting until it is taken); false once stopped. A
  // value below the last one (or not a number) counts as the last one: progress never goes back.
  bool Update(float value);
  void Stop() { isStopped_.store(1); }
  bool IsStopped() const { return isStopped_.load() == 1; }
  float Value() const { return value_.load(); }

 private:
  std::atomic<float> value_{0};
  Channel<float>* out_;
  std::atomic<uint32_t> isStopped_{0};
};

// Binds a sink for the duration of one plugin call.
class ProgressBinding {
 public:
  explicit ProgressBinding(UpdateProgress& sink);
  ~ProgressBinding();
  ProgressBinding(const ProgressBinding&) = delete;
  ProgressBinding& operator=(const ProgressBinding&) = delete;

  vyrplugin::ProgressStruct progress() const;

 private:
  uintptr_t token_;
};

}  // namespace vyr

// The callback handed to plugins: non-zero means "continue".
extern "C" int32_t goUpdateProgress(void* userData, float value);

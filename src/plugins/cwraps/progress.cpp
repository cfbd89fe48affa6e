#include "plugins/cwraps/progress.h"

#include <mutex>
#include <unordered_map>

namespace vyr {
namespace {

std::mutex gMu;
std::unordered_map<uintptr_t, UpdateProgress*> gSinks;
uintptr_t gNextToken = 1;

UpdateProgress* resolve(uintptr_t token) {
  std::lock_guard lock(gMu);
  auto it = gSinks.find(token);
  return it == gSinks.end() ? nullptr : it->second;
}

}  // namespace

bool UpdateProgress::Update(float value) {
  // One import reports through one sink from one thread at a time: no lost update to guard.
  if (!(value >= value_.load())) value = value_.load();
  value_.store(value);
  if (out_) out_->send(value);
  return !IsStopped();
}

ProgressBinding::ProgressBinding(UpdateProgress& sink) {
  std::lock_guard lock(gMu);
  token_ = gNextToken++;
  gSinks[token_] = &sink;
}

ProgressBinding::~ProgressBinding() {
  std::lock_guard lock(gMu);
  gSinks.erase(token_);
}

vyrplugin::ProgressStruct ProgressBinding::progress() const {
  return {&goUpdateProgress, reinterpret_cast<void*>(token_)};
}

}  // namespace vyr

extern "C" __attribute__((visibility("default"))) int32_t goUpdateProgress(void* userData, float value) {
  // The sink is used outside the registry lock: it lives until its binding is released, which
  // happens only after the plugin call that reports through it has returned.
  vyr::UpdateProgress* sink = vyr::resolve(reinterpret_cast<uintptr_t>(userData));
  if (!sink) return 1;
  return sink->Update(value) ? 1 : 0;
}

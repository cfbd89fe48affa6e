#include "common/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vyr {
namespace {

int gPipe[2] = {-1, -1};
std::once_flag gSetup;
std::mutex gMu;
std::vector<std::weak_ptr<Context>> gContexts;
std::mutex gObserversMu;
std::map<uint64_t, std::function<void(int)>> gObservers;
uint64_t gNextObserver = 1;

void onSignal(int sig) {
  // After the first signal the default action returns: a second one ends the process at once.
  std::signal(sig, SIG_DFL);
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
}

// One task for the whole process reads the signal pipe.
void setup() {
  if (::pipe2(gPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char byte;
    for (;;) {
      ssize_t n = ::read(gPipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      notifySignal(static_cast<unsigned char>(byte));
      interruptProcess();
    }
  }).detach();
}

}  // namespace

void interruptProcess() {
  std::vector<std::weak_ptr<Context>> contexts;
  {
    std::lock_guard lock(gMu);
    contexts.swap(gContexts);
  }
  for (auto& weak : contexts) {
    if (auto c = weak.lock()) c->cancel();
  }
}

uint64_t addSignalObserver(std::function<void(int)> observer) {
  std::lock_guard lock(gObserversMu);
  gObservers[gNextObserver] = std::move(observer);
  return gNextObserver++;
}

void removeSignalObserver(uint64_t id) {
  std::lock_guard lock(gObserversMu);
  gObservers.erase(id);
}

// Observers run under the lock, so one that removeSignalObserver has returned for never runs again.
void notifySignal(int sig) {
  std::lock_guard lock(gObserversMu);
  for (auto& [_, o] : gObservers) o(sig);
}

ContextPtr makeInterruptedContext(const ContextPtr& parent) {
  ContextPtr ctx = Context::withCancel(parent);
  std::call_once(gSetup, setup);
  {
    std::lock_guard lock(gMu);
    std::erase_if(gContexts, [](const std::weak_ptr<Context>& w) { return w.expired(); });
    gContexts.push_back(ctx);
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  return ctx;
}

}  // namespace vyr

#include "common/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace vyr {
namespace {

int gPipe[2] = {-1, -1};

void onSignal(int sig) {
  std::signal(sig, SIG_DFL);
  const char byte = 'S';
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
}

}  // namespace

ContextPtr makeInterruptedContext(const ContextPtr& parent) {
  ContextPtr ctx = Context::withCancel(parent);
  if (gPipe[0] < 0) {
    if (::pipe2(gPipe, O_CLOEXEC) != 0) return ctx;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Wake the watcher when the parent ends, so it stops waiting.
  if (parent) {
    parent->onCancel([] {
      const char byte = 'P';
      [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
    });
  }
  std::weak_ptr<Context> weak = ctx;
  std::thread([weak] {
    char byte = 0;
    while (::read(gPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte == 'S') {
      if (auto c = weak.lock()) c->cancel();
    }
  }).detach();
  return ctx;
}

}  // namespace vyr

#include "app/service_monitor.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/log.h"

namespace vyr {

struct ServiceMonitor::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t round = 0;  // the probe round the pools' tasks belong to
  size_t waiting = 0;  // pools that have not yet run this round's task
};

ServiceMonitor::ServiceMonitor(std::unique_ptr<systemd::Notifier> notifier, MonitorHooks hooks,
                               std::chrono::milliseconds statusPeriod)
    : notifier_(std::move(notifier)),
      hooks_(std::move(hooks)),
      statusPeriod_(statusPeriod),
      state_(std::make_shared<State>()) {
  if (auto period = notifier_->watchdog()) {
    log::debug("Sending watchdog pings to the service manager",
               {{"every ms", std::chrono::duration_cast<std::chrono::milliseconds>(*period / 2).count()}});
  }
  thread_ = std::thread([this] { run(); });
}

ServiceMonitor::~ServiceMonitor() { Stop(); }

void ServiceMonitor::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Joined first: a ping the thread was about to send must not follow STOPPING=1.
  if (thread_.joinable()) thread_.join();
  notifier_->send("STOPPING=1");
}

bool ServiceMonitor::poolsRun() {
  uint64_t round;
  {
    std::lock_guard lock(state_->mu);
    round = ++state_->round;
    state_->waiting = hooks_.pools.size();
  }
  for (const auto& post : hooks_.pools) {
    auto ran = [state = state_, round] {
      std::lock_guard lock(state->mu);
      if (state->round != round) return;
      if (--state->waiting == 0) state->cv.notify_all();
    };
    if (!post(ran)) ran();
  }
  // No time limit: a pool that never gets to its task is what the manager's watchdog is for.
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->waiting == 0 || state_->stopping; });
  return !state_->stopping;
}

void ServiceMonitor::report() {
  const std::string why = hooks_.notReady();
  const std::string figures = hooks_.figures();
  std::string status = why.empty() ? "Ready" : "Not ready: " + why;
  if (!figures.empty()) status += "; " + figures;
  const bool announce = why.empty() && !readySent_;
  const std::string message = (announce ? "READY=1\n" : "") + ("STATUS=" + systemd::oneLine(status));
  if (notifier_->send(message) && announce) {
    readySent_ = true;
    log::info("Told the service manager that the service is ready");
  }
}

void ServiceMonitor::run() {
  using Clock = std::chrono::steady_clock;
  const auto watchdog = notifier_->watchdog();
  // Pings at half the manager's period, as it asks; the status keeps its own pace.
  const auto pingPeriod = std::chrono::duration_cast<Clock::duration>(watchdog.value_or(std::chrono::microseconds(0)) / 2);
  auto nextPing = watchdog ? Clock::now() : Clock::time_point::max();
  auto nextStatus = Clock::now();
  for (;;) {
    if (watchdog && Clock::now() >= nextPing) {
      nextPing = Clock::now() + pingPeriod;
      if (!poolsRun()) return;
      notifier_->send("WATCHDOG=1");
    }
    if (Clock::now() >= nextStatus) {
      report();
      nextStatus = Clock::now() + statusPeriod_;
    }
    std::unique_lock lock(state_->mu);
    if (state_->cv.wait_until(lock, std::min(nextPing, nextStatus), [this] { return state_->stopping; })) return;
  }
}

}  // namespace vyr

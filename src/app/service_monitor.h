// What the running service tells its service manager, from one thread of its own: READY=1 the
// first time the readiness checks pass, a STATUS= line every few seconds, WATCHDOG=1 only while
// every watched thread pool still runs what is posted to it (so a hung pool stops the pings and
// the manager restarts the service), and STOPPING=1 when the stop begins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/systemd_notify.h"

namespace vyr {

struct MonitorHooks {
  // Each posts the task once to one thread pool (false: it could not, and is not waited for).
  // The task only counts; it never blocks.
  std::vector<std::function<bool(std::function<void()>)>> pools;
  // Why the service is not ready ("plugins: no import plugin could be loaded ..."), empty when
  // it is. Runs on the monitor's thread and may block briefly (files, Redis).
  std::function<std::string()> notReady;
  // The figures of the status line, e.g. "builds 1 running, 0 queued; connections 3".
  std::function<std::string()> figures;
};

class ServiceMonitor {
 public:
  // Starts the thread. `statusPeriod` spaces the readiness checks and status lines.
  ServiceMonitor(std::unique_ptr<systemd::Notifier> notifier, MonitorHooks hooks,
                 std::chrono::milliseconds statusPeriod = std::chrono::seconds(2));
  ~ServiceMonitor();  // Stop()
  ServiceMonitor(const ServiceMonitor&) = delete;
  ServiceMonitor& operator=(const ServiceMonitor&) = delete;

  // Sends STOPPING=1 and ends the thread, also when it waits for a pool that does not answer.
  // Call it before the pools go. Later calls do nothing.
  void Stop();

 private:
  struct State;
  void run();
  // True once every pool has run its task; false when the stop came first.
  bool poolsRun();
  void report();

  std::unique_ptr<systemd::Notifier> notifier_;
  MonitorHooks hooks_;
  std::chrono::milliseconds statusPeriod_;
  std::shared_ptr<State> state_;  // shared with the tasks still queued in the pools
  bool readySent_ = false;        // the monitor's thread only
  std::thread thread_;
};

}  // namespace vyr

// The REST front: the listener, the request pipeline over the embedded OpenAPI document and
// the operations, started after the RPC front and stopped before it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/rest/ops_endpoints.h"
#include "api/rest/viewer_page.h"
#include "common/config.h"
#include "common/error.h"
#include "common/metrics.h"
#include "service/service.h"

namespace vyr::net {
class Server;
}

namespace vyr::rest {

class RestFrame;

// Listen port from the configured text: a decimal integer in 0..65535, else 8181.
uint16_t listenPort(const std::string& text);
// host:port, with an IPv6 literal in brackets.
std::string listenAddress(const std::string& host, uint16_t port);
// Whether the host names only this machine (127.0.0.0/8, ::1, localhost).
bool isLoopbackHost(const std::string& host);

// Once a stop begins, requests in progress may finish within this long.
inline constexpr std::chrono::seconds kRestDrainTime{15};

class RestAPIServer {
 public:
  RestAPIServer(RestApiConfig config, std::shared_ptr<Service> service);
  ~RestAPIServer();  // Stop() and Wait()
  RestAPIServer(const RestAPIServer&) = delete;
  RestAPIServer& operator=(const RestAPIServer&) = delete;

  // Where the viewer page finds the RPC listener; before Start.
  void SetViewer(ViewerSettings viewer) { viewer_ = std::move(viewer); }
  // Workspaces shared by the replicas of a cluster: a workspace this replica does not hold is
  // looked up in the cluster's coordination, over the network, so getWorkspaceInfo runs on the
  // workers like the other operations instead of on the network threads. Before Start.
  void SetSharedWorkspaces(bool shared) { sharedWorkspaces_ = shared; }
  // What /readyz checks (besides this listener answering); before Start.
  void SetReadiness(ReadinessChecks checks) { readiness_ = std::move(checks); }
  // Loads the document and listens, then runs the server task and returns. Failing to load the
  // document or to listen is returned as the error, and nothing runs; the caller decides
  // whether the process ends.
  Error Start();
  // Requests shutdown: requests in progress may finish within kRestDrainTime. Returns at once; later
  // calls, and calls before the listener exists, do nothing more.
  void Stop();
  // Blocks until the server task has ended (after Stop, once the listener has drained).
  void Wait();
  // The bound port, after a successful Start.
  uint16_t port() const;
  // Runs `task` on the listener's I/O threads once they get to it (a task that never runs shows
  // they are stuck); false, and nothing posted, before a successful Start. Not during Stop.
  bool PostToNetwork(std::function<void()> task);

 private:
  void serve();
  void requestShutdown();

  RestApiConfig config_;
  ViewerSettings viewer_;
  bool sharedWorkspaces_ = false;
  ReadinessChecks readiness_;
  std::shared_ptr<Service> service_;
  // Declared before the frame, so the frame goes first.
  std::unique_ptr<net::Server> server_;
  std::unique_ptr<RestFrame> frame_;
  metrics::CallbackHandle connectionsGauge_;  // reads server_
  metrics::CallbackHandle streamsGauge_;      // reads server_
  std::string address_;
  std::thread task_;
  std::atomic<int> shutdown_{0};
  std::atomic<bool> interrupted_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t signalObserver_ = 0;
};

}  // namespace vyr::rest

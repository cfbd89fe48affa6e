// The viewer's session protocol (sync.SyncService): Init hands out the connection token,
// InitWorkspace attaches a workspace, Sync long-polls the workspaces' model additions and
// removals, CloseWorkspace wakes the polls of a workspace. A waiting Sync holds no thread: it is
// a push-event subscription plus a timer for the call's deadline. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/burst_log.h"
#include "common/config.h"
#include "common/timestamp.h"
#include "net/grpc.h"
#include "service/service.h"
#include "common/metrics.h"

namespace sync_ {
class SyncUpdate;
}

namespace vyr {

// The wire form of a recorded workspace change: appendModels or deleteModels with its uuids in order.
void ToRPC(const Update& update, sync_::SyncUpdate& out);

class SyncService {
 public:
  using Clock = std::function<TimePoint()>;

  // `now` is the clock of the answers' time stamps and of reading the clients' ones. Wake-ups of
  // waiting calls run on two threads of their own, so that they never queue behind model loading
  // on the service's executor.
  SyncService(std::shared_ptr<Service> service, RpcApiConfig config, Clock now);
  ~SyncService();

  void Init(const net::GrpcCallPtr& call, const std::string& message);
  void InitWorkspace(const net::GrpcCallPtr& call, const std::string& message);
  void Sync(const net::GrpcCallPtr& call, const std::string& message);
  void CloseWorkspace(const net::GrpcCallPtr& call, const std::string& message);

  // Sync calls waiting for a change right now (for tests and monitoring).
  size_t waitingCalls() const;

 private:
  class Waiter;
  class Sessions;
  std::string workspaceLogId(const std::string& uuid) const;
  // Answers RESOURCE_EXHAUSTED and logs once per burst.
  void refuse(const net::GrpcCallPtr& call, const std::string& what);

  std::shared_ptr<Service> service_;
  const RpcApiConfig config_;
  const Clock now_;
  // Held weakly by the push subscriptions, which live on the service's connections.
  std::shared_ptr<Executor> wakers_;
  std::shared_ptr<std::atomic<size_t>> waiting_ = std::make_shared<std::atomic<size_t>>(0);
  metrics::CallbackHandle waitingGauge_;
  std::shared_ptr<Sessions> sessions_;
  log::BurstLog refusals_;
};

}  // namespace vyr

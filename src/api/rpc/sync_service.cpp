#include "api/rpc/sync_service.h"

#include <mutex>
#include <unordered_map>

#include "api/rpc/rpc_call.h"
#include "common/log.h"
#include "common/uuid.h"
#include "net/server.h"
#include "sync.pb.h"

namespace vyr {

namespace {

constexpr auto kConnectionLifetime = std::chrono::seconds(1500);

sync_::SyncResponse syncResponse(const Connection& conn, const std::vector<ConnectionUpdates>& updates,
                                 TimePoint newest) {
  sync_::SyncResponse out;
  for (const auto& cu : updates) {
    auto* entry = out.add_data();
    entry->set_workspace(cu.Workspace->UUID());
    for (const auto& u : cu.Updates) ToRPC(u, *entry->add_update());
  }
  if (!updates.empty()) log::trace("Connection will be updated.", {{"connection", rpc::logId(conn.UUID())}});
  out.set_timestamp(FormatTimeStamp(newest));
  return out;
}

void replyEmpty(const net::GrpcCallPtr& call, const std::string& timestamp) {
  sync_::SyncResponse out;
  out.set_timestamp(timestamp);
  rpc::reply(call, out);
}

}  // namespace

void ToRPC(const Update& update, sync_::SyncUpdate& out) {
  auto* list = update.Kind == UpdateKind::AppendModels ? out.mutable_appendmodels()->mutable_uuids()
                                                       : out.mutable_deletemodels()->mutable_uuids();
  for (const auto& uuid : update.UUIDs) list->Add(std::string(uuid));
}

// One Sync call waiting for its connection's push event. The call and the waiter keep each other
// alive through the call's cancel callback until the call is answered or cancelled (by the client
// or by its deadline); the push subscription refers to the waiter weakly.
class SyncService::Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(net::GrpcCallPtr call, ConnectionPtr conn, TimePoint since, std::weak_ptr<Executor> wakers,
         std::shared_ptr<std::atomic<size_t>> waiting)
      : call_(std::move(call)), conn_(std::move(conn)), since_(since), wakers_(std::move(wakers)),
        waiting_(std::move(waiting)) {}

  // A waiter dropped without an answer (the listener went away) still leaves its connection free.
  ~Waiter() {
    if (!done_.exchange(true)) release();
  }

  void start() {
    ++*waiting_;
    // The callback runs under the event's lock: it only queues a wake-up, once per burst of events.
    std::weak_ptr<Waiter> weak = weak_from_this();
    auto queued = std::make_shared<std::atomic<bool>>(false);
    subscriber_ = conn_->EvPushUpdate().SubscribeFunc([weak, queued, wakers = wakers_] {
      if (queued->exchange(true)) return;
      if (auto executor = wakers.lock()) {
        executor->Post([weak, queued] {
          queued->store(false);
          if (auto self = weak.lock()) self->answer();
        });
      }
    });
    call_->onCancel([self = shared_from_this()] {
      if (!self->done_.exchange(true)) {
        self->release();
        self->conn_->UpdateDeadLine();
      }
    });
    // Subscribed before looking, so a change recorded in between still wakes the call.
    auto [updates, newest] = conn_->GetUpdates(since_);
    if (!updates.empty()) answer();
  }

 private:
  void answer() {
    if (done_.exchange(true)) return;
    release();
    auto [updates, newest] = conn_->GetUpdates(since_);
    auto out = syncResponse(*conn_, updates, newest);
    rpc::reply(call_, out);
    // After the answer: in a cluster the extension may be a round trip to Redis.
    conn_->UpdateDeadLine();
  }

  void release() {
    conn_->EvPushUpdate().DescribeFunc(subscriber_);
    --conn_->SyncNum;
    --*waiting_;
  }

  net::GrpcCallPtr call_;
  ConnectionPtr conn_;
  const TimePoint since_;
  std::weak_ptr<Executor> wakers_;
  std::shared_ptr<std::atomic<size_t>> waiting_;
  Event::Subscriber subscriber_;
  std::atomic<bool> done_{false};
};

// The connections Init has made that still live, in all and by client address, against the
// configured caps. Each connection holds its ticket; the ticket's end frees the place.
class SyncService::Sessions : public std::enable_shared_from_this<Sessions> {
 public:
  Sessions(size_t max, size_t perAddress) : max_(max), perAddress_(perAddress) {}

  // A ticket for a new connection from the client `key`; null when a cap is reached.
  std::shared_ptr<void> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& mine = byAddress_[key];
    if ((max_ && total_ >= max_) || (perAddress_ && mine >= perAddress_)) {
      if (mine == 0) byAddress_.erase(key);
      return nullptr;
    }
    ++mine;
    ++total_;
    return std::make_shared<Ticket>(weak_from_this(), key);
  }

 private:
  struct Ticket {
    Ticket(std::weak_ptr<Sessions> sessions, std::string key) : sessions(std::move(sessions)), key(std::move(key)) {}
    ~Ticket() {
      if (auto s = sessions.lock()) s->give(key);
    }
    std::weak_ptr<Sessions> sessions;
    std::string key;
  };

  void give(const std::string& key) {
    std::lock_guard lock(mu_);
    --total_;
    auto it = byAddress_.find(key);
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
  }

  const size_t max_, perAddress_;
  std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> byAddress_;
};

SyncService::SyncService(std::shared_ptr<Service> service, RpcApiConfig config, Clock now)
    : service_(std::move(service)), config_(std::move(config)), now_(std::move(now)),
      wakers_(std::make_shared<Executor>(2)),
      waitingGauge_(metrics::registry().callback("vyr_sync_waiting_calls", "Sync calls waiting for a change.",
                                                 metrics::Type::Gauge, {},
                                                 [w = waiting_] { return double(w->load()); })),
      sessions_(std::make_shared<Sessions>(config_.MaxSessions, config_.MaxSessionsPerAddress)) {}

void SyncService::refuse(const net::GrpcCallPtr& call, const std::string& what) {
  if (auto n = refusals_.due()) {
    log::warning("Call refused: " + what, {{"address", call->request().remote}, {"refused", *n}});
  }
  call->finish({net::GrpcCode::ResourceExhausted, what + "; try again later"});
}

SyncService::~SyncService() { wakers_->Shutdown(); }

size_t SyncService::waitingCalls() const { return waiting_->load(); }

std::string SyncService::workspaceLogId(const std::string& uuid) const {
  return config_.ShareWorkspaces ? rpc::logId(uuid) : uuid;
}

void SyncService::Init(const net::GrpcCallPtr& call, const std::string& message) {
  sync_::ConnectRequest req;
  if (!rpc::parseRequest(call, message, req)) return;
  ConnectionPtr conn = rpc::connectionOf(*call);
  if (!conn) {
    const std::string& address = call->request().remote;
    auto ticket = sessions_->take(net::clientKey(address));
    if (!ticket) return refuse(call, "too many connections");
    const std::string uuid = NewUuid();
    conn = service_->CreateConnection(uuid, kConnectionLifetime);
    conn->Hold(std::move(ticket));
    if (!address.empty()) {
      log::info("New connection", {{"address", address}, {"uuid", rpc::logId(uuid)}});
    } else {
      log::warning("Auth request without remote address");
    }
  }
  sync_::ConnectResponse out;
  for (const auto& ws : conn->GetWorkspaces()) out.add_workspaces(ws);
  out.set_timestamp(FormatTimeStamp(now_()));
  out.set_version(service_->Version());
  out.set_token(conn->UUID());
  out.set_header(config_.AuthHeader);
  rpc::reply(call, out);
}

void SyncService::InitWorkspace(const net::GrpcCallPtr& call, const std::string& message) {
  sync_::InitRequest req;
  if (!rpc::parseRequest(call, message, req)) return;
  // Taken before the models are listed: a model attached meanwhile is stamped later and reaches
  // the next Sync that passes this time back.
  const std::string stamp = FormatTimeStamp(now_());
  sync_::InitResponse out;
  out.set_timestamp(stamp);
  ConnectionPtr conn = rpc::connectionOf(*call);
  if (!conn) return rpc::reply(call, out);

  auto answer = [&](const WorkspacePtr& ws) {
    out.set_workspace(ws->UUID());
    for (const auto& m : ws->GetModelsUuid()) out.add_models(m);
  };
  const std::string& wanted = req.workspace();
  if (WorkspacePtr ws = conn->FindWorkspace(wanted)) {
    answer(ws);
    log::info("Connection to workspace is successed.",
              {{"Connection", rpc::logId(conn->UUID())}, {"Workspace", workspaceLogId(ws->UUID())}});
    return rpc::reply(call, out);
  }
  WorkspacePtr existing = wanted.empty() ? nullptr : service_->FindWorkspace(wanted);
  if (existing && existing->IsDemo()) {
    conn->AddWorkspace(existing);
    answer(existing);
    log::info("Open demo workspace.",
              {{"Connection", rpc::logId(conn->UUID())}, {"Workspace", workspaceLogId(existing->UUID())}});
    return rpc::reply(call, out);
  }
  if (existing && config_.ShareWorkspaces && !existing->IsDead()) {
    conn->AddWorkspace(existing);
    answer(existing);
    log::info("Open shared workspace.",
              {{"Connection", rpc::logId(conn->UUID())}, {"Workspace", workspaceLogId(existing->UUID())}});
    return rpc::reply(call, out);
  }
  if (service_->WorkspacesFull()) return refuse(call, "too many workspaces");
  if (WorkspacePtr fresh = service_->OpenWorkspace()) {
    conn->AddWorkspace(fresh);
    out.set_workspace(fresh->UUID());
    log::info("Open new workspace.",
              {{"Connection", rpc::logId(conn->UUID())}, {"Workspace", workspaceLogId(fresh->UUID())}});
  }
  rpc::reply(call, out);
}

void SyncService::Sync(const net::GrpcCallPtr& call, const std::string& message) {
  const TimePoint now = now_();
  sync_::SyncRequest req;
  if (!rpc::parseRequest(call, message, req)) return;
  ConnectionPtr conn = rpc::connectionOf(*call);
  const std::string& text = req.timestamp();
  auto since = ParseTimeStampOn(text, now);
  const std::string nowText = FormatTimeStamp(now);
  // An early answer carries the time stamp the request brought, so that the client asks again
  // from there and misses nothing; the current time only when it brought none or an unreadable one.
  const std::string early = text.empty() || !since.ok() ? nowText : text;
  auto badStamp = [&] {
    log::warning("Parsing time from sync request is failed",
                 {{"Error", since.error()}, {"connection", rpc::logId(conn->UUID())}});
    replyEmpty(call, nowText);
  };

  if (!call->deadline()) {
    // Nothing to wait for: the updates since the time stamp, at once.
    if (!conn) return replyEmpty(call, early);
    if (!since.ok()) return badStamp();
    auto [updates, newest] = conn->GetUpdates(*since);
    auto out = syncResponse(*conn, updates, newest);
    conn->UpdateDeadLine();
    return rpc::reply(call, out);
  }
  if (!conn) return rpc::fail(call, rpc::kSessionNotFound);
  if (!since.ok()) return badStamp();
  if (conn->SyncNum.fetch_add(1) != 0) {
    --conn->SyncNum;
    return replyEmpty(call, early);
  }
  std::make_shared<Waiter>(call, conn, *since, wakers_, waiting_)->start();
}

void SyncService::CloseWorkspace(const net::GrpcCallPtr& call, const std::string& message) {
  sync_::CloseRequest req;
  if (!rpc::parseRequest(call, message, req)) return;
  ConnectionPtr conn = rpc::connectionOf(*call);
  if (!conn) return rpc::fail(call, rpc::kSessionNotFound);
  // Every connection holding the workspace forwards its event, so all their waiting Syncs wake.
  if (WorkspacePtr ws = conn->FindWorkspace(req.workspace())) ws->EvPushUpdate().Invoke();
  rpc::reply(call, sync_::CloseResponse());
}

}  // namespace vyr

/*
 * Keeps a workspace's models and a stamped list of updates that clients poll with UpdatesSince.
 * When sharing_ is set, each change becomes a journal entry: record appends it, then reads back
 * and applies everything from applied_ on, so changes from every session take effect the same way.
 * Without sharing_, changes are made directly under mu_ with stamps from nextStamp. Loading stages
 * deliver instances through a Loader generation's strand into attachFromLoader; replacing the
 * loader makes the old generation's late deliveries drop. mu_ guards models, updates, timestamp
 * and loader_; catchUpMu_ serializes journal reads; pendingMu_ guards pending_.
 */
#include "service/workspace.h"

#include <algorithm>
#include <atomic>

#include "common/log.h"
#include "common/uuid.h"

namespace vyr {

// One generation of the workspace's loader: the context its stages run with, and the serial
// queue on which their instances are attached one at a time, in arrival order.
struct WorkspaceSession::Loader {
  // A child of loadersRoot_, cancelled when this loader is replaced or the session is destroyed.
  ContextPtr ctx;
  std::shared_ptr<Strand> strand;
};

class WorkspaceSession::LoaderOutput : public StageOutput {
 public:
  LoaderOutput(std::weak_ptr<WorkspaceSession> ws, std::shared_ptr<Loader> loader)
      : ws_(std::move(ws)), loader_(std::move(loader)) {}

  void Put(StageItem item) override {
    auto* instance = std::get_if<std::shared_ptr<ModelInstance>>(&item);
    // Only non-null instances go on; files and null instances are ignored.
    if (!instance || !*instance) return;
    loader_->strand->Post([ws = ws_, loader = loader_, inst = std::move(*instance)] {
      if (loader->ctx->cancelled()) return;
      // The weak pointer keeps queued tasks from holding the session alive; once it is gone, the
      // instance is dropped.
      if (auto workspace = ws.lock()) workspace->attachFromLoader(inst, loader.get());
    });
  }
  void PutError(Error err) override {
    // Errors are only logged, and not at all once this loader is cancelled.
    if (!loader_->ctx->cancelled()) log::error(err.message());
  }
  // The loader serves many stages: the end of one changes nothing.
  void Close() override {}

 private:
  std::weak_ptr<WorkspaceSession> ws_;
  std::shared_ptr<Loader> loader_;
};

std::shared_ptr<WorkspaceSession> WorkspaceSession::Create(std::string uuid, std::chrono::nanoseconds timeout,
                                                           ModelUuidMap* uuidMap, Executor& executor,
                                                           ContextPtr loadersRoot, bool isDemo,
                                                           std::shared_ptr<const WorkspaceSharing> sharing) {
  // Owned by a shared_ptr from the start, as StartLoading needs weak_from_this.
  return std::shared_ptr<WorkspaceSession>(new WorkspaceSession(std::move(uuid), timeout, uuidMap, executor,
                                                                std::move(loadersRoot), isDemo, std::move(sharing)));
}

WorkspaceSession::WorkspaceSession(std::string uuid, std::chrono::nanoseconds timeout, ModelUuidMap* uuidMap,
                                   Executor& executor, ContextPtr loadersRoot, bool isDemo,
                                   std::shared_ptr<const WorkspaceSharing> sharing)
    : session_(std::move(uuid), timeout), models_(uuidMap), executor_(executor), loadersRoot_(std::move(loadersRoot)),
      isDemo_(isDemo), sharing_(std::move(sharing)) {
  // Gives the session its first loader, so loader_ is never null afterwards; StartLoading
  // dereferences it.
  initLoading();
}

void PlaceInstance(ModelInstance& instance) {
  instance.SetEmbodimentRootNode(instance.EmbodimentUuid);
  // Without a root node only the embodiment is set; with one, the instance's matrix becomes the
  // root's origin.
  if (Node* root = instance.Root()) root->Origin.assign(instance.TransformMatrix.begin(), instance.TransformMatrix.end());
}

void WorkspaceSession::UpdateDeadLine() {
  session_.UpdateDeadLine();
  if (!sharing_) return;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // A journal extension is made at most once per tenth of the timeout; with a ten-minute timeout,
  // at most once a minute.
  const int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(session_.Timeout()).count() / 10;
  int64_t last = extendedAt_.load();
  // The compare-exchange lets only one of several concurrent callers go on.
  if (now - last < every || !extendedAt_.compare_exchange_strong(last, now)) return;
  // Returns after the stamp is taken, so demonstration workspaces never call the journal.
  if (isDemo_) return;  // demonstration workspaces stay in the journal
  if (Error err = sharing_->journal->ExtendWorkspace(UUID(), session_.Timeout())) {
    extendedAt_.store(0);  // tried again at the next extension
  }
}

Error WorkspaceSession::record(const JournalEntry& entry) {
  // Nothing is applied locally until CatchUp reads the entry back, so this session sees its own
  // change exactly as others do.
  auto stamp = sharing_->journal->Append(UUID(), entry);
  if (!stamp.ok()) {
    log::error("Workspace change could not be recorded", {{"workspace", UUID()}, {"Error", stamp.error()}});
    return stamp.error();
  }
  return CatchUp();
}

Error WorkspaceSession::ApplyAnnounced(size_t index, const JournalEntry& entry) {
  if (!sharing_) return {};
  std::lock_guard catchUp(catchUpMu_);
  // An index below applied_ was applied already; the index equal to applied_ is the next expected
  // entry, applied without a read; a higher one means entries were missed. For example, applied_ 5
  // and index 7 reads from 5.
  if (index < applied_) return {};
  if (index == applied_) {
    applyEntries({entry});
    return {};
  }
  return catchUpLocked();
}

Error WorkspaceSession::CatchUp() {
  if (!sharing_) return {};
  std::lock_guard catchUp(catchUpMu_);
  return catchUpLocked();
}

Error WorkspaceSession::catchUpLocked() {
  auto snapshot = sharing_->journal->Read({{UUID(), applied_}});
  if (!snapshot.ok()) return snapshot.error();
  // One workspace was asked for, so its entries are the first and only list.
  applyEntries(std::move(snapshot->entries.front()));
  return {};
}

Result<TimePoint> WorkspaceSession::CatchUpAll(const std::vector<std::shared_ptr<WorkspaceSession>>& workspaces) {
  std::vector<WorkspaceSession*> order;
  for (const auto& ws : workspaces) {
    // Workspaces without sharing have no journal and are skipped.
    if (ws->sharing_) order.push_back(ws.get());
  }
  // Sorted and de-duplicated so locks are taken in address order and each only once.
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  if (order.empty()) return Error::other("No shared workspace to read");
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(order.size());
  for (auto* ws : order) locks.emplace_back(ws->catchUpMu_);
  std::vector<std::pair<std::string, size_t>> from;
  for (auto* ws : order) from.emplace_back(ws->UUID(), ws->applied_);
  // One read for all, using the first workspace's journal; entries[i] answers from[i], which
  // matches order[i].
  auto snapshot = order.front()->sharing_->journal->Read(from);
  if (!snapshot.ok()) return snapshot.error();
  for (size_t i = 0; i < order.size(); ++i) order[i]->applyEntries(std::move(snapshot->entries[i]));
  return snapshot->now;
}

void WorkspaceSession::applyEntries(std::vector<JournalEntry> entries) {
  if (entries.empty()) return;
  // The instances first, without the lock: reading a model from the cache takes a while.
  std::vector<std::shared_ptr<ModelInstance>> instances(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (e.kind != JournalEntry::Kind::Append) continue;
    {
      std::lock_guard lock(pendingMu_);
      if (auto it = pending_.find(e.instanceUuid); it != pending_.end()) {
        // An instance this session put in pending_ before recording is used as it is instead of
        // being read again.
        instances[i] = std::move(it->second);
        pending_.erase(it);
        continue;
      }
    }
    if (GetModel(e.model)) continue;  // attached already: the entry changes nothing
    auto made = sharing_->instance(e);
    // A failed read is logged and leaves no instance, but the entry still counts toward applied_.
    if (!made.ok()) {
      log::error("Model of the workspace could not be read",
                 {{"workspace", UUID()}, {"model", e.model}, {"Error", made.error()}});
      continue;
    }
    PlaceInstance(**made);
    instances[i] = std::move(*made);
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < entries.size(); ++i) {
      const JournalEntry& e = entries[i];
      // Every entry, Touch included, can move the timestamp forward, even one that adds no update.
      if (timestamp_ < e.stamp) timestamp_ = e.stamp;
      switch (e.kind) {
        case JournalEntry::Kind::Append:
          if (instances[i] && models_.AddModel(instances[i])) {
            if (e.embodiment.empty()) {
              log::info("Model is attached to workspace", {{"workspace", UUID()}, {"model", e.model}});
            } else {
              log::info("Model is attached to workspace",
                        {{"workspace", UUID()}, {"model", e.model}, {"embodiment", e.embodiment}});
            }
            updates_.push_back({UpdateKind::AppendModels, e.stamp, {e.model}});
            changed = true;
          }
          break;
        case JournalEntry::Kind::Delete:
          if (models_.DeleteModel(e.model)) {
            log::info("Model is detached from workspace", {{"workspace", UUID()}, {"model", e.model}});
            updates_.push_back({UpdateKind::DeleteModels, e.stamp, {e.model}});
            changed = true;
          }
          break;
        case JournalEntry::Kind::Clear: {
          std::vector<std::string> uuids;
          models_.VisitModels([&](Model& m) { uuids.push_back(m.Uuid); });
          models_.ClearModels();
          if (!uuids.empty()) {
            updates_.push_back({UpdateKind::DeleteModels, e.stamp, std::move(uuids)});
            changed = true;
          }
          break;
        }
        case JournalEntry::Kind::Touch:
          break;
      }
    }
    // Counts every entry read, applied or skipped, so the next read starts after them.
    applied_ += entries.size();
  }
  // Listeners are called once per batch, outside mu_.
  if (changed) announce();
}

void WorkspaceSession::announce() {
  if (onChanged_) onChanged_(*this);
  evPushUpdate_.Invoke();
}

WorkspaceSession::~WorkspaceSession() {
  // Earlier loaders were cancelled when they were replaced; only the current one is left.
  if (loader_) loader_->ctx->cancel();
}

void WorkspaceSession::initLoading() {
  auto fresh = std::make_shared<Loader>();
  fresh->ctx = Context::withCancel(loadersRoot_);
  fresh->strand = Strand::Create(executor_);
  std::shared_ptr<Loader> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(loader_, std::move(fresh));
  }
  // Cancelled after the swap and outside the lock. From the swap on, attach refuses whatever the
  // old loader still delivers, because it compares loader_ with the sender.
  if (old) old->ctx->cancel();
  log::trace("Init workspace loading process");
}

void WorkspaceSession::InterruptAllLoading() { initLoading(); }

bool WorkspaceSession::StartLoading(ProcessPtr stage) {
  std::shared_ptr<Loader> loader;
  {
    std::lock_guard lock(mu_);
    loader = loader_;
  }
  // Started outside the lock: the loader needs it to attach.
  if (!stage || loader->ctx->cancelled()) return false;
  stage->Run(loader->ctx, executor_, std::make_shared<LoaderOutput>(weak_from_this(), loader));
  return true;
}

void WorkspaceSession::attachFromLoader(const std::shared_ptr<ModelInstance>& instance, const Loader* from) {
  // Placed before attach so the journal entry and the model list see the final root and origin.
  PlaceInstance(*instance);
  // Loading has no caller to hand an error to: it is logged here.
  if (Error err = attach(instance, from)) {
    log::warning("Model could not be attached to workspace",
                 {{"workspace", UUID()}, {"model", instance->Uuid}, {"Error", err}});
  }
}

namespace {

// Process-wide: never twice the same stamp, and never a stamp before one already given, even when
// the clock stands still or steps back. A client that passes back the newest stamp it saw would
// otherwise miss an update stamped at or before it.
std::atomic<TimePoint::rep> lastStamp{0};

TimePoint nextStamp() {
  TimePoint::rep now = std::chrono::system_clock::now().time_since_epoch().count();
  TimePoint::rep last = lastStamp.load();
  TimePoint::rep next;
  // For example, with last at 100: a clock reading of 150 gives 150, while 100 or 90 give 101. A
  // failed exchange reloads last and tries again with the same now.
  do {
    next = now > last ? now : last + 1;
  } while (!lastStamp.compare_exchange_weak(last, next));
  return TimePoint(TimePoint::duration(next));
}

}  // namespace

// Requires mu_ to be held, since timestamp_ is guarded by it.
TimePoint WorkspaceSession::advanceTimestampLocked() {
  timestamp_ = nextStamp();
  return timestamp_;
}

// No loader is passed, so the loader check is skipped.
Error WorkspaceSession::AttachModel(std::shared_ptr<ModelInstance> instance) { return attach(std::move(instance), nullptr); }

Error WorkspaceSession::attach(std::shared_ptr<ModelInstance> instance, const Loader* from) {
  if (!instance) return {};
  if (sharing_) {
    {
      std::lock_guard lock(mu_);
      // A delivery from a replaced loader, or a model already attached, is ignored without error.
      if (from && loader_.get() != from) return {};
      if (models_.GetModel(instance->Uuid)) return {};
    }
    if (instance->InstanceUuid.empty()) instance->InstanceUuid = NewUuid();
    JournalEntry e;
    e.kind = JournalEntry::Kind::Append;
    e.model = instance->Uuid;
    e.storeUuid = instance->StoreUuid;
    e.embodiment = instance->EmbodimentUuid;
    e.instanceUuid = instance->InstanceUuid;
    e.matrix.assign(instance->TransformMatrix.begin(), instance->TransformMatrix.end());
    {
      std::lock_guard lock(pendingMu_);
      // Stored before record so that the catch-up inside record finds this instance. It is removed
      // again if record fails.
      pending_[e.instanceUuid] = instance;
    }
    Error err = record(e);
    if (err) {
      std::lock_guard lock(pendingMu_);
      pending_.erase(e.instanceUuid);
    }
    return err;
  }
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that InterruptAllLoading replaces the loader under: once it has
    // returned, nothing that an earlier loader delivered is attached any more.
    if (from && loader_.get() != from) return {};
    const std::string modelUuid = instance->Uuid;
    const std::string embodiment = instance->EmbodimentUuid;
    // A model that AddModel refuses changes nothing, not even the stamp.
    if (!models_.AddModel(std::move(instance))) return {};
    const TimePoint stamp = advanceTimestampLocked();
    if (embodiment.empty()) {
      log::info("Model is attached to workspace", {{"workspace", UUID()}, {"model", modelUuid}});
    } else {
      log::info("Model is attached to workspace",
                {{"workspace", UUID()}, {"model", modelUuid}, {"embodiment", embodiment}});
    }
    updates_.push_back({UpdateKind::AppendModels, stamp, {modelUuid}});
  }
  announce();
  return {};
}

Error WorkspaceSession::DetachModel(const Model& model) {
  if (sharing_) {
    // In shared mode the Delete is recorded even when the model is not attached; applying it then
    // changes nothing.
    JournalEntry e;
    e.kind = JournalEntry::Kind::Delete;
    e.model = model.Uuid;
    return record(e);
  }
  {
    std::lock_guard lock(mu_);
    // The stamp moves forward before the delete is checked, so a miss still advances Timestamp.
    const TimePoint stamp = advanceTimestampLocked();
    if (!models_.DeleteModel(model.Uuid)) return {};
    updates_.push_back({UpdateKind::DeleteModels, stamp, {model.Uuid}});
  }
  announce();
  log::info("Model is detached from workspace", {{"workspace", UUID()}, {"model", model.Uuid}});
  return {};
}

Error WorkspaceSession::DetachModelByURL(const ModelStoreURL& url) {
  // Resolved before the lock: a miss reads the URL's link file, and readers of every workspace
  // (the sync service) must not wait for that.
  std::string storeUuid;
  if (ModelUuidMap* map = models_.UuidMap()) {
    // storeUuid stays empty when there is no map or the lookup fails.
    if (auto found = map->GetUuid(url.String(), true); found.ok()) storeUuid = *found;
  }
  if (sharing_) {
    JournalEntry e;
    {
      std::lock_guard lock(mu_);
      models_.VisitModelInstances([&](ModelInstance& m) {
        // If several instances share the store uuid, the last one visited is the one detached.
        if (!storeUuid.empty() && m.StoreUuid == storeUuid) e.model = m.Uuid;
      });
    }
    // With no match a Touch is recorded, which only moves the timestamp.
    e.kind = e.model.empty() ? JournalEntry::Kind::Touch : JournalEntry::Kind::Delete;
    if (!e.model.empty()) log::trace("Detach the model", {{"workspace", UUID()}, {"model", url.String()}});
    return record(e);
  }
  {
    std::lock_guard lock(mu_);
    const TimePoint stamp = advanceTimestampLocked();
    auto removed = models_.DeleteModelByStoreUuid(storeUuid);
    if (!removed) return {};
    updates_.push_back({UpdateKind::DeleteModels, stamp, {removed->Uuid}});
    log::trace("Detach the model", {{"workspace", UUID()}, {"model", url.String()}});
  }
  announce();
  return {};
}

void WorkspaceSession::Clear() {
  if (sharing_) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::Clear;
    (void)record(e);
    return;
  }
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> uuids;
    models_.VisitModels([&](Model& m) { uuids.push_back(m.Uuid); });
    models_.ClearModels();
    // The stamp moves forward even when there was nothing to clear, but no update is added then.
    const TimePoint stamp = advanceTimestampLocked();
    if (uuids.empty()) return;
    updates_.push_back({UpdateKind::DeleteModels, stamp, std::move(uuids)});
  }
  announce();
}

std::shared_ptr<Model> WorkspaceSession::GetModel(const std::string& modelUuid) {
  std::lock_guard lock(mu_);
  return models_.GetModel(modelUuid);
}

std::vector<std::string> WorkspaceSession::GetModelsUuid() {
  std::lock_guard lock(mu_);
  std::vector<std::string> uuids;
  models_.VisitModels([&](Model& m) { uuids.push_back(m.Uuid); });
  return uuids;
}

std::vector<std::shared_ptr<ModelInstance>> WorkspaceSession::GetModelsList() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ModelInstance>> list;
  // Looks up each visited instance by uuid to return a shared pointer to it.
  models_.VisitModelInstances([&](ModelInstance& m) { list.push_back(models_.GetModelInstance(m.Uuid)); });
  return list;
}

std::shared_ptr<Model> WorkspaceSession::CheckGeometry(const std::string& repUuid) {
  std::lock_guard lock(mu_);
  return models_.CheckGeometry(repUuid);
}

std::shared_ptr<Model> WorkspaceSession::CheckMaterial(const std::string& materialUuid) {
  std::lock_guard lock(mu_);
  return models_.CheckMaterial(materialUuid);
}

TimePoint WorkspaceSession::Timestamp() {
  std::lock_guard lock(mu_);
  return timestamp_;
}

std::vector<Update> WorkspaceSession::Updates() {
  std::lock_guard lock(mu_);
  return updates_;
}

std::pair<std::vector<Update>, TimePoint> WorkspaceSession::UpdatesSince(TimePoint since) {
  std::lock_guard lock(mu_);
  return updatesSinceLocked(since);
}

std::vector<std::pair<std::vector<Update>, TimePoint>> WorkspaceSession::UpdatesSinceAll(
    const std::vector<std::shared_ptr<WorkspaceSession>>& workspaces, TimePoint since) {
  // Locked in address order, so two readers of overlapping sets cannot deadlock; a workspace
  // listed twice is locked once.
  std::vector<WorkspaceSession*> order;
  for (const auto& ws : workspaces) order.push_back(ws.get());
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(order.size());
  for (auto* ws : order) locks.emplace_back(ws->mu_);
  std::vector<std::pair<std::vector<Update>, TimePoint>> out;
  out.reserve(workspaces.size());
  // Results follow the given list, duplicates included, not the lock order.
  for (const auto& ws : workspaces) out.push_back(ws->updatesSinceLocked(since));
  return out;
}

std::pair<std::vector<Update>, TimePoint> WorkspaceSession::updatesSinceLocked(TimePoint since) {
  std::vector<Update> out;
  // A stamp at or after the current one gets no updates, only the current stamp to pass back next
  // time.
  if (!(since < timestamp_)) return {std::move(out), timestamp_};
  auto first = updates_.end();
  while (first != updates_.begin() && std::prev(first)->After(since)) --first;
  out.assign(first, updates_.end());
  return {std::move(out), timestamp_};
}

}  // namespace vyr

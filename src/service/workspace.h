// A workspace: the model instances that viewers look at together, the time-stamped record of
// its changes, the push event that announces them, and its loader, which runs loading stages and
// attaches the instances they deliver. Thread-safe; lock order: connection before workspace, and
// no lock is held while the push event fires.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/session_journal.h"
#include "common/context.h"
#include "model/models_list.h"
#include "service/executor.h"
#include "service/session.h"
#include "service/tasks/process.h"

namespace vyr {

// How workspaces are shared with the other replicas of a cluster; absent on a single node.
struct WorkspaceSharing {
  std::shared_ptr<SessionJournal> journal;
  // The instance that a change recorded by another replica describes, its model read from the
  // shared cache.
  std::function<Result<std::shared_ptr<ModelInstance>>(const JournalEntry&)> instance;
  // The journal keeps workspaces beyond their lifetimes (Workspaces.Keep).
  bool kept = false;
};

// A shared workspace is this replica's copy of the workspace the journal holds: every change,
// made here or elsewhere, is first appended to the workspace's log, which stamps it with the
// cluster's clock, and reaches the copy when the log is read; changes are applied in log order,
// so every replica's copy goes through the same states with the same time stamps.
class WorkspaceSession : public std::enable_shared_from_this<WorkspaceSession> {
 public:
  // A new, empty workspace with an idle loader. `uuidMap` (may be null) resolves URLs for
  // DetachModelByURL; loaders run on `executor` with contexts under `loadersRoot`.
  static std::shared_ptr<WorkspaceSession> Create(std::string uuid, std::chrono::nanoseconds timeout,
                                                  ModelUuidMap* uuidMap, Executor& executor, ContextPtr loadersRoot,
                                                  bool isDemo,
                                                  std::shared_ptr<const WorkspaceSharing> sharing = nullptr);
  // Ends the loader: loadings in progress are abandoned.
  ~WorkspaceSession();
  WorkspaceSession(const WorkspaceSession&) = delete;
  WorkspaceSession& operator=(const WorkspaceSession&) = delete;

  const std::string& UUID() const { return session_.UUID(); }
  TimePoint CreatedAt() const { return session_.CreatedAt(); }
  TimePoint ExpiredAt() const { return session_.ExpiredAt(); }
  bool IsDead() const { return session_.IsDead(); }
  // A shared workspace also extends its record in the journal, at most every tenth lifetime.
  void UpdateDeadLine();
  bool IsDemo() const { return isDemo_; }
  bool IsShared() const { return sharing_ != nullptr; }

  // Shared workspaces: reads the log entries not yet applied and applies them. Fails (kind
  // Unavailable) when the journal cannot be reached.
  Error CatchUp();
  // The journal announced the entry at `index` of the log: applied at once when everything before
  // it is, ignored when applied already, otherwise the copy catches up by reading the log.
  Error ApplyAnnounced(size_t index, const JournalEntry& entry);
  // CatchUp of several shared workspaces from one reading of their logs; returns the cluster's
  // time of that reading: every change recorded later is stamped after it.
  static Result<TimePoint> CatchUpAll(const std::vector<std::shared_ptr<WorkspaceSession>>& workspaces);

  // Attaches the instance under its model uuid and records an AppendModels update. A null
  // instance or an already attached model uuid changes nothing. Never fails on a single node; a
  // shared workspace fails when the change cannot be recorded in the journal.
  Error AttachModel(std::shared_ptr<ModelInstance> instance);
  // Removes the model's instance (recording a DeleteModels update when there was one); the time
  // stamp advances either way. Never fails.
  Error DetachModel(const Model& model);
  // As DetachModel, for the instance loaded from the URL's store uuid. Never fails.
  Error DetachModelByURL(const ModelStoreURL& url);
  // Detaches every model with one DeleteModels update (none when it was empty).
  void Clear();

  std::shared_ptr<Model> GetModel(const std::string& modelUuid);
  std::vector<std::string> GetModelsUuid();  // no fixed order
  std::vector<std::shared_ptr<ModelInstance>> GetModelsList();  // no fixed order
  std::shared_ptr<Model> CheckGeometry(const std::string& repUuid);
  std::shared_ptr<Model> CheckMaterial(const std::string& materialUuid);

  // Time of the last change; the zero time until the first. Stamps increase strictly across all
  // workspaces of the process.
  TimePoint Timestamp();
  std::vector<Update> Updates();
  // The updates stamped after `since` (in recording order) and the current Timestamp; none when
  // `since` is not before the Timestamp.
  std::pair<std::vector<Update>, TimePoint> UpdatesSince(TimePoint since);
  // UpdatesSince of every workspace, read at one instant (all their locks held together). With
  // stamps increasing across all workspaces, an update recorded later is stamped later than every
  // stamp returned here, so a reader that passes back the newest stamp misses nothing.
  static std::vector<std::pair<std::vector<Update>, TimePoint>> UpdatesSinceAll(
      const std::vector<std::shared_ptr<WorkspaceSession>>& workspaces, TimePoint since);
  Event& EvPushUpdate() { return evPushUpdate_; }
  // Called after each change of the model list, with no lock held and before the push event
  // fires, so that a kept record is written before viewers hear of the change. Set once,
  // before the workspace is handed to anyone.
  void SetOnChanged(std::function<void(WorkspaceSession&)> onChanged) { onChanged_ = std::move(onChanged); }

  // Restarts the loader: every loading in progress is abandoned, builds it started are
  // interrupted, and nothing more is attached for them once this returns.
  void InterruptAllLoading();
  // Hands a stage to the loader, which runs it and attaches the instances it delivers. False
  // (the stage is dropped) when the loader was restarted or ended meanwhile.
  bool StartLoading(ProcessPtr stage);

 private:
  struct Loader;
  class LoaderOutput;
  WorkspaceSession(std::string uuid, std::chrono::nanoseconds timeout, ModelUuidMap* uuidMap, Executor& executor,
                   ContextPtr loadersRoot, bool isDemo, std::shared_ptr<const WorkspaceSharing> sharing);
  // Shared workspaces: appends the change to the log and catches up.
  Error record(const JournalEntry& entry);
  // CatchUp with catchUpMu_ held.
  Error catchUpLocked();
  // Applies log entries that follow the applied ones; called with catchUpMu_ held.
  void applyEntries(std::vector<JournalEntry> entries);
  void initLoading();
  // After a change: the change callback, then the push event.
  void announce();
  TimePoint advanceTimestampLocked();
  std::pair<std::vector<Update>, TimePoint> updatesSinceLocked(TimePoint since);
  void attachFromLoader(const std::shared_ptr<ModelInstance>& instance, const Loader* from);
  // Attaches unless `from` (null for AttachModel) is no longer the current loader.
  Error attach(std::shared_ptr<ModelInstance> instance, const Loader* from);

  Session session_;
  std::mutex mu_;  // guards models_, timestamp_, updates_ and loader_
  ModelsList models_;
  TimePoint timestamp_{};
  std::vector<Update> updates_;
  Event evPushUpdate_;
  std::function<void(WorkspaceSession&)> onChanged_;
  std::shared_ptr<Loader> loader_;
  Executor& executor_;
  const ContextPtr loadersRoot_;
  const bool isDemo_;

  const std::shared_ptr<const WorkspaceSharing> sharing_;
  std::mutex catchUpMu_;  // one reader of the log at a time; taken before mu_
  size_t applied_ = 0;    // log entries applied, under catchUpMu_
  std::mutex pendingMu_;  // guards pending_
  // Instances this replica attached, by instance uuid, until their log entry is applied.
  std::unordered_map<std::string, std::shared_ptr<ModelInstance>> pending_;
  std::atomic<int64_t> extendedAt_{0};  // steady-clock ns of the last extension in the journal
};

// Sets the instance's embodiment root and places its root node with the instance's matrix, as
// a loaded instance is placed before it is attached.
void PlaceInstance(ModelInstance& instance);

using WorkspacePtr = std::shared_ptr<WorkspaceSession>;

}  // namespace vyr

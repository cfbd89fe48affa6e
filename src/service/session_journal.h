// Connections and workspaces shared by the replicas of a cluster: the interface the service core
// consumes (cluster/ implements it over Redis). Each replica keeps its own copy of the
// workspaces and connections it serves; the journal is where they meet: the records
// of connections (their workspaces) and workspaces (kind, lifetime), the log of each workspace's
// changes stamped by one clock for the whole cluster, and the notice that a workspace changed.
// A replica records its own changes in the log and applies the log, in log order, to its copy.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/timestamp.h"

namespace vyr {

// One change of a workspace.
struct JournalEntry {
  enum class Kind { Append, Delete, Clear, Touch };
  Kind kind = Kind::Touch;
  TimePoint stamp{};  // set by the journal
  std::string model;  // Append, Delete: the model uuid
  // Append: what another replica needs to place the same instance.
  std::string storeUuid, embodiment, instanceUuid;
  std::vector<float> matrix;
};

// The journal's notice that a workspace's log grew: the entry appended and its index in the log,
// so that a copy that has applied everything before it applies it without reading the log.
struct JournalNotice {
  std::string workspace;  // "" after a lost subscription: any workspace may have changed
  std::optional<JournalEntry> entry;  // none when the notice does not carry it: read the log
  size_t index = 0;
};

struct WorkspaceRecord {
  bool demo = false;
  std::chrono::nanoseconds lifetime{};
};

// Log entries of several workspaces, read at one instant, and the cluster's time then: every
// entry appended later is stamped after it.
struct JournalSnapshot {
  std::vector<std::vector<JournalEntry>> entries;  // per workspace asked for
  TimePoint now{};
};

class SessionJournal {
 public:
  virtual ~SessionJournal() = default;

  virtual Error CreateWorkspace(const std::string& uuid, const WorkspaceRecord& record) = 0;
  // None when no replica knows the workspace (or it has expired).
  virtual Result<std::optional<WorkspaceRecord>> FindWorkspace(const std::string& uuid) = 0;
  virtual Error ExtendWorkspace(const std::string& uuid, std::chrono::nanoseconds lifetime) = 0;
  // Appends the change to the workspace's log with the cluster's next time stamp; returns it.
  virtual Result<TimePoint> Append(const std::string& workspace, const JournalEntry& entry) = 0;
  // For each (workspace, first index): the log entries from that index on.
  virtual Result<JournalSnapshot> Read(const std::vector<std::pair<std::string, size_t>>& from) = 0;

  virtual Error CreateConnection(const std::string& uuid, std::chrono::nanoseconds lifetime) = 0;
  // The connection's workspaces in the order they were added; none when unknown or expired.
  virtual Result<std::optional<std::vector<std::string>>> ConnectionWorkspaces(const std::string& uuid) = 0;
  virtual Error AddConnectionWorkspace(const std::string& uuid, const std::string& workspace) = 0;
  virtual Error ExtendConnection(const std::string& uuid, std::chrono::nanoseconds lifetime) = 0;

  // `changed` is called for each entry appended to a workspace's log, in the order of the
  // appends, from a thread of the journal's. Set once, before use.
  virtual void OnChanged(std::function<void(const JournalNotice&)> changed) = 0;
};

}  // namespace vyr

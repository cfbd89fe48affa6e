// Workspaces that outlast their sessions: each kept workspace's model list (per model its cache
// object, embodiment and placement) in one small JSON file of its own, rewritten atomically on
// each change, so a link to the workspace opens it again after it expired or the service
// restarted. Records unused for the retention time are removed by a sweep. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/matrix.h"

namespace vyr {

// One model of a kept workspace: what loading it from the cache again needs.
struct KeptModel {
  std::string model;       // the model uuid it had (informative: the cache says what it is now)
  std::string storeUuid;   // the cache object it was loaded from
  std::string embodiment;  // empty for the default variant
  TransformMatrix matrix = identityTransform();
};

class WorkspaceKeeper {
 public:
  // Records live in `directory` (made when missing); a record unused for `retention` is removed
  // by Sweep (a zero retention keeps records for good).
  WorkspaceKeeper(std::string directory, std::chrono::seconds retention);

  const std::string& directory() const { return directory_; }

  // Writes the workspace's record: a temporary file, flushed to disk, renamed over the old one.
  // `models` is called for the list to write; a Save that arrives while another for the same
  // workspace is writing leaves the writing to that one, which then writes once more, so the
  // last state always reaches the disk. Failures are logged.
  void Save(const std::string& workspace, const std::function<std::vector<KeptModel>()>& models);
  // The kept models; none when the workspace has no record (or `workspace` is no uuid). A
  // record that cannot be read or is damaged is an error that says which file and why.
  Result<std::optional<std::vector<KeptModel>>> Read(const std::string& workspace);
  // Marks the record as used now (its file's modification time is its last use).
  void Touch(const std::string& workspace);
  // Removes the records unused for longer than the retention, except those `isLive` names,
  // which count as used now; also temporary files a crash left. Returns how many records went.
  size_t Sweep(const std::function<bool(const std::string&)>& isLive);

 private:
  std::string pathOf(const std::string& workspace) const;
  Error write(const std::string& workspace, const std::vector<KeptModel>& models);

  const std::string directory_;
  const std::chrono::seconds retention_;
  std::mutex mu_;
  // Workspaces being written, and whether another Save came meanwhile.
  std::unordered_map<std::string, bool> saving_;
};

}  // namespace vyr

/*
 * Keeps each workspace's record as "<uuid>.json" in one directory. Save lets only one thread write
 * a given record at a time; calls that arrive meanwhile only raise a flag in saving_, and the
 * writer then writes once more. write goes through a hidden temporary file with a unique name,
 * then fsync, rename over the record, and a sync of the directory. Read parses a record back into
 * KeptModel values and checks it, and a missing file means no record. Touch and Sweep treat the
 * file's modification time as its last use, and Sweep also removes old temporaries left by
 * interrupted writes.
 */
#include "service/workspace_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/timestamp.h"
#include "common/uuid.h"

namespace vyr {
namespace {

using json = nlohmann::json;

// A record: {"workspace": uuid, "models": [{"model", "store", "embodiment", "matrix": [16]}]}.
constexpr const char* kSuffix = ".json";
// Temporary names start with "." and end with this suffix, so Sweep can tell them from records. A
// record name never starts with ".", since workspaceOfName accepts only a uuid before ".json".
constexpr const char* kTempSuffix = ".tmp";
// A temporary file younger than this may belong to a writer at work.
constexpr auto kStaleTemporary = std::chrono::minutes(1);

// Builds the error message from the operation, the path and the strerror text of `err`, e.g. "open
// /dir/x.json: No such file or directory".
Error fileError(const char* op, const std::string& path, int err) {
  return Error::other(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Loops because write may accept only part of the buffer. EINTR retries. A zero-byte write is
// reported as EIO so the loop cannot spin forever.
Error writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fileError("write", path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

// The rename itself reaches the disk only with its directory.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes the matrix as a plain array of floats, so the record holds the 16 numbers in the same
// order that fromJson reads them back.
json toJson(const std::string& workspace, const std::vector<KeptModel>& models) {
  json list = json::array();
  for (const KeptModel& m : models) {
    list.push_back({{"model", m.model},
                    {"store", m.storeUuid},
                    {"embodiment", m.embodiment},
                    {"matrix", std::vector<float>(m.matrix.begin(), m.matrix.end())}});
  }
  return {{"workspace", workspace}, {"models", std::move(list)}};
}

// Rejects the whole record at the first bad model rather than skipping it, so Read returns either
// all kept models or an error. The "workspace" field must match the requested uuid, so a record
// copied under another file name is refused.
Result<std::vector<KeptModel>> fromJson(const json& j, const std::string& workspace) {
  if (!j.is_object()) return Error::other("not a JSON object");
  if (j.value("workspace", "") != workspace) return Error::other("it names another workspace");
  auto list = j.find("models");
  if (list == j.end() || !list->is_array()) return Error::other("no list of models");
  std::vector<KeptModel> models;
  for (const json& item : *list) {
    KeptModel m;
    auto text = [&](const char* key, std::string& out) {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!item.is_object() || !text("model", m.model) || !text("store", m.storeUuid) ||
        !text("embodiment", m.embodiment) || !LooksLikeUuid(m.storeUuid)) {
      // The number in the message counts from 1. The failing model has not been pushed yet, so the
      // first bad item reports "model 1".
      return Error::other("model " + std::to_string(models.size() + 1) + " is incomplete");
    }
    auto matrix = item.find("matrix");
    // The placement must have exactly as many entries as TransformMatrix, and each entry must be a
    // number. An array of 15, or one containing a string, fails here.
    if (matrix == item.end() || !matrix->is_array() || matrix->size() != m.matrix.size()) {
      return Error::other("model " + std::to_string(models.size() + 1) + " has no placement of 16 numbers");
    }
    for (size_t i = 0; i < m.matrix.size(); ++i) {
      if (!(*matrix)[i].is_number()) return Error::other("model " + std::to_string(models.size() + 1) + " has no placement of 16 numbers");
      m.matrix[i] = (*matrix)[i].get<float>();
    }
    models.push_back(std::move(m));
  }
  return models;
}

// "<uuid>.json" -> the uuid; empty for any other name.
std::string workspaceOfName(const std::string& name) {
  const size_t suffix = std::strlen(kSuffix);
  // The name must be longer than the suffix, so ".json" alone gives empty. "abc.json" gives "abc",
  // which LooksLikeUuid then rejects, so it also yields empty.
  if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSuffix) != 0) return {};
  std::string uuid = name.substr(0, name.size() - suffix);
  return LooksLikeUuid(uuid) ? uuid : std::string();
}

}  // namespace

WorkspaceKeeper::WorkspaceKeeper(std::string directory, std::chrono::seconds retention)
    : directory_(std::move(directory)), retention_(retention) {
  std::error_code ec;
  // Uses the error_code overload, so a failure is only logged. Later writes into the directory
  // will then fail and be logged by Save.
  std::filesystem::create_directories(directory_, ec);
  if (ec) log::error("Directory of kept workspaces could not be made", {{"path", directory_}, {"Error", ec.message()}});
}

std::string WorkspaceKeeper::pathOf(const std::string& workspace) const {
  return directory_ + "/" + workspace + kSuffix;
}

void WorkspaceKeeper::Save(const std::string& workspace, const std::function<std::vector<KeptModel>()>& models) {
  // A name that is not a uuid is ignored silently. This also keeps path characters such as "/" out
  // of pathOf.
  if (!LooksLikeUuid(workspace)) return;
  {
    std::lock_guard lock(mu_);
    // try_emplace inserts only when no writer is active for this workspace. The thread that
    // inserts becomes the writer; any other thread marks the entry and leaves.
    auto [it, first] = saving_.try_emplace(workspace, false);
    if (!first) {
      it->second = true;  // the writer at work writes once more
      return;
    }
  }
  // models() is called on every pass, outside mu_, so each write takes the list as it is now.
  // Trace: A writes; B arrives and sets the flag; A clears it and writes again with the newer
  // list; A finds it clear and erases the entry.
  for (;;) {
    if (Error err = write(workspace, models())) {
      log::error("Kept workspace could not be written", {{"workspace", workspace}, {"Error", err}});
    }
    std::lock_guard lock(mu_);
    auto it = saving_.find(workspace);
    if (!it->second) {
      saving_.erase(it);
      return;
    }
    it->second = false;
  }
}

Error WorkspaceKeeper::write(const std::string& workspace, const std::vector<KeptModel>& models) {
  // The process id plus a per-process serial number make every temporary name unique. O_EXCL then
  // refuses to open a file that already exists instead of writing into another writer's file.
  static std::atomic<uint64_t> serial{0};
  const std::string path = pathOf(workspace);
  const std::string tmp = directory_ + "/." + workspace + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(++serial) + kTempSuffix;
  const std::string text = toJson(workspace, models).dump() + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fileError("open", tmp, errno);
  Error err = writeAll(fd, text, tmp);
  // fsync runs before the rename, so the record's name never points at a file whose contents have
  // not reached the disk. An error from close is kept only when nothing failed earlier.
  if (!err && ::fsync(fd) != 0) err = fileError("fsync", tmp, errno);
  if (::close(fd) != 0 && !err) err = fileError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = fileError("rename", path, errno);
  // On any failure the temporary file is removed and the previous record stays in place untouched.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  syncDirectory(directory_);
  return {};
}

Result<std::optional<std::vector<KeptModel>>> WorkspaceKeeper::Read(const std::string& workspace) {
  using Found = std::optional<std::vector<KeptModel>>;
  // A name that is not a uuid is reported as "no record", not as an error, the same as a missing
  // file.
  if (!LooksLikeUuid(workspace)) return Found();
  const std::string path = pathOf(workspace);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only ENOENT means the workspace has no record. Any other open failure, such as missing
    // permission, is returned as an error.
    if (errno == ENOENT) return Found();
    return fileError("open", path, errno);
  }
  std::stringstream text;
  text << in.rdbuf();
  // Parses without exceptions (the third argument is false). Malformed text yields a discarded
  // value, which is checked on the next line.
  json j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) return Error::other("Kept workspace " + path + " is damaged: not JSON");
  auto models = fromJson(j, workspace);
  if (!models.ok()) return Error::other("Kept workspace " + path + " is damaged: " + models.error().message());
  return Found(std::move(*models));
}

void WorkspaceKeeper::Touch(const std::string& workspace) {
  if (!LooksLikeUuid(workspace)) return;
  (void)::utimensat(AT_FDCWD, pathOf(workspace).c_str(), nullptr, 0);
}

size_t WorkspaceKeeper::Sweep(const std::function<bool(const std::string&)>& isLive) {
  DIR* dir = ::opendir(directory_.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  for (const std::string& name : names) {
    const std::string path = directory_ + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Uses whole seconds of the modification time, which is the last Save or Touch.
    const auto used = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A temporary file is removed only once it is older than kStaleTemporary, so a write still in
    // progress keeps its file.
    if (name.front() == '.' && name.ends_with(kTempSuffix)) {
      if (now - used > kStaleTemporary) ::unlink(path.c_str());
      continue;
    }
    const std::string workspace = workspaceOfName(name);
    if (workspace.empty()) continue;
    // A live workspace gets its record touched now. Its retention is then counted from this sweep,
    // not from its last change.
    if (isLive(workspace)) {
      Touch(workspace);
      continue;
    }
    // A zero retention keeps every record. Otherwise a record is removed only when unused for
    // strictly longer than the retention.
    if (retention_.count() == 0 || now - used <= retention_) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      log::info("Kept workspace is removed after its retention time",
                {{"workspace", workspace}, {"lastUsed", FormatRfc3339(used)}});
    }
  }
  return removed;
}

}  // namespace vyr

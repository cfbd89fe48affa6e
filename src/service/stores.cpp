#include "service/stores.h"

#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "common/paths.h"

namespace vyr {
namespace fs = std::filesystem;

namespace {

Error statError(const std::string& path, int err) {
  std::string msg = "stat " + path + ": " + std::strerror(err);
  // A path through a file, or one the file system cannot hold, names nothing as well.
  const bool missing = err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
  return missing ? Error::notFound(msg) : Error::other(msg);
}

// From the last "." of the last path element to the end; empty without a dot.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// The extension an upload keeps in its temporary file name, so the import picks the reader the
// client's name implies: the client path's extension when it is a short run of letters, digits,
// "_", "-" or "+", else ".vyr". Client text reaches the name only through that filter.
std::string uploadExtension(const std::string& clientPath) {
  const std::string ext = extensionOf(clientPath);
  if (ext.size() < 2 || ext.size() > 33) return ".vyr";
  for (size_t i = 1; i < ext.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(ext[i]);
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '+') return ".vyr";
  }
  return ext;
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::other("write " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Error PathOutsideStoreError() { return Error::other("Path to the model is outside the models directory"); }

Error CheckPathElements(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error::other("Path to the model holds a NUL byte");
  if (path.size() > kMaxPathBytes) {
    return Error::other("Path to the model is longer than " + std::to_string(kMaxPathBytes) + " bytes");
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > kMaxPathElementBytes) {
      return Error::other("A name in the path to the model is longer than " + std::to_string(kMaxPathElementBytes) +
                          " bytes");
    }
    start = end + 1;
  }
  return {};
}

bool IsSafeCacheKey(const std::string& key) {
  if (key.empty() || key == "." || key == ".." || key.size() > kMaxPathElementBytes) return false;
  return key.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool IsPathInsideStore(const std::string& path) {
  if (CheckPathElements(path)) return false;
  const std::string clean = CleanPath(path);
  if (!clean.empty() && clean[0] == '/') return false;
  if (clean == "..") return false;
  if (clean.size() > 2 && (clean.compare(0, 3, "../") == 0 || clean.compare(0, 3, "..\\") == 0)) return false;
  return true;
}

// ---- local ----

bool LocalModelsStore::IsCorrectPath(const std::string& path) { return IsPathInsideStore(path); }

// The models directory joined with the path. Refusing escaping paths here keeps every file
// operation of this store inside the directory, whoever the caller is.
Result<std::string> LocalModelsStore::joined(const std::string& path) {
  if (!IsCorrectPath(path)) return PathOutsideStoreError();
  return CleanPath(localStoreDir_ + "/" + path);
}

Result<std::optional<ModelInfo>> LocalModelsStore::GetModelInfo(const std::string& path, CacheObjectType kind,
                                                                bool noCreate) {
  auto full = joined(path);
  if (!full.ok()) return full.error();
  struct stat st {};
  if (::stat(full->c_str(), &st) != 0) return statError(*full, errno);
  if (S_ISDIR(st.st_mode)) return std::optional<ModelInfo>();
  ModelInfo info;
  info.LocalPath = *full;
  info.StoreUuid.ObjectType = kind;
  if (kind == kCacheModel) {
    auto uuid = modelUuidMap_->GetUuid(Name() + "://" + path, noCreate);
    if (!uuid.ok()) return uuid.error();
    info.StoreUuid.Uuid = *uuid;
  }
  return std::optional<ModelInfo>(std::move(info));
}

Result<bool> LocalModelsStore::IsDir(const std::string& path) {
  auto full = joined(path);
  if (!full.ok()) return full.error();
  struct stat st {};
  if (::stat(full->c_str(), &st) != 0) return statError(*full, errno);
  return S_ISDIR(st.st_mode);
}

Error LocalModelsStore::Walk(const std::string& path, const std::function<Error(const ModelInfo&)>& visit,
                             const re2::RE2* pattern) {
  auto full = joined(path);
  if (!full.ok()) return full.error();
  struct stat st {};
  if (::stat(full->c_str(), &st) != 0) return statError(*full, errno);
  if (!S_ISDIR(st.st_mode)) return {};
  return walkDir(*full, visit, pattern);
}

Error LocalModelsStore::walkDir(const std::string& dir, const std::function<Error(const ModelInfo&)>& visit,
                                const re2::RE2* pattern) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;  // name, is directory (not following links)
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    const bool isDir = it->is_directory(typeEc) && !it->is_symlink(typeEc);
    if (typeEc) return Error::other("lstat " + it->path().string() + ": " + typeEc.message());
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  if (ec) return Error::other("open " + dir + ": " + ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    const std::string full = dir + "/" + name;
    if (isDir) {
      if (Error err = walkDir(full, visit, pattern)) return err;
      continue;
    }
    if (pattern && !RE2::PartialMatch(extensionOf(name), *pattern)) continue;
    const std::string rel = fs::path(full).lexically_relative(CleanPath(localStoreDir_)).generic_string();
    auto uuid = modelUuidMap_->GetUuid(Name() + "://" + rel, false);
    if (!uuid.ok()) return uuid.error();
    ModelInfo info;
    info.LocalPath = full;
    info.StoreUuid = {*uuid, kCacheModel};
    if (Error err = visit(info)) return err;
  }
  return {};
}

// ---- incoming ----

std::string IncomingModelsStore::UploadDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  return (fs::path(base) / "orvane-webviewer").string();
}

Result<std::optional<ModelInfo>> IncomingModelsStore::GetModelInfo(const std::string& path, CacheObjectType kind,
                                                                   bool noCreate) {
  ModelInfo info;
  info.StoreUuid.ObjectType = kind;
  {
    std::lock_guard lock(urlToRealPathMutex_);
    if (auto it = urlToRealPath_.find(path); it != urlToRealPath_.end()) info.LocalPath = it->second;
  }
  if (kind != kCacheModel) {
    info.StoreUuid.Uuid = path;
    return std::optional<ModelInfo>(std::move(info));
  }
  // Only an uploaded file earns a uuid: a name nobody uploaded would otherwise leave a link
  // file behind for good. Without a file the uuid is looked up (an earlier upload's cache).
  const bool uploaded = !info.LocalPath.empty();
  auto uuid = modelUuidMap_->GetUuid(Name() + "://" + path, noCreate || !uploaded);
  if (!uuid.ok()) return uuid.error();
  if (uuid->empty() && !uploaded) return Error::notFound("No uploaded file for the path " + path);
  info.StoreUuid.Uuid = *uuid;
  return std::optional<ModelInfo>(std::move(info));
}

// Decodes the upload straight into a new file of the upload directory and returns its path.
// A content that is not base64 fails before anything is created; a failed write removes the file.
Result<std::string> IncomingModelsStore::writeUpload(const std::string& base64Content, const std::string& path) {
  if (Error bad = DecodeBase64Std(base64Content, nullptr)) return bad;
  const std::string dir = UploadDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return statError(dir, errno);
    ::mkdir(dir.c_str(), 0700);  // a failure shows in the status query below
    if (::stat(dir.c_str(), &st) != 0) return statError(dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::other("Cannot save temporary file: " + dir + "is a file, but must be a catalog");
  }
  const std::string extension = uploadExtension(path);
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::string file;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    file = dir + "/model-" + std::to_string(rng() % 4294967296u) + extension;
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Error::other("open " + file + ": " + std::strerror(errno));
  }
  if (fd < 0) return Error::other("open " + file + ": " + std::strerror(EEXIST));
  Error err = DecodeBase64Std(base64Content, [&](std::string_view piece) { return writeAll(fd, piece, file); });
  ::close(fd);
  if (err) {
    ::unlink(file.c_str());
    return err;
  }
  return file;
}

Error IncomingModelsStore::AddFile(const std::string& base64Content, const std::string& path) {
  auto file = writeUpload(base64Content, path);
  if (!file.ok()) return file.error();
  std::lock_guard lock(urlToRealPathMutex_);
  urlToRealPath_[path] = *file;
  return {};
}

Result<std::optional<std::string>> IncomingModelsStore::HoldUpload(const std::string& base64Content,
                                                                   const std::string& path) {
  {
    std::lock_guard lock(urlToRealPathMutex_);
    if (!heldPaths_.insert(path).second) return std::optional<std::string>();
  }
  auto file = writeUpload(base64Content, path);
  std::lock_guard lock(urlToRealPathMutex_);
  if (!file.ok()) {
    heldPaths_.erase(path);
    return file.error();
  }
  urlToRealPath_[path] = *file;
  return std::optional<std::string>(*file);
}

void IncomingModelsStore::ReleaseUpload(const std::string& path, const std::string& file) {
  std::lock_guard lock(urlToRealPathMutex_);
  ::unlink(file.c_str());
  if (auto it = urlToRealPath_.find(path); it != urlToRealPath_.end() && it->second == file) urlToRealPath_.erase(it);
  heldPaths_.erase(path);
}

Error IncomingModelsStore::RemoveFile(const std::string& path) {
  std::lock_guard lock(urlToRealPathMutex_);
  std::string file;
  if (auto it = urlToRealPath_.find(path); it != urlToRealPath_.end()) file = it->second;
  urlToRealPath_.erase(path);
  if (::unlink(file.c_str()) != 0) {
    int err = errno;
    std::string msg = "remove " + file + ": " + std::strerror(err);
    // A path through a file, or one the file system cannot hold, names nothing as well.
  const bool missing = err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
  return missing ? Error::notFound(msg) : Error::other(msg);
  }
  return {};
}

// ---- uuid ----

Result<std::optional<ModelInfo>> CachedModelsStore::GetModelInfo(const std::string& path, CacheObjectType kind,
                                                                 bool) {
  if (!IsSafeCacheKey(path)) return Error::other("Path is not a valid cache object uuid");
  ModelInfo info;
  info.StoreUuid = {path, kind};
  return std::optional<ModelInfo>(std::move(info));
}

// ---- base64 ----

namespace {
Error illegalBase64(std::size_t at) { return Error::other("illegal base64 data at input byte " + std::to_string(at)); }
}  // namespace

Error DecodeBase64Std(const std::string& text, const std::function<Error(std::string_view)>& sink) {
  Error sinkErr;
  std::function<bool(std::string_view)> each;
  if (sink) {
    each = [&](std::string_view piece) {
      sinkErr = sink(piece);
      return sinkErr.ok();
    };
  }
  std::size_t at = 0;
  if (DecodeBase64To(text, false, each, &at)) return {};
  if (sinkErr) return sinkErr;
  return illegalBase64(at);
}

Result<std::string> DecodeBase64Std(const std::string& text) {
  std::size_t at = 0;
  auto out = DecodeBase64(text, false, &at);
  if (!out) return illegalBase64(at);
  return std::move(*out);
}

}  // namespace vyr

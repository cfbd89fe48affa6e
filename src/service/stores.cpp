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
#include <set>
#include <tuple>
#include <utility>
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

// Length of the UTF-8 sequence that starts text[at] (1 to 4), or 0 when it is no valid sequence
// (stray continuation bytes, overlong forms, surrogates, values past U+10FFFF, cut short).
size_t utf8SequenceAt(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (size == 0 || lead > 0xF4 || at + size > text.size()) return 0;
  for (size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second >= 0x90)) {
    return 0;
  }
  return size;
}

// The name an upload's file takes in its own folder: the last element of the client's path,
// so readers that name a part after its file (STL) name it as the client did. Its extension
// follows uploadExtension (a name without a plain one gets ".vyr" added); bytes that are no
// valid UTF-8 and control characters become "_"; the part before the extension is cut to at
// most 200 bytes on a character boundary; nothing left, "." or ".." give "model".
std::string uploadFileName(const std::string& clientPath) {
  const size_t slash = clientPath.rfind('/');
  const std::string base = slash == std::string::npos ? clientPath : clientPath.substr(slash + 1);
  const std::string ext = uploadExtension(base);
  std::string stem = extensionOf(base) == ext ? base.substr(0, base.size() - ext.size()) : base;
  constexpr size_t kMaxStem = 200;
  std::string safe;
  for (size_t at = 0; at < stem.size();) {
    const size_t n = utf8SequenceAt(stem, at);
    const unsigned char c = static_cast<unsigned char>(stem[at]);
    const std::string piece = n == 0 || c < 0x20 || c == 0x7F ? std::string("_") : stem.substr(at, n);
    if (safe.size() + piece.size() > kMaxStem) break;
    safe += piece;
    at += n == 0 ? 1 : n;
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "model";
  return safe + ext;
}

// Removes an upload's file and the folder made for it.
int removeUploadFile(const std::string& file) {
  const int result = ::unlink(file.c_str());
  const int err = errno;
  if (!file.empty()) ::rmdir(fs::path(file).parent_path().c_str());
  errno = err;
  return result;
}

// Each upload gets a folder of its own ("upload-<random>", made exclusively, so two uploads never
// share one) holding one file named after the client's (uploadFileName). Returns the file's path.
Result<std::string> makeUploadFolder(const std::string& dir, const std::string& path) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string folder;
  bool made = false;
  for (int attempt = 0; attempt < 10000 && !made; ++attempt) {
    folder = dir + "/upload-" + std::to_string(rng() % 4294967296u);
    made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return Error::other("mkdir " + folder + ": " + std::strerror(errno));
  }
  if (!made) return Error::other("mkdir " + folder + ": " + std::strerror(EEXIST));
  return folder + "/" + uploadFileName(path);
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
  info.Url = Name() + "://" + path;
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
    info.Url = Name() + "://" + rel;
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
  info.Url = Name() + "://" + path;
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

namespace {

// The upload directory, made when missing.
Result<std::string> uploadDir() {
  const std::string dir = IncomingModelsStore::UploadDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return statError(dir, errno);
    ::mkdir(dir.c_str(), 0700);  // a failure shows in the status query below
    if (::stat(dir.c_str(), &st) != 0) return statError(dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::other("Cannot save temporary file: " + dir + "is a file, but must be a catalog");
  }
  return dir;
}

// A new, empty file for the upload of `path`, open for writing, in a folder of its own.
Result<std::pair<int, std::string>> createUploadFile(const std::string& path) {
  auto dir = uploadDir();
  if (!dir.ok()) return dir.error();
  auto file = makeUploadFolder(*dir, path);
  if (!file.ok()) return file.error();
  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    ::rmdir(fs::path(*file).parent_path().c_str());
    return Error::other("open " + *file + ": " + std::strerror(err));
  }
  return std::make_pair(fd, *file);
}

// A new, empty file "model-<random>.part" of the upload directory, for a body still arriving.
Result<std::pair<int, std::string>> createPartFile() {
  auto dir = uploadDir();
  if (!dir.ok()) return dir.error();
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string file;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    file = *dir + "/model-" + std::to_string(rng() % 4294967296u) + ".part";
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Error::other("open " + file + ": " + std::strerror(errno));
  }
  if (fd < 0) return Error::other("open " + file + ": " + std::strerror(EEXIST));
  return std::make_pair(fd, file);
}

// Device and inode of every file some process has open (those this user may look at).
std::set<std::pair<dev_t, ino_t>> openFiles() {
  std::set<std::pair<dev_t, ino_t>> out;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(proc->path() / "fd", fdEc); !fdEc && fd != end; fd.increment(fdEc)) {
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert({st.st_dev, st.st_ino});
    }
  }
  return out;
}

}  // namespace

// Decodes the upload straight into a new file of the upload directory, in one pass, and returns
// its path. The file is made when the first decoded piece (64 KiB, or all of a smaller upload)
// is ready, so a text that is found not to be base64 before then creates nothing; a later
// fault, or a failed write, removes the file.
Result<std::string> IncomingModelsStore::writeUpload(const std::string& base64Content, const std::string& path) {
  int fd = -1;
  std::string file;
  auto create = [&]() -> Error {
    auto created = createUploadFile(path);
    if (!created.ok()) return created.error();
    std::tie(fd, file) = *created;
    return {};
  };
  Error err = DecodeBase64Std(base64Content, [&](std::string_view piece) -> Error {
    if (fd < 0) {
      if (Error failed = create()) return failed;
    }
    return writeAll(fd, piece, file);
  });
  if (!err && fd < 0) err = create();  // an empty upload is an empty file
  if (fd >= 0) ::close(fd);
  if (err) {
    if (!file.empty()) removeUploadFile(file);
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

Result<std::optional<std::string>> IncomingModelsStore::HoldUploadFile(std::unique_ptr<UploadFile> upload,
                                                                       const std::string& path) {
  {
    std::lock_guard lock(urlToRealPathMutex_);
    if (!heldPaths_.insert(path).second) return std::optional<std::string>();
  }
  auto refuse = [&](Error err) -> Result<std::optional<std::string>> {
    std::lock_guard lock(urlToRealPathMutex_);
    heldPaths_.erase(path);
    return err;
  };
  if (::close(std::exchange(upload->fd_, -1)) != 0) return refuse(Error::other("close " + upload->path_ + ": " + std::strerror(errno)));
  // The file takes the client's name in a folder of its own, as a decoded upload does.
  auto target = makeUploadFolder(fs::path(upload->path_).parent_path().string(), path);
  if (!target.ok()) return refuse(target.error());
  const std::string file = *target;
  if (::link(upload->path_.c_str(), file.c_str()) != 0) {
    Error err = Error::other("link " + file + ": " + std::strerror(errno));
    ::rmdir(fs::path(file).parent_path().c_str());
    return refuse(err);
  }
  ::unlink(upload->path_.c_str());
  upload->path_.clear();
  std::lock_guard lock(urlToRealPathMutex_);
  urlToRealPath_[path] = file;
  return std::optional<std::string>(file);
}

namespace {

struct StaleUpload {
  std::string path;
  dev_t dev;
  ino_t ino;
};

bool changedBefore(const struct stat& st, std::chrono::system_clock::time_point before) {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return changed < before;
}

// Regular files of a dead service's uploads: "model-*" bodies that were arriving, and the files
// in "upload-*" folders.
std::vector<StaleUpload> staleUploadFiles(const std::string& dir, std::chrono::system_clock::time_point before) {
  std::vector<StaleUpload> stale;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (name.rfind("model-", 0) == 0 && S_ISREG(st.st_mode) && changedBefore(st, before)) {
      stale.push_back({it->path().string(), st.st_dev, st.st_ino});
    } else if (name.rfind("upload-", 0) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code inEc;
      for (fs::directory_iterator in(it->path(), inEc); !inEc && in != end; in.increment(inEc)) {
        struct stat fst {};
        if (::lstat(in->path().c_str(), &fst) == 0 && S_ISREG(fst.st_mode) && changedBefore(fst, before))
          stale.push_back({in->path().string(), fst.st_dev, fst.st_ino});
      }
    }
  }
  return stale;
}

}  // namespace

size_t IncomingModelsStore::RemoveStaleUploads(std::chrono::system_clock::time_point before) {
  const std::string dir = UploadDir();
  const std::vector<StaleUpload> stale = staleUploadFiles(dir, before);
  if (stale.empty()) return 0;
  const auto open = openFiles();
  size_t removed = 0;
  for (const StaleUpload& c : stale) {
    if (open.count({c.dev, c.ino}) || ::unlink(c.path.c_str()) != 0) continue;
    ++removed;
    // An upload's folder goes with its file (rmdir leaves a folder that still holds one).
    if (fs::path(c.path).parent_path() != fs::path(dir)) ::rmdir(fs::path(c.path).parent_path().c_str());
  }
  return removed;
}

void IncomingModelsStore::ReleaseUpload(const std::string& path, const std::string& file) {
  std::lock_guard lock(urlToRealPathMutex_);
  removeUploadFile(file);
  if (auto it = urlToRealPath_.find(path); it != urlToRealPath_.end() && it->second == file) urlToRealPath_.erase(it);
  heldPaths_.erase(path);
}

Error IncomingModelsStore::RemoveFile(const std::string& path) {
  std::lock_guard lock(urlToRealPathMutex_);
  std::string file;
  if (auto it = urlToRealPath_.find(path); it != urlToRealPath_.end()) file = it->second;
  urlToRealPath_.erase(path);
  if (removeUploadFile(file) != 0) {
    int err = errno;
    std::string msg = "remove " + file + ": " + std::strerror(err);
    // A path through a file, or one the file system cannot hold, names nothing as well.
  const bool missing = err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
  return missing ? Error::notFound(msg) : Error::other(msg);
  }
  return {};
}

// ---- upload files ----

Result<std::unique_ptr<UploadFile>> UploadFile::Create() {
  auto created = createPartFile();
  if (!created.ok()) return created.error();
  return std::unique_ptr<UploadFile>(new UploadFile(created->first, created->second));
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error UploadFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      diskFull_ = errno == ENOSPC || errno == EDQUOT;
      return Error::other("write " + path_ + ": " + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- uuid ----

Result<std::optional<ModelInfo>> CachedModelsStore::GetModelInfo(const std::string& path, CacheObjectType kind,
                                                                 bool) {
  if (!IsSafeCacheKey(path)) return Error::other("Path is not a valid cache object uuid");
  ModelInfo info;
  info.StoreUuid = {path, kind};
  info.Url = Name() + "://" + path;
  return std::optional<ModelInfo>(std::move(info));
}

// ---- base64 ----

namespace {
Error illegalBase64(std::size_t at) {
  return Error::invalidArgument("illegal base64 data at input byte " + std::to_string(at));
}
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

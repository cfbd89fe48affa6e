#include "service/model_uuid_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "service/stores.h"

namespace vyr {
namespace fs = std::filesystem;

namespace {

// uuid (36) + blank + at least a two-character URL.
constexpr size_t kMinLinkContent = 39;

Error errnoError(const std::string& what, int err) {
  std::string msg = what + ": " + std::strerror(err);
  return err == ENOENT ? Error::notFound(msg) : Error::other(msg);
}

// Leftovers of a creation that was interrupted between writing and linking; never link files.
constexpr std::string_view kNewLinkPrefix = ".new-";

Error writeNewFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open " + path, errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errnoError("write " + path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errnoError("close " + path, errno);
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error::other("read " + path + ": is a directory");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errnoError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Link {
  std::string uuid;
  std::string url;
};

// One link file: none when it does not exist; an unreadable or malformed file is logged and
// gives none as well.
std::optional<Link> readLinkFile(const std::string& path, bool* exists = nullptr) {
  auto content = readWholeFile(path);
  if (exists) *exists = content.ok() || !content.error().is(ErrorKind::NotFound);
  if (!content.ok()) {
    if (!content.error().is(ErrorKind::NotFound)) {
      log::error("Read link file error", {{"Error", content.error()}, {"FileName", path}});
    }
    return std::nullopt;
  }
  // A uuid that could not name a cache file (a path such as "../../x") makes the link as good as
  // missing: the next lookup that may create one writes a new link over it.
  if (content->size() < kMinLinkContent || (*content)[36] != ' ' || !IsSafeCacheKey(content->substr(0, 36))) {
    log::error("Read link file error",
               {{"Error", "Link file content is incorrect (" + *content + ")"}, {"FileName", path}});
    return std::nullopt;
  }
  return Link{content->substr(0, 36), content->substr(37)};
}

// The link file names of the directory, in name order; creates the directory when it is missing.
Result<std::vector<std::string>> linkNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    fs::create_directories(dir, ec);
    if (ec) return Error::other("mkdir " + dir + ": " + ec.message());
    return names;
  }
  if (ec) return Error::other("open " + dir + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::other("readdirent " + dir + ": " + ec.message());
    std::string name = it->path().filename().string();
    if (name.compare(0, kNewLinkPrefix.size(), kNewLinkPrefix) != 0) names.push_back(std::move(name));
  }
  if (ec) return Error::other("readdirent " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

std::string ModelUuidMapFileLink::LinkFileName(const std::string& store, const std::string& path) {
  const std::string text = store + path;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH),
                      Base64Alphabet::UrlSafe);
}

std::optional<std::string> ModelUuidMapFileLink::lookup(const std::string& url) {
  std::shared_lock lock(mu_);
  auto it = urlToUuid_.find(url);
  if (it == urlToUuid_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> ModelUuidMapFileLink::GetUuid(const std::string& url, bool noCreate) {
  ModelStoreURL parsed;
  if (Error err = parsed.Parse(url)) return err;
  if (parsed.Store == "uuid") {
    // The uuid reaches the cache's file names: nothing that could leave the cache directory.
    if (!parsed.Path.empty() && !IsSafeCacheKey(parsed.Path)) return Error::other("Path is not a valid cache object uuid");
    return parsed.Path;
  }
  if (parsed.Store != "local" && parsed.Store != "incoming") return std::string();
  if (auto uuid = lookup(url)) return *uuid;
  if (!loaded_.load()) {
    // The directory could not be read at creation: try again.
    if (Error err = reInitMaps()) return err;
    if (auto uuid = lookup(url)) return *uuid;
  } else if (auto link = readLinkFile(linkDirName_ + "/" + LinkFileName(parsed.Store, parsed.Path));
             link && link->url == url) {
    // Linked by another process since the directory was read.
    record(url, link->uuid);
    return link->uuid;
  }
  if (noCreate) return std::string();
  return createLink(url, parsed);
}

std::optional<std::string> ModelUuidMapFileLink::lookupUrl(const std::string& uuid) {
  std::shared_lock lock(mu_);
  auto it = uuidToUrl_.find(uuid);
  if (it == uuidToUrl_.end()) return std::nullopt;
  return it->second;
}

std::string ModelUuidMapFileLink::GetUrl(const std::string& uuid) {
  if (auto url = lookupUrl(uuid)) return *url;
  // Perhaps linked by another process (another replica on the same cache) since the directory
  // was read.
  readNewLinks();
  return lookupUrl(uuid).value_or(std::string());
}

void ModelUuidMapFileLink::readNewLinks() {
  std::lock_guard scan(scanMu_);
  struct stat st {};
  if (::stat(linkDirName_.c_str(), &st) != 0) return;
  const int64_t mtime = nanos(st.st_mtim);
  const int64_t startedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
  // Unchanged since the last reading, which began well after that change: nothing new. (A link
  // made in the same tick of a coarse file-system clock as the last reading leaves the time as it
  // was, hence the second.)
  if (mtime == scannedMtime_ && scannedAt_ - mtime > 1000000000) return;
  auto names = linkNames(linkDirName_);
  if (!names.ok()) return;
  for (const auto& name : *names) {
    if (!readNames_.insert(name).second) continue;
    if (auto link = readLinkFile(linkDirName_ + "/" + name)) record(link->url, link->uuid);
  }
  scannedMtime_ = mtime;
  scannedAt_ = startedAt;
}

Error ModelUuidMapFileLink::DeleteLink(const ModelStoreURL& url) {
  const std::string path = linkDirName_ + "/" + LinkFileName(url.Store, url.Path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + path, errno);
  {
    // A link made again under this name is read again.
    std::lock_guard scan(scanMu_);
    readNames_.erase(LinkFileName(url.Store, url.Path));
  }
  std::unique_lock lock(mu_);
  auto it = urlToUuid_.find(url.String());
  if (it != urlToUuid_.end()) {
    uuidToUrl_.erase(it->second);
    urlToUuid_.erase(it);
  }
  return {};
}

void ModelUuidMapFileLink::record(const std::string& url, const std::string& uuid) {
  std::unique_lock lock(mu_);
  auto [it, added] = urlToUuid_.try_emplace(url, uuid);
  if (!added && it->second != uuid) {
    uuidToUrl_.erase(it->second);
    it->second = uuid;
  }
  uuidToUrl_[uuid] = url;
}

// The link file appears complete or not at all: the content is written to a new file of its own,
// which is then hard-linked under the URL's name. The link fails when that name exists, so of
// two tasks or processes creating the same URL's link exactly one wins, and the other reads the
// winner's uuid.
Result<std::string> ModelUuidMapFileLink::createLink(const std::string& url, const ModelStoreURL& parsed) {
  std::lock_guard create(createMu_);
  if (auto uuid = lookup(url)) return *uuid;  // created by another task while this one waited
  const std::string uuid = NewUuid();
  const std::string linkPath = linkDirName_ + "/" + LinkFileName(parsed.Store, parsed.Path);
  const std::string newPath = linkDirName_ + "/" + std::string(kNewLinkPrefix) + uuid;
  const std::string content = uuid + " " + url;
  Error err = writeNewFile(newPath, content);
  if (err.is(ErrorKind::NotFound)) {
    std::error_code ec;
    fs::create_directories(linkDirName_, ec);
    err = writeNewFile(newPath, content);
  }
  if (err) {
    ::unlink(newPath.c_str());
    record(url, uuid);  // kept in memory: the next lookup returns it
    return err;
  }
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } dropNew{newPath};
  if (::link(newPath.c_str(), linkPath.c_str()) == 0) {
    record(url, uuid);
    return uuid;
  }
  const int linkErr = errno;
  if (linkErr == EEXIST) {
    if (auto existing = readLinkFile(linkPath); existing && existing->url == url) {
      record(url, existing->uuid);
      return existing->uuid;
    }
  }
  // A malformed link file, or a file system without hard links: replace it whole.
  if (::rename(newPath.c_str(), linkPath.c_str()) != 0) {
    int renameErr = errno;
    record(url, uuid);
    return errnoError("rename " + newPath + " " + linkPath, renameErr);
  }
  record(url, uuid);
  return uuid;
}

Error ModelUuidMapFileLink::reInitMaps() {
  std::lock_guard scan(scanMu_);
  struct stat st {};
  const bool dated = ::stat(linkDirName_.c_str(), &st) == 0;
  const int64_t startedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
  auto names = linkNames(linkDirName_);
  if (!names.ok()) return names.error();
  if (dated) {
    scannedMtime_ = nanos(st.st_mtim);
    scannedAt_ = startedAt;
  }
  std::unordered_map<std::string, std::string> table;
  for (const auto& name : *names) {
    readNames_.insert(name);
    if (auto link = readLinkFile(linkDirName_ + "/" + name)) table[link->url] = link->uuid;
  }
  for (const auto& [url, uuid] : table) record(url, uuid);
  loaded_.store(true);
  return {};
}

std::pair<std::shared_ptr<ModelUuidMapFileLink>, Error> InitModelUuidMapFileLink(const std::string& cacheDirectory) {
  auto map = std::make_shared<ModelUuidMapFileLink>((fs::path(cacheDirectory) / "links").string());
  Error err = map->reInitMaps();
  return {map, err};
}

}  // namespace vyr

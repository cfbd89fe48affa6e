#include "service/model_uuid_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  if (content->size() < kMinLinkContent) {
    log::error("Read link file error",
               {{"Error", "Link file content is incorrect (" + *content + ")"}, {"FileName", path}});
    return std::nullopt;
  }
  return Link{content->substr(0, 36), content->substr(37)};
}

// Every link file of the directory, in name order; creates the directory when it is missing.
Result<std::unordered_map<std::string, std::string>> readLinks(const std::string& dir) {
  std::unordered_map<std::string, std::string> table;
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    fs::create_directories(dir, ec);
    if (ec) return Error::other("mkdir " + dir + ": " + ec.message());
    return table;
  }
  if (ec) return Error::other("open " + dir + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::other("readdirent " + dir + ": " + ec.message());
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error::other("readdirent " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.compare(0, kNewLinkPrefix.size(), kNewLinkPrefix) == 0) continue;
    bool exists = false;
    if (auto link = readLinkFile(dir + "/" + name, &exists)) table[link->url] = link->uuid;
  }
  return table;
}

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

std::string ModelUuidMapFileLink::GetUrl(const std::string& uuid) {
  std::shared_lock lock(mu_);
  auto it = uuidToUrl_.find(uuid);
  return it == uuidToUrl_.end() ? std::string() : it->second;
}

Error ModelUuidMapFileLink::DeleteLink(const ModelStoreURL& url) {
  const std::string path = linkDirName_ + "/" + LinkFileName(url.Store, url.Path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + path, errno);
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
  auto table = readLinks(linkDirName_);
  if (!table.ok()) return table.error();
  for (const auto& [url, uuid] : *table) record(url, uuid);
  loaded_.store(true);
  return {};
}

std::pair<std::shared_ptr<ModelUuidMapFileLink>, Error> InitModelUuidMapFileLink(const std::string& cacheDirectory) {
  auto map = std::make_shared<ModelUuidMapFileLink>((fs::path(cacheDirectory) / "links").string());
  Error err = map->reInitMaps();
  return {map, err};
}

}  // namespace vyr

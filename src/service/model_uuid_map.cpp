#include "service/model_uuid_map.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/log.h"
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

Error writeLinkFile(const std::string& path, const std::string& content) {
  // Written from the start without truncation: a link's content never changes length.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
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
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Error::other("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return errnoError("open " + path, errno ? errno : EIO);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error::other("read " + path + ": input/output error");
  return out.str();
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
    const std::string path = dir + "/" + name;
    auto content = readWholeFile(path);
    if (!content.ok()) {
      log::error("Read link file error", {{"Error", content.error()}, {"FileName", path}});
      continue;
    }
    if (content->size() < kMinLinkContent) {
      log::error("Read link file error",
                 {{"Error", "Link file content is incorrect (" + *content + ")"}, {"FileName", path}});
      continue;
    }
    table[content->substr(37)] = content->substr(0, 36);
  }
  return table;
}

}  // namespace

std::string ModelUuidMapFileLink::LinkFileName(const std::string& store, const std::string& path) {
  const std::string text = store + path;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  std::string name(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
  for (char& c : name) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return name;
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
  if (Error err = reInitMaps()) return err;
  if (auto uuid = lookup(url)) return *uuid;
  if (noCreate) return std::string();
  std::string uuid = NewUuid();
  // On a write failure the uuid stays recorded in memory: the next lookup returns it.
  if (Error err = writeUrlToUuid(url, uuid)) return err;
  return uuid;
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

Error ModelUuidMapFileLink::writeUrlToUuid(const std::string& url, const std::string& uuid) {
  {
    std::unique_lock lock(mu_);
    urlToUuid_[url] = uuid;
    uuidToUrl_[uuid] = url;
  }
  ModelStoreURL parsed;
  if (Error err = parsed.Parse(url)) return err;
  return writeLinkFile(linkDirName_ + "/" + LinkFileName(parsed.Store, parsed.Path), uuid + " " + url);
}

Error ModelUuidMapFileLink::reInitMaps() {
  auto table = readLinks(linkDirName_);
  if (!table.ok()) return table.error();
  std::unordered_map<std::string, std::string> inverse;
  for (const auto& [url, uuid] : *table) inverse[uuid] = url;
  std::unique_lock lock(mu_);
  urlToUuid_ = std::move(*table);
  uuidToUrl_ = std::move(inverse);
  return {};
}

std::pair<std::shared_ptr<ModelUuidMapFileLink>, Error> InitModelUuidMapFileLink(const std::string& cacheDirectory) {
  auto map = std::make_shared<ModelUuidMapFileLink>((fs::path(cacheDirectory) / "links").string());
  Error err = map->reInitMaps();
  return {map, err};
}

}  // namespace vyr

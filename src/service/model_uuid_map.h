// The persistent map from store URLs ("local://a/b.step") to stable model uuids. Each URL has a
// link file in the cache's "links" directory holding its uuid, named after the URL. The directory
// is read when the map is created; a lookup that misses then reads only the URL's own link file,
// so links written by other processes are picked up at the cost of one file, not of the whole
// directory. A uuid names no file: a uuid that misses reads the link files that appeared since
// the directory was last read, and only when the directory has changed since. Link files are created exclusively: every task and process that meets a new URL
// ends up with the uuid of the one link file that exists. Thread-safe; no file is read or
// written under the tables' lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/values.h"

namespace vyr {

class ModelUuidMapFileLink : public ModelUuidMap {
 public:
  explicit ModelUuidMapFileLink(std::string linkDirName) : linkDirName_(std::move(linkDirName)) {}

  // "uuid://x" gives x; "local" and "incoming" URLs give their recorded uuid, or with noCreate
  // unset a new one; other stores give "". A malformed URL fails with ErrorKind::UrlFormat. When
  // another task or process created the URL's link file first, its uuid is the answer. When the
  // new uuid's link file cannot be written the write error is returned, and the uuid stays
  // recorded in memory, so the next lookup returns it.
  Result<std::string> GetUuid(const std::string& url, bool noCreate) override;
  // "" when unknown, also after reading the link files other processes wrote meanwhile.
  std::string GetUrl(const std::string& uuid) override;
  // Removes the link file (a missing one is fine) and the URL's entries.
  Error DeleteLink(const ModelStoreURL& url) override;

  const std::string& LinkDirName() const { return linkDirName_; }

  // The link file name of a URL: URL-safe base64 (padded) of SHA-1(store bytes + path bytes).
  static std::string LinkFileName(const std::string& store, const std::string& path);

  // Reads every link file of the directory (creating it when missing) and merges them into the
  // tables: a link file's entry replaces the one in memory, entries without a file stay (their
  // file may be being written). On failure the tables stay as they are.
  Error reInitMaps();

 private:
  Result<std::string> createLink(const std::string& url, const ModelStoreURL& parsed);
  void record(const std::string& url, const std::string& uuid);
  std::optional<std::string> lookup(const std::string& url);
  std::optional<std::string> lookupUrl(const std::string& uuid);
  // Reads the link files not read before, unless the directory is unchanged since the last time.
  void readNewLinks();

  const std::string linkDirName_;
  std::atomic<bool> loaded_{false};  // the directory has been read once
  std::mutex createMu_;              // one creation at a time in this process
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> urlToUuid_;
  std::unordered_map<std::string, std::string> uuidToUrl_;

  std::mutex scanMu_;  // one directory reading at a time; guards the members below
  std::unordered_set<std::string> readNames_;  // link files read (or written) by this map
  int64_t scannedMtime_ = -1;  // the directory's modification time (ns) when last read
  int64_t scannedAt_ = 0;      // the wall clock (ns) when it was last read
};

// The map over "<cacheDirectory>/links", loaded. The map is returned even when loading failed
// (with empty tables); the error says why.
std::pair<std::shared_ptr<ModelUuidMapFileLink>, Error> InitModelUuidMapFileLink(const std::string& cacheDirectory);

}  // namespace vyr

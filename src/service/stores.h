// Model stores: where the source file of a store URL lives and under which uuid its cache is kept.
// "local" is the configured models directory, "incoming" holds uploaded files as temporary files,
// "uuid" addresses caches directly by uuid and has no files. Stores are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/values.h"

namespace re2 {
class RE2;
}

namespace vyr {

class ModelsStore {
 public:
  virtual ~ModelsStore() = default;
  virtual std::string Name() const = 0;
  // The models directory for "local"; empty otherwise.
  virtual std::string Address() const = 0;
  // Source file and cache key of a path. A directory gives no value and no error.
  virtual Result<std::optional<ModelInfo>> GetModelInfo(const std::string& path, CacheObjectType kind,
                                                        bool noCreate) = 0;
  // Calls `visit` for every model file under the directory path, in lexical order; `pattern`
  // (may be null) filters by file extension, dot included. A visitor error ends the walk.
  virtual Error Walk(const std::string& path, const std::function<Error(const ModelInfo&)>& visit,
                     const re2::RE2* pattern) = 0;
  virtual Result<bool> IsDir(const std::string& path) = 0;
  virtual bool IsCorrectPath(const std::string& path) = 0;
  // Stores standard base64 content under the path. Content that is not base64 fails with an
  // error of kind InvalidArgument.
  virtual Error AddFile(const std::string& base64Content, const std::string& path) = 0;
  virtual Error RemoveFile(const std::string& path) = 0;
};

// "Path to the model is outside the models directory".
Error PathOutsideStoreError();

// The longest name of one path element file systems take (NAME_MAX), and of a whole path.
inline constexpr size_t kMaxPathElementBytes = 255;
inline constexpr size_t kMaxPathBytes = 4095;
// Why a store path cannot name a file, whatever the store: it holds a NUL byte (which would
// end it early at the file system), an element longer than kMaxPathElementBytes, or is longer
// than kMaxPathBytes. No error for any other path.
Error CheckPathElements(std::string_view path);

// False for absolute paths, for paths that climb out of their directory after lexical
// cleaning ("..", "../x", "a/../../x") and for those CheckPathElements refuses; true for
// everything else, the empty path included.
bool IsPathInsideStore(const std::string& path);

// True when the text can only name a file inside the cache: not empty, not "." or "..", not
// longer than kMaxPathElementBytes, and without path separators or NUL.
bool IsSafeCacheKey(const std::string& key);

class LocalModelsStore : public ModelsStore {
 public:
  LocalModelsStore(std::string localStoreDir, std::shared_ptr<ModelUuidMap> map)
      : localStoreDir_(std::move(localStoreDir)), modelUuidMap_(std::move(map)) {}

  std::string Name() const override { return "local"; }
  std::string Address() const override { return localStoreDir_; }
  // Paths that IsCorrectPath refuses fail with PathOutsideStoreError, before any file access.
  Result<std::optional<ModelInfo>> GetModelInfo(const std::string& path, CacheObjectType kind,
                                                bool noCreate) override;
  Error Walk(const std::string& path, const std::function<Error(const ModelInfo&)>& visit,
             const re2::RE2* pattern) override;
  Result<bool> IsDir(const std::string& path) override;
  // False for absolute paths and for paths that climb out of the directory after cleaning.
  bool IsCorrectPath(const std::string& path) override;
  Error AddFile(const std::string&, const std::string&) override { return notSupported(); }
  Error RemoveFile(const std::string&) override { return notSupported(); }

 private:
  static Error notSupported() { return Error::other("Storage 'local' is not supported loading files"); }
  Result<std::string> joined(const std::string& path);
  Error walkDir(const std::string& dir, const std::function<Error(const ModelInfo&)>& visit, const re2::RE2* pattern);

  const std::string localStoreDir_;
  std::shared_ptr<ModelUuidMap> modelUuidMap_;
};

// A new file of the upload directory that an upload is decoded into while it arrives. Removed
// with the object unless an IncomingModelsStore has taken it over (HoldUploadFile).
class UploadFile {
 public:
  static Result<std::unique_ptr<UploadFile>> Create();
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  Error Append(std::string_view bytes);
  // The last Append failed because the file system is full (or the user's quota is spent).
  bool DiskFull() const { return diskFull_; }
  const std::string& Path() const { return path_; }

 private:
  friend class IncomingModelsStore;
  UploadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;  // empty once taken over
  bool diskFull_ = false;
};

class IncomingModelsStore : public ModelsStore {
 public:
  explicit IncomingModelsStore(std::shared_ptr<ModelUuidMap> map) : modelUuidMap_(std::move(map)) {}

  std::string Name() const override { return "incoming"; }
  std::string Address() const override { return {}; }
  // For a model, a uuid is created (unless noCreate) only for a path with an uploaded file;
  // a path without one keeps the uuid an earlier upload gave it, and one that never had any
  // fails with a not-found error.
  Result<std::optional<ModelInfo>> GetModelInfo(const std::string& path, CacheObjectType kind,
                                                bool noCreate) override;
  Error Walk(const std::string&, const std::function<Error(const ModelInfo&)>&, const re2::RE2*) override {
    return {};
  }
  Result<bool> IsDir(const std::string&) override { return false; }
  // Upload names follow the rule of the local store: a client naming an absolute or climbing
  // path is refused, though the upload itself always lands in the upload directory.
  bool IsCorrectPath(const std::string& path) override { return IsPathInsideStore(path); }
  // Decodes the content into a new temporary file in a folder of its own in the upload
  // directory ("upload-<random>/<name>"): the name is the last element of the path, made safe
  // (control characters and bytes that are no UTF-8 become "_", at most 200 bytes before the
  // extension), with the path's extension (".vyr" added when it has none that is safe in a
  // file name). Registers it for the path (an earlier file of the path stays on disk,
  // unregistered). The content is decoded once, into the file, without a pass to check it
  // first: a decoding failure removes the file (a fault in the first 64 KiB of decoded bytes
  // creates none) and returns the decoder's error (InvalidArgument).
  Error AddFile(const std::string& base64Content, const std::string& path) override;
  // Removes the file registered for the path and forgets it.
  Error RemoveFile(const std::string& path) override;

  // For uploads whose build is followed until it reports: stores the content as AddFile does and
  // holds the path until ReleaseUpload. While a path is held a second upload to it is refused
  // (no value, nothing written). Returns the file registered for this upload.
  Result<std::optional<std::string>> HoldUpload(const std::string& base64Content, const std::string& path);
  // Removes this upload's file, forgets the path's registration while it still names that file
  // (a later upload keeps its own), and releases the path.
  void ReleaseUpload(const std::string& path, const std::string& file);
  // As HoldUpload, for an upload already decoded into `file`: the file takes the extension of
  // the path and is registered for it. No value (and the file removed) while the path is held.
  Result<std::optional<std::string>> HoldUploadFile(std::unique_ptr<UploadFile> file, const std::string& path);

  // Removes what a service that ended without cleaning up (killed) left in the upload directory:
  // upload files last changed before `before` that no process has open (a build may still be
  // reading them). Other files stay. Returns how many were removed. For the start of a service,
  // which owns the directory (the lock file) and holds no uploads yet.
  static size_t RemoveStaleUploads(std::chrono::system_clock::time_point before);

  // $TMPDIR (or /tmp) + "/orvane-webviewer".
  static std::string UploadDir();

 private:
  std::shared_ptr<ModelUuidMap> modelUuidMap_;
  std::mutex urlToRealPathMutex_;
  std::unordered_map<std::string, std::string> urlToRealPath_;
  std::unordered_set<std::string> heldPaths_;  // under urlToRealPathMutex_

  // The last element of `path` names the file (see AddFile).
  Result<std::string> writeUpload(const std::string& base64Content, const std::string& path);
};

class CachedModelsStore : public ModelsStore {
 public:
  std::string Name() const override { return "uuid"; }
  std::string Address() const override { return {}; }
  // The path is the cache uuid; there is no file. A path that is not a safe cache key is refused.
  Result<std::optional<ModelInfo>> GetModelInfo(const std::string& path, CacheObjectType kind, bool) override;
  Error Walk(const std::string&, const std::function<Error(const ModelInfo&)>&, const re2::RE2*) override {
    return {};
  }
  Result<bool> IsDir(const std::string&) override { return false; }
  bool IsCorrectPath(const std::string& path) override { return IsSafeCacheKey(path); }
  Error AddFile(const std::string&, const std::string&) override { return {}; }
  Error RemoveFile(const std::string&) override { return {}; }
};

// Standard base64 with padding; the error (InvalidArgument) names the first bad input byte.
Result<std::string> DecodeBase64Std(const std::string& text);
// The same, handing the decoded bytes to `sink` in pieces of at most 64 KiB (plus a quantum) so
// the whole decoded text is never held; a sink error ends the decoding and is returned. A null
// sink only checks the text. On a decoding failure the pieces before it have been handed on.
Error DecodeBase64Std(const std::string& text, const std::function<Error(std::string_view)>& sink);

}  // namespace vyr

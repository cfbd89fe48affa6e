// The request loop of an import process: picks the plugin by file extension, clears the target
// cache object, runs the import through the plugin, writes the results with the cache writer
// and answers with progress lines and one final line per request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/fscache.h"
#include "common/channel.h"
#include "common/config.h"
#include "common/exit_watcher.h"
#include "common/import_exchange.h"
#include "plugins/cwraps/import_wrapper.h"

namespace vyr {

// What an import may expand into (0: no bound), and where uploads lie.
struct ImportLoopOptions {
  uint64_t maxNodes = 0;      // nodes of the model tree the plugin answers
  uint64_t maxTriangles = 0;  // triangles of the representations one import writes
  // Files directly in this folder are uploads: they arrive alone and are imported from a folder
  // of their own, so nothing they name can be found beside them. Empty: no uploads.
  std::string uploadDir;
};

// "The model expands to more than <limit> <what>".
std::string ExpansionRefusal(uint64_t limit, const std::string& what);

// One plugin library serving one or more extensions.
class importer {
 public:
  explicit importer(std::shared_ptr<ImportWrapper> wrap) : wrap_(std::move(wrap)) {}
  Error ProcessModel(const std::string& path, CachedObjectWriter& writer, UpdateProgress& progress,
                     const ImportLoopOptions& options = {});
  Error ProcessGeometry(const std::string& path, const std::string& geomUuid, CachedObjectWriter& writer,
                        UpdateProgress& progress, const ImportLoopOptions& options = {});
  // Triangles of what the last successful Process… call wrote.
  uint64_t writtenTriangles() const { return triangles_; }

 private:
  std::shared_ptr<ImportWrapper> wrap_;
  uint64_t triangles_ = 0;
};

class ImportPluginLoop {
 public:
  // Reads up to n bytes into buf; 0 at the end of the input.
  using Reader = std::function<size_t(char* buf, size_t n)>;
  using Writer = std::function<void(const std::string& line)>;

  explicit ImportPluginLoop(std::shared_ptr<CachedObjectStore> cache, ImportLoopOptions options = {})
      : CacheModel(std::move(cache)), options_(std::move(options)) {}

  // Initialises every plugin entry; fails with "Import plugins not found." when no extension
  // was registered (why each entry failed is logged).
  Error configure(const std::vector<PluginConfig>& plugins);
  // Answers every request with this error instead of importing (an import process whose
  // plugins could not be loaded, so each build says why).
  void RefuseAll(std::string why) { refusal_ = std::move(why); }
  // Serves requests until the input ends, or until Finish (the watcher calls it with
  // kImportFinishGrace once the parent process is gone).
  Error main(Reader in, Writer out, std::shared_ptr<ExitWatcher> watcher);
  // Ends the loop gently: no further request is taken; the running import may go on for
  // `grace` and is stopped after it (it then answers as a stopped build and its files go).
  // main() returns once that import has answered. Any thread, any time; later calls do nothing.
  void Finish(std::chrono::milliseconds grace);
  // Replaces the input and output of main (the one-shot cache build uses memory for both).
  void SetInOutHook(Reader in, Writer out) {
    inHook_ = std::move(in);
    outHook_ = std::move(out);
  }

 private:
  ImportResponse handle(const ImportRequest& request, const std::function<void(const ImportResponse&)>& send);
  // The importer for a file: the one registered for its extension, else for its lower-cased
  // extension; null when neither is (the request is refused with "Unknown extension.").
  std::shared_ptr<importer> importerFor(const std::string& path) const;

  // Waits for Finish, then ends the request queue and, once the grace has passed, stops the
  // running import. Runs beside main() and ends with it.
  void finishWhenAsked(Channel<ImportRequest>& requests);

  std::shared_ptr<CachedObjectStore> CacheModel;
  ImportLoopOptions options_;
  std::map<std::string, std::shared_ptr<importer>> importers;
  Reader inHook_;
  Writer outHook_;
  std::string refusal_;

  std::mutex finishMu_;
  std::condition_variable finishCv_;
  bool finishing_ = false;  // Finish was called
  bool ended_ = false;      // main() is done with its requests
  std::chrono::milliseconds grace_{0};
  UpdateProgress* running_ = nullptr;  // the sink of the import in progress
};

// How long a running import may go on once its process is told to end (the parent is gone, or
// the service stops): about the time the parent watch takes to notice.
inline constexpr std::chrono::seconds kImportFinishGrace{30};

// configure, then main over standard input and output. With `serveFailure`, a failed
// configuration still serves the input, refusing each request with the failure, and is returned
// once the input ends.
Error Exec(ImportPluginLoop& loop, const std::vector<PluginConfig>& plugins, std::shared_ptr<ExitWatcher> watcher,
           bool serveFailure = false);

// The extension of a path's last element: the text after its last ".", or "".
std::string fileExtension(const std::string& path);

}  // namespace vyr

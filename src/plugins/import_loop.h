// The request loop of an import process: picks the plugin by file extension, clears the target
// cache object, runs the import through the plugin, writes the results with the cache writer
// and answers with progress lines and one final line per request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/fscache.h"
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

 private:
  std::shared_ptr<ImportWrapper> wrap_;
};

class ImportPluginLoop {
 public:
  // Reads up to n bytes into buf; 0 at the end of the input.
  using Reader = std::function<size_t(char* buf, size_t n)>;
  using Writer = std::function<void(const std::string& line)>;

  explicit ImportPluginLoop(std::shared_ptr<CachedObjectStore> cache, ImportLoopOptions options = {})
      : CacheModel(std::move(cache)), options_(std::move(options)) {}

  // Initialises every plugin entry; fails with "Import plugins not found." when no extension
  // was registered, followed by why each entry failed.
  Error configure(const std::vector<PluginConfig>& plugins);
  // Answers every request with this error instead of importing (an import process whose
  // plugins could not be loaded, so each build says why).
  void RefuseAll(std::string why) { refusal_ = std::move(why); }
  // Serves requests until the input ends (or the parent process is gone).
  Error main(Reader in, Writer out, std::shared_ptr<ExitWatcher> watcher);
  // Replaces the input and output of main (the one-shot cache build uses memory for both).
  void SetInOutHook(Reader in, Writer out) {
    inHook_ = std::move(in);
    outHook_ = std::move(out);
  }

 private:
  ImportResponse handle(const ImportRequest& request, const std::function<void(const ImportResponse&)>& send);
  // The importer for a file: the one registered for its extension, else for its lower-cased
  // extension, else the first plugin that initialised (it may still know the file by its
  // content). Null only when no plugin initialised.
  std::shared_ptr<importer> importerFor(const std::string& path) const;

  std::shared_ptr<CachedObjectStore> CacheModel;
  ImportLoopOptions options_;
  std::map<std::string, std::shared_ptr<importer>> importers;
  std::shared_ptr<importer> first_;
  Reader inHook_;
  Writer outHook_;
  std::string refusal_;
};

// configure, then main over standard input and output. With `serveFailure`, a failed
// configuration still serves the input, refusing each request with the failure, and is returned
// once the input ends.
Error Exec(ImportPluginLoop& loop, const std::vector<PluginConfig>& plugins, std::shared_ptr<ExitWatcher> watcher,
           bool serveFailure = false);

// The extension of a path's last element: the text after its last ".", or "".
std::string fileExtension(const std::string& path);

}  // namespace vyr

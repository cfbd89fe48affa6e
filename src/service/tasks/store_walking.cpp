/*
 * Builds the extension filter and the store-walking stage. The stage's Run posts one executor task
 * that resolves the path and delivers one item for a file, or one per matching file of a
 * directory. It then closes the output whatever happened.
 */
#include <re2/re2.h>

#include "common/log.h"
#include "service/tasks/stage_timer.h"
#include "service/tasks/stages.h"

namespace vyr {

Result<std::shared_ptr<const re2::RE2>> BuildExtensionsPattern(const std::vector<std::string>& extensions) {
  // No extensions means no filter: the null pattern lets every file through.
  if (extensions.empty()) return std::shared_ptr<const re2::RE2>();
  std::string text;
  for (const auto& e : extensions) {
    if (!text.empty()) text += "|";
    // For the list stl, obj the text becomes ((?i)stl)|((?i)obj), one case-insensitive group per
    // extension joined by alternation.
    text += "((?i)" + e + ")";
  }
  RE2::Options options;
  // A bad pattern's error goes back in the Result instead of being written to the RE2 log.
  options.set_log_errors(false);
  auto pattern = std::make_shared<const re2::RE2>(text, options);
  if (!pattern->ok()) {
    return Error::other("The extension list does not form a valid pattern: " + pattern->error());
  }
  return pattern;
}

Result<std::shared_ptr<StoreWalkingProcess>> CreateStoreWalkingProcess(std::shared_ptr<ModelsStore> store,
                                                                      const ModelLoadEntry& entry,
                                                                      const std::vector<std::string>& extensions) {
  auto pattern = BuildExtensionsPattern(extensions);
  // A bad extension list fails here, before any stage exists.
  if (!pattern.ok()) return pattern.error();
  return std::make_shared<StoreWalkingProcess>(std::move(store), entry.Url.Path, entry.TransfromMatrix,
                                               entry.EmbodimentUuid, *pattern);
}

void StoreWalkingProcess::Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) {
  // Copies of the members are captured, so the task does not need the process object to stay
  // alive.
  executor.Post([ctx, out, store = store_, path = pathToWalk_, matrix = transfromMatrix_,
                 embodiment = embodimentUuid_, reg = reg_] {
    const auto started = std::chrono::steady_clock::now();
    auto info = store->GetModelInfo(path, kCacheModel, false);
    // An unresolvable path is only logged; the output still gets its Close below.
    if (!info.ok()) {
      log::trace("Could not find model", {{"path", path}, {"error", info.error()}});
    } else if (info->has_value()) {
      // A single file: the placement and variant asked for apply, the extension pattern does not.
      ModelInfoExt item;
      // Copies the ModelInfo part into the extended item; the extra fields are set next.
      static_cast<ModelInfo&>(item) = **info;
      item.Matrix = matrix;
      item.EmbodimentUuid = embodiment;
      if (!ctx->cancelled()) out->Put(std::move(item));
    } else {
      Error err = store->Walk(
          path,
          [&](const ModelInfo& found) {
            // A cancellation hands Walk an error; that error is not logged below because the
            // context is cancelled.
            if (ctx->cancelled()) return Error::other("context cancelled");
            ModelInfoExt item;
            // Walked files keep the ModelInfoExt defaults for matrix and embodiment.
            static_cast<ModelInfo&>(item) = found;
            out->Put(std::move(item));
            return Error();
          },
          reg.get());
      if (err && !ctx->cancelled()) log::trace("Could not find model", {{"path", path}, {"error", err}});
    }
    // A cancelled walk is not timed.
    if (!ctx->cancelled()) observeStage(LoadStage::Walk, started);
    // Close is delivered on every path, cancelled or not.
    out->Close();
  });
}

}  // namespace vyr

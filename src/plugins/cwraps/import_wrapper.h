// One loaded import plugin library and the model it has open. Loads the library, binds
// "InitPlugin", initialises it with the configured attributes, and drives open, build and close.
// One import at a time per wrapper.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/values.h"
#include "model/model.h"
#include "model/representation.h"
#include "plugins/cwraps/convert.h"
#include "plugins/cwraps/progress.h"

namespace vyr {

// "Plugin are not loaded": the text every loader and lookup failure starts with.
inline constexpr const char* kPluginNotLoaded = "Plugin are not loaded";

// dir/name without extension becomes dir/libname.so; anything with an extension stays.
std::string correctLibName(const std::string& libPath);

class ImportWrapper {
 public:
  // Errors of loading and lookup have kind PluginNotLoaded; a refusal by the plugin gives an
  // error with an empty message (logged here).
  static Result<std::unique_ptr<ImportWrapper>> InitImportPlugin(const std::string& libPath,
                                                                 const std::vector<Attribute>& attrs);
  ~ImportWrapper();

  PluginInfo GetPluginInfo() const;
  // Opens the file; a model tree of more than `maxNodes` nodes (0: no bound) is refused. The
  // plugin reports its reading to `progress` when given, else to a sink that only records.
  Result<OpenedModel> OpenModel(const std::string& absPath, bool geometryMode, uint64_t maxNodes = 0,
                                UpdateProgress* progress = nullptr);
  Error BuildRepresentations(RepresentationsList& reps, MaterialsList& materials, const Model& model,
                             UpdateProgress& progress);
  Error BuildMergedRepresentation(Representation& rep, MaterialsList& materials, const Model& model,
                                  UpdateProgress& progress);
  void CloseModel();
  bool hasOpenModel() const { return model_ != nullptr; }

 private:
  ImportWrapper() = default;

  void* handle_ = nullptr;
  vyrplugin::ServicePlugin table_{};
  vyrplugin::Model* model_ = nullptr;
};

}  // namespace vyr

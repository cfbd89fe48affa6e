/*
 * Loads an import plugin's shared library and forwards open, build and close calls to the function
 * table the plugin fills in, converting the answers with the convert functions. The plugin's model
 * pointer is the state shared between calls: OpenModel sets it, the Build calls use it and do
 * nothing without it, and CloseModel hands it back to the plugin. Each plugin call gets its own
 * ProgressBinding, which is released when the call returns.
 */
#include "plugins/cwraps/import_wrapper.h"

#include <dlfcn.h>

#include "common/log.h"
#include "common/paths.h"

namespace vyr {

// Examples: plugins/step becomes plugins/libstep.so and step.so stays as it is. In a/b.c/step the
// last dot comes before the last slash, so the path counts as having no extension and becomes
// a/b.c/libstep.so.
std::string correctLibName(const std::string& libPath) {
  size_t slash = libPath.rfind('/');
  size_t dot = libPath.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return libPath;
  std::string dir = slash == std::string::npos ? "" : libPath.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? libPath : libPath.substr(slash + 1);
  return CleanPath(dir + "lib" + base + ".so");
}

Result<std::unique_ptr<ImportWrapper>> ImportWrapper::InitImportPlugin(const std::string& libPath,
                                                                      const std::vector<Attribute>& attrs) {
  const std::string path = correctLibName(libPath);
  // RTLD_NOW resolves every symbol at load, so an incomplete library fails here rather than during
  // an import. RTLD_GLOBAL makes its symbols visible to libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);  // never unloaded
  if (!handle) {
    const char* why = ::dlerror();
    return Error(ErrorKind::PluginNotLoaded, std::string(kPluginNotLoaded) + ": dlopen return error: " + (why ? why : ""));
  }
  ::dlerror();
  auto init = reinterpret_cast<vyrplugin::InitPluginFn>(::dlsym(handle, "InitPlugin"));
  if (!init) {
    const char* why = ::dlerror();
    return Error(ErrorKind::PluginNotLoaded, std::string(kPluginNotLoaded) + ": dlsym return error: " + (why ? why : ""));
  }
  std::vector<vyrplugin::PluginAttr> cattrs;
  // These point into the strings of attrs and are valid only as long as attrs is.
  for (const Attribute& a : attrs) cattrs.push_back({a.Key.c_str(), a.Value.c_str()});
  std::unique_ptr<ImportWrapper> wrapper(new ImportWrapper());
  wrapper->handle_ = handle;
  // A non-null return is the plugin's refusal text; on success the plugin has filled table_.
  const char* refusal = init(cattrs.empty() ? nullptr : cattrs.data(), static_cast<int32_t>(cattrs.size()),
                             &wrapper->table_);
  if (refusal) {
    log::error("Initialize plugin has been failed", {{"Plugin", libPath}, {"Error", refusal}});
    return Error::other("");
  }
  return wrapper;
}

ImportWrapper::~ImportWrapper() { CloseModel(); }

PluginInfo ImportWrapper::GetPluginInfo() const {
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  return {text(table_.name), text(table_.version), text(table_.description)};
}

Result<OpenedModel> ImportWrapper::OpenModel(const std::string& absPath, bool geometryMode, uint64_t maxNodes,
                                             UpdateProgress* progress) {
  if (!table_.load) return Error::other("plugin has no load entry");
  vyrplugin::OpenFileParams params{absPath.c_str(), ""};
  char* errorText = nullptr;
  UpdateProgress recordOnly;
  // The sink is registered only for this load call, and the plugin receives a token rather than
  // the sink itself.
  ProgressBinding binding(progress != nullptr ? *progress : recordOnly);
  model_ = table_.load(&params, &errorText, binding.progress());
  // Any error text counts as failure, even if a model came with it, and the message may be empty.
  if (!model_ || errorText) {
    std::string message = errorText ? errorText : "";
    if (model_ && table_.close) table_.close(model_);  // an answer that came with an error is not kept
    model_ = nullptr;
    return Error::other(message);
  }
  auto opened = convertOpenedModel(*model_, geometryMode, maxNodes);
  if (!opened.ok()) CloseModel();  // nobody closes a model that failed to open
  return opened;
}

Error ImportWrapper::BuildRepresentations(RepresentationsList& reps, MaterialsList& materials, const Model& model,
                                          UpdateProgress& progress) {
  // Without an open model or a build entry, nothing is built and no error is returned. A null
  // result from the plugin is treated the same way.
  if (!model_ || !table_.build_reps) return {};
  ProgressBinding binding(progress);
  if (const vyrplugin::RepresentationsResult* result = table_.build_reps(model_, binding.progress())) {
    convertRepresentations(*result, reps, materials, model);
  }
  return {};
}

Error ImportWrapper::BuildMergedRepresentation(Representation& rep, MaterialsList& materials, const Model& model,
                                               UpdateProgress& progress) {
  if (!model_ || !table_.build_merged_rep) return {};
  ProgressBinding binding(progress);
  if (const vyrplugin::RepresentationsResult* result = table_.build_merged_rep(model_, binding.progress())) {
    convertMergedRepresentation(*result, rep, materials, model);
  }
  return {};
}

void ImportWrapper::CloseModel() {
  // Resetting model_ means that repeated calls, such as CloseModel followed by the destructor,
  // close the plugin's model only once.
  if (model_ && table_.close) table_.close(model_);
  model_ = nullptr;
}

}  // namespace vyr

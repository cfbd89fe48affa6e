/*
 * Exposes the library's C entry points and keeps what they hand out alive between calls. Loaded
 * models live in g_models, keyed by the address of each model's C view, which is also the handle
 * the host holds. Every build call stores its result record in g_models_resources under the same
 * key. InitPlugin applies the attributes and fills the function table, LoadModel adds a model, the
 * build calls add records, and CloseModel removes the model and all of its records. Each entry
 * point catches every exception and reports failure as null.
 */
#include "main.h"

#include <clocale>
#include <map>
#include <memory>
#include <string>

#include "vyr.h"
#include "vyr/kx_base.h"
#include "vyrbuildcontext.h"
#include "vyrnode.h"
#include "vyrrepresentations.h"

namespace vyrimport {
namespace {

// One result record handed out for a model; a merged result also owns its builder.
struct ModelResources {
  // Owns the record returned to the host; the record's arrays come from the builder it was built
  // with.
  std::unique_ptr<vyrplugin::RepresentationsResult> result;
  // Set only for a merged result, whose builder exists for that call alone; null when the arrays
  // belong to the builder of a model in g_models.
  std::shared_ptr<RefsBuilder> builder;
};

std::map<vyrplugin::Model*, std::unique_ptr<VyrModel>> g_models;
// A multimap because each build call for a model adds one more record, and all of them stay valid
// until CloseModel.
std::multimap<vyrplugin::Model*, ModelResources> g_models_resources;

VyrModel* findModel(vyrplugin::Model* model) {
  auto it = g_models.find(model);
  return it == g_models.end() ? nullptr : it->second.get();
}

// The kernel is asked twice, first with no buffer for the size and then to fill it. Copying
// through c_str() cuts at the first NUL, which drops a terminator counted in that size. The static
// keeps the text that ServicePlugin.version points at alive for the whole process.
const std::string& versionText() {
  static const std::string text = [] {
    size_t size = vyr::KxGetVersion(nullptr, 0);
    std::string buffer(size, '\0');
    if (size > 0) vyr::KxGetVersion(buffer.data(), size);
    return std::string(buffer.c_str());
  }();
  return text;
}

vyrplugin::RepresentationsResult* keepResult(vyrplugin::Model* model, RefsBuilder& builder,
                                             vyrplugin::ProgressStruct progress,
                                             std::shared_ptr<RefsBuilder> owned) {
  auto result = std::make_unique<vyrplugin::RepresentationsResult>();
  // One counter serves both calls; each value is stored before the next call overwrites it.
  uint32_t count = 0;
  result->reps = builder.GetRepresentations(&count, progress);
  result->repsCount = count;
  result->materials = builder.GetMaterials(&count);
  result->materialsCount = count;
  auto* record = result.get();
  g_models_resources.emplace(model, ModelResources{std::move(result), std::move(owned)});
  return record;
}

}  // namespace
}  // namespace vyrimport

using namespace vyrimport;

namespace vyrplugin {
extern "C" {

VYRIMPORT_EXPORT const char* InitPlugin(PluginAttr* attrs, int32_t count, ServicePlugin* out) {
  try {
    // Sets the locale from the environment, so the strtod in ParseVisualSag reads decimals the way
    // that locale writes them.
    std::setlocale(LC_ALL, "");
    std::multimap<std::string, std::string> byKey;
    // A null array or a count of zero or less gives an empty map. Pairs with a null key or value
    // are skipped, and the texts are copied, so the host's array need not outlive the call.
    for (int32_t i = 0; attrs != nullptr && i < count; ++i) {
      if (attrs[i].key != nullptr && attrs[i].value != nullptr) byKey.emplace(attrs[i].key, attrs[i].value);
    }
    // The attributes are applied even when out is null.
    ApplyPluginAttributes(byKey);
    if (out != nullptr) {
      out->name = "vyrplugin";
      out->version = versionText().c_str();
      out->description = "";
      out->load = &LoadModel;
      out->close = &CloseModel;
      out->build_merged_rep = &BuildMergedRepresentation;
      out->build_reps = &BuildRepresentations;
    }
  } catch (...) {
    // Configuration that cannot be applied is left out; the plugin stays usable.
  }
  // Null is returned on every path, including when applying an attribute threw.
  return nullptr;
}

VYRIMPORT_EXPORT Model* LoadModel(OpenFileParams* params, char** error, ProgressStruct progress) {
  try {
    std::setlocale(LC_ALL, "");
    if (params == nullptr || params->abs_file_path == nullptr) return nullptr;
    auto model = std::make_unique<VyrModel>();
    if (!model->OpenModel(params->abs_file_path, error, progress)) {
      // The text stays the plugin's: it lives until the next failed load.
      static std::string lastError;
      lastError = model->LoadError();
      // When the model reports no message, *error is left as it was.
      if (error != nullptr && !lastError.empty()) *error = lastError.data();
      return nullptr;
    }
    // The address of the model's C view becomes the handle the host uses from now on.
    Model* key = model->CType();
    g_models.emplace(key, std::move(model));
    return key;
  } catch (...) {
    return nullptr;
  }
}

VYRIMPORT_EXPORT void CloseModel(Model* model) {
  try {
    g_models.erase(model);
    // A null or unknown pointer matches nothing in either table, so the call has no effect.
    g_models_resources.erase(model);
  } catch (...) {
  }
}

VYRIMPORT_EXPORT RepresentationsResult* BuildRepresentations(Model* model, ProgressStruct progress) {
  try {
    VyrModel* vm = findModel(model);
    if (vm == nullptr) return nullptr;
    return keepResult(model, vm->Builder(), progress, nullptr);
  } catch (...) {
    return nullptr;
  }
}

VYRIMPORT_EXPORT RepresentationsResult* BuildMergedRepresentation(Model* model, ProgressStruct progress) {
  try {
    VyrModel* vm = findModel(model);
    if (vm == nullptr || !vm->Content()) return nullptr;
    vyr::KxItemPtr item = vm->Content();
    // An assembly with exactly one item is unwrapped, so the merged representation is built from
    // that item. An assembly with two or more items is used as it stands.
    if (item->Kind() == vyr::kKxKindAssembly) {
      auto& assembly = static_cast<const vyr::KxAssembly&>(*item);
      if (assembly.Count() == 1) item = assembly.GetItem(0);
    }
    // A fresh builder on each call, separate from the model's own builder, so its ownership moves
    // into the stored record.
    auto builder = std::make_shared<RefsBuilder>();
    builder->AddRepresentation(std::make_unique<VyrMathRepresentation>(item, 0), item.get());
    return keepResult(model, *builder, progress, builder);
  } catch (...) {
    return nullptr;
  }
}

VYRIMPORT_EXPORT Representation** GetRepresentations(Model* model, uint32_t* count, ProgressStruct progress) {
  try {
    VyrModel* vm = findModel(model);
    if (vm == nullptr) return nullptr;
    // No record is stored here; the arrays returned live only as long as the model's builder.
    return vm->Builder().GetRepresentations(count, progress);
  } catch (...) {
    return nullptr;
  }
}

VYRIMPORT_EXPORT Material* GetMaterials(Model* model, uint32_t* count) {
  try {
    VyrModel* vm = findModel(model);
    if (vm == nullptr) return nullptr;
    return vm->Builder().GetMaterials(count);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
}  // namespace vyrplugin

// Converter plug-ins: loading a plug-in library through its C entry point and turning what it
// hands to the sink into mesh items of a model document.
#include <dlfcn.h>

#include <cmath>

#include "vyr/converter_plugin.h"
#include "vyr/kx_io.h"

namespace vyr {

namespace {

// Collects the plug-in's meshes. Callbacks never let an exception out.
struct SinkState {
  // May be null; then the Progress callback always returns 1.
  KxProgress* progress = nullptr;
  // Receives each ended mesh; ImportFile hands it to the document only when the whole import
  // succeeds.
  KxAssemblyPtr assembly = KxAssembly::Make();
  // Non-null only between BeginMesh and EndMesh, so meshes cannot nest.
  KxMeshPtr current;

  // c is the context pointer stored in the sink; ImportFile sets it to its own SinkState.
  static SinkState& From(void* c) { return *static_cast<SinkState*>(c); }

  // Returns 0 on success and 1 on failure. A given name is converted leniently from UTF-8 and used
  // as both identifier and name of the product info.
  static int BeginMesh(void* c, const char* name) try {
    auto& s = From(c);
    if (s.current) return 1;  // previous mesh not ended
    s.current = std::make_shared<KxMesh>();
    if (name != nullptr) {
      const KxText text = KxFromUtf8(name);
      s.current->Attributes().Add(std::make_shared<KxProductInfo>(text, text));
    }
    return 0;
  } catch (...) {
    return 1;
  }

  // Reads 3 * n floats as n points; the caller must have checked that the pointer is non-null when
  // n > 0.
  static std::vector<KxPoint3f> Points(const float* p, size_t n) {
    std::vector<KxPoint3f> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    return out;
  }

  // Fails unless a mesh is open and the index count is a multiple of 3. Normals, when given, are
  // read with the same count as the points. rgba is 4 floats: diffuse gets alpha 1 while the
  // clamped alpha becomes the opacity, so 0.5 gives lround(127.5) = 128.
  static int AddGrid(void* c, const float* points, size_t pointCount, const float* normals, const uint32_t* indices,
                     size_t indexCount, const float* rgba) try {
    auto& s = From(c);
    if (!s.current || (pointCount > 0 && points == nullptr) || (indexCount > 0 && indices == nullptr) ||
        indexCount % 3 != 0)
      return 1;
    auto grid = std::make_shared<KxGrid>();
    grid->Points() = Points(points, pointCount);
    if (normals != nullptr) grid->Normals() = Points(normals, pointCount);
    grid->Indices().assign(indices, indices + indexCount);
    // Indices are checked after copying; a grid with an index out of range is discarded, and the
    // mesh keeps its earlier grids.
    for (uint32_t i : grid->Indices())
      if (i >= pointCount) return 1;
    if (rgba != nullptr) {
      KxVisual v;
      v.diffuse = {rgba[0], rgba[1], rgba[2], 1};
      v.opacity = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(rgba[3], 0.0f), 1.0f) * 255));
      grid->Attributes().Add(std::make_shared<KxVisualAttribute>(v));
    }
    s.current->Grids().push_back(std::move(grid));
    return 0;
  } catch (...) {
    return 1;
  }

  static int AddPolyline(void* c, const float* points, size_t pointCount) try {
    auto& s = From(c);
    if (!s.current || (pointCount > 0 && points == nullptr)) return 1;
    auto line = std::make_shared<KxPolyline>();
    line->Points() = Points(points, pointCount);
    s.current->Polylines().push_back(std::move(line));
    return 0;
  } catch (...) {
    return 1;
  }

  // Ending with no open mesh fails. After the move the reset makes sure current is null for the
  // next BeginMesh.
  static int EndMesh(void* c) try {
    auto& s = From(c);
    if (!s.current) return 1;
    s.assembly->AddItem(std::move(s.current));
    s.current.reset();
    return 0;
  } catch (...) {
    return 1;
  }

  // Returns 1 to continue and 0 to stop, according to what KxProgress::Progress reports.
  static int Progress(void* c, double value) {
    auto& s = From(c);
    return s.progress == nullptr || s.progress->Progress(value) ? 1 : 0;
  }
};

}  // namespace

// Owns the opened library, the entry table it returned, and the plug-in's state.
struct KxConverter::Impl {
  void* library = nullptr;
  const VyrConverterApi* api = nullptr;
  void* state = nullptr;

  // The state is released before the library is closed, because release is code inside that
  // library.
  ~Impl() {
    if (api != nullptr && state != nullptr) api->release(state);
    if (library != nullptr) dlclose(library);
  }
};

KxConverter::KxConverter() : impl_(std::make_unique<Impl>()) {}
KxConverter::~KxConverter() = default;

std::shared_ptr<KxConverter> KxConverter::Create() { return std::shared_ptr<KxConverter>(new KxConverter()); }

// State is set last in LoadPlugin, so a failed load leaves the converter unloaded.
bool KxConverter::IsLoaded() const { return impl_->state != nullptr; }

// Only one plug-in per converter: a second call fails. RTLD_NOW resolves every symbol at open
// time, so missing ones fail here rather than during an import.
int KxConverter::LoadPlugin(const std::string& utf8Path, const KxOptionMap& options) {
  if (impl_->library != nullptr) return kKxErrPlugin;
  void* library = dlopen(utf8Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return kKxErrPlugin;
  auto entry = reinterpret_cast<VyrConverterEntryFn>(dlsym(library, VYR_CONVERTER_ENTRY));
  const VyrConverterApi* api = entry != nullptr ? entry() : nullptr;
  // On a wrong ABI version or a missing required function, the library is closed and impl_ stays
  // untouched.
  if (api == nullptr || api->abi_version != VYR_CONVERTER_ABI_VERSION || api->create == nullptr ||
      api->import_file == nullptr || api->release == nullptr) {
    dlclose(library);
    return kKxErrPlugin;
  }
  // Name/value copies are collected first, and their pointers are taken in a second loop once the
  // vector stops growing, so reallocation cannot move the strings the pointers refer to.
  std::vector<std::u16string> texts;
  texts.reserve(2 * options.size());
  std::vector<VyrConverterOption> list;
  for (const auto& [name, value] : options) {
    texts.push_back(name);
    texts.push_back(value);
  }
  for (size_t i = 0; i < texts.size(); i += 2)
    list.push_back({reinterpret_cast<const uint16_t*>(texts[i].c_str()),
                    reinterpret_cast<const uint16_t*>(texts[i + 1].c_str())});
  void* state = nullptr;
  // create must report 0 and also give a non-null state.
  if (api->create(list.data(), list.size(), &state) != 0 || state == nullptr) {
    dlclose(library);
    return kKxErrPlugin;
  }
  // Committed only after every step has succeeded.
  impl_->library = library;
  impl_->api = api;
  impl_->state = state;
  return kKxOk;
}

// The plug-in drives the sink callbacks during import_file. On any failure the document keeps its
// previous assembly, and partial meshes are dropped.
int KxConverter::ImportFile(const std::string& utf8Path, KxModelDocument& document, KxProgress* progress) {
  if (!IsLoaded()) return kKxErrPlugin;
  SinkState state;
  state.progress = progress;
  const VyrConverterSink sink{&state,           &SinkState::BeginMesh, &SinkState::AddGrid, &SinkState::AddPolyline,
                              &SinkState::EndMesh, &SinkState::Progress};
  const int status = impl_->api->import_file(impl_->state, utf8Path.c_str(), &sink);
  if (status != kKxOk) return status;
  // A status of kKxOk with an open mesh still counts as a format error.
  if (state.current) return kKxErrFormat;  // a mesh was begun and never ended
  document.SetAssembly(state.assembly);
  return kKxOk;
}

}  // namespace vyr

// ---- C interface ------------------------------------------------------------------------------

struct VyrConverterHandle {
  // The C handle holds the converter by shared pointer.
  std::shared_ptr<vyr::KxConverter> converter;
};
struct VyrModelDocumentHandle {
  vyr::KxModelDocument document;
};

extern "C" {

// Any exception, allocation failure included, becomes a null handle.
VyrConverterHandle* vyr_converter_create(void) {
  try {
    return new VyrConverterHandle{vyr::KxConverter::Create()};
  } catch (...) {
    return nullptr;
  }
}

// Option names and values are NUL-terminated 16-bit units; a null pointer becomes an empty string.
int vyr_converter_load(VyrConverterHandle* converter, const char* path, const VyrConverterOption* options,
                       size_t optionCount) {
  if (converter == nullptr || path == nullptr || (optionCount > 0 && options == nullptr)) return vyr::kKxErrPlugin;
  try {
    auto text = [](const uint16_t* s) {
      std::u16string out;
      for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char16_t>(*s));
      return out;
    };
    vyr::KxOptionMap map;
    for (size_t i = 0; i < optionCount; ++i) map.emplace(text(options[i].name), text(options[i].value));
    return converter->converter->LoadPlugin(path, map);
  } catch (...) {
    return vyr::kKxErrPlugin;
  }
}

// Imports without a progress object, so the plug-in's Progress calls always continue.
int vyr_converter_import(VyrConverterHandle* converter, const char* path, VyrModelDocumentHandle* document) {
  if (converter == nullptr || path == nullptr || document == nullptr) return vyr::kKxErrPlugin;
  try {
    return converter->converter->ImportFile(path, document->document);
  } catch (...) {
    return vyr::kKxErrPlugin;
  }
}

void vyr_converter_release(VyrConverterHandle* converter) { delete converter; }

VyrModelDocumentHandle* vyr_document_create(void) {
  try {
    return new VyrModelDocumentHandle{};
  } catch (...) {
    return nullptr;
  }
}

// A document with no assembly yet counts as 0 items.
size_t vyr_document_item_count(const VyrModelDocumentHandle* document) {
  if (document == nullptr || !document->document.GetAssembly()) return 0;
  return document->document.GetAssembly()->Count();
}

void vyr_document_release(VyrModelDocumentHandle* document) { delete document; }

}  // extern "C"

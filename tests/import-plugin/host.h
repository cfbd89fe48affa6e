// Test host for libvyrimport: loads the built library with dlopen and binds its exports the
// way the service's import process does, plus helpers for fixtures and standard error.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyrimport/plugin_api.h"

namespace plugintest {

using namespace vyrplugin;

struct Plugin {
  void* handle = nullptr;
  InitPluginFn InitPlugin = nullptr;
  LoadModelFn LoadModel = nullptr;
  CloseModelFn CloseModel = nullptr;
  BuildRepresentationsFn BuildRepresentations = nullptr;
  BuildRepresentationsFn BuildMergedRepresentation = nullptr;
  Representation** (*GetRepresentations)(Model*, uint32_t*, ProgressStruct) = nullptr;
  Material* (*GetMaterials)(Model*, uint32_t*) = nullptr;

  // Opens the library once per process (RTLD_NOW | RTLD_GLOBAL) and binds every export.
  static Plugin& Get();
  // InitPlugin with key/value pairs; returns the filled table.
  ServicePlugin Init(const std::vector<std::pair<std::string, std::string>>& attrs = {});
  // LoadModel on a path with no progress callback, or with `progress`.
  Model* Load(const std::string& path);
  Model* Load(const std::string& path, ProgressStruct progress);
};

std::string BuildDir();
std::string SourceDir();
// The shared CAD samples, or an empty path when they are not beside the checkout.
std::filesystem::path SamplesDir();

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Captures everything written to file descriptor 2 while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Finish();

 private:
  int saved_ = -1;
  std::filesystem::path file_;
  bool done_ = false;
};

// Records every progress value; answers `stopAfter` calls with continue, then 0.
struct ProgressLog {
  std::vector<float> values;
  int stopAfter = -1;
  ProgressStruct Struct();
};

struct TriangleTotals {
  size_t faces = 0;
  size_t triangles = 0;
  size_t vertices = 0;
  size_t edges = 0;
};
TriangleTotals Totals(const RepresentationsResult* result);

std::vector<std::string> AttrKeys(const Node* node);
std::string Attr(const Node* node, const std::string& key);  // "<none>" when absent

}  // namespace plugintest

/*
 * Loads libvyrimport from the build tree once per process and binds its C exports to function
 * pointers, so tests call the plugin as the service's import process would. Paths come from
 * environment variables, with the working directory as the fallback. TempDir and StderrCapture are
 * scoped helpers whose destructors undo what their constructors set up: a scratch directory, and
 * the redirection of file descriptor 2 into a temporary file. ProgressLog passes its own address
 * as user data to recordProgress. The remaining functions read the plain C structs the plugin
 * hands back.
 */
#include "host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// OCCT's presentation driver table is a static that is never freed, made when the first XCAF
// document is; everything else the plugin and the kernel allocate is checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:TPrsStd_DriverTable::Get\n"; }

namespace plugintest {
namespace {

template <typename T>
void bind(void* handle, T& fn, const char* name) {
  // dlsym returns a void pointer; it is cast to the exact function-pointer type of the member
  // being bound.
  fn = reinterpret_cast<T>(dlsym(handle, name));
  // Throwing here stops setup, so no member is left null and then crashes at its first call.
  if (fn == nullptr) throw std::runtime_error(std::string("missing export ") + name);
}

int32_t recordProgress(void* userData, float value) {
  auto* log = static_cast<ProgressLog*>(userData);
  log->values.push_back(value);
  // With stopAfter 2, calls one and two return 1 and call three returns 0; with the default -1,
  // every call returns 1.
  if (log->stopAfter >= 0 && static_cast<int>(log->values.size()) > log->stopAfter) return 0;
  return 1;
}

}  // namespace

std::string BuildDir() {
  const char* dir = std::getenv("VYR_BUILD_DIR");
  // An unset variable means the current directory.
  return dir ? dir : ".";
}

std::string SourceDir() {
  const char* dir = std::getenv("VYR_SOURCE_DIR");
  return dir ? dir : ".";
}

std::filesystem::path SamplesDir() {
  for (auto p : {std::filesystem::path(SourceDir()) / ".." / "shared" / "samples",
                 std::filesystem::path("/work/shared/samples")}) {
    // The step subfolder is taken as the sign that the samples are present; the checkout's sibling
    // folder is tried before the fixed path.
    if (std::filesystem::exists(p / "step")) return p;
  }
  return {};
}

Plugin& Plugin::Get() {
  // The lambda runs on the first Get only; if it throws, the static counts as uninitialised and
  // the next Get tries again.
  static Plugin plugin = [] {
    Plugin p;
    const std::string path = BuildDir() + "/lib/libvyrimport.so";
    // RTLD_NOW resolves every symbol at open time, so an unresolved dependency fails here rather
    // than partway through a test.
    p.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (p.handle == nullptr) throw std::runtime_error(dlerror());
    bind(p.handle, p.InitPlugin, "InitPlugin");
    bind(p.handle, p.LoadModel, "LoadModel");
    bind(p.handle, p.CloseModel, "CloseModel");
    bind(p.handle, p.BuildRepresentations, "BuildRepresentations");
    bind(p.handle, p.BuildMergedRepresentation, "BuildMergedRepresentation");
    bind(p.handle, p.GetRepresentations, "GetRepresentations");
    bind(p.handle, p.GetMaterials, "GetMaterials");
    return p;
  }();
  return plugin;
}

ServicePlugin Plugin::Init(const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::vector<PluginAttr> records;
  // The records point into the strings held by `attrs`, so they stay valid only for the duration
  // of this call.
  for (const auto& [k, v] : attrs) records.push_back({k.c_str(), v.c_str()});
  ServicePlugin table{};
  // An empty list is passed as a null pointer with a count of 0.
  const char* err = InitPlugin(records.empty() ? nullptr : records.data(),
                               static_cast<int32_t>(records.size()), &table);
  if (err != nullptr) throw std::runtime_error(err);
  return table;
}

Model* Plugin::Load(const std::string& path) { return Load(path, ProgressStruct{nullptr, nullptr}); }

Model* Plugin::Load(const std::string& path, ProgressStruct progress) {
  OpenFileParams params{path.c_str(), ""};
  char* error = nullptr;
  // The error text is dropped here; tests that check the reason call LoadModel directly.
  return LoadModel(&params, &error, progress);
}

TempDir::TempDir() {
  std::random_device rd;
  // The random number and the process id keep the directories of parallel test processes apart.
  path_ = std::filesystem::temp_directory_path() / ("vyrimport-test-" + std::to_string(rd()) + std::to_string(getpid()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/vyrimport-stderr-XXXXXX";
  int fd = mkstemp(name);
  file_ = name;
  // Flushing first sends text buffered before the capture to the old stderr rather than into the
  // file.
  std::fflush(stderr);
  // The original descriptor 2 is kept so Finish can put it back.
  saved_ = dup(2);
  dup2(fd, 2);
  // After dup2 the temporary file is open as descriptor 2, so this extra descriptor is no longer
  // needed.
  close(fd);
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  // Only the first call restores and reads; later calls, including the destructor's, return an
  // empty string.
  if (done_) return {};
  done_ = true;
  // Output still waiting in stdio's buffer must reach the file before descriptor 2 is switched
  // back.
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  std::ifstream in(file_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(file_);
  return ss.str();
}

// `this` becomes the user data, so the log must outlive every call the plugin makes through this
// struct.
ProgressStruct ProgressLog::Struct() { return ProgressStruct{&recordProgress, this}; }

TriangleTotals Totals(const RepresentationsResult* result) {
  TriangleTotals t;
  for (uint32_t r = 0; r < result->repsCount; ++r) {
    const Geometry* g = result->reps[r]->geometry;
    // The vertex count comes from the first face attribute at three floats per vertex; a size of
    // 24 gives 8 vertices.
    if (g->facesAttrsCount > 0) t.vertices += g->facesAttrs[0]->size / 3;
    t.faces += g->facesCount;
    // Each face holds a triangle index list, three indices per triangle.
    for (uint64_t f = 0; f < g->facesCount; ++f) t.triangles += g->faces[f]->size / 3;
    t.edges += g->edgesCount;
  }
  return t;
}

std::vector<std::string> AttrKeys(const Node* node) {
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < node->attrsCount; ++i) keys.emplace_back(node->attrs[i]->key);
  return keys;
}

std::string Attr(const Node* node, const std::string& key) {
  for (uint64_t i = 0; i < node->attrsCount; ++i) {
    // When a key repeats, the first match wins.
    if (key == node->attrs[i]->key) return node->attrs[i]->value;
  }
  return "<none>";
}

}  // namespace plugintest

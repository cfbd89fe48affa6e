// An import plugin for tests: it implements the plugin C interface and behaves as the opened
// file tells it, one directive per line:
//   load_error <text>     load fails with this text
//   load_null             load answers null without a text
//   empty                 no root node and no embodiments
//   crash_on_load         the process aborts inside load
//   crash                 the process aborts inside the build call
//   crash_after_wait      the process aborts inside the build call once wait_for is through
//   delay_ms <n>          the build call sleeps n milliseconds first
//   hold_mb <n>           the build call first takes n MiB of memory and writes every page
//   wait_for <path>       the build call waits until the file exists (after its progress)
//   progress <v> ...      the build call reports these values (stops when told to)
//   load_progress <v> ... load reports these values
//   print <text>          the build call writes this line to standard output
//   parts <n>             n representation leaves under the root (default 1)
//   started <path>        load writes the process id into this file first (a readiness signal)
//   count <path>          load appends a line with the process id to this file (counts imports)
// InitPlugin refuses when given the attribute refuse=<text>, and with crash_once=<path> it aborts
// when that file exists, removing it first (so only one process start crashes).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vyrimport/plugin_api.h"

using namespace vyrplugin;

namespace {

struct Script {
  std::string loadError;
  bool loadNull = false, empty = false, crashOnLoad = false, crash = false, crashAfterWait = false;
  int delayMs = 0, parts = 1, holdMb = 0;
  std::string waitFor;
  std::vector<float> progress, loadProgress;
  std::vector<std::string> prints;
  std::string started;
  std::string count;
};

Script readScript(const char* path) {
  Script s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "load_error") {
      std::getline(words >> std::ws, s.loadError);
    } else if (word == "load_null") {
      s.loadNull = true;
    } else if (word == "empty") {
      s.empty = true;
    } else if (word == "crash_on_load") {
      s.crashOnLoad = true;
    } else if (word == "crash") {
      s.crash = true;
    } else if (word == "crash_after_wait") {
      s.crashAfterWait = true;
    } else if (word == "delay_ms") {
      words >> s.delayMs;
    } else if (word == "hold_mb") {
      words >> s.holdMb;
    } else if (word == "wait_for") {
      std::getline(words >> std::ws, s.waitFor);
    } else if (word == "parts") {
      words >> s.parts;
    } else if (word == "progress") {
      for (float v; words >> v;) s.progress.push_back(v);
    } else if (word == "load_progress") {
      for (float v; words >> v;) s.loadProgress.push_back(v);
    } else if (word == "started") {
      words >> s.started;
    } else if (word == "count") {
      words >> s.count;
    } else if (word == "print") {
      std::string text;
      std::getline(words >> std::ws, text);
      s.prints.push_back(text);
    }
  }
  return s;
}

// Everything one opened model owns; freed by CloseModel.
struct Opened {
  Model model{};
  Script script;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<Node*> children;
  std::string rootUuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // Geometry of one triangle with normals, shared by every representation.
  float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  float normals[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  uint32_t indices[3] = {0, 1, 2};
  GeomAttribute posAttr{0, 3, 9, positions};
  GeomAttribute normAttr{1, 3, 9, normals};
  GeomAttribute* faceAttrs[2] = {&posAttr, &normAttr};
  Face face{0, 0, 3, indices};
  Face* faces[1] = {&face};
  Geometry geometry{2, faceAttrs, 0, nullptr, 1, faces, 0, nullptr};
  std::vector<Representation> reps;
  std::vector<Representation*> repPtrs;
  Material materials[1] = {{"9a8b7c6d-0000-4000-8000-000000000001", 0xff0000ffu, 0xff000000u, 0xffffffffu, 30}};
  RepresentationsResult result{};
};

void identity(float* m) {
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.f : 0.f;
}

// Opened records by their model address (the model is not the first member of a standard-layout type).
std::mutex gMu;
std::map<Model*, Opened*> gOpened;

Opened* opened(Model* model) {
  std::lock_guard lock(gMu);
  auto it = gOpened.find(model);
  return it == gOpened.end() ? nullptr : it->second;
}

int32_t report(const ProgressStruct& p, float v) { return p.callback ? p.callback(p.userData, v) : 1; }

RepresentationsResult* build(Model* model, ProgressStruct progress, bool merged) {
  Opened* o = opened(model);
  if (!o) return nullptr;
  std::vector<char> held(static_cast<size_t>(o->script.holdMb) << 20, 1);  // resident: every page written
  if (o->script.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(o->script.delayMs));
  for (const std::string& text : o->script.prints) {
    std::string line = text + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  }
  if (o->script.crash) std::abort();
  for (float v : o->script.progress) {
    if (!report(progress, v)) break;
  }
  // A gate the test opens: the build stays in progress until then.
  while (!o->script.waitFor.empty() && ::access(o->script.waitFor.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (o->script.crashAfterWait) std::abort();
  o->reps.assign(merged ? 1 : o->script.parts, Representation{1, 2, &o->geometry});
  o->repPtrs.clear();
  for (auto& r : o->reps) o->repPtrs.push_back(&r);
  o->result = {static_cast<uint32_t>(o->reps.size()), 1, o->repPtrs.data(), o->materials};
  return &o->result;
}

}  // namespace

extern "C" {

Model* LoadModel(OpenFileParams* params, char** error, ProgressStruct progress) {
  auto o = std::make_unique<Opened>();
  o->script = readScript(params->abs_file_path);
  if (!o->script.count.empty()) {
    // One write with O_APPEND: lines of processes counting at once do not mix.
    const std::string line = std::to_string(::getpid()) + "\n";
    int fd = ::open(o->script.count.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (!o->script.started.empty()) {
    std::ofstream(o->script.started + ".tmp") << ::getpid() << "\n";
    std::rename((o->script.started + ".tmp").c_str(), o->script.started.c_str());
  }
  for (float v : o->script.loadProgress) report(progress, v);
  if (o->script.crashOnLoad) std::abort();
  if (!o->script.loadError.empty()) {
    // Kept until the next failing load. Not thread_local: LeakSanitizer's scan of the dynamic TLS
    // of a dlopen'ed library crashes at exit.
    static std::string text;
    text = o->script.loadError;
    *error = text.data();
    return nullptr;
  }
  if (o->script.loadNull) return nullptr;
  if (!o->script.empty) {
    auto root = std::make_unique<Node>();
    identity(root->location);
    root->uuid = o->rootUuid.c_str();
    for (int i = 0; i < o->script.parts; ++i) {
      auto leaf = std::make_unique<Node>();
      identity(leaf->location);
      leaf->location[12] = static_cast<float>(i);
      float box[6] = {static_cast<float>(i), 0, 0, i + 1.f, 1, 0};
      std::memcpy(leaf->box, box, sizeof box);
      leaf->representation = i + 1;
      o->children.push_back(leaf.get());
      o->nodes.push_back(std::move(leaf));
    }
    root->childrenCount = o->children.size();
    root->children = o->children.data();
    float box[6] = {0, 0, 0, static_cast<float>(o->script.parts), 1, 0};
    std::memcpy(root->box, box, sizeof box);
    o->model.root = root.get();
    o->nodes.push_back(std::move(root));
  }
  Opened* raw = o.release();
  std::lock_guard lock(gMu);
  gOpened[&raw->model] = raw;
  return &raw->model;
}

void CloseModel(Model* model) {
  std::lock_guard lock(gMu);
  auto it = gOpened.find(model);
  if (it == gOpened.end()) return;
  delete it->second;
  gOpened.erase(it);
}

RepresentationsResult* BuildRepresentations(Model* model, ProgressStruct progress) {
  return build(model, progress, false);
}

RepresentationsResult* BuildMergedRepresentation(Model* model, ProgressStruct progress) {
  return build(model, progress, true);
}

const char* InitPlugin(PluginAttr* attrs, int32_t count, ServicePlugin* out) {
  static std::string refusal;
  for (int32_t i = 0; i < count; ++i) {
    if (std::strcmp(attrs[i].key, "refuse") == 0) {
      refusal = attrs[i].value;
      return refusal.c_str();
    }
    if (std::strcmp(attrs[i].key, "crash_once") == 0 && ::unlink(attrs[i].value) == 0) std::abort();
  }
  out->name = "test-plugin";
  out->version = "0.1";
  out->description = "Scripted import plugin for tests";
  out->load = LoadModel;
  out->close = CloseModel;
  out->build_merged_rep = BuildMergedRepresentation;
  out->build_reps = BuildRepresentations;
  return nullptr;
}

}  // extern "C"

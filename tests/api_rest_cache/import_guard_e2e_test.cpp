// Hostile model files end to end, through the real `vyrservice run`, its import processes and the
// import plugin: files a model names outside its own folder, uploads that name any file at all,
// small files that expand into more than an import may hold, and imports past their time or
// memory. Each must fail its build with a reason that says what happened, and leave the import
// processes small (their resident memory is read from /proc while the builds run).
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "service/test_util.h"
#include "support/base64.h"
#include "support/service_process.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::Base64;
using testing_util::HttpClient;
using testing_util::RunOptions;
using testing_util::ServiceProcess;
using testing_util::WaitFor;
using testing_util::WriteFile;

// The resident memory (bytes) of every running child of `parent`, from /proc.
std::vector<uint64_t> childrenResident(pid_t parent) {
  std::vector<uint64_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    long ppid = -1;
    uint64_t rss = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::atol(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) rss = std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
    }
    if (ppid == parent) out.push_back(rss);
  }
  ::closedir(proc);
  return out;
}

// A triangle: three float positions and three 16-bit indices (padded to 44 bytes), as a glTF
// buffer holds it.
std::string triangleBuffer() {
  const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const uint16_t indices[4] = {0, 1, 2, 0};
  std::string bytes(reinterpret_cast<const char*>(positions), sizeof positions);
  bytes.append(reinterpret_cast<const char*>(indices), sizeof indices);
  return bytes;
}

// A glTF document of one triangle whose buffer is the file `uri`.
std::string gltfNaming(const std::string& uri) {
  json doc = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"mesh", 0}, {"name", "triangle"}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}, {"mode", 4}}}}}}},
      {"buffers", {{{"uri", uri}, {"byteLength", 44}}}},
      {"bufferViews", {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}},
                       {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 6}}}},
      {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"},
                      {"min", {0, 0, 0}}, {"max", {1, 1, 0}}},
                     {{"bufferView", 1}, {"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}}}},
  };
  return doc.dump();
}

// A native file of `levels` assemblies, each holding the one below `fanOut` times, over a box:
// a few kilobytes that name fanOut^levels boxes.
std::string nativeLevels(int levels, int fanOut) {
  json items = json::array({{{"id", 1}, {"kind", "solid"}, {"primitive", {{"type", "box"}, {"size", {1, 1, 1}}}}}});
  for (int id = 2; id <= levels + 1; ++id) items.push_back({{"id", id}, {"kind", "assembly"}, {"items", json(std::vector<int>(fanOut, id - 1))}});
  return json{{"format", "vyr-native"}, {"version", 1}, {"items", items}, {"model", {{"items", {levels + 1}}}}}.dump();
}

// VRML groups that each use the group below `fanOut` times (DEF/USE): the same expansion.
std::string vrmlUses(int levels, int fanOut) {
  std::string text = "#VRML V2.0 utf8\nDEF L0 Shape { geometry Box { size 0.001 0.001 0.001 } }\n";
  for (int level = 1; level <= levels; ++level) {
    text += "DEF L" + std::to_string(level) + " Group { children [";
    for (int i = 0; i < fanOut; ++i) text += " USE L" + std::to_string(level - 1);
    text += " ] }\n";
  }
  return text;
}

class ImportGuardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& need : {ServiceProcess::binary(), ServiceProcess::importPlugin(), testPlugin()}) {
      if (!fs::exists(need)) GTEST_SKIP() << "not built: " << need;
    }
  }

  static std::string testPlugin() { return ServiceProcess::buildDir() + "/lib/libvyrtestplugin.so"; }

  void start(const json& import = json::object()) {
    RunOptions o;
    o.config = {{"Plugins",
                 {{{"LibPath", ServiceProcess::importPlugin()}, {"Extensions", {"gltf", "obj", "vyr", "wrl"}}},
                  {{"LibPath", testPlugin()}, {"Extensions", {"tst"}}}}}};
    if (!import.empty()) o.config["Import"] = import;
    service = std::make_unique<ServiceProcess>(o);
    ASSERT_TRUE(service->ready()) << service->log();
    http = std::make_unique<HttpClient>(service->restPort());
  }

  std::string models(const std::string& rel) const { return service->modelsDir() + "/" + rel; }

  struct Outcome {
    bool built = false;
    std::string failure;  // the log line of the failed build
    uint64_t peakResident = 0;  // of the import processes while the build ran
  };

  // Builds the model of `request` and waits until it is built or its build failed, reading the
  // import processes' memory meanwhile. Gives up (failing) once one holds more than
  // `residentLimit` bytes, so a runaway import cannot take the machine.
  Outcome build(const json& request, uint64_t residentLimit = uint64_t{1} << 30,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
    const std::string mark = "msg=\"Cache build finished\" Outcome=failed";
    auto failures = [&] {
      const std::string log = service->log();
      size_t n = 0;
      for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
      return n;
    };
    const size_t before = failures();
    Outcome out;
    auto posted = http->postJson("/v1/cache/models/", request);
    EXPECT_EQ(posted.status, 202) << posted.body;
    const std::string url = request.value("url", "");
    const std::string store = url.substr(0, url.find("://"));
    const std::string path = url.substr(url.find("://") + 3);
    const bool ended = WaitFor(
        [&] {
          for (uint64_t rss : childrenResident(service->pid())) out.peakResident = std::max(out.peakResident, rss);
          if (out.peakResident > residentLimit) return true;
          if (failures() > before) return true;
          auto r = http->get("/v1/cache/models/?store=" + store + "&path=" + path);
          out.built = r.status == 200 && r.json().value("status", "") == "successed";
          return out.built;
        },
        limit);
    EXPECT_TRUE(ended) << url << " neither built nor failed";
    EXPECT_LE(out.peakResident, residentLimit) << url << ": an import process grew past the limit";
    if (!out.built) {
      const std::string log = service->log();
      const size_t at = log.rfind(mark);
      if (at != std::string::npos) out.failure = log.substr(at, log.find('\n', at) - at);
    }
    return out;
  }

  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<HttpClient> http;
};

// A file outside every store, and names for it: a relative path that climbs out, a symlink
// beside the model, a file the upload directory happens to hold.
TEST_F(ImportGuardEndToEnd, ModelFilesReadNothingOutsideTheirFolder) {
  start();
  const std::string secret = service->dir() + "/secret.bin";
  WriteFile(secret, triangleBuffer());
  WriteFile(service->dir() + "/secret.mtl", "newmtl stolen\nKd 1 0 0\n");
  WriteFile(service->dir() + "/secret.wrl", "#VRML V2.0 utf8\nShape { geometry Box { size 1 1 1 } }\n");
  fs::create_directories(models("refs"));
  fs::create_symlink(secret, models("refs/linked.bin"));
  fs::create_symlink(service->dir() + "/secret.wrl", models("refs/linked.wrl"));
  WriteFile(models("refs/beside.bin"), triangleBuffer());
  fs::create_directories(service->uploadDir());
  WriteFile(service->uploadDir() + "/planted.bin", triangleBuffer());

  const std::string triangleObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  struct Case {
    std::string url, file, content;
    std::string refused;  // the reference named in the refusal; empty: the model builds
  };
  const std::vector<Case> cases = {
      {"local://refs/climbs.gltf", "refs/climbs.gltf", gltfNaming("../../secret.bin"), "../../secret.bin"},
      {"local://refs/linked.gltf", "refs/linked.gltf", gltfNaming("linked.bin"), "linked.bin"},
      {"local://refs/encoded.gltf", "refs/encoded.gltf", gltfNaming("..%2F..%2Fsecret.bin"), "..%2F..%2Fsecret.bin"},
      {"local://refs/beside.gltf", "refs/beside.gltf", gltfNaming("beside.bin"), ""},
      {"local://refs/material.obj", "refs/material.obj", "mtllib ../../secret.mtl\n" + triangleObj, "../../secret.mtl"},
      {"local://refs/nomaterial.obj", "refs/nomaterial.obj", "mtllib missing.mtl\n" + triangleObj, ""},
      {"local://refs/inline.wrl", "refs/inline.wrl", "#VRML V2.0 utf8\nInline { url \"linked.wrl\" }\n", "linked.wrl"},
      // Uploads arrive alone: whatever lies beside them, they name nothing.
      {"incoming://up/climbs.gltf", "", gltfNaming("../../secret.bin"), "../../secret.bin"},
      {"incoming://up/planted.gltf", "", gltfNaming("planted.bin"), "planted.bin"},
      {"incoming://up/alone.gltf", "", gltfNaming("data:application/octet-stream;base64," + Base64(triangleBuffer())), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    json request = {{"url", c.url}};
    if (c.file.empty()) {
      request["fileContent"] = Base64(c.content);
    } else {
      WriteFile(models(c.file), c.content);
    }
    const Outcome got = build(request);
    if (c.refused.empty()) {
      EXPECT_TRUE(got.built) << got.failure;
      continue;
    }
    EXPECT_FALSE(got.built);
    EXPECT_NE(got.failure.find("The model refers to \\\"" + c.refused + "\\\""), std::string::npos) << got.failure;
    EXPECT_NE(got.failure.find("which is not a file beside it"), std::string::npos) << got.failure;
  }
  // The private folders uploads are imported from go with their imports.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : fs::directory_iterator(service->uploadDir()))
      if (e.path().filename().string().rfind(".import-", 0) == 0) return false;
    return true;
  }));
}

// Files of a few kilobytes that name millions of nodes (instances placed again and again) or read
// an Inline file hundreds of thousands of times are refused by count, before they take memory.
TEST_F(ImportGuardEndToEnd, SmallFilesThatExpandWithoutEndAreRefused) {
  start();
  // Inline fan-out: each file pulls in the next one 20 times, five files deep.
  const int fan = 20, depth = 5;
  for (int level = 0; level < depth; ++level) {
    std::string text = "#VRML V2.0 utf8\n";
    if (level + 1 == depth) {
      text += "Shape { geometry Box { size 0.001 0.001 0.001 } }\n";
    } else {
      for (int i = 0; i < fan; ++i) text += "Inline { url \"f" + std::to_string(level + 1) + ".wrl\" }\n";
    }
    WriteFile(models("bombs/fan/f" + std::to_string(level) + ".wrl"), text);
  }
  WriteFile(models("bombs/levels.vyr"), nativeLevels(40, 4));
  WriteFile(models("bombs/uses.wrl"), vrmlUses(30, 4));
  ASSERT_LT(fs::file_size(models("bombs/levels.vyr")), 6000u);
  ASSERT_LT(fs::file_size(models("bombs/uses.wrl")), 10000u);

  struct Case {
    std::string name, path, says;
  };
  for (const Case& c : {Case{"levels", "bombs/levels.vyr", "The model expands to more than 1000000 nodes"},
                        Case{"uses", "bombs/uses.wrl", "The model expands to more than 1000000 nodes"},
                        Case{"fan", "bombs/fan/f0.wrl", "The model expands to more than 1000 VRML Inline files"}}) {
    SCOPED_TRACE(c.path);
    const Outcome got = build({{"url", "local://" + c.path}}, uint64_t{1} << 30, std::chrono::seconds(90));
    EXPECT_FALSE(got.built);
    EXPECT_NE(got.failure.find(c.says), std::string::npos) << got.failure;
    RecordProperty("peak_import_resident_mib_" + c.name, static_cast<int>(got.peakResident >> 20));
  }
  // A geometry build of the same file expands it the same way.
  auto geometry = http->postJson("/v1/cache/geometry", {{"url", "local://bombs/levels.vyr"}});
  EXPECT_EQ(geometry.status, 202) << geometry.body;
  const std::string built = "URL=local://bombs/levels.vyr Uuid=" + geometry.body + " ";
  EXPECT_TRUE(WaitFor([&] {
    const std::string log = service->log();
    const size_t at = log.find(built);
    return at != std::string::npos &&
           log.substr(at, log.find('\n', at) - at).find("Error=\"The model expands to more than") != std::string::npos;
  })) << service->log();
}

// An import past its time, and one past its memory, end their import process and fail with the
// bound they passed; the next build runs on a fresh process. More triangles than an import may
// write fail the build as well. The folder the killed import had
// for its upload goes with the next upload.
TEST_F(ImportGuardEndToEnd, ImportsPastTheirTimeOrMemoryFailWithTheReason) {
  // The time of an import counts from its request, so a process that starts for it (loading its
  // plugins under the sanitizers) spends some of it: the limit leaves room for that.
  // Under a loaded machine the memory case must pass its memory bound well before its time one.
  start({{"TimeLimitSeconds", 30}, {"MaxMemoryMB", 300}, {"MaxTriangles", 3}});
  WriteFile(models("slow.tst"), "delay_ms 600000\n");
  WriteFile(models("many.tst"), "parts 4\n");  // a triangle each
  struct Case {
    json request;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{{"url", "incoming://greedy.tst"}, {"fileContent", Base64("hold_mb 700\ndelay_ms 600000\n")}},
       "The import needed more than 300 MiB of memory"},
      {{{"url", "local://slow.tst"}}, "The import took longer than 30 s"},
      {{{"url", "local://many.tst"}}, "The model expands to more than 3 triangles"},
      {{{"url", "incoming://fine.tst"}, {"fileContent", Base64("parts 2\n")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.value("url", ""));
    const Outcome got = build(c.request, uint64_t{2} << 30, std::chrono::seconds(90));
    if (c.says.empty()) {
      EXPECT_TRUE(got.built) << got.failure;
    } else {
      EXPECT_FALSE(got.built);
      EXPECT_NE(got.failure.find(c.says), std::string::npos) << got.failure;
    }
  }
  // The process that held the memory is gone, and so is the folder its upload had.
  EXPECT_TRUE(WaitFor([&] {
    for (uint64_t rss : childrenResident(service->pid()))
      if (rss > (uint64_t{300} << 20)) return false;
    return true;
  }));
  EXPECT_TRUE(WaitFor([&] { return testing_util::CountFiles(service->uploadDir()) == 0; }))
      << testing_util::CountFiles(service->uploadDir());
}

}  // namespace
}  // namespace vyr

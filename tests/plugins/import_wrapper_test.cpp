/*
 * Exercises the wrapper that loads an import plugin library and drives its C interface, using the
 * scripted test plugin and a library without InitPlugin. A typical test loads the plugin and opens
 * a script written by ScriptFile. It then builds representations while progress flows into an
 * UpdateProgress sink, and closes the model. Other cases cover library name completion, loader
 * error kinds and texts, failed opens, builds with no open model, and how the progress callback
 * treats unknown and released tokens.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "plugins/cwraps/import_wrapper.h"

namespace vyr {
namespace {

// Built libraries live under lib in the directory named by VYR_BUILD_DIR, which must be set when
// the tests run.
std::string libDir() { return std::string(std::getenv("VYR_BUILD_DIR")) + "/lib"; }

class ScriptFile {
 public:
  explicit ScriptFile(const std::string& text) {
    // Paths combine the process id with a counter bumped at each construction, so scripts made one
    // after another in a process get different files.
    path_ = std::filesystem::temp_directory_path() / ("vyr-script-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter_++) + ".tst");
    std::ofstream(path_) << text;
  }
  ~ScriptFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Loads the scripted plugin with mode=test; on failure it records a non-fatal failure with the
// loader's text and returns null.
std::unique_ptr<ImportWrapper> loadTestPlugin() {
  auto w = ImportWrapper::InitImportPlugin(libDir() + "/vyrtestplugin", {{"mode", "test"}});
  EXPECT_TRUE(w.ok()) << w.error().message();
  return w.ok() ? std::move(*w) : nullptr;
}

TEST(ImportWrapper, LibraryNameCompletion) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/opt/p/vyrimport", "/opt/p/libvyrimport.so"},
               {"/opt/p/libvyrimport.so", "/opt/p/libvyrimport.so"},
               {"/opt/p.d/vyrimport", "/opt/p.d/libvyrimport.so"},
               {"/opt/p/vyrimport.1", "/opt/p/vyrimport.1"},
               {"/opt/p/libx", "/opt/p/liblibx.so"}};
  // Expected completion: a final name without a dot gets lib before it and .so after it, whatever
  // it starts with (libx becomes liblibx.so). A name already holding a dot stays as given, and a
  // dot in a directory does not count.
  for (const Case& c : cases) EXPECT_EQ(correctLibName(c.in), c.out) << c.in;
}

TEST(ImportWrapper, LoaderFailuresAreRecognisable) {
  auto missing = ImportWrapper::InitImportPlugin("/no/such/dir/plugin.so", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::PluginNotLoaded));
  EXPECT_EQ(missing.error().message().rfind("Plugin are not loaded: dlopen return error: ", 0), 0u);

  auto noInit = ImportWrapper::InitImportPlugin(libDir() + "/libvyrnoinit.so", {});
  ASSERT_FALSE(noInit.ok());
  EXPECT_TRUE(noInit.error().is(ErrorKind::PluginNotLoaded));
  EXPECT_NE(noInit.error().message().find("dlsym return error: "), std::string::npos);
  EXPECT_NE(noInit.error().message().find("InitPlugin"), std::string::npos);

  // InitPlugin refuses on refuse=<text>; that must come back as an error of another kind than
  // PluginNotLoaded, here with an empty message.
  auto refused = ImportWrapper::InitImportPlugin(libDir() + "/vyrtestplugin", {{"refuse", "no licence"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().is(ErrorKind::PluginNotLoaded));
  EXPECT_EQ(refused.error().message(), "");
}

TEST(ImportWrapper, InfoAndOpenBuildClose) {
  auto w = loadTestPlugin();
  ASSERT_TRUE(w);
  PluginInfo info = w->GetPluginInfo();
  EXPECT_EQ(info.Name, "test-plugin");
  EXPECT_EQ(info.Version, "0.1");

  // Two parts give a root with two leaves whose representation numbers are 1 and 2, hence two
  // slots.
  ScriptFile file("parts 2\nprogress 0 0.5 1\n");
  auto opened = w->OpenModel(file.path(), false);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->reps->SlotCount(), 2u);

  Channel<float> values;
  std::vector<float> seen;
  // The sink forwards each value into the channel and this thread drains it until close, which
  // comes after the build, so join returns with every value seen.
  std::thread forwarder([&] {
    while (auto v = values.recv()) seen.push_back(*v);
  });
  UpdateProgress sink(&values);
  MaterialsList materials;
  ASSERT_TRUE(w->BuildRepresentations(*opened->reps, materials, *opened->model, sink).ok());
  values.close();
  forwarder.join();
  EXPECT_EQ(seen, (std::vector<float>{0, 0.5f, 1}));
  EXPECT_FLOAT_EQ(sink.Value(), 1);
  Representation* rep = opened->reps->GetRepresentationByIndex(1);
  ASSERT_EQ(rep->Geoms.size(), 1u);
  EXPECT_EQ(rep->Geoms[0].Faces.size(), 1u);
  // Index 1 is the second leaf; leaf i spans x from i to i + 1, so its box starts at 1.
  EXPECT_EQ(rep->BoundingBox[0], 1);
  EXPECT_EQ(materials.GetMaterialsList().size(), 1u);
  w->CloseModel();
  EXPECT_FALSE(w->hasOpenModel());
}

TEST(ImportWrapper, StopIsReportedToThePlugin) {
  auto w = loadTestPlugin();
  ScriptFile file("progress 0.1 0.2 0.3\n");
  auto opened = w->OpenModel(file.path(), false);
  ASSERT_TRUE(opened.ok());
  UpdateProgress sink;  // records only
  // Stopped in advance, the callback answers 0 from the very first report, yet that report's value
  // is still recorded.
  sink.Stop();
  MaterialsList materials;
  ASSERT_TRUE(w->BuildRepresentations(*opened->reps, materials, *opened->model, sink).ok());
  EXPECT_FLOAT_EQ(sink.Value(), 0.1f);  // the plugin stopped after the first answer
}

TEST(ImportWrapper, OpenFailures) {
  auto w = loadTestPlugin();
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {{"load_error cannot read header\n", "cannot read header"},
               {"load_null\n", ""},
               {"empty\n", "Model is empty"}};
  // A load_error text becomes the message, load_null gives an empty message, and a model without a
  // root gives the wrapper's own text; none of them leaves a model open.
  for (const Case& c : cases) {
    ScriptFile file(c.script);
    auto opened = w->OpenModel(file.path(), false);
    ASSERT_FALSE(opened.ok()) << c.script;
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_FALSE(w->hasOpenModel());
  }
}

TEST(ImportWrapper, BuildWithoutOpenModelDoesNothing) {
  auto w = loadTestPlugin();
  RepresentationsList reps;
  MaterialsList materials;
  UpdateProgress sink;
  auto model = CreateModel(std::make_unique<Node>(), nullptr, "");
  EXPECT_TRUE(w->BuildRepresentations(reps, materials, *model, sink).ok());
  auto rep = CreateRep("");
  EXPECT_TRUE(w->BuildMergedRepresentation(*rep, materials, *model, sink).ok());
  EXPECT_TRUE(rep->Geoms.empty());
  EXPECT_TRUE(materials.GetMaterialsList().empty());
}

TEST(ImportWrapper, CallbackWithUnknownOrStalePointerContinues) {
  // Null and a pointer that no binding handed out both answer 1, meaning continue.
  EXPECT_EQ(goUpdateProgress(nullptr, 0.5f), 1);
  EXPECT_EQ(goUpdateProgress(reinterpret_cast<void*>(0xdeadbeef), 0.5f), 1);
  UpdateProgress sink;
  void* token;
  {
    // The binding's scope bounds the token: inside it the callback reaches the sink, and it
    // answers 0 once the sink is stopped.
    ProgressBinding binding(sink);
    token = binding.progress().userData;
    EXPECT_EQ(goUpdateProgress(token, 0.7f), 1);
    sink.Stop();
    EXPECT_EQ(goUpdateProgress(token, 0.8f), 0);
  }
  EXPECT_EQ(goUpdateProgress(token, 0.9f), 1);  // released: no longer reaches the sink
  EXPECT_FLOAT_EQ(sink.Value(), 0.8f);
}

}  // namespace
}  // namespace vyr

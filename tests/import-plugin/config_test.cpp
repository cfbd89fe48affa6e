// Start-up configuration through InitPlugin: the table it fills, "visual_sag" (first value,
// positive only, read in the process locale), and converter plug-ins registered directly or
// through JSON description files with environment expansion.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>

#include "fixtures.h"

namespace plugintest {
namespace {

// Each test goes through the one process-wide Plugin; models loaded through CylinderTriangles are
// kept in `opened` and closed in TearDown, while the settings passed to Init stay in force after
// the test.
class ImportPluginConfig : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Model* m : opened) plugin.CloseModel(m);
  }
  // Triangles of a fresh cylinder model, tessellated at the sag in force now.
  size_t CylinderTriangles() {
    // A fresh model is loaded on every call so that its tessellation uses the sag set by the
    // latest Init; a failed load records a failure and returns 0, so later comparisons fail
    // instead of dereferencing null.
    Model* m = plugin.Load(cylinder);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return 0;
    opened.push_back(m);
    return Totals(plugin.BuildRepresentations(m, ProgressStruct{})).triangles;
  }
  // The echo converter: .echo files become one triangle and one polyline, .fail files fail with
  // status 7, and it writes its options to a report file; the tests below rely on this.
  static std::string EchoPlugin() { return BuildDir() + "/lib/libimportplugin_echo.so"; }

  Plugin& plugin = Plugin::Get();
  TempDir dir;
  std::string cylinder = WriteNative(dir, "cyl.vyr", {vyr::KxSolid::MakeCylinder(50, 20)});
  std::vector<Model*> opened;
};

TEST_F(ImportPluginConfig, FillsTheTable) {
  ServicePlugin table = plugin.Init();
  EXPECT_STREQ(table.name, "vyrplugin");
  EXPECT_STREQ(table.description, "");
  // The first call, with no buffer, gives the length to allocate; the second call fills that
  // buffer.
  std::string version(vyr::KxGetVersion(nullptr, 0), '\0');
  vyr::KxGetVersion(version.data(), version.size());
  EXPECT_STREQ(table.version, version.c_str());
  EXPECT_GT(std::string(table.version).size(), 0u);
  // The table must point at the library's own exported entry points, found here by symbol name.
  EXPECT_EQ(reinterpret_cast<void*>(table.load), dlsym(plugin.handle, "LoadModel"));
  EXPECT_EQ(reinterpret_cast<void*>(table.close), dlsym(plugin.handle, "CloseModel"));
  EXPECT_EQ(reinterpret_cast<void*>(table.build_reps), dlsym(plugin.handle, "BuildRepresentations"));
  EXPECT_EQ(reinterpret_cast<void*>(table.build_merged_rep), dlsym(plugin.handle, "BuildMergedRepresentation"));
  ServicePlugin again = plugin.Init();
  // EXPECT_EQ on two const char* compares the pointers, not the text.
  EXPECT_EQ(again.version, table.version);  // texts are built once
  // Every call here passes a null out, so null is the only return expected; these calls cover an
  // empty list, a negative count and an attribute with a null name.
  EXPECT_EQ(plugin.InitPlugin(nullptr, 0, nullptr), nullptr);
  PluginAttr junk{nullptr, "x"};
  EXPECT_EQ(plugin.InitPlugin(&junk, -3, nullptr), nullptr);
  EXPECT_EQ(plugin.InitPlugin(&junk, 1, nullptr), nullptr);
}

TEST_F(ImportPluginConfig, FirstPositiveSagCounts) {
  plugin.Init({{"progress_pause_ms", "0"}});
  const size_t atDefault = CylinderTriangles();
  plugin.Init({{"visual_sag", "0.01"}});
  const size_t fine = CylinderTriangles();
  // A smaller sag gives a finer mesh, so 0.01 must give more triangles than no setting; 1 gives
  // the same count as no setting.
  EXPECT_GT(fine, atDefault);
  plugin.Init({{"visual_sag", "1"}});
  EXPECT_EQ(CylinderTriangles(), atDefault);

  // Only the first value counts, even when a later one would be valid.
  plugin.Init({{"visual_sag", "0.01"}, {"visual_sag", "1"}});
  EXPECT_EQ(CylinderTriangles(), fine);
  // An invalid first value is not skipped in favour of the later "1": the whole setting is
  // ignored, so the 0.01 from the call above stays and the count remains `fine`.
  for (const char* ignored : {"0", "-1", "abc", "inf"}) {
    plugin.Init({{"visual_sag", ignored}, {"visual_sag", "1"}});
    EXPECT_EQ(CylinderTriangles(), fine) << ignored;
  }
  // A null out still applies the attributes.
  PluginAttr attr{"visual_sag", "1"};
  EXPECT_EQ(plugin.InitPlugin(&attr, 1, nullptr), nullptr);
  // With the default count back, "1" was applied even though out was null.
  EXPECT_EQ(CylinderTriangles(), atDefault);
}

TEST_F(ImportPluginConfig, SagIsReadInTheEnvironmentLocale) {
  TempDir locales;
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8").string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE here";
  plugin.Init({{"progress_pause_ms", "0"}});
  const size_t atDefault = CylinderTriangles();
  plugin.Init({{"visual_sag", "0.01"}});
  const size_t fine = CylinderTriangles();
  // "1" gives the default count again, so `afterDot` can only equal `atDefault` if the next "0.01"
  // is rejected and leaves this value in force.
  plugin.Init({{"visual_sag", "1"}});

  // LOCPATH makes the C library find the locale built above, and LC_ALL selects it; in that locale
  // the decimal separator is a comma.
  setenv("LOCPATH", locales.path().c_str(), 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  plugin.Init({{"visual_sag", "0.01"}});  // reads as 0 here: unchanged
  const size_t afterDot = CylinderTriangles();
  // With a comma separator, "0,01" reads as 0.01 and gives the fine mesh.
  plugin.Init({{"visual_sag", "0,01"}});
  const size_t afterComma = CylinderTriangles();
  // The environment and the C locale are restored before the checks, so a failed check does not
  // leave later tests in the German locale.
  unsetenv("LC_ALL");
  unsetenv("LOCPATH");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(afterDot, atDefault);
  EXPECT_EQ(afterComma, fine);
}

TEST_F(ImportPluginConfig, ConverterPluginsDirectAndThroughJson) {
  // HOME, A and B feed the $NAME and ${NAME} references in the options; A holds a literal "$B".
  // VYR_TEST_UNSET is cleared so that "unset" refers to a missing variable.
  setenv("HOME", "/h", 1);
  setenv("A", "$B", 1);
  setenv("B", "x", 1);
  unsetenv("VYR_TEST_UNSET");
  const std::string report = (dir / "options.txt").string();
  setenv("VYR_TEST_REPORT", report.c_str(), 1);
  std::filesystem::create_directories(dir / "conv");
  // The upper-case ".JSON" extension is still read as a description file.
  std::ofstream(dir / "conv" / "Plugin.JSON") << R"({"LibPath": ")" << EchoPlugin() << R"(",
    "Options": {"home": "${HOME}/x", "twice": "$HOME$HOME", "chain": "$A-$B", "dollar": "a $ b",
                "unset": "${VYR_TEST_UNSET}/y", "number": 5, "report": "$VYR_TEST_REPORT"}})";
  std::ofstream(dir / "list.json") << R"({"LibPath": ")" << EchoPlugin() << R"(", "Options": ["$B", "z", "report:${VYR_TEST_REPORT}"]})";
  std::ofstream(dir / "broken.json") << "{ not json";
  std::ofstream(dir / "nolib.json") << R"({"Options": {}})";
  std::ofstream(dir / "array.json") << "[1, 2]";

  StderrCapture err;
  plugin.Init({{"vyr_convert_plugin", (dir / "conv" / "Plugin.JSON").string()},
               {"vyr_convert_plugin", (dir / "missing.json").string()},
               {"vyr_convert_plugin", (dir / "broken.json").string()},
               {"vyr_convert_plugin", (dir / "nolib.json").string()},
               {"vyr_convert_plugin", (dir / "array.json").string()},
               {"vyr_convert_plugin", (dir / "no-such-plugin.so").string()},
               {"vyr_convert_plugin", (dir / "list.json").string()}});
  // Log lines follow the order of the attributes; missing.json writes nothing, so there are five
  // failures and two additions.
  const std::string log = err.Finish();
  const std::string expected =
      "{ \"vyrimport\":\"Added the plugin: " + EchoPlugin() + "\"}\n" +
      "{ \"vyrimport\":\"Failed to add plugin " + (dir / "broken.json").string() + "\"}\n" +
      "{ \"vyrimport\":\"Failed to add plugin " + (dir / "nolib.json").string() + "\"}\n" +
      "{ \"vyrimport\":\"Failed to add plugin " + (dir / "array.json").string() + "\"}\n" +
      "{ \"vyrimport\":\"Failed to add plugin " + (dir / "no-such-plugin.so").string() + "\"}\n" +
      "{ \"vyrimport\":\"Added the plugin: " + EchoPlugin() + "\"}\n";
  EXPECT_EQ(log, expected);

  // What each registered converter was created with: text values expanded, the rest left out.
  std::ifstream in(report);
  // The echo converter writes one line per creation: "conv" has an option named report, and "list"
  // has a value starting with "report:". Keys come out sorted because the converter keeps its
  // options in a std::map.
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // Besides "number", "unset" is missing too: an option whose variable is not set is dropped.
  // "$A-$B" comes out as "x-$B".
  EXPECT_EQ(first, "chain=x-$B;dollar=a $ b;home=/h/x;report=" + report + ";twice=/h/h;");
  EXPECT_EQ(second, "0=x;1=z;2=report:" + report + ";");  // array elements keyed by index

  // A file no kernel reader knows goes to the converters; the first one takes .echo files.
  std::ofstream(dir / "part.echo") << "x";
  Model* m = plugin.Load((dir / "part.echo").string());
  ASSERT_NE(m, nullptr);
  opened.push_back(m);
  EXPECT_EQ(Bodies(m->root).size(), 1u);
  auto* r = plugin.BuildRepresentations(m, ProgressStruct{});
  ASSERT_EQ(r->repsCount, 1u);
  // One face from add_grid and one edge from add_polyline.
  EXPECT_EQ(r->reps[0]->geometry->facesCount, 1u);
  EXPECT_EQ(r->reps[0]->geometry->edgesCount, 1u);
}

TEST_F(ImportPluginConfig, ConverterFailureIsLoggedAndGivesNoModel) {
  plugin.Init({{"vyr_convert_plugin", EchoPlugin()}});
  std::ofstream(dir / "part.fail") << "x";
  StderrCapture err;
  EXPECT_EQ(plugin.Load((dir / "part.fail").string()), nullptr);
  const std::string log = err.Finish();
  // The echo converter fails .fail files with status 7; the log must hold both the import line
  // with 12 and the failure line with that 7.
  EXPECT_NE(log.find("{ \"vyrimport\":\"import file " + (dir / "part.fail").string() + " result 12\"}\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("{ \"vyrimport\":\"Loading file is Failed 7\"}\n"), std::string::npos) << log;
}

TEST_F(ImportPluginConfig, ExtensionDecidesJsonOrLibrary) {
  // A dotless "JSON" is a description file (here missing: skipped silently); plugin.so and a
  // dotless "jsonx" are libraries (refused here, so logged).
  StderrCapture err;
  plugin.Init({{"vyr_convert_plugin", "JSON"},
               {"vyr_convert_plugin", (dir / "plugin.so").string()},
               {"vyr_convert_plugin", "jsonx"}});
  EXPECT_EQ(err.Finish(), "{ \"vyrimport\":\"Failed to add plugin " + (dir / "plugin.so").string() +
                              "\"}\n{ \"vyrimport\":\"Failed to add plugin jsonx\"}\n");
}

TEST_F(ImportPluginConfig, LogTextsStayOneJsonLine) {
  std::ofstream(dir / "we\"ird\nname.xyz") << "x";
  StderrCapture err;
  EXPECT_EQ(plugin.Load((dir / "we\"ird\nname.xyz").string()), nullptr);
  EXPECT_EQ(err.Finish(),
            "{ \"vyrimport\":\"import file " + dir.path().string() + "/we\\\"ird\\u000aname.xyz result 12\"}\n");
}

}  // namespace
}  // namespace plugintest

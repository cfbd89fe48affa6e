// Names in STEP files through the C interface: texts in UTF-8 stay as they are; a file whose
// texts are not UTF-8 is read in the plugin's step_codepage (CP1251 unless configured).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "fixtures.h"

namespace plugintest {
namespace {

std::vector<std::string> Names(const Model* m) {
  std::vector<std::string> names;
  for (const Node* n : Walk(m->root)) {
    const std::string name = Attr(n, "name");
    if (name != "<none>") names.push_back(name);
  }
  return names;
}

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "[" + n + "] ";
  return out;
}

// screw.step of OCCT's samples with its product named `name` (bytes as they stand in the file).
std::string ScrewNamed(const TempDir& dir, const std::string& file, const std::string& name) {
  std::ifstream in("/usr/share/opencascade/data/step/screw.step", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string from = "'the product name','the product name'";
  const size_t at = text.find(from);
  if (at == std::string::npos) return "";
  text.replace(at, from.size(), "'" + name + "','" + name + "'");
  const std::string path = (dir / file).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct CodePageCase {
  const char* title;
  std::string bytes;    // the product name as written in the file
  std::string setting;  // step_codepage; empty: the default
  std::string expected;
};

void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.title; }

class ImportPluginCodePage : public ::testing::TestWithParam<CodePageCase> {
 protected:
  void TearDown() override {
    for (Model* m : opened) plugin.CloseModel(m);
    plugin.Init({{"step_codepage", ""}});
  }
  Model* Open(const std::string& path) {
    Model* m = plugin.Load(path);
    if (m != nullptr) opened.push_back(m);
    return m;
  }

  Plugin& plugin = Plugin::Get();
  TempDir dir;
  std::vector<Model*> opened;
};

TEST_P(ImportPluginCodePage, ProductNames) {
  const CodePageCase& c = GetParam();
  if (!std::filesystem::exists("/usr/share/opencascade/data/step/screw.step")) GTEST_SKIP() << "occt-misc is missing";
  plugin.Init({{"progress_pause_ms", "0"}, {"step_codepage", c.setting}});
  const std::string path = ScrewNamed(dir, "named.step", c.bytes);
  ASSERT_FALSE(path.empty());
  Model* m = Open(path);
  ASSERT_NE(m, nullptr);
  const auto names = Names(m);
  EXPECT_TRUE(Holds(names, c.expected)) << Joined(names);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ImportPluginCodePage,
    ::testing::Values(
        // "Корпус" in UTF-8, and in the Windows Cyrillic code page (the default).
        CodePageCase{"Utf8", "\xD0\x9A\xD0\xBE\xD1\x80\xD0\xBF\xD1\x83\xD1\x81", "", "Корпус"},
        CodePageCase{"Cp1251ByDefault", "\xCA\xEE\xF0\xEF\xF3\xF1", "", "Корпус"},
        // UTF-8 wins over a configured code page when the file is valid UTF-8.
        CodePageCase{"Utf8WhateverConfigured", "M\xC3\xBCller", "CP1252", "Müller"},
        // A configured code page, its name in any letter case.
        CodePageCase{"Cp1252Configured", "M\xFCller", "cp1252", "Müller"},
        CodePageCase{"Iso8859_5Configured", "\xBA\xDE\xE0\xDF\xE3\xE1", "iso8859-5", "Корпус"},
        // A name the plugin does not know leaves the default.
        CodePageCase{"UnknownNameKeepsDefault", "\xCA\xEE\xF0\xEF\xF3\xF1", "koi9", "Корпус"},
        // Plain ASCII and STEP's own escapes (\X2\ UTF-16) need no code page.
        CodePageCase{"Escapes", "\\X2\\041A043E0440043F04430441\\X0\\", "CP1252", "Корпус"}),
    [](const auto& info) { return std::string(info.param.title); });

// OCCT's own test file written in the Windows Cyrillic code page.
TEST(ImportPluginCodePageSample, RussianAssemblyNames) {
  auto samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  Plugin& plugin = Plugin::Get();
  plugin.Init({{"progress_pause_ms", "0"}, {"step_codepage", ""}});
  Model* m = plugin.Load((samples / "step" / "bug31670_russian.stp").string());
  ASSERT_NE(m, nullptr);
  const auto names = Names(m);
  plugin.CloseModel(m);
  EXPECT_TRUE(Holds(names, "Сборка1")) << Joined(names);
  EXPECT_TRUE(Holds(names, "Дет1")) << Joined(names);
  for (const auto& n : names) EXPECT_EQ(n.find("\xC3\x91"), std::string::npos) << n;  // "Ñ": read as Latin-1
}

}  // namespace
}  // namespace plugintest

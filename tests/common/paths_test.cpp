/*
 * Checks the path helpers. They expand %NAME% and $NAME forms from the environment and clean paths
 * lexically. They also complete relative directories and files against a base, the home directory
 * or the executable's directory, and test whether paths exist.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/paths.h"
#include "support/env_guard.h"

namespace vyr {
namespace {

using testing_util::EnvGuard;

TEST(NormalizeSystemPath, ExpandsLetterOnlyNames) {
  EnvGuard home("HOME", "/home/u");
  EnvGuard nosuch("NOSUCH", nullptr);
  EXPECT_EQ(NormalizeSystemPath("%HOME%/x"), "/home/u/x");
  // An unset name made only of letters expands to nothing.
  EXPECT_EQ(NormalizeSystemPath("%NOSUCH%/x"), "/x");
  // The underscore means the name is not letters only, so the text stays as written.
  EXPECT_EQ(NormalizeSystemPath("%NO_SUCH%/x"), "%NO_SUCH%/x");
  // The first % opens no valid name and stays literal; the second one starts %HOME%.
  EXPECT_EQ(NormalizeSystemPath("50%%HOME%"), "50%/home/u");
  EXPECT_EQ(NormalizeSystemPath("a%b"), "a%b");
}

TEST(ExpandEnv, DollarForms) {
  EnvGuard a("A", "1");
  EnvGuard b("B", "2");
  EnvGuard unset("UNSET_VAR_X", nullptr);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"${A}/lic", "1/lic"}, {"$A$B", "12"},   {"$A-$B", "1-2"},         {"${UNSET_VAR_X}", ""},
      {"cost $", "cost $"},  {"a$%b", "a$%b"}, {"${A", "A"},             {"x${}y", "xy"},
      {"plain", "plain"},    {"$A_B", ""},     {"${A}${B}${A}", "121"},
  };
  // $A_B takes A_B as the whole name, which is unset, so it gives "". An unclosed ${A gives "A",
  // ${} gives nothing, and a $ with no name after it stays.
  for (const Case& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.out) << c.in;
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/./b/../c/", "/a/c"}, {"a//b", "a/b"}, {"/../x", "/x"}, {"../x", "../x"},
               {"", "."},               {"/", "/"},     {"a/..", "."},   {"/a/b/..", "/a"}};
  // Cleaning is purely lexical: ".." at the root is dropped, a leading ".." in a relative path is
  // kept, and the empty path becomes ".".
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(AbsDirectory, CompletesAgainstBaseAndHome) {
  EnvGuard home("HOME", "/home/u");
  auto rel = AbsDirectory("models", "/etc/svc");
  // A relative directory is joined to the base, and exists reports whether it is on disk, which
  // here it is not.
  EXPECT_EQ(rel.path, "/etc/svc/models");
  EXPECT_FALSE(rel.exists);
  EXPECT_EQ(AbsDirectory("~/models", "/base").path, "/home/u/models");
  // Two "~" are left alone, then completed as a relative path.
  EXPECT_EQ(AbsDirectory("~/a~", "/base").path, "/base/~/a~");
  // "/tmp/../tmp/" cleans to /tmp, which exists.
  EXPECT_TRUE(AbsDirectory("/tmp/../tmp/", "/x").exists);
  EXPECT_EQ(AbsDirectory("/tmp/../tmp/", "/x").path, "/tmp");
}

TEST(AbsPath, UsesExecutableDirectory) {
  // The empty path stays empty instead of becoming the executable's directory.
  EXPECT_EQ(AbsPath("").path, "");
  EXPECT_FALSE(AbsPath("").exists);
  std::string exeDir = std::filesystem::canonical("/proc/self/exe").parent_path();
  auto p = AbsPath("certs/key.pem");
  // A relative file is joined to the canonical directory of the running executable.
  EXPECT_EQ(p.path, exeDir + "/certs/key.pem");
  EXPECT_FALSE(p.exists);
  EXPECT_EQ(ExecutableDir(), exeDir);
}

TEST(IsExist, FalseOnFirstMissing) {
  // An empty list counts as existing; otherwise the result is false as soon as one path is
  // missing.
  EXPECT_TRUE(IsExist({}));
  EXPECT_TRUE(IsExist({"/tmp", "/"}));
  EXPECT_FALSE(IsExist({"/tmp", "/no/such/file/here"}));
}

TEST(MakeAbsolute, JoinsWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(MakeAbsolute("conf/c.json"), std::string(buf) + "/conf/c.json");
  // An absolute path is only cleaned, never joined to the working directory.
  EXPECT_EQ(MakeAbsolute("/a/../b"), "/b");
}

}  // namespace
}  // namespace vyr

// Helpers shared by the kernel tests: where the sample files and build outputs are, and
// scratch files that remove themselves.
#pragma once

#include <filesystem>
#include <string>

namespace kerneltest {

// The shared samples folder, or an empty path when it is not there.
std::filesystem::path SamplesDir();
std::string Sample(const std::string& relative);
std::filesystem::path BuildDir();
// The inspector tool in the build folder.
std::string Inspector();

// Runs a shell command, returns its standard output and error; `status` gets pclose's result.
std::string RunTool(const std::string& command, int& status);

// A fresh directory under the system temp folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kerneltest

#define REQUIRE_SAMPLES()                                                  \
  do {                                                                     \
    if (kerneltest::SamplesDir().empty()) GTEST_SKIP() << "no samples folder"; \
  } while (0)

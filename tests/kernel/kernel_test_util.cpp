/*
 * Finds test inputs and the build's tools from environment variables, falling back to compile-time
 * macros, and runs shell commands with their output captured. SamplesDir and BuildDir resolve the
 * root folders that Sample and Inspector extend. ScratchDir creates its folder in the constructor
 * and deletes it recursively in the destructor, so files made by Write last only as long as the
 * object does.
 */
#include "kernel_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace kerneltest {

namespace fs = std::filesystem;

fs::path SamplesDir() {
  std::error_code ec;
  const char* src = std::getenv("VYR_SOURCE_DIR");
  if (src == nullptr) src = KERNEL_TEST_SOURCE_DIR;
  fs::path p = fs::path(src) / ".." / "shared" / "samples";
  // The error_code overloads make a missing folder give an empty path instead of throwing, and
  // REQUIRE_SAMPLES skips on that empty path.
  if (fs::is_directory(p, ec)) return fs::weakly_canonical(p, ec);
  if (fs::is_directory("/work/shared/samples", ec)) return "/work/shared/samples";
  return {};
}

std::string Sample(const std::string& relative) { return (SamplesDir() / relative).string(); }

fs::path BuildDir() {
  const char* b = std::getenv("VYR_BUILD_DIR");
  return fs::path(b != nullptr ? b : KERNEL_TEST_BUILD_DIR);
}

std::string Inspector() { return (BuildDir() / "bin" / "vyrinspect").string(); }

std::string RunTool(const std::string& command, int& status) {
  std::string out;
  status = -1;
  // Appending 2>&1 merges stderr into the returned text, so a failing tool's messages show up in
  // assertions.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  status = pclose(pipe);
  return out;
}

ScratchDir::ScratchDir() {
  std::random_device rd;
  // Two random draws in the name make clashes between concurrent runs unlikely; create_directories
  // throws if the folder cannot be made.
  path_ = fs::temp_directory_path() / ("vyr-kernel-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string ScratchDir::Write(const std::string& name, const std::string& content) const {
  const std::string path = File(name);
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

}  // namespace kerneltest

// Helpers for the app tests: temporary directories, environment overrides, running the binary.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/env_guard.h"

namespace vyr::testing_util {

class TempDir {
 public:
  // mkdtemp replaces the six X characters in the buffer itself, so tmpl.data() must point to
  // writable characters.
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "vyr-app-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the whole tree, whatever the test created inside it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class CwdGuard {
 public:
  // The old directory is captured in the initializer, before the change, so the destructor can go
  // back to it.
  explicit CwdGuard(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  // Parent directories are created first, so a test can write straight into new subdirectories.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Needs VYR_BUILD_DIR to be set in the environment.
inline std::string binary() { return std::string(std::getenv("VYR_BUILD_DIR")) + "/bin/vyrservice"; }

struct RunResult {
  int status;
  std::string output;  // standard output and error together
};

// Runs a shell command line and collects its output.
inline RunResult run(const std::string& command) {
  std::string out;
  // Stderr is merged into stdout, so error messages also land in the output.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  // A command ended by a signal reports -1 instead of an exit code.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace vyr::testing_util

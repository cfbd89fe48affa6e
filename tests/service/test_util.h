// Helpers shared by the service tests: scratch directories and reading files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vyr::testing_util {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-service-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline size_t CountFiles(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace vyr::testing_util

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vyr::testing_util {

// Polls until the condition holds; false when it still does not after `limit` (a hang guard,
// not a speed requirement).
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until the system clock, which ends sessions' lifetimes, has passed `t`: a deadline that is
// waited for, not guessed with a sleep.
inline void WaitClockPast(std::chrono::system_clock::time_point t) {
  while (std::chrono::system_clock::now() <= t) std::this_thread::yield();
}

// Sends standard error to a file for the lifetime of the object; Text() can be polled meanwhile.
class StderrCapture {
 public:
  StderrCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-stderr-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string Text() {
    std::fflush(stderr);
    return ReadFile(path_);
  }
  bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }
  size_t Count(const std::string& s) {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + s.size())) ++n;
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace vyr::testing_util

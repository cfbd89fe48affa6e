/*
 * Wraps POSIX and std::filesystem calls for the cache's files: making directories, replacing a
 * file through a temporary sibling and a rename, reading a whole file, reading its modification
 * time, and deleting files. Every failure goes through pathError, so callers get one message shape
 * and can test for a missing file by error kind. writeFileAtomic names its temporaries in the
 * pattern isTemporaryName recognizes, and removeStaleTemporaryFiles relies on that to sweep the
 * leftovers.
 */
#include "cache/fscache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace vyr::cache {

namespace {

// Example: op "open", path "/c/x" and ENOENT give a NotFound error "open /c/x: no such file or
// directory". The first letter of strerror's text is lowered so it reads mid-sentence. Any other
// errno gives a generic error.
Error pathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg = std::string(op) + " " + path + ": " + reason;
  return err == ENOENT ? Error::notFound(std::move(msg)) : Error::other(std::move(msg));
}

// Each thread seeds its own generator once, so concurrent writers share no state. The 64 random
// bits become 16 hex digits, lowest nibble first.
std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  uint64_t r = rng();
  std::string s(16, '0');
  for (int i = 0; i < 16; ++i) s[i] = hex[(r >> (4 * i)) & 15];
  return s;
}

constexpr const char* kTempSuffix = ".tmp";

}  // namespace

Error makeDirectories(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return pathError("mkdir", dir, ec.value());
  return {};
}

bool isTemporaryName(const std::string& name) {
  // Temporary names are "." + name + "." + 16 hex digits + ".tmp", which is 22 characters beyond
  // the target's name. The length test therefore requires a non-empty target name.
  return name.size() > 22 && name[0] == '.' && name.ends_with(kTempSuffix);
}

Error writeFileAtomic(const std::string& path, std::span<const uint8_t> data) {
  size_t slash = path.rfind('/');
  // dir keeps its trailing slash and is empty for a bare name, so the temporary lands in the
  // target's directory and the rename stays within it. For "a/b.dat" the temporary is
  // "a/.b.dat.<16 hex>.tmp".
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = path.substr(dir.size());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir + "." + name + "." + randomSuffix() + kTempSuffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL makes a name collision fail with EEXIST, which retries with a new suffix. The
    // function gives up after 101 tries or on any other error. Errors name the target path, not
    // the temporary.
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return pathError("open", path, errno);
  }
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero would otherwise repeat forever, so it is reported as EIO.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return pathError("write", path, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pathError("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", path, err);
  }
  return {};
}

Error readFile(const std::string& path, std::vector<uint8_t>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  struct stat st {};
  // If fstat fails or reports zero, reading starts from a one-byte buffer. Example: a 10-byte file
  // gets an 11-byte buffer; read returns 10, then 0, and out shrinks to 10.
  size_t expect = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  out.resize(expect + 1);  // one spare byte tells a grown file from a complete read
  size_t got = 0;
  for (;;) {
    // A full buffer means the file holds more than fstat said, and doubling keeps the number of
    // reads small.
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      // On a read error, out keeps the partial, oversized contents read so far.
      return pathError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return {};
}

Result<std::chrono::system_clock::time_point> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  // Seconds and nanoseconds are summed as nanoseconds, then cast to system_clock's duration, which
  // truncates any precision that clock lacks.
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

size_t removeStaleTemporaryFiles(const std::string& root, std::chrono::seconds minAge) {
  size_t removed = 0;
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  // An error opening or advancing the iterator ends the walk. An error on a single entry only
  // skips that entry, because the next increment(ec) clears ec when it succeeds.
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || !isTemporaryName(it->path().filename().string())) continue;
    const auto written = it->last_write_time(ec);
    // A file exactly minAge old counts as stale.
    if (ec || now - written < minAge) continue;
    // remove returns false for a file that has already gone, so such a file is not counted.
    if (std::filesystem::remove(it->path(), ec)) ++removed;
  }
  return removed;
}

Error removeFile(const std::string& path) {
  // A missing file yields a NotFound error through pathError, so callers can tell it from other
  // failures.
  if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

}  // namespace vyr::cache

/*
 * Walks a cache directory through directory descriptors, counting every regular file and its
 * bytes, plus model, geometry and material files by suffix within their top-level area.
 * CacheUsageWatch registers gauges that read the latest totals and repeats the walk on its own
 * thread each period. Its destructor clears the gauge handles first, then stops and joins the
 * thread.
 */
#include "cache/cache_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace vyr {
namespace {

enum class Area { Other, Models, Geometry, Materials };

bool endsWith(std::string_view name, std::string_view suffix) {
  // Strict greater-than means a file named exactly ".model" is not counted as a model.
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The top-level directory a file lies under.
Area areaOf(std::string_view topLevelName) {
  if (topLevelName == "models") return Area::Models;
  if (topLevelName == "geometry") return Area::Geometry;
  if (topLevelName == "materials") return Area::Materials;
  return Area::Other;
}

void countFile(Area area, std::string_view name, const struct stat& st, CacheUsage& usage) {
  ++usage.files;
  usage.bytes += static_cast<uint64_t>(st.st_size);
  // A kind counts only by suffix within its area: a .geom file under models adds to files and
  // bytes, not to representations.
  if (area == Area::Models && endsWith(name, ".model")) ++usage.models;
  if (area == Area::Geometry && endsWith(name, ".geom")) ++usage.representations;
  if (area == Area::Materials && endsWith(name, ".mat")) ++usage.materials;
}

// Walks the open directory `fd` (taken over and closed). Entries are looked at relative to
// their directory, so a directory renamed or removed meanwhile is read as it was or not at all.
void walk(int fd, Area area, int depth, CacheUsage& usage) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so symbolic links are neither counted nor followed.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.st_mode)) {
      countFile(area, name, st, usage);
    } else if (S_ISDIR(st.st_mode) && depth < 32) {
      // Only entries directly under the root choose the area; deeper ones inherit it, so
      // models/a/b/x.model still counts.
      const Area inner = depth == 0 ? areaOf(name) : area;
      // O_NOFOLLOW refuses a symbolic link put in place after the stat.
      const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, inner, depth + 1, usage);
    }
  }
  ::closedir(dir);
}

}  // namespace

CacheUsage measureCacheUsage(const std::string& cacheDirectory) {
  CacheUsage usage;
  const int fd = ::open(cacheDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk(fd, Area::Other, 0, usage);
  return usage;
}

CacheUsageWatch::CacheUsageWatch(std::string cacheDirectory, std::chrono::milliseconds period)
    : directory_(std::move(cacheDirectory)), period_(period) {
  auto& r = metrics::registry();
  // Each callback reads one field through a member pointer from last(), so it sees the latest
  // finished walk, taken under the mutex.
  auto gauge = [&](const std::string& name, const std::string& help,
                   std::vector<std::pair<std::string, std::string>> labels, uint64_t CacheUsage::*field) {
    gauges_.push_back(r.callback(name, help, metrics::Type::Gauge, std::move(labels),
                                 [this, field] { return static_cast<double>(last().*field); }));
  };
  const std::string objects = "Objects in the cache directory, by kind, as of its last walk (once a minute).";
  gauge("vyr_cache_objects", objects, {{"kind", "model"}}, &CacheUsage::models);
  gauge("vyr_cache_objects", objects, {{"kind", "representation"}}, &CacheUsage::representations);
  gauge("vyr_cache_objects", objects, {{"kind", "material"}}, &CacheUsage::materials);
  gauge("vyr_cache_files", "Files in the cache directory, as of its last walk.", {}, &CacheUsage::files);
  gauge("vyr_cache_bytes", "Bytes of the files in the cache directory, as of its last walk.", {}, &CacheUsage::bytes);
  thread_ = std::thread([this] { run(); });
}

CacheUsageWatch::~CacheUsageWatch() {
  gauges_.clear();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

CacheUsage CacheUsageWatch::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void CacheUsageWatch::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The walk runs without the lock, so last() and the destructor do not wait on a long walk.
    lock.unlock();
    const CacheUsage usage = measureCacheUsage(directory_);
    lock.lock();
    last_ = usage;
    // The predicate makes a stop set before the wait return at once, instead of sleeping the full
    // period.
    cv_.wait_for(lock, period_, [this] { return stop_; });
  }
}

}  // namespace vyr

// The standard process_* metrics, read from /proc/self at each scrape.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/metrics.h"

namespace vyr::metrics {
namespace {

// The fields of /proc/self/stat after the command name, from field 3 (state) on; empty when unreadable.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may itself hold spaces or ')', so the fields start
  // after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Field `n` of /proc/self/stat as numbered in proc(5).
double statField(size_t n) {
  auto fields = statFields();
  // Field 3 is index 0; a field that is absent, or an unreadable file, gives 0.
  return n >= 3 && n - 3 < fields.size() ? std::stod(fields[n - 3]) : 0;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // btime is the boot time in seconds since the epoch.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

double openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // Besides "." and "..", the listing includes the descriptor that opendir itself holds, so one is
  // subtracted.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::vector<CallbackHandle> addProcessMetrics(Registry& r) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The start time is fixed: read it once.
  const double start = bootTime() + statField(22) / ticks;
  std::vector<CallbackHandle> handles;
  handles.push_back(r.callback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                               Type::Counter, {}, [] { return (statField(14) + statField(15)) / ticks; }));
  handles.push_back(r.callback("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge, {},
                               [] { return statField(24) * page; }));
  handles.push_back(r.callback("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge, {},
                               [] { return statField(23); }));
  handles.push_back(r.callback("process_threads", "Number of OS threads in the process.", Type::Gauge, {},
                               [] { return statField(20); }));
  handles.push_back(r.callback("process_open_fds", "Number of open file descriptors.", Type::Gauge, {}, openFds));
  handles.push_back(r.callback("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, {}, [] {
    rlimit lim{};
    // The soft limit; 0 when getrlimit fails.
    return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<double>(lim.rlim_cur) : 0.0;
  }));
  handles.push_back(r.callback("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                               Type::Gauge, {}, [start] { return start; }));
  // Each callback stays registered only while its handle in this vector lives.
  return handles;
}

}  // namespace vyr::metrics

/*
 * Formats log records as key=value lines and keeps the process-wide level and output descriptor.
 * write() builds the whole line (time, level, message and fields) outside any lock. It then sends
 * the line in one piece under gWriteMutex, to the descriptor chosen by setOutputFd or else to
 * stderr. exitNow takes the same mutex, so the exit never cuts a record off.
 */
#include "common/log.h"

#include "common/fd_io.h"
#include "common/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vyr::log {
namespace {

std::atomic<Level> gLevel{Level::Info};
std::mutex gWriteMutex;

const char* levelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "info";
}

const char* levelColour(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return "\033[31m";
    case Level::Warning: return "\033[33m";
    case Level::Info: return "\033[36m";
    default: return "\033[37m";
  }
}

// Values that are empty or hold spaces, control bytes, quotes, equals signs, backslashes or
// non-ASCII bytes are quoted, so the record still splits cleanly on spaces and '='.
bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuotes(v)) {
    AppendQuoted(out, v, QuoteStyle::Log);
  } else {
    out += v;
  }
}

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm -> +hh:mm
  // Appends the milliseconds and the zone with a colon: ms 7 and a "%z" of "+0200" give
  // ".007+02:00".
  std::snprintf(buf + n, sizeof buf - n, ".%03lld%.3s:%.2s", static_cast<long long>(ms), zone, zone + 3);
  return buf;
}

// Where records go: standard error unless setOutputFd chose another descriptor.
std::atomic<int> gOutputFd{-1};

bool stderrIsTerminal() {
  // The answer for standard error is taken once and cached; a descriptor from setOutputFd is asked
  // on every call.
  static const bool tty = isatty(STDERR_FILENO) == 1;
  const int fd = gOutputFd.load(std::memory_order_relaxed);
  return fd < 0 ? tty : isatty(fd) == 1;
}


}  // namespace

// As "%.7g", but whatever the process locale says about decimal points.
std::string Field::formatFloat(double v) {
  char buf[64];
  // Precision 7 in general format drops trailing zeros, so a float 0.1 widened to double prints as
  // "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 7);
  return std::string(buf, ec == std::errc() ? end : buf);
}

void setLevel(Level l) { gLevel.store(l, std::memory_order_relaxed); }
Level level() { return gLevel.load(std::memory_order_relaxed); }

std::string formatRecord(Level l, std::string_view msg, Fields fields) {
  std::string out;
  out.reserve(64 + msg.size());
  out += "level=";
  out += levelName(l);
  out += " msg=";
  appendValue(out, msg);
  for (const Field& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    appendValue(out, f.value);
  }
  return out;
}

void write(Level l, std::string_view msg, Fields fields) {
  if (!enabled(l)) return;
  std::string line = "time=\"" + nowText() + "\" ";
  std::string record = formatRecord(l, msg, fields);
  if (stderrIsTerminal()) {
    // Colour just the level word.
    const std::string name = levelName(l);
    line += "level=";
    line += levelColour(l);
    line += name;
    line += "\033[0m";
    // The record begins "level=<name>", so skipping 6 plus the name's length keeps the rest:
    // "level=info msg=x" leaves " msg=x".
    line += record.substr(6 + name.size());
  } else {
    line += record;
  }
  line += '\n';
  // Only the write itself is locked; the line is already complete, so records from different
  // threads never interleave.
  std::lock_guard lock(gWriteMutex);
  if (const int fd = gOutputFd.load(std::memory_order_relaxed); fd >= 0) {
    WriteAll(fd, line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool setOutputFd(int fd) {
  // fcntl with F_GETFD fails on a closed descriptor, so only an open one is stored.
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return false;
  gOutputFd.store(fd, std::memory_order_relaxed);
  return true;
}

void exitNow(int status) {
  {
    std::lock_guard lock(gWriteMutex);  // no record is cut off halfway
    std::fflush(nullptr);
  }
  std::_Exit(status);
}

void fatal(std::string_view msg, Fields f) {
  write(Level::Fatal, msg, f);
  exitNow(1);
}

void panic(std::string_view msg, Fields f) {
  write(Level::Panic, msg, f);
  exitNow(2);
}

void initLogLevel(std::string_view text) {
  const std::string lower = LowerAscii(text);
  if (lower == "trace") {
    setLevel(Level::Trace);
  } else if (lower == "debug") {
    setLevel(Level::Debug);
  } else if (lower == "warning") {
    setLevel(Level::Warning);
  } else if (lower == "error") {
    setLevel(Level::Error);
  } else {
    setLevel(Level::Info);
  }
}

}  // namespace vyr::log

// The process-wide structured logger: one line per record on standard error,
//   time=... level=... msg="..." Key=value ...
// Safe to call from any thread. Colour is used only when standard error is a terminal.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vyr::log {

// From most to least severe. Panic logs and exits with status 2; Fatal logs and exits with status 1.
enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// One named field of a record. Values are formatted when the field is made.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, const vyr::Error& e) : key(k), value(e.message()) {}
  template <std::integral T>
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  template <std::floating_point T>
  Field(std::string_view k, T v) : key(k), value(formatFloat(static_cast<double>(v))) {}

  static std::string formatFloat(double v);

  std::string key;
  std::string value;
};

using Fields = std::initializer_list<Field>;

void setLevel(Level level);
// Sends records to this open descriptor instead of standard error (an import process whose
// standard error the service reads logs straight to the service's). False when it is not open.
bool setOutputFd(int fd);
Level level();
inline bool enabled(Level l) { return static_cast<int>(l) <= static_cast<int>(level()); }

void write(Level level, std::string_view msg, Fields fields = {});

inline void trace(std::string_view msg, Fields f = {}) { write(Level::Trace, msg, f); }
inline void debug(std::string_view msg, Fields f = {}) { write(Level::Debug, msg, f); }
inline void info(std::string_view msg, Fields f = {}) { write(Level::Info, msg, f); }
inline void warning(std::string_view msg, Fields f = {}) { write(Level::Warning, msg, f); }
inline void error(std::string_view msg, Fields f = {}) { write(Level::Error, msg, f); }
[[noreturn]] void fatal(std::string_view msg, Fields f = {});
[[noreturn]] void panic(std::string_view msg, Fields f = {});

// Flushes the standard streams and ends the process with `status` at once: no static
// destructors or exit handlers run, since other threads may still be using what they would free.
[[noreturn]] void exitNow(int status);

// Maps the --log-level text (any letter case): trace, debug, warning, error. Anything else,
// "info" included, leaves the level at info.
void initLogLevel(std::string_view text);

// The text of one record without the time, as written: level=... msg="..." Key=value.
// Exposed for tests.
std::string formatRecord(Level level, std::string_view msg, Fields fields);

}  // namespace vyr::log

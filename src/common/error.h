// Error values shared by every subsystem: a kind that callers branch on and a fixed message text.
// An empty Error means success; it costs no allocation.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vyr {

enum class ErrorKind {
  None,
  NotFound,             // a file-system object or a lookup target is missing
  GeometryNotFound,     // a geometry named by a composed model does not exist
  CacheObjectNotExists, // a cache object has no files
  UrlFormat,            // a store URL text is malformed
  PluginNotLoaded,      // a plugin library could not be loaded or bound
  Unavailable,          // a service the request needs (the cluster's Redis) cannot be reached
  InvalidArgument,      // the caller's input is malformed (an upload that is not base64)
  Other,
};

// [[nodiscard]]: a dropped Error is a failure nobody hears of; ignore one only on purpose.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error other(std::string message) { return {ErrorKind::Other, std::move(message)}; }
  static Error notFound(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
  static Error cacheObjectNotExists(std::string message) {
    return {ErrorKind::CacheObjectNotExists, std::move(message)};
  }
  static Error unavailable(std::string message) { return {ErrorKind::Unavailable, std::move(message)}; }
  static Error invalidArgument(std::string message) { return {ErrorKind::InvalidArgument, std::move(message)}; }
  static Error urlFormat() { return {ErrorKind::UrlFormat, "Input model URL format is invalid"}; }
  // "Geom with uuid <uuid> does not exist"; the uuid is kept for callers that need it.
  static Error geometryNotFound(const std::string& geomUuid);

  bool ok() const { return kind_ == ErrorKind::None; }
  explicit operator bool() const { return !ok(); }  // true when this is an error
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& geomUuid() const { return detail_; }

  bool is(ErrorKind kind) const { return kind_ == kind; }

 private:
  ErrorKind kind_ = ErrorKind::None;
  std::string message_;
  std::string detail_;
};

// A value or an error. Holds the value only when the error is empty.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace vyr

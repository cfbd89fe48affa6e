// The line-based exchange between the service and an import process: one JSON object per line,
// keys in a fixed order, "<", ">" and "&" escaped; decoding ignores key case and unknown keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/values.h"

namespace vyr {

struct ImportRequest {
  std::string SourceFile;
  vyr::ObjectStoreUuid ObjectStoreUuid;
  bool Cancel = false;
};

struct ImportResponse {
  bool Completed = false;
  std::string Error;
  float Progress = 0;
  int64_t Duration = 0;  // nanoseconds
  std::string Message;
  uint64_t Triangles = 0;  // of a completed build: what it wrote (written only when not 0)
};

// One line, line feed included.
std::string EncodeRequest(const ImportRequest& r);
std::string EncodeResponse(const ImportResponse& r);

Result<ImportRequest> DecodeRequest(std::string_view json);
Result<ImportResponse> DecodeResponse(std::string_view json);

// Shortest text that reads back as the same single-precision value ("0.5", "0.3333333", "1e-7").
std::string FormatFloat32(float v);

// Reads lines from a file descriptor. A line longer than maxLine bytes is skipped (reported
// once through tooLong) and reading goes on with the next line.
class LineReader {
 public:
  explicit LineReader(int fd, size_t maxLine = 16 << 20) : fd_(fd), maxLine_(maxLine) {}

  // False at the end of the stream. The line has no line feed.
  bool next(std::string& line, bool& tooLong);

 private:
  int fd_;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Splits a byte stream into top-level JSON values, so values need no separator between them.
class JsonValueSplitter {
 public:
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // Takes the next complete value, if there is one. Whitespace between values is dropped.
  bool next(std::string& value);
  // What is left that is not a complete value (whitespace aside).
  bool hasPartial() const;

 private:
  std::string buf_;
  size_t scanned_ = 0;
  int depth_ = 0;
  bool inString_ = false, escaped_ = false, started_ = false;
  size_t start_ = 0;
};

}  // namespace vyr

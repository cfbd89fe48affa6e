// Upload bodies that stream: the JSON body of cacheModel or cacheGeometry is scanned as it
// arrives; the string of its top-level "fileContent" member is decoded from base64 into an upload
// file piece by piece, and the rest of the body is kept as text, a marker standing where that
// string was, so that binding and validation answer exactly as they do for a body held whole.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/rest/binding.h"
#include "api/rest/operations.h"
#include "net/http.h"

namespace vyr {
class Executor;
}

namespace vyr::rest {

// The body members beside the upload are kept in memory up to this size; a larger rest is
// answered 413.
inline constexpr size_t kMaxUploadRestBytes = 1 << 20;

// What a streamed body comes to once it is whole.
struct StreamedBody {
  std::string rest;  // the body text, the member's string replaced as described in the .cpp
  bool restTooLarge = false;
  StreamedString verdict;  // the marker of `rest` and the base64 verdict of the member's text
  std::shared_ptr<StreamedUpload> upload;
};

class BodyScanner;

// The sink of one request. Pieces are queued by the connection and scanned and written on the
// workers, one at a time in order; the queue is bounded, past it the connection waits.
class UploadSink : public net::BodySink, public std::enable_shared_from_this<UploadSink> {
 public:
  explicit UploadSink(Executor& workers);
  ~UploadSink() override;

  bool write(std::string piece, std::function<void()> resume) override;
  // Once the body is whole, on a worker: scans what is still queued and ends the file. Once.
  StreamedBody finish();

 private:
  void drain();
  void scan(const std::string& piece);
  void append(const std::string& bytes);  // to the upload's file, created on the first bytes

  Executor& workers_;
  std::unique_ptr<BodyScanner> scanner_;
  std::shared_ptr<StreamedUpload> upload_ = std::make_shared<StreamedUpload>();

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool draining_ = false;  // a worker scans now
  bool posted_ = false;    // a drain is queued or running
  bool finishing_ = false;
  std::function<void()> resume_;
};

}  // namespace vyr::rest

// The rest text of a streamed body is the body itself with one change: inside the string of the
// first top-level "fileContent" member, the leading run that decodes to base64 characters (the
// prefix, written to the file) is replaced by a marker, a JSON escape of NUL and a random tag no
// client can guess. Whatever follows that run (the "spill": a byte or escape that is no base64
// character, and the rest of the string) stays as it was. So the rest parses exactly when the body
// parses, nests as deep, and its other members are the body's own; the member's verdict is
// computed here over the whole string, as the frame's base64 check would over the parsed value.
#include "api/rest/upload_stream.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "common/text.h"
#include "service/executor.h"

namespace vyr::rest {
namespace {

constexpr std::string_view kMember = "fileContent";
// A connection may hand this much to a sink before it waits for the workers.
constexpr size_t kQueueBytes = 1 << 20;
constexpr size_t kOutBytes = 64 << 10;

std::string newMarker() {
  std::random_device seed;
  std::mt19937_64 rng((uint64_t(seed()) << 32) ^ seed());
  char tag[40];
  std::snprintf(tag, sizeof tag, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return std::string("\\u0000streamed-") + tag;
}

}  // namespace

// Standard padded base64, checked and decoded a character at a time with the rules of the
// frame's check (isStandardBase64): up to two "=" may end the text, nothing else may follow them.
class Base64Stream {
 public:
  // Decoded bytes go to `out` while no fault has been seen.
  void put(char c, std::string& out) {
    if (c == '=') {
      if (eqRun_ == 0) runStart_ = count_;
      ++eqRun_;
    } else if (eqRun_ > 0) {
      if (!badEq_) badEq_ = runStart_;  // padding followed by more text
      eqRun_ = 0;
    }
    ++count_;
    if (badEq_) return;
    group_[filled_++] = c;
    if (filled_ < 4) return;
    filled_ = 0;
    if (group_[2] == '=' || group_[3] == '=') {
      held_ = true;  // the last group, or a fault that the padding rule reports
      return;
    }
    decode(out, 3);
  }

  // The offset of the first fault of the whole text; `spilledAt`: a character that is no base64
  // character stood there (and the text went on after it).
  std::optional<size_t> verdict(std::optional<size_t> spilledAt) const {
    std::optional<size_t> bad = badEq_;
    auto least = [&](size_t at) { bad = bad ? std::min(*bad, at) : at; };
    if (spilledAt) {
      least(eqRun_ > 0 ? runStart_ : *spilledAt);
    } else if (eqRun_ > 2) {
      least(runStart_);
    }
    if (!bad && count_ % 4 != 0) bad = count_ - count_ % 4;
    return bad;
  }

  // The bytes of a final padded group, once the verdict says the text is valid.
  void finish(std::string& out) {
    if (!held_) return;
    decode(out, group_[2] == '=' ? 1 : 2);
  }

  size_t count() const { return count_; }
  bool faulty() const { return badEq_.has_value(); }

 private:
  void decode(std::string& out, int bytes) {
    uint32_t w = 0;
    for (char c : group_) w = (w << 6) | uint32_t(c == '=' ? 0 : Base64StdDigit(c));
    out += static_cast<char>(w >> 16);
    if (bytes > 1) out += static_cast<char>((w >> 8) & 255);
    if (bytes > 2) out += static_cast<char>(w & 255);
  }

  size_t count_ = 0;
  size_t eqRun_ = 0, runStart_ = 0;
  std::optional<size_t> badEq_;
  char group_[4] = {};
  int filled_ = 0;
  bool held_ = false;
};

// Walks the body a byte at a time: the JSON structure as far as finding the member needs it,
// strings and escapes, and the member's string (see the top of this file).
class BodyScanner {
 public:
  BodyScanner() : marker_(newMarker()) {}

  // Appends the decoded bytes of the member to `out`.
  void feed(std::string_view bytes, std::string& out) {
    for (char c : bytes) {
      switch (where_) {
        case Where::Outside: outside(c); break;
        case Where::String: inString(c); break;
        case Where::Content: inContent(c, out); break;
        case Where::Spill: inSpill(c); break;
      }
    }
  }

  StreamedBody finish(std::string& out) {
    if (where_ == Where::Content || where_ == Where::Spill) endContent(false);
    StreamedBody body;
    body.restTooLarge = tooLarge_;
    body.verdict.marker = markerValue();
    if (member_) {
      body.verdict.badAt = base64_.verdict(spilledAt_);
      if (!body.verdict.badAt) base64_.finish(out);
    }
    if (!tooLarge_) body.rest = std::move(rest_);
    return body;
  }

  // The member's content is being decoded without fault so far.
  bool writing() const { return member_ && !spilledAt_ && !base64_.faulty(); }

 private:
  enum class Where { Outside, String, Content, Spill };

  // The parsed value of the marker: NUL and the tag.
  std::string markerValue() const { return std::string(1, '\0') + marker_.substr(6); }

  void keep(std::string_view text) {
    if (tooLarge_) return;
    if (rest_.size() + text.size() > kMaxUploadRestBytes) {
      tooLarge_ = true;
      std::string().swap(rest_);
      return;
    }
    rest_ += text;
  }
  void keep(char c) { keep(std::string_view(&c, 1)); }

  void outside(char c) {
    if (!started_ && !std::isspace(static_cast<unsigned char>(c))) {
      started_ = true;
      topObject_ = c == '{';
    }
    const bool top = depth_ == 1 && topObject_;
    switch (c) {
      case '"':
        if (top && valueNext_ && lastName_ == kMember && !member_) {
          member_ = true;
          where_ = Where::Content;
        } else {
          where_ = Where::String;
          inName_ = top && nameNext_;
          name_.clear();
          nameOk_ = true;
          nameNext_ = false;
        }
        valueNext_ = false;
        break;
      case '{':
      case '[':
        ++depth_;
        nameNext_ = depth_ == 1 && c == '{';
        valueNext_ = false;
        break;
      case '}':
      case ']':
        --depth_;
        valueNext_ = false;
        break;
      case ',':
        if (top) nameNext_ = true;
        valueNext_ = false;
        break;
      case ':':
        if (top) valueNext_ = true;
        break;
      default:
        if (!std::isspace(static_cast<unsigned char>(c))) valueNext_ = false;
    }
    keep(c);
  }

  void inString(char c) {
    keep(c);
    if (escaped_) {
      escaped_ = false;
      nameOk_ = false;  // a name written with escapes is never taken for the member
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      where_ = Where::Outside;
      if (inName_) lastName_ = nameOk_ ? name_ : std::string();
      inName_ = false;
    } else if (inName_) {
      if (name_.size() < 32) name_ += c;
      else nameOk_ = false;
    }
  }

  void inContent(char c, std::string& out) {
    if (!escape_.empty()) {
      escape_ += c;
      if (escape_.size() == 2 && c != 'u') return decodedEscape(simpleEscape(c), out);
      if (escape_.size() == 6) return decodedEscape(unicodeEscape(), out);
      return;
    }
    if (c == '\\') {
      escape_ = "\\";
    } else if (c == '"') {
      endContent(true);
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) {
      spill(std::string_view(&c, 1));
    } else {
      decoded(c, std::string_view(&c, 1), out);
    }
  }

  static int simpleEscape(char c) {
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return -1;
    }
  }
  // An escape of an ASCII character; -1 for anything else (a wider character or no escape).
  int unicodeEscape() const {
    int v = 0;
    for (size_t i = 2; i < 6; ++i) {
      int h = HexDigitValue(escape_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v < 0x80 ? v : -1;
  }

  void decodedEscape(int c, std::string& out) {
    std::string raw = std::move(escape_);
    escape_.clear();
    if (c < 0) return spill(raw);
    decoded(static_cast<char>(c), raw, out);
  }

  void decoded(char c, std::string_view raw, std::string& out) {
    if (Base64StdDigit(c) < 0 && c != '=') return spill(raw);
    base64_.put(c, out);
  }

  // From here on the string is kept as it stands.
  void spill(std::string_view raw) {
    spilledAt_ = base64_.count();
    where_ = Where::Spill;
    keep(marker_);
    keep(raw);
    escaped_ = false;
    for (size_t i = 0; i < raw.size(); ++i) {  // the raw text may end inside an escape
      if (escaped_) escaped_ = false;
      else if (raw[i] == '\\') escaped_ = true;
    }
  }

  void inSpill(char c) {
    keep(c);
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      where_ = Where::Outside;
    }
  }

  // The end of the member's string (`closed`) or of the body inside it.
  void endContent(bool closed) {
    if (where_ == Where::Content) {
      if (base64_.count() > 0) keep(marker_);
      keep(escape_);  // an escape the body ended in
      if (closed) keep('"');
    }
    where_ = Where::Outside;
  }

  const std::string marker_;  // as written in the rest text
  std::string rest_;
  bool tooLarge_ = false;
  Where where_ = Where::Outside;
  bool started_ = false, topObject_ = false;
  int depth_ = 0;
  bool nameNext_ = false, valueNext_ = false;
  bool inName_ = false, nameOk_ = true, escaped_ = false;
  std::string name_, lastName_;
  bool member_ = false;
  std::string escape_;  // an escape of the member's string, not yet whole
  std::optional<size_t> spilledAt_;
  Base64Stream base64_;
};

UploadSink::UploadSink(Executor& workers) : workers_(workers), scanner_(std::make_unique<BodyScanner>()) {}

UploadSink::~UploadSink() = default;

bool UploadSink::write(std::string piece, std::function<void()> resume) {
  std::unique_lock lock(mu_);
  if (finishing_) return true;  // too late: the body is over
  queued_ += piece.size();
  queue_.push_back(std::move(piece));
  const bool more = queued_ < kQueueBytes;
  if (!more) resume_ = std::move(resume);
  if (!posted_) {
    posted_ = true;
    lock.unlock();
    // Shutting down: the pieces wait for finish(), or go with the request.
    if (!workers_.Post([self = shared_from_this()] { self->drain(); })) {
      std::lock_guard again(mu_);
      posted_ = false;
    }
  }
  return more;
}

void UploadSink::drain() {
  std::unique_lock lock(mu_);
  while (!queue_.empty() && !finishing_) {
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    draining_ = true;
    lock.unlock();
    scan(piece);
    lock.lock();
    draining_ = false;
    queued_ -= piece.size();
    if (resume_ && queued_ <= kQueueBytes / 2) {
      auto resume = std::move(resume_);
      resume_ = nullptr;
      lock.unlock();
      resume();
      lock.lock();
    }
  }
  posted_ = false;
  idle_.notify_all();
}

void UploadSink::scan(const std::string& piece) {
  std::string out;
  for (size_t at = 0; at < piece.size(); at += kOutBytes) {
    out.clear();
    scanner_->feed(std::string_view(piece).substr(at, kOutBytes), out);
    if (scanner_->writing()) append(out);
  }
  // A fault in the text: nothing of the file will be used.
  if (upload_->file && !scanner_->writing()) upload_->file.reset();
}

void UploadSink::append(const std::string& bytes) {
  if (bytes.empty() || upload_->writeError) return;
  if (!upload_->file) {
    auto file = UploadFile::Create();
    if (!file.ok()) {
      upload_->writeError = file.error();
      return;
    }
    upload_->file = std::move(*file);
  }
  if (Error err = upload_->file->Append(bytes)) {
    upload_->writeError = err;
    upload_->diskFull = upload_->file->DiskFull();
    upload_->file.reset();  // gives the space back at once
  }
}

StreamedBody UploadSink::finish() {
  std::deque<std::string> rest;
  {
    std::unique_lock lock(mu_);
    finishing_ = true;
    idle_.wait(lock, [this] { return !draining_; });
    rest.swap(queue_);
    queued_ = 0;
  }
  for (const std::string& piece : rest) scan(piece);
  std::string out;
  StreamedBody body = scanner_->finish(out);
  if (!body.verdict.badAt) append(out);
  if (body.verdict.badAt || upload_->writeError) upload_->file.reset();
  upload_->marker = body.verdict.marker;
  body.upload = std::move(upload_);  // the sink holds nothing of it after: the caller decides when it goes
  return body;
}

}  // namespace vyr::rest

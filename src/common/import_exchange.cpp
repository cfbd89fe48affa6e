/*
 * Turns import requests and responses into single JSON lines and back, and splits incoming bytes
 * into lines or whole JSON values. Encoding writes keys by hand in a fixed order and quotes
 * strings in the JSON style. Decoding parses with nlohmann::json without exceptions, finds each
 * field by case-insensitive name and leaves missing or null fields at their defaults. LineReader
 * and JsonValueSplitter keep their partial input between calls, so each call goes on where the
 * last one stopped.
 */
#include "common/import_exchange.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vyr {
namespace {

using Json = nlohmann::json;

void appendString(std::string& out, const std::string& s) { AppendQuoted(out, s, QuoteStyle::Json); }

// The first key in the object's iteration order that matches without regard to case wins when two
// keys differ only in case.
const Json* member(const Json& obj, const char* name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name) == 0) return &it.value();
  }
  return nullptr;
}

Error typeError(const char* field, const char* type) {
  return Error::other(std::string("json: cannot unmarshal into field ") + field + " of type " + type);
}

Error readString(const Json& obj, const char* name, std::string& out) {
  const Json* v = member(obj, name);
  // A missing or null field is not an error: the output keeps whatever default it already had.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(name, "string");
  out = v->get<std::string>();
  return {};
}

Error readBool(const Json& obj, const char* name, bool& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return typeError(name, "bool");
  out = v->get<bool>();
  return {};
}

template <class T>
Error readNumber(const Json& obj, const char* name, T& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return typeError(name, "number");
  // Values that do not fit the field are refused, not wrapped or cast out of range.
  if constexpr (std::is_integral_v<T>) {
    if (v->is_number_float()) return typeError(name, "integer");
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeError(name, "integer");
    } else {
      const int64_t i = v->get<int64_t>();
      if (std::is_unsigned_v<T> && i < 0) return typeError(name, "unsigned");
      if (!std::is_unsigned_v<T> && (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                                     i > static_cast<int64_t>(std::numeric_limits<T>::max())))
        return typeError(name, "integer");
    }
  } else {
    // Floats are refused only by magnitude: 1e39 is above float's maximum and fails, while tiny
    // values pass through to get<float>.
    if (std::fabs(v->get<double>()) > static_cast<double>(std::numeric_limits<T>::max())) return typeError(name, "float");
  }
  out = v->get<T>();
  return {};
}

Result<Json> parseObject(std::string_view text) {
  // The null callback and false turn off exceptions, so malformed text comes back as a discarded
  // value instead of throwing.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::other("invalid character in JSON value");
  if (!j.is_object()) return Error::other("json: cannot unmarshal non-object value");
  return j;
}

}  // namespace

// Locale-independent: the plugin sets the process locale, and a comma-decimal locale must not
// turn a progress value into "0,5".
std::string FormatFloat32(float v) {
  if (v == 0 || !std::isfinite(v)) return "0";  // JSON has no NaN or infinity
  char buf[64];
  const float a = std::fabs(v);
  // Magnitudes below 1e-6 or from 1e21 up switch to exponent form; to_chars with a format but no
  // precision gives the shortest text that reads back as the same float.
  const bool exp = a < 1e-6f || a >= 1e21f;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (exp) {  // "1e-07" -> "1e-7", as JSON writers commonly print it
    size_t e = s.find('e');
    // Traced: s is "1e-07", e is 1 and s[3] is '0', so that zero is erased, giving "1e-7"; "1e+21"
    // is kept because s[3] is '2'.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

// Keys go out in this fixed order with no spaces; ObjectType is a plain decimal integer, and the
// nested object closes before Cancel.
std::string EncodeRequest(const ImportRequest& r) {
  std::string out = "{\"SourceFile\":";
  appendString(out, r.SourceFile);
  out += ",\"ObjectStoreUuid\":{\"Uuid\":";
  appendString(out, r.ObjectStoreUuid.Uuid);
  out += ",\"ObjectType\":" + std::to_string(r.ObjectStoreUuid.ObjectType) + "}";
  out += std::string(",\"Cancel\":") + (r.Cancel ? "true" : "false") + "}\n";
  return out;
}

std::string EncodeResponse(const ImportResponse& r) {
  std::string out = std::string("{\"Completed\":") + (r.Completed ? "true" : "false") + ",\"Error\":";
  appendString(out, r.Error);
  out += ",\"Progress\":" + FormatFloat32(r.Progress);
  out += ",\"Duration\":" + std::to_string(r.Duration) + ",\"Message\":";
  appendString(out, r.Message);
  // Triangles is left out entirely when it is zero, and decoding then keeps the default 0.
  if (r.Triangles > 0) out += ",\"Triangles\":" + std::to_string(r.Triangles);
  out += "}\n";
  return out;
}

Result<ImportRequest> DecodeRequest(std::string_view text) {
  auto j = parseObject(text);
  if (!j.ok()) return j.error();
  ImportRequest r;
  if (Error e = readString(*j, "SourceFile", r.SourceFile)) return e;
  if (Error e = readBool(*j, "Cancel", r.Cancel)) return e;
  // ObjectStoreUuid may be absent or null, which keeps the default key; any other value that is
  // not an object fails the whole decode.
  if (const Json* key = member(*j, "ObjectStoreUuid"); key && !key->is_null()) {
    if (!key->is_object()) return typeError("ObjectStoreUuid", "object");
    if (Error e = readString(*key, "Uuid", r.ObjectStoreUuid.Uuid)) return e;
    if (Error e = readNumber(*key, "ObjectType", r.ObjectStoreUuid.ObjectType)) return e;
  }
  return r;
}

Result<ImportResponse> DecodeResponse(std::string_view text) {
  auto j = parseObject(text);
  if (!j.ok()) return j.error();
  ImportResponse r;
  if (Error e = readBool(*j, "Completed", r.Completed)) return e;
  if (Error e = readString(*j, "Error", r.Error)) return e;
  if (Error e = readNumber(*j, "Progress", r.Progress)) return e;
  if (Error e = readNumber(*j, "Duration", r.Duration)) return e;
  if (Error e = readString(*j, "Message", r.Message)) return e;
  if (Error e = readNumber(*j, "Triangles", r.Triangles)) return e;
  return r;
}

// pos_ marks the first unread byte of buf_. Consumed bytes are erased only before the next read,
// so several lines come out of one chunk without copying. skipping lives only for this call, so a
// call that starts dropping an overlong line keeps reading until that line's feed or the end of
// the stream.
bool LineReader::next(std::string& line, bool& tooLong) {
  tooLong = false;
  bool skipping = false;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (skipping) {
        pos_ = nl + 1;
        tooLong = true;
        line.clear();
        return true;
      }
      line.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      return true;
    }
    // The length test runs only while no line feed is buffered. Unread bytes past maxLine_ are
    // dropped, and the branch above discards the later bytes up to the next feed.
    if (buf_.size() - pos_ > maxLine_) {  // drop the oversized head, remember to skip its rest
      skipping = true;
      buf_.clear();
      pos_ = 0;
    }
    // At the end of the stream a last line without a feed is still returned, and an overlong tail
    // is reported once as tooLong; the next call then returns false.
    if (eof_) {
      if (pos_ < buf_.size() && !skipping) {
        line.assign(buf_, pos_);
        pos_ = buf_.size();
        return true;
      }
      if (skipping) {
        tooLong = true;
        line.clear();
        skipping = false;
        buf_.clear();
        pos_ = 0;
        return true;
      }
      return false;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, n);
  }
}

// All scanning state survives between calls, so bytes fed in pieces resume mid-value. Quote and
// backslash tracking keep brackets inside strings from changing depth_: in {"a":"}"} the inner }
// is skipped and the value ends at the last brace.
bool JsonValueSplitter::next(std::string& value) {
  for (; scanned_ < buf_.size(); ++scanned_) {
    char c = buf_[scanned_];
    if (!started_) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      started_ = true;
      start_ = scanned_;
    }
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
    // A value ends when its brackets close; a bare scalar is handed over as it stands at a blank.
    const bool scalarEnd = depth_ == 0 && (c == ' ' || c == '\n' || c == '\t' || c == '\r');
    // A closing bracket that brings depth_ to zero or below ends the value; the value and
    // everything before it are erased from buf_ and the state is reset.
    if ((depth_ <= 0 && (c == '}' || c == ']')) || scalarEnd) {
      value.assign(buf_, start_, scanned_ + 1 - start_);
      buf_.erase(0, scanned_ + 1);
      scanned_ = 0;
      depth_ = 0;
      started_ = false;
      return true;
    }
  }
  return false;
}

// True once a value has started but not ended; leading whitespace alone does not count.
bool JsonValueSplitter::hasPartial() const { return started_; }

}  // namespace vyr

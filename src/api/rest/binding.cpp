/*
 * Binds an HTTP request to a route's declared parameters and reports the first problem as a
 * FrameError. bindRequest splits and decodes the query, then takes each path, query or header
 * value, converts it with convertScalar and checks it with checkConstraints. A body parameter is
 * checked on its raw text first, parsed by parseJsonBody, then walked by BodyChecker. Decoding and
 * parse failures are 400 and schema violations are 422. parseJsonBody lifts one large plain string
 * out of the text before parsing and puts it back afterwards, so that string is held once; the
 * request's body text is emptied along the way.
 */
#include "api/rest/binding.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api/rest/openapi_document.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"

namespace vyr::rest {
namespace {

using nlohmann::json;

// Only spaces and tabs are stripped; an all-blank input gives an empty string.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Names a JSON value's kind for error messages. Signed and unsigned integers both read as
// "integer", and any kind not listed reads as "null".
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

// Strings are written bare and other values as JSON, separated by single spaces: ["a", 2] gives
// "[a 2]".
std::string enumText(const json& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i].is_string() ? values[i].get<std::string>() : values[i].dump();
  }
  return out + "]";
}

// Whole values below 1e15 in magnitude are dumped as integers, so a minimum of 5.0 reads "5"
// rather than "5.0"; 2.5 stays "2.5".
std::string numberText(double v) {
  json j = v;
  if (v == std::floor(v) && std::fabs(v) < 1e15) j = static_cast<int64_t>(v);
  return j.dump();
}

// Checks of values against a schema shared by parameters and body members: format, range,
// item counts and enumerations (the 422 rules). `name` and `in` name the value in messages.
void checkConstraints(const json& schema, const json& value, const std::string& name, const std::string& in,
                      std::vector<FrameError>& errors) {
  // The uuid format is checked only on non-empty strings.
  const std::string format = schema.value("format", "");
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (format == "uuid" && !s.empty() && !isUuidText(s)) {
      errors.push_back({422, name + " in " + in + " must be of type uuid: " + quotedText(s)});
    }
  }
  if (value.is_number()) {
    double v = value.get<double>();
    // Bounds are compared as doubles, and a bound that is not a number is ignored.
    if (schema.contains("minimum") && schema["minimum"].is_number() && v < schema["minimum"].get<double>()) {
      errors.push_back({422, name + " in " + in + " should be greater than or equal to " +
                                 numberText(schema["minimum"].get<double>())});
    }
    if (schema.contains("maximum") && schema["maximum"].is_number() && v > schema["maximum"].get<double>()) {
      errors.push_back({422, name + " in " + in + " should be less than or equal to " +
                                 numberText(schema["maximum"].get<double>())});
    }
  }
  if (value.is_array()) {
    if (schema.contains("minItems") && value.size() < schema["minItems"].get<size_t>()) {
      errors.push_back({422, name + " in " + in + " should have at least " + schema["minItems"].dump() + " items"});
    }
    if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<size_t>()) {
      errors.push_back({422, name + " in " + in + " should have at most " + schema["maxItems"].dump() + " items"});
    }
  }
  // Null values skip the enum test. Other values must equal one of the listed values under JSON
  // equality.
  if (schema.contains("enum") && schema["enum"].is_array() && !value.is_null()) {
    const auto& values = schema["enum"];
    if (std::find(values.begin(), values.end(), value) == values.end()) {
      errors.push_back({422, name + " in " + in + " should be one of " + enumText(values)});
    }
  }
}

// The body against its schema. Decoding failures (wrong JSON types, bad base64) are 400 as a
// parse error of the body; the rest are 422. Absent members with a default get it.
class BodyChecker {
 public:
  // Holds references to the document and the caller's error list, so both must outlive the
  // checker. streamed may be null.
  BodyChecker(const json& doc, std::string bodyName, std::vector<FrameError>& errors,
              const StreamedString* streamed)
      : doc_(doc), bodyName_(std::move(bodyName)), errors_(errors), streamed_(streamed) {}

  // Checks run in order: type, base64, constraints, then array items and object members
  // recursively. A type mismatch stops all further checks on that value. A schema that is not an
  // object, or a null value, is accepted without any check.
  void check(const json& rawSchema, json& value, const std::string& where) {
    const json& schema = resolveRef(doc_, rawSchema);
    if (!schema.is_object() || value.is_null()) return;  // null: the zero value
    const std::string type = schema.value("type", "");
    if (!type.empty() && !typeMatches(type, value)) {
      errors_.push_back({400, "parsing " + bodyName_ + " body failed, because " + where + " must be of type " +
                                  type + ", not " + kindOf(value)});
      return;
    }
    if (type == "string" && schema.value("format", "") == "byte") {
      size_t badAt = 0;
      const auto& text = value.get_ref<const std::string&>();
      // rfind at position 0 tests whether the text starts with the marker. Such a string was
      // checked while it streamed, and its verdict is read from badAt rather than by scanning it
      // again.
      const bool streamed = streamed_ && text.rfind(streamed_->marker, 0) == 0;
      if (streamed ? streamed_->badAt.has_value() : !isStandardBase64(text, badAt)) {
        if (streamed) badAt = *streamed_->badAt;
        errors_.push_back({400, "parsing " + bodyName_ + " body failed, because " + where +
                                    " is not standard base64: illegal base64 data at input byte " +
                                    std::to_string(badAt)});
        return;
      }
    }
    checkConstraints(schema, value, where, "body", errors_);
    if (value.is_array() && schema.contains("items")) {
      // Item paths add the index, so the third item of "body.tags" is reported as "body.tags.2".
      for (size_t i = 0; i < value.size(); ++i) check(schema["items"], value[i], where + "." + std::to_string(i));
    }
    if (value.is_object()) checkObject(schema, value, where);
  }

 private:
  // Integer accepts floats with no fractional part below 9.2e18, so 3.0 passes and 3.5 fails. An
  // unknown type name always matches.
  static bool typeMatches(const std::string& type, const json& v) {
    if (type == "string") return v.is_string();
    if (type == "integer") {
      return v.is_number_integer() || v.is_number_unsigned() ||
             (v.is_number_float() && v.get<double>() == std::floor(v.get<double>()) && std::fabs(v.get<double>()) < 9.2e18);
    }
    if (type == "number") return v.is_number();
    if (type == "boolean") return v.is_boolean();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    return true;
  }

  // Each member is checked against its declared property, or else against an object-valued
  // additionalProperties. If additionalProperties is false the member is refused with 422; in any
  // other case it is left alone.
  void checkObject(const json& schema, json& value, const std::string& where) {
    const json* props = schema.contains("properties") ? &schema["properties"] : nullptr;
    const json* extra = schema.contains("additionalProperties") ? &schema["additionalProperties"] : nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string member = where + "." + it.key();
      if (props && props->contains(it.key())) {
        check((*props)[it.key()], it.value(), member);
      } else if (extra && extra->is_object()) {
        check(*extra, it.value(), member);
      } else if (extra && extra->is_boolean() && !extra->get<bool>()) {
        errors_.push_back({422, member + " in body is a forbidden property"});
      } else if (props) {
        // The document does not forbid members it does not declare: they are left alone.
        log::debug("Undeclared body member ignored", {{"Member", member}});
      }
    }
    if (schema.contains("required")) {
      for (const auto& r : schema["required"]) {
        // A member that is present but null counts as missing.
        if (r.is_string() && (!value.contains(r.get<std::string>()) || value[r.get<std::string>()].is_null())) {
          errors_.push_back({422, where + "." + r.get<std::string>() + " in body is required"});
        }
      }
    }
    // Defaults are added after the checks above, so a default value is never checked against its
    // schema. Only absent members get one; a null member stays null.
    if (props) {
      for (const auto& [name, p] : props->items()) {
        const json& ps = resolveRef(doc_, p);
        if (ps.is_object() && ps.contains("default") && !value.contains(name)) value[name] = ps["default"];
      }
    }
  }

  // The whole document, used to resolve $ref at each level.
  const json& doc_;
  std::string bodyName_;
  // The caller's error list, appended to and never cleared.
  std::vector<FrameError>& errors_;
  const StreamedString* streamed_;
};

// Nesting depth of a JSON text, counted without parsing (strings skipped).
int nestingDepth(std::string_view text) {
  int depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') most = std::max(most, ++depth);
    else if (c == '}' || c == ']') --depth;
  }
  return most;
}

// The largest string of a JSON text that is worth parsing apart: at least kLiftedBytes of
// printable ASCII without escapes (an upload's base64 content), a value rather than a member
// name. Such a string is lifted out before the rest is parsed and becomes the parsed value's
// string in the text's own buffer, so an upload is held once instead of three times (the text,
// the parser's token buffer and the parsed value). Its content is [begin, end) of the text.
constexpr size_t kLiftedBytes = 64 << 10;
// Stands in for the lifted string in the text that is parsed: a NUL escape, which the lifted
// string cannot hold; a text holding NUL escapes of its own is parsed whole.
constexpr std::string_view kLiftedMark = "\\u0000lifted";
// The count keeps the leading NUL, which a plain literal would end at. This is the string the
// parser produces from kLiftedMark.
const std::string kLiftedValue = std::string("\0lifted", 7);

// Offsets into the text: begin is just after the opening quote, end is at the closing quote.
struct LiftedSpan {
  size_t begin = 0, end = 0;
};

std::optional<LiftedSpan> largestPlainString(std::string_view text) {
  // Texts shorter than kLiftedBytes cannot hold a large enough string. Any NUL escape in the text
  // could collide with the mark, so nothing is lifted then.
  if (text.size() < kLiftedBytes || text.find("\\u0000") != std::string_view::npos) return std::nullopt;
  std::optional<LiftedSpan> best;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const size_t begin = i + 1;
    bool plain = true;
    size_t j = begin;
    for (; j < text.size() && text[j] != '"'; ++j) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c == '\\') {
        plain = false;
        ++j;  // the escaped character cannot close the string
      } else if (c < 0x20 || c > 0x7e) {
        plain = false;
      }
    }
    if (j >= text.size()) return std::nullopt;  // unterminated: the parser will say so
    size_t next = j + 1;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) ++next;
    const bool name = next < text.size() && text[next] == ':';
    // A string followed by ':' is a member name and is never lifted. Only a strictly longer string
    // replaces the current best, so the first of equal length wins.
    if (plain && !name && j - begin >= kLiftedBytes && (!best || j - begin > best->end - best->begin)) {
      best = LiftedSpan{begin, j};
    }
    i = j + 1;
  }
  return best;
}

// Puts `content` in place of the string value equal to kLiftedValue. True when found.
bool putLifted(json& value, std::string& content) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() != kLiftedValue) return false;
    value = std::move(content);
    return true;
  }
  if (value.is_object() || value.is_array()) {
    // Objects and arrays are searched depth-first. The content is moved at the first match, so
    // only one value is replaced.
    for (auto& item : value) {
      if (putLifted(item, content)) return true;
    }
  }
  return false;
}

// A scalar parameter (path, query, header) converted to its declared type.
std::optional<json> convertScalar(const json& p, const std::string& text, const std::string& name, const std::string& in,
                                  std::vector<FrameError>& errors) {
  // A parameter without a type is treated as a string.
  const std::string type = p.value("type", "string");
  if (type == "integer") {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The digits-only test rejects what strtoll would otherwise accept, such as a leading blank in
    // " 5". "+5" still passes, and values out of the long long range fail with ERANGE.
    bool digitsOnly = !text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos;
    if (!digitsOnly || errno == ERANGE || end != text.c_str() + text.size()) {
      errors.push_back({422, name + " in " + in + " must be of type integer: " + quotedText(text)});
      return std::nullopt;
    }
    return json(static_cast<int64_t>(v));
  }
  if (type == "number") {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Infinite results are rejected, including overflow such as "1e999".
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) {
      errors.push_back({422, name + " in " + in + " must be of type number: " + quotedText(text)});
      return std::nullopt;
    }
    return json(v);
  }
  if (type == "boolean") {
    // Booleans are case-insensitive and also accept 1 and 0, so "TRUE" and "0" are both valid.
    const std::string l = LowerAscii(text);
    if (l == "true" || l == "1") return json(true);
    if (l == "false" || l == "0") return json(false);
    errors.push_back({422, name + " in " + in + " must be of type boolean: " + quotedText(text)});
    return std::nullopt;
  }
  // Any other type, including "string", keeps the text unchanged.
  return json(text);
}

}  // namespace

// On return the text is always empty. Parsing uses no exceptions, so invalid JSON comes back as a
// discarded value for the caller to test.
json parseJsonBody(std::string& text) {
  auto span = largestPlainString(text);
  if (!span) {
    json body = json::parse(text, nullptr, false);
    // Swapping with an empty string releases the buffer, which clear() would keep.
    std::string().swap(text);
    return body;
  }
  std::string rest;
  // The rest of the text is the text with the string's content replaced by the mark. The quotes
  // stay, because the span excludes them.
  rest.reserve(text.size() - (span->end - span->begin) + kLiftedMark.size());
  rest.append(text, 0, span->begin);
  rest += kLiftedMark;
  rest.append(text, span->end);
  // The content moves to the front of the text's own buffer, which becomes the value's string.
  std::memmove(text.data(), text.data() + span->begin, span->end - span->begin);
  text.resize(span->end - span->begin);
  std::string content = std::move(text);
  // After the move the text is given a known empty state.
  text = std::string();
  json body = json::parse(rest, nullptr, false);
  // Not found: a later member of the same name replaced it, as it would have in the whole text.
  if (!body.is_discarded()) putLifted(body, content);
  return body;
}

std::string quotedText(std::string_view text) {
  // Invalid UTF-8 is replaced in the output instead of making dump throw.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Plus signs become spaces only when asked, as for query strings. On failure out is left
// unchanged.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out) {
  auto decoded = PercentDecode(in, plusIsSpace ? PlusSign::Blank : PlusSign::Literal);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

bool isUuidText(std::string_view text) { return LooksLikeUuid(text, UuidForm::HyphensOptional); }

// Up to two trailing '=' count as padding, and every earlier byte must be in the alphabet. badAt
// is the first bad byte, or for a length that is not a multiple of four, the end of the last full
// quad: length 10 gives 8. An empty text is valid.
bool isStandardBase64(std::string_view text, size_t& badAt) {
  auto alpha = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  size_t n = text.size();
  size_t pad = 0;
  while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < n - pad; ++i) {
    if (!alpha(text[i])) {
      badAt = i;
      return false;
    }
  }
  if (n % 4 != 0) {
    badAt = n - n % 4;
    return false;
  }
  badAt = 0;
  return true;
}

// Parameters after ';' are dropped and case is folded: "Application/JSON; charset=utf-8" gives
// "application/json".
std::string mediaType(std::string_view contentType) {
  return LowerAscii(trim(contentType.substr(0, contentType.find(';'))));
}

std::string negotiate(const std::string* accept, const std::vector<std::string>& offers) {
  if (offers.empty()) return {};
  if (!accept || trim(*accept).empty()) return offers.front();
  // Each offer takes the quality of the most specific range that matches it.
  struct Range {
    std::string type;
    double q;
  };
  std::vector<Range> ranges;
  const std::string& a = *accept;
  // The bound i <= size lets the last segment be read after the final comma. Segments with an
  // empty type are dropped.
  for (size_t i = 0; i <= a.size();) {
    size_t j = a.find(',', i);
    if (j == std::string::npos) j = a.size();
    std::string range = a.substr(i, j - i);
    i = j + 1;
    Range r{mediaType(range), 1};
    for (size_t k = range.find(';'); k != std::string::npos; k = range.find(';', k + 1)) {
      // Each parameter runs from this ';' to the next; a q without a valid number reads as 0.
      std::string param = LowerAscii(trim(std::string_view(range).substr(k + 1, range.find(';', k + 1) - k - 1)));
      if (param.rfind("q=", 0) == 0) r.q = std::atof(param.c_str() + 2);
    }
    if (!r.type.empty()) ranges.push_back(std::move(r));
  }
  std::string best;
  double bestQ = 0;
  for (const std::string& offer : offers) {
    const std::string o = mediaType(offer);
    const std::string wildcard = o.substr(0, o.find('/')) + "/*";
    int specific = -1;
    double q = 0;
    for (const Range& r : ranges) {
      int s = r.type == o ? 2 : r.type == wildcard ? 1 : r.type == "*/*" ? 0 : -1;
      if (s > specific) specific = s, q = r.q;
    }
    if (specific >= 0 && q > bestQ) best = offer, bestQ = q;
  }
  return best;
}

// Returns only the first error, or nothing when all parameters bind. params receives each value
// that converts and passes, even when other parameters fail.
std::optional<FrameError> bindRequest(const json& doc, const Route& route, const RouteMatch& match,
                                      net::Request& request, json& params, const StreamedString* streamed) {
  std::vector<FrameError> errors;
  // The query, decoded; a repeated name keeps its last value.
  std::map<std::string, std::string> query;
  // Pairs split on '&'. Empty pairs are skipped and a pair without '=' gets an empty value. A bad
  // escape ends binding at once with 400, before any parameter is read.
  if (size_t q = request.target.find('?'); q != std::string::npos) {
    std::string_view rest(request.target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string key, value;
      if (!percentDecode(pair.substr(0, eq), true, key) ||
          !percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, value)) {
        return FrameError{400, "invalid URL escape in query " + quotedText(pair)};
      }
      query[key] = std::move(value);
    }
  }
  for (const json& p : route.parameters) {
    const std::string name = p.value("name", "");
    const std::string in = p.value("in", "");
    const bool required = p.value("required", false);
    // The body is checked in order: empty, too deeply nested, invalid UTF-8, invalid JSON, then
    // null. Depth is counted on the raw text, so an over-deep body is rejected before it is
    // parsed.
    if (in == "body") {
      if (request.body.empty()) {
        if (required) errors.push_back({422, name + " in body is required"});
        continue;
      }
      if (nestingDepth(request.body) > kMaxBodyDepth) {
        errors.push_back({400, "parsing " + name + " body failed, because it is nested deeper than " +
                                   std::to_string(kMaxBodyDepth) + " levels"});
        continue;
      }
      if (!IsValidUtf8(request.body)) {
        errors.push_back({400, "parsing " + name + " body failed, because it is not valid UTF-8"});
        continue;
      }
      // The first body parameter consumes request.body, so a later one would find it empty.
      json body = parseJsonBody(request.body);  // the parsed form replaces the text
      if (body.is_discarded()) {
        errors.push_back({400, "parsing " + name + " body failed, because it is not valid JSON"});
        continue;
      }
      if (body.is_null()) {
        if (required) errors.push_back({422, name + " in body is required"});
        continue;
      }
      // The schema defaults to an empty object, which check accepts without testing. The body is
      // stored even if it fails the schema.
      BodyChecker(doc, name, errors, streamed).check(p.value("schema", json::object()), body, name);
      params[name] = std::move(body);
      continue;
    }
    std::optional<std::string> raw;
    if (in == "path") {
      auto it = match.pathParams.find(name);
      if (it != match.pathParams.end()) {
        std::string decoded;
        if (!percentDecode(it->second, false, decoded)) {
          errors.push_back({400, "invalid URL escape in path " + quotedText(it->second)});
          continue;
        }
        raw = std::move(decoded);
      }
    } else if (in == "query") {
      auto it = query.find(name);
      if (it != query.end()) raw = it->second;
    } else if (in == "header") {
      const std::string lname = LowerAscii(name);
      for (const net::Header& h : request.headers) {
        // Header names are compared with the lowercased parameter name, so only headers stored in
        // lowercase match.
        if (h.name == lname) raw = h.value;  // the last occurrence
      }
    }
    // An empty value counts as absent: "?limit=" fails a required limit, or else takes its
    // default.
    if (!raw || raw->empty()) {
      if (required) {
        errors.push_back({422, name + " in " + in + " is required"});
      } else if (p.contains("default")) {
        params[name] = p["default"];
      }
      continue;
    }
    auto value = convertScalar(p, *raw, name, in, errors);
    if (!value) continue;
    // Constraint errors go into a separate list first, so that a value is stored only when it
    // passes.
    std::vector<FrameError> more;
    checkConstraints(p, *value, name, in, more);
    if (!more.empty()) {
      errors.insert(errors.end(), more.begin(), more.end());
      continue;
    }
    params[name] = std::move(*value);
  }
  if (errors.empty()) return std::nullopt;
  return errors.front();
}

}  // namespace vyr::rest

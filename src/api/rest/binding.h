// Binding and validation of a request against its operation in the OpenAPI document: path,
// query and header parameters are decoded and converted to their declared types, the body is
// parsed and checked against its schema, and declared defaults fill what is absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/rest/router.h"
#include "net/http.h"

namespace vyr::rest {

// A failure raised by the frame: answered with {"code": status, "message": message}.
struct FrameError {
  int status;
  std::string message;
};

// Bodies nested deeper than this are refused as unparsable before anything else reads them.
// Room for the deepest tree an operation takes (a 512-level composed model nests about 1030
// levels), and low enough that validating a body never exhausts a worker's stack.
constexpr int kMaxBodyDepth = 1100;

// The text as a JSON string in double quotes, for messages; invalid UTF-8 is replaced.
std::string quotedText(std::string_view text);

// Percent-decoding; with `plusIsSpace` (query components) a plus sign becomes a blank.
// False on a malformed escape.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out);

// 32 hexadecimal digits in the groups 8-4-4-4-12, hyphens between the groups optional.
bool isUuidText(std::string_view text);

// Standard base64 with padding; on failure `badAt` is the offset of the first bad byte.
bool isStandardBase64(std::string_view text, size_t& badAt);

// Parses a JSON body as nlohmann's parser does (discarded when invalid), holding a large upload
// only once: the longest string of at least 64 KiB of printable ASCII without escapes is taken
// out of the text before the rest is parsed and becomes the value's string in the text's own
// buffer. Leaves `text` empty.
nlohmann::json parseJsonBody(std::string& text);

// A base64 string of the body that streamed into a file while the body arrived (see
// upload_stream.h): in the body text its parsed value starts with `marker`, and `badAt` is
// where its own text first breaks standard padded base64 (none: it is valid).
struct StreamedString {
  std::string marker;
  std::optional<size_t> badAt;
};

// Binds every parameter the route declares from the request into `params` (see OperationCall).
// The request body is consumed: it is released once parsed. All failures are collected; the
// first is returned: 400 for a body that cannot be decoded, 422 for everything else. A string of
// format byte that starts with the marker of `streamed` is checked by its verdict.
std::optional<FrameError> bindRequest(const nlohmann::json& doc, const Route& route, const RouteMatch& match,
                                      net::Request& request, nlohmann::json& params,
                                      const StreamedString* streamed = nullptr);

// Media types: the type/subtype in lower case without parameters.
std::string mediaType(std::string_view contentType);
// The offer that the Accept header prefers (by quality, then offer order); empty when the header
// accepts none of them. Without an Accept header, the first offer.
std::string negotiate(const std::string* accept, const std::vector<std::string>& offers);

}  // namespace vyr::rest

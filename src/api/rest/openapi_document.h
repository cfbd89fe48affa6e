// The OpenAPI 2.0 document of the REST API, built into the executable. It is kept in two forms:
// as written (served at /swagger.json) and flattened, where object schemas nested in array
// items are moved to named definitions, so every schema the frame validates against is either
// inline at the top of a parameter or a definition.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vyr::rest {

struct OpenApiDocument {
  std::string text;       // as written, byte for byte
  nlohmann::json written;
  nlohmann::json flat;
};
using OpenApiDocumentPtr = std::shared_ptr<const OpenApiDocument>;

// The document built into the executable.
std::string_view embeddedOpenApiText();

// Parses `text` and derives the flattened form. A text that is not JSON, or not a document with
// paths and definitions, is an error.
Result<OpenApiDocumentPtr> loadOpenApiDocument(std::string_view text);

// Moves each inline object schema found as the items of an array property into the
// definitions, named after the property in upper camel case plus "Items0" (stores →
// StoresItems0, models_ext → ModelsExtItems0), and refers to it from where it was.
nlohmann::json flattenDocument(const nlohmann::json& doc);

// Follows a local "$ref" ("#/definitions/X", "#/parameters/X") to what it names; any other node
// is returned as it is. A reference that does not resolve gives a null node.
const nlohmann::json& resolveRef(const nlohmann::json& doc, const nlohmann::json& node);

}  // namespace vyr::rest

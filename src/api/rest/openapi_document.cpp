/*
 * Embeds the OpenAPI text into the executable at build time and turns it into the two parsed forms
 * the REST front uses. loadOpenApiDocument keeps the text and parses it without exceptions. It
 * checks that paths and definitions are objects, then hands the parsed tree to flattenDocument.
 * flattenDocument walks every definition, and each operation's parameter and response schemas,
 * with flattenSchema, which lifts inline object schemas out of array items into new definitions.
 * resolveRef follows local "$ref" pointers inside either form.
 */
#include "api/rest/openapi_document.h"

#include <cctype>

namespace vyr::rest {
namespace {

// The document's bytes, placed in the read-only data by the assembler at build time.
__asm__(".section .rodata\n"
        ".balign 16\n"
        "vyr_openapi_text_begin:\n"
        ".incbin \"" VYR_OPENAPI_DOCUMENT "\"\n"
        "vyr_openapi_text_end:\n"
        ".byte 0\n"
        ".previous\n");
extern "C" const char vyr_openapi_text_begin[] __asm__("vyr_openapi_text_begin");
extern "C" const char vyr_openapi_text_end[] __asm__("vyr_openapi_text_end");

// A separator (underscore, hyphen or space) is dropped and raises the next character, while other
// characters keep their case. So "data-set name" becomes "DataSetName" and "fooBar" becomes
// "FooBar", and repeated, leading or trailing separators leave no trace.
std::string camelName(const std::string& property) {
  std::string out;
  bool upper = true;
  for (char c : property) {
    if (c == '_' || c == '-' || c == ' ') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// An object schema counts as inline only when it declares its own properties, so a "$ref" or an
// object without properties stays where it is.
bool isInlineObject(const nlohmann::json& schema) {
  return schema.is_object() && !schema.contains("$ref") && schema.value("type", "") == "object" &&
         schema.contains("properties");
}

// Walks a schema; nested inline objects in array items move to `definitions`.
void flattenSchema(nlohmann::json& schema, nlohmann::json& definitions) {
  if (!schema.is_object()) return;
  if (schema.contains("properties") && schema["properties"].is_object()) {
    for (auto& [name, prop] : schema["properties"].items()) {
      if (prop.is_object() && prop.value("type", "") == "array" && prop.contains("items") &&
          isInlineObject(prop["items"])) {
        // For example, a property "stores" whose items are an object with properties gets them
        // stored as "StoresItems0". The items are replaced by {"$ref":
        // "#/definitions/StoresItems0"}.
        std::string defName = camelName(name) + "Items0";
        nlohmann::json moved = std::move(prop["items"]);
        // The moved schema is flattened before it is stored, so objects nested inside it get their
        // own definitions first.
        flattenSchema(moved, definitions);
        // When the name is already taken, the existing definition stays and the moved schema is
        // dropped, yet the property still refers to that name.
        if (!definitions.contains(defName)) definitions[defName] = std::move(moved);
        prop["items"] = {{"$ref", "#/definitions/" + defName}};
      } else {
        flattenSchema(prop, definitions);
      }
    }
  }
  // Array items and map values are walked too, so inline objects deeper in them are found.
  if (schema.contains("items")) flattenSchema(schema["items"], definitions);
  if (schema.contains("additionalProperties")) flattenSchema(schema["additionalProperties"], definitions);
}

}  // namespace

std::string_view embeddedOpenApiText() {
  // The length is end minus begin, so the zero byte emitted after the end label follows the text
  // without being counted.
  return {vyr_openapi_text_begin, static_cast<size_t>(vyr_openapi_text_end - vyr_openapi_text_begin)};
}

nlohmann::json flattenDocument(const nlohmann::json& doc) {
  nlohmann::json flat = doc;
  // This copy collects each flattened definition and every lifted schema, while the loop below
  // iterates the unchanged originals in flat. The copy replaces the whole section at the end.
  nlohmann::json definitions = flat.value("definitions", nlohmann::json::object());
  for (auto& [name, def] : flat["definitions"].items()) {
    nlohmann::json copy = def;
    flattenSchema(copy, definitions);
    definitions[name] = std::move(copy);
  }
  for (auto& [path, item] : flat["paths"].items()) {
    for (auto& [key, op] : item.items()) {
      // The path item's "parameters" array and other non-object members are skipped, so only
      // method objects are walked.
      if (!op.is_object()) continue;
      if (op.contains("parameters")) {
        for (auto& p : op["parameters"]) {
          if (p.contains("schema")) flattenSchema(p["schema"], definitions);
        }
      }
      if (op.contains("responses")) {
        for (auto& [code, r] : op["responses"].items()) {
          if (r.contains("schema")) flattenSchema(r["schema"], definitions);
        }
      }
    }
  }
  flat["definitions"] = std::move(definitions);
  return flat;
}

const nlohmann::json& resolveRef(const nlohmann::json& doc, const nlohmann::json& node) {
  // kNull is static so the null result stays valid after return; other results point into doc or
  // node, which must outlive the caller's use.
  static const nlohmann::json kNull;
  const nlohmann::json* at = &node;
  // The loop stops once the node holds no "$ref" or after 16 hops, so a reference cycle ends with
  // whatever node was reached by then.
  for (int hops = 0; at->is_object() && at->contains("$ref") && hops < 16; ++hops) {
    const auto& ref = (*at)["$ref"];
    if (!ref.is_string()) return kNull;
    std::string text = ref.get<std::string>();
    // Only local pointers are followed: "#/definitions/X" becomes the JSON pointer
    // "/definitions/X". A reference into another file gives the null node.
    if (text.rfind("#/", 0) != 0) return kNull;
    try {
      // at() throws when the target is missing, and the pointer constructor throws on malformed
      // text; both exceptions derive from std::exception.
      at = &doc.at(nlohmann::json::json_pointer(text.substr(1)));
    } catch (const std::exception&) {
      return kNull;
    }
  }
  return *at;
}

Result<OpenApiDocumentPtr> loadOpenApiDocument(std::string_view text) {
  auto doc = std::make_shared<OpenApiDocument>();
  doc->text = std::string(text);
  // With exceptions disabled, malformed JSON yields a discarded value instead of throwing.
  doc->written = nlohmann::json::parse(doc->text, nullptr, false);
  if (doc->written.is_discarded()) return Error::other("the OpenAPI document is not valid JSON");
  if (!doc->written.is_object() || !doc->written.contains("paths") || !doc->written["paths"].is_object() ||
      !doc->written.contains("definitions") || !doc->written["definitions"].is_object()) {
    return Error::other("the OpenAPI document has no paths or definitions");
  }
  doc->flat = flattenDocument(doc->written);
  return OpenApiDocumentPtr(std::move(doc));
}

}  // namespace vyr::rest

// Text attributes of assembly and instance nodes: which kernel attributes become node
// attributes, the "attributes_save" rules that widen the choice, and the node uuid pick.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vyrimport/plugin_api.h"

namespace vyr {
class KxAttributeContainer;
}

namespace vyrimport {

struct AttributeSaveParams {
  std::string kind;
  std::string mode;
  std::vector<std::string> names;
};

// The rules given so far, in order; appended by InitPlugin, never removed.
std::vector<AttributeSaveParams>& AttributeSaveRules();

std::vector<std::string> split(const std::string& text, char delimiter);

// Splits one "ks_metadata" text, "key" in quotes, a colon, then the value (quoted or not).
// Works on code units of either text type, so quotes are cut whole.
template <typename Str>
std::pair<Str, Str> ParseMetadata(const Str& text) {
  auto colon = text.find(':');
  if (text.empty() || colon == Str::npos) return {};
  // With the colon at 0 or 1 there is no room for the quotes: the key is all but the first unit.
  Str key = colon < 2 ? text.substr(1) : text.substr(1, colon - 2);
  Str value;
  if (colon + 1 < text.size() && text[colon + 1] == '"') {
    size_t start = colon + 2;
    size_t len = text.size() - start;
    if (len > 0) value = text.substr(start, len - 1);
  } else {
    value = text.substr(colon + 1);
  }
  return {key, value};
}

// One attribute: the record plus the two texts it points at.
class VyrNodeAttribute {
 public:
  VyrNodeAttribute(std::string key, std::string value);
  VyrNodeAttribute(const VyrNodeAttribute&) = delete;
  VyrNodeAttribute& operator=(const VyrNodeAttribute&) = delete;

  void SetValue(std::string value);
  const std::string& Value() const { return value_; }
  vyrplugin::NodeAttribute* CType() { return &record_; }

 private:
  std::string key_;
  std::string value_;
  vyrplugin::NodeAttribute record_{};
};

// Unique keys; a repeated key replaces the value in place, keeping its array position.
class VyrNodeAttributes {
 public:
  void AddAttribute(const std::string& key, const std::string& value);
  void FillAttrs(const vyr::KxAttributeContainer& container);
  std::string GetNodeUuidAttribute() const;
  const std::string* Find(const std::string& key) const;

  uint64_t Count() const { return order_.size(); }
  vyrplugin::NodeAttribute** Array() { return order_.empty() ? nullptr : order_.data(); }

  static void SetAttributeSaveParams(const std::string& rule);

 private:
  std::map<std::string, std::unique_ptr<VyrNodeAttribute>> byKey_;
  std::vector<vyrplugin::NodeAttribute*> order_;
};

}  // namespace vyrimport

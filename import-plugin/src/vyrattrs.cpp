/*
 * Gathers a node's attributes from a kernel attribute container into an ordered list of UTF-8
 * key/value pairs that the C interface reads in place. Keys are unique: adding a key again
 * replaces the value but keeps the first position. The save rules parsed from attributes_save
 * strings are stored in one process-wide list. FillAttrs consults that list after the fixed
 * product, metadata and identifier lookups.
 */
#include "vyrattrs.h"

#include "utfconv.h"
#include "vyr/kx_attributes.h"

namespace vyrimport {

// A function-local static, so the list exists from its first use regardless of static
// initialisation order.
std::vector<AttributeSaveParams>& AttributeSaveRules() {
  static std::vector<AttributeSaveParams> g_AttributeSaveParams;
  return g_AttributeSaveParams;
}

// Empty text gives no pieces, "a,,b" gives "a", "" and "b", and a trailing delimiter adds nothing:
// "a:" gives only "a".
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    auto at = text.find(delimiter, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return pieces;
}

// record_ points into key_ and value_. Each attribute is held through a unique_ptr, so the
// strings, and the pointers handed out through record_, stay where they are.
VyrNodeAttribute::VyrNodeAttribute(std::string key, std::string value)
    : key_(std::move(key)), value_(std::move(value)) {
  record_.key = key_.c_str();
  record_.value = value_.c_str();
}

void VyrNodeAttribute::SetValue(std::string value) {
  value_ = std::move(value);
  // Assigning a new string can move its buffer, so the C pointer is taken again.
  record_.value = value_.c_str();
}

void VyrNodeAttributes::AddAttribute(const std::string& key, const std::string& value) {
  auto it = byKey_.find(key);
  // A repeated key updates the existing entry in place; order_ keeps the pointer from the first
  // insertion, which now shows the new value.
  if (it != byKey_.end()) {
    it->second->SetValue(value);
    return;
  }
  auto attr = std::make_unique<VyrNodeAttribute>(key, value);
  order_.push_back(attr->CType());
  byKey_.emplace(key, std::move(attr));
}

const std::string* VyrNodeAttributes::Find(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : &it->second->Value();
}

std::string VyrNodeAttributes::GetNodeUuidAttribute() const {
  // Keys are tried in this priority; with both product_uuid and key present, product_uuid wins. An
  // empty string is returned when none is present.
  for (const char* key : {"UuidInstance", "product_uuid", "vyr_UniqueCompID", "key"}) {
    if (const std::string* v = Find(key)) return *v;
  }
  return {};
}

namespace {

// Kernel texts that are not valid UTF-16 cannot be carried; such attributes are skipped.
void addConverted(VyrNodeAttributes& attrs, const std::u16string& key, const std::u16string& value) {
  auto k = vyr::KxToUtf8Strict(key);
  auto v = vyr::KxToUtf8Strict(value);
  if (k && v) attrs.AddAttribute(*k, *v);
}

void addCommon(VyrNodeAttributes& attrs, const vyr::KxAttributeContainer& container,
               const std::string& name) {
  auto wide = vyr::KxFromUtf8Strict(name);
  if (!wide) return;
  if (auto common = container.GetCommon(*wide, true)) addConverted(attrs, *wide, common->Text());
}

}  // namespace

void VyrNodeAttributes::FillAttrs(const vyr::KxAttributeContainer& container) {
  for (const auto& attr : container.GetRange(vyr::kKxAttrProductFirst, vyr::kKxAttrProductLast)) {
    if (auto product = std::dynamic_pointer_cast<vyr::KxProductInfo>(attr)) {
      addConverted(*this, u"id", product->Identifier());
      addConverted(*this, u"name", product->Name());
      // Only the first product record in the range is used.
      break;
    }
  }
  for (const auto& meta : container.FindCommon(u"ks_metadata", false)) {
    auto [key, value] = ParseMetadata(meta->Text());
    addConverted(*this, key, value);
  }
  for (const auto& attr : container.GetRange(vyr::kKxAttrTextFirst, vyr::kKxAttrTextLast)) {
    if (auto text = std::dynamic_pointer_cast<vyr::KxTextAttribute>(attr)) {
      // Every text attribute in the range writes the same key, so the last one's text is what
      // remains.
      addConverted(*this, u"UuidInstance", text->Text());
    }
  }
  addCommon(*this, container, "vyr_UniqueCompID");
  addCommon(*this, container, "product_uuid");
  for (const auto& rule : AttributeSaveRules()) {
    // Only rules of kind "string" have any effect; others are stored but ignored here.
    if (rule.kind != "string") continue;
    if (rule.mode == "all") {
      for (const auto& attr : container.GetRange(vyr::kKxAttrTextFirst, vyr::kKxAttrCommon)) {
        if (auto text = std::dynamic_pointer_cast<vyr::KxTextAttribute>(attr)) {
          addConverted(*this, text->Name(), text->Text());
        }
      }
    } else if (rule.mode == "list") {
      for (const auto& name : rule.names) addCommon(*this, container, name);
    }
  }
}

void VyrNodeAttributes::SetAttributeSaveParams(const std::string& rule) {
  auto parts = split(rule, ':');
  AttributeSaveParams params;
  // With fewer than two parts, kind and mode stay empty, so the stored rule matches nothing in
  // FillAttrs.
  if (parts.size() >= 2) {
    params.kind = parts[0];
    params.mode = parts[1];
    if (parts.size() >= 3) params.names = split(parts[2], ',');
  }
  AttributeSaveRules().push_back(std::move(params));
}

}  // namespace vyrimport

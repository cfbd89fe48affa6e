// Attribute kinds and the attribute container.
#include <algorithm>

#include "vyr/kx_attributes.h"

namespace vyr {

namespace {

// Strips only spaces and tabs from both ends; other whitespace such as newlines is kept. Only
// lookup matching uses it.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

// Folds only ASCII A-Z by adding 32 (for example 'C' to 'c'); every other unit, including
// non-ASCII capitals, compares as it is.
char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Without lookup the comparison is exact. With lookup both sides are trimmed and compared
// case-insensitively in ASCII, so u" Color\t" matches u"color" only when lookup is true.
bool NameMatches(std::u16string_view have, std::u16string_view want, bool lookup) {
  if (!lookup) return have == want;
  have = Trim(have);
  want = Trim(want);
  return have.size() == want.size() &&
         std::equal(have.begin(), have.end(), want.begin(),
                     [](char16_t a, char16_t b) { return LowerAscii(a) == LowerAscii(b); });
}

}  // namespace

// A type outside the text range is replaced by kKxAttrCommon, so a text attribute never carries
// another kind's number.
KxTextAttribute::KxTextAttribute(int type, KxText name, KxText text)
    : KxAttribute(type >= kKxAttrTextFirst && type <= kKxAttrTextLast ? type : kKxAttrCommon),
      name_(std::move(name)),
      text_(std::move(text)) {}

// A type outside the product range falls back to kKxAttrProduct.
KxProductInfo::KxProductInfo(KxText identifier, KxText name, int type)
    : KxAttribute(type >= kKxAttrProductFirst && type <= kKxAttrProductLast ? type : kKxAttrProduct),
      identifier_(std::move(identifier)),
      name_(std::move(name)) {}

// Null pointers are dropped, so Remove, Get and the other loops can dereference every entry.
// Duplicates of a type are kept.
void KxAttributeContainer::Add(KxAttributePtr attribute) {
  if (attribute) attrs_.push_back(std::move(attribute));
}

// Removes every attribute of this type before appending, so afterwards exactly one remains and it
// is the last in order.
void KxAttributeContainer::Set(KxAttributePtr attribute) {
  if (!attribute) return;
  Remove(attribute->Type());
  attrs_.push_back(std::move(attribute));
}

void KxAttributeContainer::Remove(int type) {
  std::erase_if(attrs_, [type](const KxAttributePtr& a) { return a->Type() == type; });
}

// One visibility attribute that reports hidden makes the whole container hidden. With none at all,
// the container counts as visible.
bool KxAttributeContainer::IsVisible() const {
  for (const auto& a : attrs_)
    if (a->Type() == kKxAttrVisibility) {
      auto* v = dynamic_cast<const KxVisibilityAttribute*>(a.get());
      if (v != nullptr && !v->IsVisible()) return false;
    }
  return true;
}

// Returns the earliest added match; a later one added with Add stays unreachable here.
KxAttributePtr KxAttributeContainer::Get(int type) const {
  for (const auto& a : attrs_)
    if (a->Type() == type) return a;
  return nullptr;
}

// Both bounds are inclusive, and insertion order is kept.
std::vector<KxAttributePtr> KxAttributeContainer::GetRange(int first, int last) const {
  std::vector<KxAttributePtr> out;
  for (const auto& a : attrs_)
    if (a->Type() >= first && a->Type() <= last) out.push_back(a);
  return out;
}

// Picks the first attribute whose dynamic type is KxVisualAttribute, whatever its type number. The
// pointer is valid only while that attribute stays alive.
const KxVisual* KxAttributeContainer::GetVisual() const {
  for (const auto& a : attrs_)
    if (auto* v = dynamic_cast<const KxVisualAttribute*>(a.get())) return &v->Visual();
  return nullptr;
}

// Only kKxAttrCommon entries that really are KxTextAttribute objects are tested, and the result is
// in insertion order.
std::vector<std::shared_ptr<KxTextAttribute>> KxAttributeContainer::FindCommon(std::u16string_view name,
                                                                               bool lookup) const {
  std::vector<std::shared_ptr<KxTextAttribute>> out;
  for (const auto& a : attrs_) {
    if (a->Type() != kKxAttrCommon) continue;
    auto text = std::dynamic_pointer_cast<KxTextAttribute>(a);
    if (text && NameMatches(text->Name(), name, lookup)) out.push_back(std::move(text));
  }
  return out;
}

std::shared_ptr<KxTextAttribute> KxAttributeContainer::GetCommon(std::u16string_view name, bool lookup) const {
  auto all = FindCommon(name, lookup);
  // Returns the first match that FindCommon found, or null when nothing matches.
  return all.empty() ? nullptr : all.front();
}

}  // namespace vyr

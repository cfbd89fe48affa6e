// Attributes that items, models, grids and polylines carry, their container, and the item
// data of embodiment-tree nodes. Attribute type codes:
//   106 visual properties, 108 visibility flag, 201..214 named texts (205 = common attribute),
//   501..504 product information. Item data type 30 = embodiment record.
#pragma once

#include <memory>
#include <vector>

#include "vyr/kx_base.h"

namespace vyr {

constexpr int kKxAttrVisual = 106;
constexpr int kKxAttrVisibility = 108;
constexpr int kKxAttrTextFirst = 201;
constexpr int kKxAttrCommon = 205;
constexpr int kKxAttrTextLast = 214;
constexpr int kKxAttrProductFirst = 501;
constexpr int kKxAttrProduct = 501;
constexpr int kKxAttrProductLast = 504;
constexpr int kKxItemDataEmbodiment = 30;

// The common attribute that marks an embodiment as a selectable variant.
inline const char16_t kKxVariantMarker[] =
    u"\u0412\u0430\u0440\u0438\u0430\u043d\u0442 \u0433\u0435\u043e\u043c\u0435\u0442\u0440\u0438"
    u"\u0447\u0435\u0441\u043a\u043e\u0433\u043e \u043f\u0440\u0435\u0434\u0441\u0442\u0430\u0432"
    u"\u043b\u0435\u043d\u0438\u044f";

class KxAttribute {
 public:
  virtual ~KxAttribute() = default;
  int Type() const { return type_; }

 protected:
  explicit KxAttribute(int type) : type_(type) {}

 private:
  int type_;
};
using KxAttributePtr = std::shared_ptr<KxAttribute>;

// Type 106.
class KxVisualAttribute : public KxAttribute {
 public:
  explicit KxVisualAttribute(const KxVisual& visual) : KxAttribute(kKxAttrVisual), visual_(visual) {}
  const KxVisual& Visual() const { return visual_; }

 private:
  KxVisual visual_;
};

// Type 108: false hides the owner.
class KxVisibilityAttribute : public KxAttribute {
 public:
  explicit KxVisibilityAttribute(bool visible) : KxAttribute(kKxAttrVisibility), visible_(visible) {}
  bool IsVisible() const { return visible_; }

 private:
  bool visible_;
};

// Types 201..214: a name and a wide text. 205 is the "common attribute" looked up by name.
class KxTextAttribute : public KxAttribute {
 public:
  // `type` must lie in 201..214 (clamped to 205 otherwise).
  KxTextAttribute(int type, KxText name, KxText text);
  const KxText& Name() const { return name_; }
  const KxText& Text() const { return text_; }

 private:
  KxText name_;
  KxText text_;
};

// Types 501..504: product information (501 product; 502..504 further product records of the
// same shape that formats may use, e.g. a part's definition or version).
class KxProductInfo : public KxAttribute {
 public:
  // `type` must lie in 501..504 (clamped to 501 otherwise).
  KxProductInfo(KxText identifier, KxText name, int type = kKxAttrProduct);
  const KxText& Identifier() const { return identifier_; }
  const KxText& Name() const { return name_; }

 private:
  KxText identifier_;
  KxText name_;
};

// An ordered list of attributes. Order is insertion order.
class KxAttributeContainer {
 public:
  void Add(KxAttributePtr attribute);
  // Replaces every attribute of the same type with this one (appended at the end).
  void Set(KxAttributePtr attribute);
  void Remove(int type);
  void Clear() { attrs_.clear(); }
  // Replaces the content with a copy of `other` (attribute objects are shared, not cloned).
  void Assign(const KxAttributeContainer& other) { attrs_ = other.attrs_; }

  // False only when a visibility attribute (108) says hidden.
  bool IsVisible() const;
  // The first attribute of the type, or null.
  KxAttributePtr Get(int type) const;
  // All attributes with first <= type <= last, in order.
  std::vector<KxAttributePtr> GetRange(int first, int last) const;
  const std::vector<KxAttributePtr>& All() const { return attrs_; }
  size_t Count() const { return attrs_.size(); }

  // Visual properties (106) when present, else null.
  const KxVisual* GetVisual() const;
  // Common attributes (205) with this name, in order. With `lookup` true the name compares
  // ignoring ASCII case and leading/trailing blanks (names written by other systems vary);
  // with `lookup` false it must match exactly.
  std::vector<std::shared_ptr<KxTextAttribute>> FindCommon(std::u16string_view name, bool lookup) const;
  // The first of FindCommon, or null.
  std::shared_ptr<KxTextAttribute> GetCommon(std::u16string_view name, bool lookup) const;

 private:
  std::vector<KxAttributePtr> attrs_;
};

// One entry of a model-tree node's item data.
class KxItemDataEntry {
 public:
  virtual ~KxItemDataEntry() = default;
  int Type() const { return type_; }

 protected:
  explicit KxItemDataEntry(int type) : type_(type) {}

 private:
  int type_;
};
using KxItemDataEntryPtr = std::shared_ptr<KxItemDataEntry>;

// Item data type 30: the embodiment record with its two flags.
class KxEmbodimentData : public KxItemDataEntry {
 public:
  KxEmbodimentData(bool isDefault, bool isVariant)
      : KxItemDataEntry(kKxItemDataEmbodiment), default_(isDefault), variant_(isVariant) {}
  bool IsDefault() const { return default_; }
  bool IsVariant() const { return variant_; }

 private:
  bool default_;
  bool variant_;
};

// Any other item data, kept by type only (so files can carry records this kernel ignores).
class KxOpaqueItemData : public KxItemDataEntry {
 public:
  explicit KxOpaqueItemData(int type) : KxItemDataEntry(type) {}
};

using KxItemData = std::vector<KxItemDataEntryPtr>;

}  // namespace vyr

/*
 * Builds kernel items for the plugin tests, writes them to native files with the kernel's own
 * writer, and checks what the plugin reads back. Items are composed from boxes, placements and
 * groups, and attributes are attached in place. WriteNative turns a list of items or a whole
 * content into a path that Plugin::Load can open. Walk and Bodies then flatten the returned node
 * tree in depth-first order so tests can index bodies by position.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

namespace plugintest {

std::shared_ptr<vyr::KxSolid> Box(double dx, double dy, double dz) { return vyr::KxSolid::MakeBox(dx, dy, dz); }

vyr::KxInstancePtr Placed(vyr::KxItemPtr item, const vyr::KxMatrix3D& matrix) {
  return vyr::KxInstance::Make(std::move(item), vyr::KxPlacement3D(matrix));
}

vyr::KxInstancePtr Moved(vyr::KxItemPtr item, double x, double y, double z) {
  return Placed(std::move(item), vyr::KxMatrix3D::Translation(x, y, z));
}

vyr::KxAssemblyPtr Group(std::vector<vyr::KxItemPtr> items) {
  auto a = vyr::KxAssembly::Make();
  // Each pointer is moved out of the by-value vector, so the caller's own handles to the same
  // items stay valid and can be placed again elsewhere.
  for (auto& i : items) a->AddItem(std::move(i));
  return a;
}

void AddCommon(vyr::KxItem& item, const std::u16string& name, const std::u16string& text) {
  item.Attributes().Add(std::make_shared<vyr::KxTextAttribute>(vyr::kKxAttrCommon, name, text));
}

void AddVisual(vyr::KxAttributeContainer& attrs, vyr::KxRGBA diffuse) {
  vyr::KxVisual v;
  v.diffuse = diffuse;
  attrs.Add(std::make_shared<vyr::KxVisualAttribute>(v));
}

void Hide(vyr::KxItem& item) { item.Attributes().Add(std::make_shared<vyr::KxVisibilityAttribute>(false)); }

std::string WriteNative(const TempDir& dir, const std::string& name, const vyr::KxNativeContent& content) {
  const std::string path = (dir / name).string();
  // EXPECT rather than ASSERT, so the path is still returned and the load that follows fails on
  // its own with its own message.
  EXPECT_EQ(vyr::KxWriteNativeFile(path, content), vyr::kKxOk) << path;
  return path;
}

std::string WriteNative(const TempDir& dir, const std::string& name, std::vector<vyr::KxItemPtr> items) {
  vyr::KxNativeContent content;
  for (auto& i : items) content.model.AddItem(std::move(i));
  return WriteNative(dir, name, content);
}

std::vector<const Node*> Walk(const Node* node) {
  std::vector<const Node*> out{node};
  for (uint64_t i = 0; i < node->childrenCount; ++i) {
    // Each subtree is listed in full before the next sibling: root, first child, the first child's
    // descendants, then the second child.
    auto sub = Walk(node->children[i]);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

std::vector<const Node*> Bodies(const Node* node) {
  std::vector<const Node*> out;
  for (const Node* n : Walk(node)) {
    // A representation of 0 means the node has no body; any other value is a 1-based index into
    // the built representations.
    if (n->representation != 0) out.push_back(n);
  }
  return out;
}

void ExpectRising(const std::vector<float>& values, float from, float to) {
  ASSERT_FALSE(values.empty());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_GE(values[i], from) << i;
    EXPECT_LE(values[i], to) << i;
    // Strictly rising, so a repeated value fails just as a falling one does.
    if (i > 0) EXPECT_LT(values[i - 1], values[i]) << i;
  }
  // Exact float equality: the last report must be exactly `to`, for example 0.95f, not merely
  // close to it.
  EXPECT_EQ(values.back(), to);
}

}  // namespace plugintest

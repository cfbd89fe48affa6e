// Native files with configuration variants: the embodiment tree, one node tree per variant,
// one representation list for the whole file, variant and default flags, product information.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace plugintest {
namespace {

// Items are moved into the embodiment's model. One item-data entry carries the default and variant
// flags that the plugin reads back.
vyr::KxNativeEmbodiment Embodiment(std::vector<vyr::KxItemPtr> items, bool isDefault, bool isVariant) {
  vyr::KxNativeEmbodiment e;
  for (auto& i : items) e.model.AddItem(std::move(i));
  e.itemData.push_back(std::make_shared<vyr::KxEmbodimentData>(isDefault, isVariant));
  return e;
}

// Init with no attributes runs before each test; models opened through Open are closed in
// TearDown.
class ImportPluginEmbodiments : public ::testing::Test {
 protected:
  void SetUp() override { plugin.Init(); }
  void TearDown() override {
    for (Model* m : opened) plugin.CloseModel(m);
  }
  // Every call writes to the same file name, so a test opens one content.
  Model* Open(const vyr::KxNativeContent& content) {
    Model* m = plugin.Load(WriteNative(dir, "variants.vyr", content));
    if (m != nullptr) opened.push_back(m);
    return m;
  }

  Plugin& plugin = Plugin::Get();
  TempDir dir;
  std::vector<Model*> opened;
};

TEST_F(ImportPluginEmbodiments, TwoTopLevelEmbodimentsWithAChild) {
  // The same item is placed in both top-level embodiments to check that it is shared.
  auto shared = Box(10, 10, 10);
  auto first = Embodiment({Moved(shared, 0, 0, 0)}, true, false);
  first.model.Attributes().Add(std::make_shared<vyr::KxProductInfo>(u"EMB-1", u"Standard"));
  auto second = Embodiment({Moved(shared, 5, 0, 0), Box(1, 2, 3)}, false, false);
  second.model.Attributes().Add(
      std::make_shared<vyr::KxTextAttribute>(vyr::kKxAttrCommon, vyr::kKxVariantMarker, u"1"));
  second.children.push_back(Embodiment({Box(7, 7, 7)}, false, true));
  vyr::KxNativeContent content;
  content.embodiments = std::vector<vyr::KxNativeEmbodiment>{first, second};

  Model* m = Open(content);
  ASSERT_NE(m, nullptr);
  // When a file has embodiments, its main node tree stays empty; each embodiment carries its own
  // tree in `model`.
  EXPECT_EQ(m->root->childrenCount, 0u);
  const EmbodimentNode* root = m->embodimentRoot;
  // The root exists only to hold the top-level embodiments, so it has no id, name, flags or model.
  EXPECT_EQ(root->id, nullptr);
  EXPECT_EQ(root->name, nullptr);
  EXPECT_FALSE(root->isVariant);
  EXPECT_FALSE(root->isDefault);
  EXPECT_EQ(root->model, nullptr);
  ASSERT_EQ(root->childrenCount, 2u);
  const EmbodimentNode* e1 = root->children[0];
  const EmbodimentNode* e2 = root->children[1];
  EXPECT_EQ(e1->childrenCount, 0u);
  ASSERT_EQ(e2->childrenCount, 1u);
  const EmbodimentNode* e21 = e2->children[0];

  // The id and the name come from the KxProductInfo attribute added above.
  EXPECT_STREQ(e1->id, "EMB-1");
  EXPECT_STREQ(e1->name, "Standard");
  EXPECT_TRUE(e1->isDefault);
  EXPECT_FALSE(e1->isVariant);
  EXPECT_EQ(e2->id, nullptr);
  EXPECT_EQ(e2->name, nullptr);
  EXPECT_TRUE(e2->isVariant);  // the marker wins over item data that say otherwise
  EXPECT_FALSE(e2->isDefault);
  EXPECT_TRUE(e21->isVariant);

  for (const EmbodimentNode* e : {e1, e2, e21}) ASSERT_NE(e->model, nullptr);
  auto b1 = Bodies(e1->model);
  auto b2 = Bodies(e2->model);
  auto b21 = Bodies(e21->model);
  ASSERT_EQ(b1.size(), 1u);
  ASSERT_EQ(b2.size(), 2u);
  ASSERT_EQ(b21.size(), 1u);
  EXPECT_EQ(b1[0]->representation, b2[0]->representation);  // one item, one representation
  EXPECT_NE(b2[1]->representation, b2[0]->representation);
  // Element 12 of the location holds the x offset of 5 given to Moved.
  EXPECT_FLOAT_EQ(b2[0]->location[12], 5);

  auto* result = plugin.BuildRepresentations(m, ProgressStruct{});
  ASSERT_NE(result, nullptr);
  // Three representations in total: the shared box, Box(1,2,3) and the child's Box(7,7,7).
  EXPECT_EQ(result->repsCount, 3u);
  // An index may equal repsCount, so the numbering is not 0-based.
  for (const Node* b : {b1[0], b2[0], b2[1], b21[0]}) EXPECT_LE(b->representation, result->repsCount);
  // A model read as embodiments has no merged representation.
  EXPECT_EQ(plugin.BuildMergedRepresentation(m, ProgressStruct{}), nullptr);
}

TEST_F(ImportPluginEmbodiments, EmptyEmbodimentListStillOpens) {
  vyr::KxNativeContent content;
  content.embodiments = std::vector<vyr::KxNativeEmbodiment>{};
  Model* m = Open(content);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->root->childrenCount, 0u);
  EXPECT_EQ(m->embodimentRoot->childrenCount, 0u);
  // The count starts at 7, so the check proves it is overwritten with 0; the returned pointer is
  // non-null even when there are no representations.
  uint32_t count = 7;
  EXPECT_NE(plugin.GetRepresentations(m, &count, ProgressStruct{}), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(ImportPluginEmbodiments, EmbodimentWithoutItemsKeepsAnEmptyTree) {
  vyr::KxNativeContent content;
  content.embodiments = std::vector<vyr::KxNativeEmbodiment>{Embodiment({}, true, false)};
  Model* m = Open(content);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->embodimentRoot->childrenCount, 1u);
  const EmbodimentNode* e = m->embodimentRoot->children[0];
  // An embodiment with no items still gets a model, with no children.
  ASSERT_NE(e->model, nullptr);
  EXPECT_EQ(e->model->childrenCount, 0u);
  EXPECT_TRUE(e->isDefault);
}

TEST_F(ImportPluginEmbodiments, PlainNativeFileHasNoEmbodiments) {
  vyr::KxNativeContent content;
  content.model.AddItem(Box(1, 1, 1));
  Model* m = Open(content);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->embodimentRoot->childrenCount, 0u);
  // Without embodiments, the items go into the main tree as usual.
  EXPECT_EQ(m->root->childrenCount, 1u);
}

}  // namespace
}  // namespace plugintest

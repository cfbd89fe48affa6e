// Node attributes through the C interface: product information, metadata, the uuid pick,
// instance values over item values, and the "attributes_save" rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "fixtures.h"

namespace plugintest {
namespace {

std::shared_ptr<vyr::KxProductInfo> Product(const std::u16string& id, const std::u16string& name) {
  return std::make_shared<vyr::KxProductInfo>(id, name);
}

class ImportPluginAttrs : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Model* m : opened) plugin.CloseModel(m);
  }
  // The instance nodes directly below the top assembly of a one-assembly file.
  std::vector<const Node*> Read(std::vector<vyr::KxItemPtr> instances) {
    Model* m = plugin.Load(WriteNative(dir, "attrs.vyr", {Group(std::move(instances))}));
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return {};
    opened.push_back(m);
    const Node* top = m->root->children[0];
    return {top->children, top->children + top->childrenCount};
  }

  // Saving rules are process-wide and every InitPlugin appends to them, as an import process,
  // which initialises the plugin once, expects. A test of rules runs in a process of its own
  // (this binary started again for that test alone): no other test's rules reach it, and its
  // own reach no other test.
  void InOwnProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          body();
          TearDown();
          std::filesystem::remove_all(dir.path());
          std::fflush(nullptr);
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "the failures are in the output above";
  }

  Plugin& plugin = Plugin::Get();
  TempDir dir;
  std::vector<Model*> opened;
};

TEST_F(ImportPluginAttrs, MetadataProductInfoAndUuidPick) {
  plugin.Init();
  auto part = Box(1, 1, 1);
  part->Attributes().Add(Product(u"P-100", u"Bracket"));
  AddCommon(*part, u"ks_metadata", u"\"color\":\"red\"");
  AddCommon(*part, u"ks_metadata", u"\"size\":12");
  AddCommon(*part, u"ks_metadata", u"plain");

  AddCommon(*part, u"product_uuid", u"uuid-from-product");
  // The instance is filled after its item: its text attribute sets UuidInstance last.
  auto both = Moved(part, 0, 0, 0);
  both->Attributes().Add(std::make_shared<vyr::KxTextAttribute>(201, u"inst", u"uuid-from-201"));

  // Every text attribute 201..214, common ones (205) included, sets UuidInstance in turn, so
  // the last one in the container decides the uuid.
  auto keyed = Moved(Box(2, 2, 2), 0, 0, 0);
  AddCommon(*keyed, u"ks_metadata", u"\"key\":\"uuid-from-key\"");

  auto product = Moved(Box(3, 3, 3), 0, 0, 0);
  AddCommon(*product, u"vyr_UniqueCompID", u"comp-1");
  AddCommon(*product, u"product_uuid", u"uuid-from-product");

  auto nothing = Moved(Box(4, 4, 4), 0, 0, 0);
  auto nodes = Read({both, keyed, product, nothing});
  ASSERT_EQ(nodes.size(), 4u);

  const Node* n = nodes[0];
  EXPECT_EQ(Attr(n, "id"), "P-100");
  EXPECT_EQ(Attr(n, "name"), "Bracket");
  EXPECT_EQ(Attr(n, "color"), "red");
  EXPECT_EQ(Attr(n, "size"), "12");
  EXPECT_EQ(Attr(n, ""), "");  // "plain" gives an empty key and value
  EXPECT_EQ(Attr(n, "UuidInstance"), "uuid-from-201");
  EXPECT_EQ(Attr(n, "product_uuid"), "uuid-from-product");
  EXPECT_STREQ(n->uuid, "uuid-from-201");
  EXPECT_EQ(Attr(n, "type"), "Instance");

  EXPECT_EQ(Attr(nodes[1], "key"), "uuid-from-key");
  EXPECT_STREQ(nodes[1]->uuid, "\"key\":\"uuid-from-key\"");
  EXPECT_STREQ(nodes[2]->uuid, "uuid-from-product");
  EXPECT_EQ(Attr(nodes[2], "vyr_UniqueCompID"), "comp-1");
  EXPECT_EQ(Attr(nodes[2], "product_uuid"), "uuid-from-product");
  ASSERT_NE(nodes[3]->uuid, nullptr);
  EXPECT_STREQ(nodes[3]->uuid, "");
  EXPECT_EQ(AttrKeys(nodes[3]), std::vector<std::string>{"type"});
}

TEST_F(ImportPluginAttrs, InstanceValuesReplaceItemValuesInPlace) {
  plugin.Init();
  auto part = Box(1, 1, 1);
  part->Attributes().Add(Product(u"P-1", u"Part"));
  AddCommon(*part, u"ks_metadata", u"\"finish\":\"matte\"");
  auto inst = Moved(part, 0, 0, 0);
  inst->Attributes().Add(Product(u"I-1", u"Instance name"));
  auto nodes = Read({inst});
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(AttrKeys(nodes[0]), (std::vector<std::string>{"id", "name", "finish", "UuidInstance", "type"}));
  EXPECT_EQ(Attr(nodes[0], "id"), "I-1");
  EXPECT_EQ(Attr(nodes[0], "name"), "Instance name");
  EXPECT_EQ(Attr(nodes[0], "finish"), "matte");
}

TEST_F(ImportPluginAttrs, SavingRulesApplyInOrder) {
  InOwnProcess([&] {
    plugin.Init({{"attributes_save", "string:list:Material,Mass"},
                 {"attributes_save", "string:all"},
                 {"attributes_save", "string:list:"},
                 {"attributes_save", "number:all"}});
    auto inst = Moved(Box(1, 1, 1), 0, 0, 0);
    AddCommon(*inst, u"Material", u"steel");
    AddCommon(*inst, u"Mass", u"12 kg");
    AddCommon(*inst, u"type", u"kernel type");  // replaced by the node kind
    inst->Attributes().Add(std::make_shared<vyr::KxTextAttribute>(203, u"Designer", u"Ann"));
    inst->Attributes().Add(std::make_shared<vyr::KxTextAttribute>(212, u"Outside", u"range"));
    auto nodes = Read({inst});
    ASSERT_EQ(nodes.size(), 1u);
    const Node* n = nodes[0];
    EXPECT_EQ(Attr(n, "Material"), "steel");
    EXPECT_EQ(Attr(n, "Mass"), "12 kg");
    EXPECT_EQ(Attr(n, "Designer"), "Ann");
    EXPECT_EQ(Attr(n, "Outside"), "<none>");
    EXPECT_EQ(Attr(n, "type"), "Instance");
    // UuidInstance takes the text of the last attribute in 201..214.
    EXPECT_EQ(Attr(n, "UuidInstance"), "range");
  });
}

TEST_F(ImportPluginAttrs, WithoutRulesOnlyFixedKeysAreSaved) {
  InOwnProcess([&] {
    plugin.Init({{"attributes_save", "string"}, {"attributes_save", "string:list"}});
    auto inst = Moved(Box(1, 1, 1), 0, 0, 0);
    AddCommon(*inst, u"Material", u"steel");
    auto nodes = Read({inst});
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(Attr(nodes[0], "Material"), "<none>");
    EXPECT_EQ(Attr(nodes[0], "UuidInstance"), "steel");
  });
}

TEST_F(ImportPluginAttrs, RealAssemblyNamesReachTheNodes) {
  auto samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  plugin.Init();
  Model* m = plugin.Load((samples / "step" / "bug31670_russian.stp").string());
  ASSERT_NE(m, nullptr);
  opened.push_back(m);
  size_t named = 0;
  for (const Node* n : Walk(m->root)) {
    if (n == m->root || n->representation != 0) continue;
    if (Attr(n, "name") != "<none>") ++named;
    for (uint64_t i = 0; i < n->attrsCount; ++i) {
      // Every text handed out is valid UTF-8.
      std::string v = n->attrs[i]->value;
      std::u16string back;
      EXPECT_NO_THROW(back = vyr::KxFromUtf8(v));
      EXPECT_EQ(vyr::KxToUtf8(back), v);
    }
  }
  EXPECT_GT(named, 0u);
}

}  // namespace
}  // namespace plugintest

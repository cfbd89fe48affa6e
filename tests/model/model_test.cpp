/*
 * Builds small Node trees and EmbodimentNode variant trees in memory, hands them to CreateModel,
 * and checks how the resulting Model indexes nodes and representation uuids, which tree it picks
 * as Root, how FindNodeByRepUuid and SetEmbodimentRootNode search it, and how node attributes and
 * AttributeMap order entries. The last tests wrap models in ModelInstance objects and check how
 * ModelsList adds, finds, deletes and visits them, including deletion by store URL through a
 * ModelUuidMap. Every helper gives ownership of the built nodes to the caller, so each tree must
 * be moved into CreateModel or a parent.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/uuid.h"
#include "model/models_list.h"

namespace vyr {
namespace {

// Each rep uuid becomes one RepData entry whose second member is left empty, in the order given,
// so a node's representation index equals its position in reps.
std::unique_ptr<Node> node(const std::string& uuid, std::vector<std::string> reps = {}) {
  auto n = std::make_unique<Node>();
  n->Uuid = uuid;
  for (auto& r : reps) n->RepDataList.push_back(RepData{r, {}});
  return n;
}

// Sets ParentUuid before the move so the child records its parent. The returned raw pointer stays
// valid only while the parent owns the child, which is long enough to add grandchildren.
Node* addChild(Node& parent, std::unique_ptr<Node> child) {
  child->ParentUuid = parent.Uuid;
  parent.Children.push_back(std::move(child));
  return parent.Children.back().get();
}

// IsVariant is true only when a tree is given, so passing nullptr builds a group or a variant
// without geometry. Id is derived from uuid, so "v2" gives "id-v2".
std::unique_ptr<EmbodimentNode> variant(const std::string& uuid, std::unique_ptr<Node> tree, bool isDefault = false) {
  auto e = std::make_unique<EmbodimentNode>();
  e->Uuid = uuid;
  e->Id = "id-" + uuid;
  e->IsVariant = tree != nullptr;
  e->IsDefault = isDefault;
  e->ModelRootNode = std::move(tree);
  return e;
}

// Sorts a copy so rep uuid lists can be compared when the test does not assert their order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Root holds r0 and r1, a holds r2, and b holds r0 and r3: five entries but four distinct uuids,
// so RepUUIDs collapses the repeated r0.
TEST(ModelCreate, PlainTreeIsIndexed) {
  auto root = node("root", {"r0", "r1"});
  Node* a = addChild(*root, node("a", {"r2"}));
  addChild(*a, node("b", {"r0", "r3"}));
  auto m = CreateModel(std::move(root), nullptr, "model-1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UUID(), "model-1");
  EXPECT_EQ(m->Root()->Uuid, "root");
  EXPECT_EQ(m->NodeCount(), 3u);
  EXPECT_EQ(m->GetNode("b")->ParentUuid, "a");
  EXPECT_EQ(m->GetNode("nope"), nullptr);
  EXPECT_EQ(m->RepUUIDs().size(), 4u);
  EXPECT_TRUE(m->CheckGeometry("r3"));
  EXPECT_FALSE(m->CheckGeometry("r9"));
  // With no material list set, CheckMaterial accepts any uuid.
  EXPECT_TRUE(m->CheckMaterial("anything"));
  EXPECT_EQ(sorted(m->GetRepUuidList()), (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
}

// An empty uuid makes CreateModel generate one: 36 characters, lowercase only, and different on
// each call.
TEST(ModelCreate, EmptyUuidGetsRandomOne) {
  auto m = CreateModel(node("root"), nullptr, "");
  ASSERT_TRUE(m);
  EXPECT_TRUE(LooksLikeUuid(m->UUID()));
  EXPECT_EQ(m->UUID().size(), 36u);
  EXPECT_TRUE(std::none_of(m->UUID().begin(), m->UUID().end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  auto m2 = CreateModel(node("root"), nullptr, "");
  EXPECT_NE(m->UUID(), m2->UUID());
}

// Neither a null root nor an embodiment tree whose only variant has no tree yields a model, so
// CreateModel returns null.
TEST(ModelCreate, NoRootGivesNone) {
  EXPECT_EQ(CreateModel(nullptr, nullptr, "x"), nullptr);
  auto groups = variant("", nullptr);
  groups->Children.push_back(variant("g1", nullptr, true));
  EXPECT_EQ(CreateModel(nullptr, std::move(groups), "x"), nullptr);
}

// Embodiment root (group) -> [v1 (no tree, default), v2 (tree), group -> [v3 (tree, default)]]
std::unique_ptr<EmbodimentNode> sampleEmbodiments(bool v3Default) {
  // The top group has an empty uuid, which FillUuids later leaves empty because the group has no
  // tree.
  auto top = variant("", nullptr);
  top->Children.push_back(variant("v1", nullptr, true));
  top->Children.push_back(variant("v2", node("n2", {"rep-v2"})));
  auto group = variant("grp", nullptr);
  auto v3tree = node("n3", {"rep-v3"});
  addChild(*v3tree, node("n3a", {"rep-v3a"}));
  group->Children.push_back(variant("v3", std::move(v3tree), v3Default));
  top->Children.push_back(std::move(group));
  return top;
}

TEST(ModelCreate, DefaultVariantWithoutTreeFallsBackToFirstTreeBreadthFirst) {
  // Breadth-first here means v2, a direct child of the top group, is found before v3, which sits
  // one level deeper inside grp.
  auto m = CreateModel(nullptr, sampleEmbodiments(false), "m");
  ASSERT_TRUE(m);
  // v1 is the first default but has no tree: the first default wins even so, then the
  // fallback takes the first variant with a tree breadth-first.
  EXPECT_EQ(m->Root()->Uuid, "n2");
}

TEST(ModelCreate, FirstDefaultWithTreeIsRoot) {
  auto emb = sampleEmbodiments(true);
  // Children[0] is v1, so clearing its flag leaves v3 as the only default. Its tree is then chosen
  // even though it is nested in a group.
  emb->Children[0]->IsDefault = false;  // now v3 is the only default
  auto m = CreateModel(nullptr, std::move(emb), "m");
  EXPECT_EQ(m->Root()->Uuid, "n3");
}

TEST(ModelCreate, EveryVariantIsIndexed) {
  auto m = CreateModel(nullptr, sampleEmbodiments(false), "m");
  EXPECT_TRUE(m->CheckGeometry("rep-v3a"));  // a non-default variant
  EXPECT_NE(m->GetNode("n3a"), nullptr);
  // The index covers every variant tree, not only the root: n2, n3 and n3a make three, while the
  // top group and grp add nothing.
  EXPECT_EQ(m->NodeCount(), 3u);
  // GetRepUuidList only walks the current root.
  EXPECT_EQ(m->GetRepUuidList(), std::vector<std::string>{"rep-v2"});
}

// When a root is passed together with embodiments, that root becomes Root, but only the embodiment
// trees are indexed. Its node and its rep are therefore not found.
TEST(ModelCreate, GivenRootWithEmbodimentsIsNotIndexedSeparately) {
  auto m = CreateModel(node("separate", {"rep-sep"}), sampleEmbodiments(false), "m");
  EXPECT_EQ(m->Root()->Uuid, "separate");
  EXPECT_EQ(m->GetNode("separate"), nullptr);
  EXPECT_FALSE(m->CheckGeometry("rep-sep"));
  EXPECT_TRUE(m->CheckGeometry("rep-v2"));
}

// Both children share the uuid "dup". The index keeps whichever is visited last, and children are
// visited in order, so the node with rep "second" wins.
TEST(ModelCreate, EqualNodeUuidsCollapseToLastVisited) {
  auto root = node("root");
  addChild(*root, node("dup", {"first"}));
  addChild(*root, node("dup", {"second"}));
  auto m = CreateModel(std::move(root), nullptr, "m");
  EXPECT_EQ(m->GetNode("dup")->RepDataList[0].RepUuid, "second");
}

// FindNodeByRepUuid returns the node and the position of the rep in its RepDataList. A miss
// returns (nullptr, -1), and the comparison is case-sensitive, as "R-CHILD" shows.
TEST(ModelFind, RootPlacementHasIndexZero) {
  auto root = node("root", {"r-root", "r-other"});
  addChild(*root, node("c", {"r-child"}));
  auto m = CreateModel(std::move(root), nullptr, "m");
  auto [n, i] = m->FindNodeByRepUuid("r-root");
  EXPECT_EQ(n, m->Root());
  EXPECT_EQ(i, 0);
  auto [n2, i2] = m->FindNodeByRepUuid("r-other");
  EXPECT_EQ(n2, m->Root());
  EXPECT_EQ(i2, 1);
  auto [n3, i3] = m->FindNodeByRepUuid("r-child");
  EXPECT_EQ(n3->Uuid, "c");
  EXPECT_EQ(i3, 0);
  auto [n4, i4] = m->FindNodeByRepUuid("R-CHILD");
  EXPECT_EQ(n4, nullptr);
  EXPECT_EQ(i4, -1);
}

TEST(ModelFind, SearchesOtherVariantsAfterRoot) {
  auto m = CreateModel(nullptr, sampleEmbodiments(false), "m");
  auto [n, i] = m->FindNodeByRepUuid("rep-v3a");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Uuid, "n3a");
  EXPECT_EQ(i, 0);
}

// The search goes depth-first, so a1, under the first child a, is found before its sibling b,
// which holds the same rep.
TEST(ModelFind, DepthFirstFirstHit) {
  auto root = node("root");
  Node* a = addChild(*root, node("a"));
  addChild(*a, node("a1", {"x"}));
  addChild(*root, node("b", {"x"}));
  auto m = CreateModel(std::move(root), nullptr, "m");
  EXPECT_EQ(m->FindNodeByRepUuid("x").first->Uuid, "a1");
}

TEST(ModelEmbodiment, SetRootNode) {
  auto m = CreateModel(nullptr, sampleEmbodiments(false), "m");
  // Switching to v3 makes its tree Root, so GetRepUuidList now walks n3 and n3a and returns rep-v3
  // and rep-v3a.
  m->SetEmbodimentRootNode("v3");
  EXPECT_EQ(m->Root()->Uuid, "n3");
  EXPECT_EQ(m->GetRepUuidList().size(), 2u);

  // An unknown uuid and a group without a tree are both rejected. Each logs its own "Not found
  // embodiment" line to stderr naming the embodiment and the model, and the root stays at n3.
  testing::internal::CaptureStderr();
  m->SetEmbodimentRootNode("no-such");
  m->SetEmbodimentRootNode("grp");  // a group without a tree
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m->Root()->Uuid, "n3");
  size_t first = logged.find("Not found embodiment");
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_NE(logged.find("Not found embodiment", first + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("embodiment=no-such"), std::string::npos) << logged;
  EXPECT_NE(logged.find("model=m"), std::string::npos) << logged;

  testing::internal::CaptureStderr();
  // An empty uuid is a silent no-op: nothing is logged and the root is unchanged.
  m->SetEmbodimentRootNode("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m->Root()->Uuid, "n3");
}

TEST(ModelEmbodiment, WithoutTreeNothingHappens) {
  // A model built without embodiments ignores SetEmbodimentRootNode without logging.
  auto m = CreateModel(node("root"), nullptr, "m");
  testing::internal::CaptureStderr();
  m->SetEmbodimentRootNode("v1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m->Root()->Uuid, "root");
}

// FillUuids assigns a fresh uuid only where a variant with a tree has an empty one. Existing uuids
// such as "v1" and "keep" are kept, and tree-less nodes such as the top group and grp stay empty.
TEST(ModelEmbodiment, FillUuids) {
  auto top = sampleEmbodiments(false);
  top->Children[1]->Uuid = "";   // v2 has a tree: gets a uuid
  top->Children[2]->Uuid = "";   // group without a tree: stays empty
  top->Children[2]->Children[0]->Uuid = "keep";
  top->FillUuids();
  EXPECT_EQ(top->Uuid, "");
  EXPECT_EQ(top->Children[0]->Uuid, "v1");
  EXPECT_TRUE(LooksLikeUuid(top->Children[1]->Uuid));
  EXPECT_EQ(top->Children[2]->Uuid, "");
  EXPECT_EQ(top->Children[2]->Children[0]->Uuid, "keep");
}

// Adding an existing name overwrites its value. An empty value is stored and reads back as "",
// unlike an absent name, which gives an empty optional.
TEST(ModelAttributes, SetGetDeleteVisit) {
  Node n;
  n.AddAttribute("Name", "bolt");
  n.AddAttribute("Name", "nut");
  n.AddAttribute("Mass", "");
  EXPECT_EQ(n.GetAttributeValue("Name"), "nut");
  EXPECT_EQ(n.GetAttributeValue("Mass"), "");
  EXPECT_FALSE(n.GetAttributeValue("None").has_value());
  n.DeleteAttribute("Mass");
  std::map<std::string, std::string> seen;
  n.VisitAttrs([&](const std::string& k, const std::string& v) { seen[k] = v; });
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"Name", "nut"}}));
}

// AttributeMap keeps one entry per name and iterates in name order, so "0" sorts before "a". In
// the initializer list the later duplicate wins, giving b=3, which differs from std::map, where
// the first one is kept.
TEST(ModelAttributes, MapKeepsNameOrderAndUniqueNames) {
  AttributeMap m{{"b", "2"}, {"a", "1"}, {"b", "3"}};
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("b"), "3");
  m.insert_or_assign("c", "4");   // appended
  m.insert_or_assign("0", "5");   // placed first
  m.insert_or_assign("a", "6");   // overwritten
  m["d"] = "7";
  std::vector<std::string> order;
  for (const auto& [k, v] : m) order.push_back(k + "=" + v);
  EXPECT_EQ(order, (std::vector<std::string>{"0=5", "a=6", "b=3", "c=4", "d=7"}));
  EXPECT_EQ(m.count("c"), 1u);
  EXPECT_EQ(m.erase("c"), 1u);
  EXPECT_EQ(m.erase("c"), 0u);
  EXPECT_EQ(m.find("c"), m.end());
  EXPECT_THROW(m.at("c"), std::out_of_range);
  // emplace, unlike insert_or_assign, leaves an existing value in place and reports false.
  EXPECT_FALSE(m.emplace("a", "not set").second);
  EXPECT_EQ(m.at("a"), "6");
  auto [it, added] = m.emplace("c", "8");
  EXPECT_TRUE(added);
  EXPECT_EQ(it->second, "8");
  m.erase("c");
  // Equality compares contents only, so a map built in a different order compares equal.
  EXPECT_EQ(m, (AttributeMap{{"d", "7"}, {"0", "5"}, {"a", "6"}, {"b", "3"}}));
}

TEST(ModelMaterials, SetMaterialUuidsList) {
  auto m = CreateModel(node("root"), nullptr, "m");
  // Each material uuid is mapped to its position in the given list: a to 0 and c to 2.
  m->SetMaterialUUIDsList({"a", "b", "c"});
  EXPECT_EQ(m->MaterialUUIDs().at("a"), 0);
  EXPECT_EQ(m->MaterialUUIDs().at("c"), 2);
}

TEST(ModelNodes, AddDeleteNodes) {
  auto m = CreateModel(node("root"), nullptr, "m");
  // A null node is ignored. Adding a node whose uuid is already indexed replaces the index entry
  // with the given pointer, and DeleteNode then removes that entry.
  m->AddNode(nullptr);
  EXPECT_EQ(m->NodeCount(), 1u);
  Node extra;
  extra.Uuid = "root";
  m->AddNode(&extra);
  EXPECT_EQ(m->GetNode("root"), &extra);
  m->DeleteNode("root");
  EXPECT_EQ(m->GetNode("root"), nullptr);
}

// A URL-to-uuid map kept in memory, recording whether a uuid was ever created.
class MemoryUuidMap : public ModelUuidMap {
 public:
  // A known URL returns its stored uuid. An unknown one returns an empty string when noCreate is
  // set, and otherwise gets a new uuid that is recorded in links.
  Result<std::string> GetUuid(const std::string& url, bool noCreate) override {
    auto it = links.find(url);
    if (it != links.end()) return it->second;
    if (noCreate) return std::string();
    return links[url] = NewUuid();
  }
  std::string GetUrl(const std::string&) override { return ""; }
  Error DeleteLink(const ModelStoreURL& url) override {
    links.erase(url.String());
    return {};
  }
  std::map<std::string, std::string> links;
};

// Moves the Model built by CreateModel into a shared ModelInstance. The instance is then given its
// store uuid and a random InstanceUuid, so two instances of the same model differ only there.
std::shared_ptr<ModelInstance> instance(const std::string& modelUuid, const std::string& storeUuid,
                                        std::vector<std::string> reps = {}) {
  auto inst = std::make_shared<ModelInstance>(std::move(*CreateModel(node("root", reps), nullptr, modelUuid)));
  inst->StoreUuid = storeUuid;
  inst->InstanceUuid = NewUuid();
  return inst;
}

// A second instance with the same model and store uuid is refused even though its transform
// differs. The first instance stays registered, and GetModel returns it as its Model base.
TEST(ModelWorkspaceList, AddRefusesNullAndDuplicates) {
  ModelsList list;
  EXPECT_FALSE(list.AddModel(nullptr));
  auto first = instance("m1", "s1");
  EXPECT_TRUE(list.AddModel(first));
  auto second = instance("m1", "s1");
  second->TransformMatrix[12] = 5;
  EXPECT_FALSE(list.AddModel(second));
  EXPECT_EQ(list.GetModelInstance("m1"), first);
  EXPECT_EQ(list.GetModel("m1").get(), static_cast<Model*>(first.get()));
  EXPECT_EQ(list.GetModel("m2"), nullptr);
  EXPECT_EQ(list.Size(), 1u);
}

TEST(ModelWorkspaceList, DeleteAndClear) {
  ModelsList list;
  list.AddModel(instance("m1", "s1"));
  list.AddModel(instance("m2", "s2"));
  // DeleteModel returns the removed instance once; a second call finds nothing and returns null.
  EXPECT_EQ(list.DeleteModel("m1")->Uuid, "m1");
  EXPECT_EQ(list.DeleteModel("m1"), nullptr);
  int visited = 0;
  list.VisitModels([&](Model& m) { visited += m.Uuid == "m2"; });
  list.VisitModelInstances([&](ModelInstance& m) { visited += m.StoreUuid == "s2"; });
  // Each visitor sees the remaining m2 once, so together they count 2.
  EXPECT_EQ(visited, 2);
  list.ClearModels();
  EXPECT_EQ(list.Size(), 0u);
  // After ClearModels, CheckMaterial has no model to return and gives null.
  EXPECT_EQ(list.CheckMaterial("x"), nullptr);
}

TEST(ModelWorkspaceList, DeleteByUrl) {
  MemoryUuidMap uuids;
  ModelsList list(&uuids);
  // The store uuid is created through the same map that the list later queries, so deleting by the
  // URL's scheme and path can map back to m1.
  std::string storeUuid = *uuids.GetUuid("local://a/b.vyr", false);
  list.AddModel(instance("m1", storeUuid));
  list.AddModel(instance("m2", "other"));

  // A lookup for an unseen URL must not create a uuid as a side effect, which the links count
  // confirms.
  EXPECT_EQ(list.DeleteModelByUrl({"local", "never/seen.vyr"}), nullptr);
  EXPECT_EQ(uuids.links.count("local://never/seen.vyr"), 0u);  // no uuid created

  auto removed = list.DeleteModelByUrl({"local", "a/b.vyr"});
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Uuid, "m1");
  EXPECT_EQ(list.GetModel("m1"), nullptr);
  EXPECT_EQ(list.DeleteModelByUrl({"local", "a/b.vyr"}), nullptr);
  // A ModelsList built without a uuid map cannot resolve URLs and returns null.
  EXPECT_EQ(ModelsList().DeleteModelByUrl({"local", "a/b.vyr"}), nullptr);
}

TEST(ModelWorkspaceList, CheckGeometryAndMaterial) {
  ModelsList list;
  list.AddModel(instance("m1", "s1", {"rep-a"}));
  list.AddModel(instance("m2", "s2", {"rep-b"}));
  // CheckGeometry returns the model whose tree holds the rep, or null when none does.
  // CheckMaterial returns some model for any uuid while the list is non-empty.
  EXPECT_EQ(list.CheckGeometry("rep-b")->Uuid, "m2");
  EXPECT_EQ(list.CheckGeometry("rep-z"), nullptr);
  EXPECT_NE(list.CheckMaterial("any"), nullptr);
}

}  // namespace
}  // namespace vyr

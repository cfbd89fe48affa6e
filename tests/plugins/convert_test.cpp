/*
 * Checks how the plugin's C records (nodes, embodiments, geometry, materials) become the service's
 * Node, Model and Geometry objects. CTree builds the C node and embodiment trees and owns every
 * array they point into, so the records stay valid for the whole test. Each test hands a tree or a
 * mesh to toServiceRootNode, convertOpenedModel, toServiceGeometry or the representation
 * converters. It then checks the resulting ids, folded nodes, representation slots, node bounds
 * and material numbering.
 */
#include <gtest/gtest.h>

#include "common/log.h"

#include <deque>
#include <list>

#include "common/uuid.h"
#include "plugins/cwraps/convert.h"

namespace vyr {
namespace {

namespace vp = vyrplugin;

// Owns plugin-side C records built by a test.
class CTree {
 public:
  // Each call adds one record and returns a pointer into nodes_, which stays valid for the CTree's
  // lifetime: deque growth never moves existing elements. The children vector is moved into a list
  // first, so `children` points at storage that later calls never reallocate.
  vp::Node* node(const char* uuid, std::vector<vp::Node*> children = {}, uint64_t rep = 0,
                 std::vector<std::pair<const char*, const char*>> attrs = {}) {
    vp::Node& n = nodes_.emplace_back();
    // Zeroes every field, including box, before the fields that matter are set.
    n = {};
    // Sets 1 at indices 0, 5, 10 and 15 and 0 elsewhere, so location starts as the 4x4 identity
    // and a test only writes the entries it moves.
    for (int i = 0; i < 16; ++i) n.location[i] = i % 5 == 0 ? 1.f : 0.f;
    n.uuid = uuid;
    n.representation = rep;
    auto& kids = childLists_.emplace_back(std::move(children));
    n.childrenCount = kids.size();
    n.children = kids.data();
    auto& attrList = attrLists_.emplace_back();
    auto& ptrs = attrPtrs_.emplace_back();
    // The attribute copies are all pushed before any pointer is taken, so the pointers in `ptrs`
    // never outlive a reallocation of attrList.
    for (auto& [k, v] : attrs) attrList.push_back({k, v});
    for (auto& a : attrList) ptrs.push_back(&a);
    n.attrsCount = ptrs.size();
    n.attrs = ptrs.data();
    return &n;
  }
  vp::EmbodimentNode* embodiment(const char* id, vp::Node* model, std::vector<vp::EmbodimentNode*> children = {},
                                 bool isDefault = false) {
    auto& kids = embChildren_.emplace_back(std::move(children));
    // The id fills both of the first two fields. The kids vector lives in a list, so its data()
    // pointer stays put.
    return &embs_.emplace_back(vp::EmbodimentNode{id, id, true, isDefault, model, kids.size(), kids.data()});
  }

 private:
  std::deque<vp::Node> nodes_;
  std::deque<vp::EmbodimentNode> embs_;
  // Lists rather than vectors of vectors: each inner vector keeps its own heap buffer and address
  // while more are appended.
  std::list<std::vector<vp::Node*>> childLists_;
  std::list<std::vector<vp::EmbodimentNode*>> embChildren_;
  std::list<std::vector<vp::NodeAttribute>> attrLists_;
  std::list<std::vector<vp::NodeAttribute*>> attrPtrs_;
};

// Two uuid-shaped ids; kU1 is reused on purpose to test repeated ids.
const char* kU1 = "11111111-2222-4333-8444-555555555555";
const char* kU2 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

TEST(Convert, NodeIdsAcceptedRepeatedAndUserIds) {
  EXPECT_TRUE(isAcceptedNodeId(kU1));
  EXPECT_TRUE(isAcceptedNodeId("part:11111111-2222-4333-8444-555555555555#7"));
  EXPECT_FALSE(isAcceptedNodeId("bolt-12"));
  EXPECT_FALSE(isAcceptedNodeId(nullptr));
  // One hex digit short of a uuid, so it is rejected.
  EXPECT_FALSE(isAcceptedNodeId("11111111-2222-4333-8444-55555555555"));

  CTree t;
  // Children are a repeat of the root's id, an id the checker rejects, and text that holds a uuid
  // inside other characters.
  vp::Node* root = t.node(kU1, {t.node(kU1), t.node("bolt-12"), t.node("x{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}")});
  RepresentationsList reps;
  auto tree = toServiceRootNode(root, reps);
  ASSERT_EQ(tree->Children.size(), 3u);
  EXPECT_EQ(tree->Uuid, kU1);
  // A child repeating its root's id gets a fresh generated uuid instead.
  EXPECT_NE(tree->Children[0]->Uuid, kU1);
  EXPECT_TRUE(LooksLikeUuid(tree->Children[0]->Uuid));
  EXPECT_EQ(tree->Children[1]->Attrs.at("user_id"), "bolt-12");
  EXPECT_TRUE(LooksLikeUuid(tree->Children[1]->Uuid));  // named by its attribute: not folded
  EXPECT_EQ(tree->Children[2]->Uuid, "x{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}");
  for (const auto& c : tree->Children) EXPECT_EQ(c->ParentUuid, kU1);
  EXPECT_EQ(tree->ParentUuid, "");
}

TEST(Convert, RootWithUnacceptedIdKeepsEmptyUuid) {
  CTree t;
  RepresentationsList reps;
  auto tree = toServiceRootNode(t.node("not-an-id"), reps);
  EXPECT_EQ(tree->Uuid, "");
  EXPECT_EQ(tree->Attrs.at("user_id"), "not-an-id");
}

TEST(Convert, AnonymousChildIsFoldedWithMatrixProduct) {
  CTree t;
  vp::Node* leaf = t.node(nullptr, {}, 1);  // no attributes: they would name the parent
  leaf->location[12] = 1;  // leaf moved by x = 1
  float leafBox[6] = {1, 2, 3, 4, 5, 6};
  std::copy(leafBox, leafBox + 6, leaf->box);
  vp::Node* anon = t.node(nullptr, {leaf});
  anon->location[0] = 2;  // scaled by 2 in x
  anon->location[13] = 5;
  RepresentationsList reps;
  auto tree = toServiceRootNode(t.node(kU1, {anon}), reps);
  // anon has no id, so it disappears and its leaf's representation moves up to the root, carrying
  // the combined transform.
  EXPECT_TRUE(tree->Children.empty());  // folded and dropped
  ASSERT_EQ(tree->RepDataList.size(), 1u);
  const RepData& rd = tree->RepDataList[0];
  // Representation number 1 is held in slot index 0; slot index is the plugin's number minus one.
  EXPECT_EQ(rd.RepUuid, reps.GetRepresentationByIndex(0)->Uuid);
  // anon * leaf with element 4i+j = sum_k anon[4i+k] * leaf[4k+j]
  Matrix3D a, l;
  // Matrix3D is used here to compute the expected product independently of the converter; only the
  // entries set in the C records differ from identity.
  a.elements[0] = 2;
  a.elements[13] = 5;
  l.elements[12] = 1;
  TransformMatrix expected = a.Multiply(l).GetElementsFloat32();
  EXPECT_EQ(rd.TransformData.Origin, std::vector<float>(expected.begin(), expected.end()));
  EXPECT_EQ(rd.TransformData.BoundingBox, std::vector<float>(leafBox, leafBox + 6));
}

TEST(Convert, LeafAttributesFillParentAndInstancesShareOneSlot) {
  CTree t;
  // Two anonymous leaves share representation 2 and fold into body; only the first carries
  // attributes.
  vp::Node* body = t.node(kU2, {t.node(nullptr, {}, 2, {{"color", "red"}, {"name", "leaf"}}),
                               t.node(nullptr, {}, 2)},
                          0, {{"name", "body"}});
  RepresentationsList reps;
  auto tree = toServiceRootNode(t.node(kU1, {body}), reps);
  ASSERT_EQ(tree->Children.size(), 1u);
  const Node& b = *tree->Children[0];
  // The leaf's name does not overwrite body's own name, while color, which body lacks, is copied
  // up.
  EXPECT_EQ(b.Attrs.at("name"), "body");  // the node's own value wins
  EXPECT_EQ(b.Attrs.at("color"), "red");
  ASSERT_EQ(b.RepDataList.size(), 2u);
  EXPECT_EQ(b.RepDataList[0].RepUuid, b.RepDataList[1].RepUuid);
  // Two slots because the highest number used is 2, though only one representation exists.
  EXPECT_EQ(reps.SlotCount(), 2u);
  EXPECT_EQ(reps.GetRepresentationByIndex(0), nullptr);  // slot of number 1 unused
  EXPECT_EQ(reps.Length(), 1u);
}

TEST(Convert, EmbodimentsReplaceThePlainRoot) {
  CTree t;
  vp::Node* plain = t.node(kU1, {t.node(nullptr, {}, 1)});
  vp::Node* tree1 = t.node(kU1, {t.node(nullptr, {}, 1)});
  vp::Node* tree2 = t.node(kU1, {t.node(nullptr, {}, 1)});
  // tree1 and tree2 both repeat kU1, and the embodiment root itself has no model.
  vp::EmbodimentNode* child = t.embodiment("child", tree2);
  vp::EmbodimentNode* top = t.embodiment("top", tree1, {child}, true);
  vp::EmbodimentNode* root = t.embodiment("root", nullptr, {top});
  vp::Model m{plain, root};
  auto opened = convertOpenedModel(m, false);
  ASSERT_TRUE(opened.ok());
  Model& model = *opened->model;
  ASSERT_NE(model.EmbodimentRoot(), nullptr);
  EmbodimentNode& e = *model.EmbodimentRoot()->Children[0];
  EXPECT_EQ(e.Id, "top");
  EXPECT_TRUE(e.IsDefault);
  EXPECT_TRUE(LooksLikeUuid(e.Uuid));
  EXPECT_EQ(model.EmbodimentRoot()->Uuid, "");  // no model tree: no uuid
  // The same id in two embodiments is kept in both; both share representation slot 0.
  EXPECT_EQ(e.ModelRootNode->Uuid, kU1);
  EXPECT_EQ(e.Children[0]->ModelRootNode->Uuid, kU1);
  EXPECT_EQ(e.ModelRootNode->RepDataList[0].RepUuid, e.Children[0]->ModelRootNode->RepDataList[0].RepUuid);
  // Every leaf uses representation 1, so all embodiments share one slot.
  EXPECT_EQ(opened->reps->SlotCount(), 1u);
  // The model's root is the default embodiment's model tree, not the plain root passed in Model.
  EXPECT_EQ(model.Root(), e.ModelRootNode.get());
}

// A plugin's records may point at the same children again and again: forty levels of four
// name 4^40 nodes. The count stops at the bound, so refusing costs no more than the bound; the
// nodes of every embodiment count together.
TEST(Convert, TreesPastTheNodeBoundAreRefused) {
  CTree t;
  vp::Node* level = t.node(nullptr, {}, 1);
  // Every level names the previous node four times, so the records stay small while the expansion
  // doubles its exponent each step.
  for (int i = 0; i < 40; ++i) level = t.node(nullptr, {level, level, level, level});
  vp::Model bomb{level, nullptr};
  for (bool geometryMode : {false, true}) {
    // The third argument is the node bound; the same refusal holds in both modes.
    auto r = convertOpenedModel(bomb, geometryMode, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "The model expands to more than 1000 nodes");
  }

  vp::Node* small = t.node(kU1, {t.node(nullptr, {}, 1), t.node(nullptr, {}, 1)});  // 3 nodes
  // Exactly 3 nodes pass a bound of 3, so the bound is inclusive.
  EXPECT_TRUE(convertOpenedModel(vp::Model{small, nullptr}, false, 3).ok());
  vp::EmbodimentNode* second = t.embodiment("second", small);
  vp::EmbodimentNode* first = t.embodiment("first", small, {second}, true);
  vp::EmbodimentNode* root = t.embodiment("root", nullptr, {first});
  // Both embodiments use `small`, so 3 + 3 = 6 nodes count; the model-less root adds none. A bound
  // of 5 then refuses.
  EXPECT_TRUE(convertOpenedModel(vp::Model{nullptr, root}, false, 6).ok());
  auto twice = convertOpenedModel(vp::Model{nullptr, root}, false, 5);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "The model expands to more than 5 nodes");
}

TEST(Convert, EmptyModelAndGeometryMode) {
  vp::EmbodimentNode noChildren{};
  // Neither a plain root nor any embodiment child, so there is nothing to convert.
  vp::Model empty{nullptr, &noChildren};
  auto r = convertOpenedModel(empty, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Model is empty");

  CTree t;
  vp::Node* root = t.node("given-id", {t.node(nullptr, {}, 1)});
  root->box[3] = 9;
  vp::Model m{root, nullptr};
  auto g = convertOpenedModel(m, true);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->model->Root()->Uuid, "given-id");
  EXPECT_TRUE(g->model->Root()->Children.empty());
  EXPECT_EQ(g->model->Root()->BoundingBox[3], 9);
  // Geometry mode drops the children and their representation numbers, so no slot is made.
  EXPECT_EQ(g->reps->SlotCount(), 0u);
}

// A single triangle: three vertices of three floats each, and one index triple shared by both
// faces and the edge.
struct CMesh {
  float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  uint32_t idx[3] = {0, 1, 2};
  vp::GeomAttribute posAttr{0, 3, 9, pos};
  // No data at all; it comes first in attrs so the converter must skip it, not stop at it.
  vp::GeomAttribute emptyAttr{1, 3, 0, nullptr};
  vp::GeomAttribute* attrs[2] = {&emptyAttr, &posAttr};
  // f0 and f1 use materials 3 and 5 with front and back swapped, so renumbering can be checked
  // both ways.
  vp::Face f0{3, 5, 3, idx}, f1{5, 3, 3, idx};
  vp::Face* faces[2] = {&f0, &f1};
  vp::Edge e0{7, 3, idx};
  vp::Edge* edges[1] = {&e0};
  // Two face attributes, no edge attributes, two faces and one edge.
  vp::Geometry geometry{2, attrs, 0, nullptr, 2, faces, 1, edges};
};

TEST(Convert, GeometryReferencesArraysAndRenumbersMaterials) {
  CMesh mesh;
  std::vector<uint16_t> slots;
  Geometry g = toServiceGeometry(mesh.geometry, &slots);
  ASSERT_EQ(g.FacesAttrs.size(), 1u);  // the empty attribute is skipped
  EXPECT_EQ(g.FacesAttrs[0].Data.data(), mesh.pos);  // no copy
  EXPECT_FALSE(g.FacesAttrs[0].Data.owned());
  ASSERT_EQ(g.Faces.size(), 2u);
  EXPECT_EQ(g.Faces[0].Indices.data(), mesh.idx);
  // Plugin material numbers collect in the order first seen: 3 becomes 0 and 5 becomes 1, giving
  // f0 front 0, back 1 and f1 front 1.
  EXPECT_EQ(slots, (std::vector<uint16_t>{3, 5}));
  EXPECT_EQ(g.Faces[0].Front_material, 0);
  EXPECT_EQ(g.Faces[0].Back_material, 1);
  EXPECT_EQ(g.Faces[1].Front_material, 1);
  EXPECT_TRUE(g.Edges.empty());  // no edge attribute, so no edges

  Geometry raw = toServiceGeometry(mesh.geometry, nullptr);
  // With no slot vector the plugin numbers pass through unchanged.
  EXPECT_EQ(raw.Faces[0].Front_material, 3);

  mesh.geometry.facesAttrsCount = 1;  // only the empty one
  EXPECT_TRUE(toServiceGeometry(mesh.geometry, nullptr).Faces.empty());
}

TEST(Convert, PerNodeBuildDropsUnusedMaterialsMergedKeepsAll) {
  CTree t;
  vp::Node* root = t.node(kU1, {t.node(nullptr, {}, 1)});
  root->children[0]->box[4] = 3;
  vp::Model m{root, nullptr};
  auto opened = convertOpenedModel(m, false);
  ASSERT_TRUE(opened.ok());

  CMesh mesh;
  // The only face now uses one material on both sides, and facesCount drops f1.
  mesh.f0 = {1, 1, 3, mesh.idx};
  mesh.geometry.facesCount = 1;
  vp::Representation rep{1, 2, &mesh.geometry};
  vp::Representation* reps[1] = {&rep};
  // Three materials; the first has a null id and the third an empty one.
  vp::Material mats[3] = {{nullptr, 1, 0, 0, 0}, {"mat-b", 2, 0, 0, 9}, {"", 3, 0, 0, 0}};
  vp::RepresentationsResult result{1, 3, reps, mats};

  MaterialsList perNode;
  convertRepresentations(result, *opened->reps, perNode, *opened->model);
  Representation* r = opened->reps->GetRepresentationByIndex(0);
  ASSERT_EQ(r->Geoms.size(), 1u);
  // The per-node build keeps only the material the face uses.
  EXPECT_EQ(r->Materials, std::vector<std::string>{"mat-b"});
  EXPECT_EQ(r->BoundingBox[4], 3);
  ASSERT_EQ(perNode.GetMaterialsList().size(), 1u);
  EXPECT_EQ(perNode.GetMaterialsList()[0]->Shininess, 9);

  MaterialsList merged;
  auto merge = CreateRep("merged");
  convertMergedRepresentation(result, *merge, merged, *opened->model);
  ASSERT_EQ(merged.GetMaterialsList().size(), 3u);
  EXPECT_EQ(merge->Materials.size(), 3u);
  // The materials with null and empty ids each get their own generated uuid.
  EXPECT_TRUE(LooksLikeUuid(merge->Materials[0]));
  EXPECT_TRUE(LooksLikeUuid(merge->Materials[2]));
  EXPECT_NE(merge->Materials[0], merge->Materials[2]);
  // The merged build keeps the plugin's material numbers rather than renumbering them.
  EXPECT_EQ(merge->Geoms[0].Faces[0].Front_material, 1);  // plugin numbers kept
}

// Bodies whose faces all have zero area are normal in real files: they are noted at debug level
// and leave no empty geometry behind; a face without triangles is dropped.
TEST(Convert, DegenerateGeometryIsQuietAndNotWritten) {
  CTree t;
  vp::Node* root = t.node(kU1, {t.node(nullptr, {}, 1), t.node(nullptr, {}, 2)});
  vp::Model m{root, nullptr};
  auto opened = convertOpenedModel(m, false);
  ASSERT_TRUE(opened.ok());
  CMesh empty;
  // Both attribute slots now point at the zero-length attribute, so this body has no usable face
  // data.
  empty.attrs[1] = &empty.emptyAttr;  // both face attributes empty, no edge attributes
  CMesh partly;
  partly.f1 = {5, 5, 0, nullptr};  // one face without triangles
  vp::Representation reps[2] = {{1, 2, &empty.geometry}, {1, 2, &partly.geometry}};
  vp::Representation* list[2] = {&reps[0], &reps[1]};
  vp::Material mats[1] = {{"mat-a", 1, 0, 0, 0}};
  vp::RepresentationsResult result{2, 1, list, mats};
  MaterialsList materials;
  ::testing::internal::CaptureStderr();
  // At Info level the empty-attribute note, which is logged at debug, must not reach stderr.
  log::setLevel(log::Level::Info);
  convertRepresentations(result, *opened->reps, materials, *opened->model);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("Trying to add empty Face attribute"), std::string::npos) << out;
  // Representation 1 is left with no geometry instead of an empty one.
  EXPECT_TRUE(opened->reps->GetRepresentationByIndex(0)->Geoms.empty());
  ASSERT_EQ(opened->reps->GetRepresentationByIndex(1)->Geoms.size(), 1u);
  // Of partly's two faces only the one with triangles remains.
  EXPECT_EQ(opened->reps->GetRepresentationByIndex(1)->Geoms[0].Faces.size(), 1u);

  // Debug level shows that the note is written at all, only at a lower level.
  log::setLevel(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  toServiceGeometry(empty.geometry, nullptr);
  const std::string debug = ::testing::internal::GetCapturedStderr();
  // Restores Info level for later tests before asserting.
  log::setLevel(log::Level::Info);
  EXPECT_NE(debug.find("level=debug msg=\"Trying to add empty Face attribute\""), std::string::npos) << debug;
}

}  // namespace
}  // namespace vyr

// Node trees read through the plugin's C interface: wrapping of single bodies, top-level
// groups, skipped items, shared representations, placements and boxes in root coordinates.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <set>

#include "fixtures.h"

namespace plugintest {
namespace {

class ImportPluginTree : public ::testing::Test {
 protected:
  void SetUp() override { plugin.Init(); }
  void TearDown() override {
    for (Model* m : opened) plugin.CloseModel(m);
  }
  // Only successful loads are registered for closing in TearDown.
  Model* Open(const std::string& path) {
    Model* m = plugin.Load(path);
    if (m != nullptr) opened.push_back(m);
    return m;
  }

  Plugin& plugin = Plugin::Get();
  TempDir dir;
  std::vector<Model*> opened;
};

void ExpectBox(const Node* n, std::array<float, 6> box) {
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(n->box[i], box[i], 1e-3) << "box[" << i << "]";
}

void ExpectIdentity(const Node* n) {
  // Elements 0, 5, 10 and 15 form the diagonal of the 4x4 matrix, and i % 5 == 0 picks exactly
  // those.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(n->location[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
}

TEST_F(ImportPluginTree, OneBodyIsWrappedInAnInstance) {
  Model* m = Open(WriteNative(dir, "one.vyr", {Box(10, 20, 30)}));
  ASSERT_NE(m, nullptr);
  const Node* root = m->root;
  ASSERT_NE(root, nullptr);
  // The embodiment root exists but has no children for a native file.
  ASSERT_NE(m->embodimentRoot, nullptr);
  EXPECT_EQ(m->embodimentRoot->childrenCount, 0u);
  EXPECT_EQ(root->attrsCount, 0u);
  EXPECT_EQ(root->uuid, nullptr);
  // The root itself has no body; the body sits two levels down, under the instance.
  EXPECT_EQ(root->representation, 0u);
  ExpectIdentity(root);
  ASSERT_EQ(root->childrenCount, 1u);
  const Node* inst = root->children[0];
  EXPECT_EQ(Attr(inst, "type"), "Instance");
  ASSERT_NE(inst->uuid, nullptr);
  EXPECT_STREQ(inst->uuid, "");
  EXPECT_EQ(inst->representation, 0u);
  ASSERT_EQ(inst->childrenCount, 1u);
  const Node* body = inst->children[0];
  EXPECT_EQ(AttrKeys(body), std::vector<std::string>{"type"});
  EXPECT_EQ(Attr(body, "type"), "Body");
  EXPECT_EQ(body->uuid, nullptr);
  // The first and only representation.
  EXPECT_EQ(body->representation, 1u);
  EXPECT_EQ(body->childrenCount, 0u);
  ExpectIdentity(body);
  // A 10 by 20 by 30 box at the origin with no placement, so all three levels have the same box.
  for (const Node* n : {root, inst, body}) ExpectBox(n, {0, 0, 0, 10, 20, 30});

  uint32_t count = 0;
  Representation** reps = plugin.GetRepresentations(m, &count, ProgressStruct{});
  ASSERT_NE(reps, nullptr);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(reps[0]->type, 1u);
  EXPECT_EQ(reps[0]->meshKind, 2u);  // exact geometry, tessellated here
  ASSERT_NE(reps[0]->geometry, nullptr);
  // Six faces for the six box faces.
  EXPECT_EQ(reps[0]->geometry->facesCount, 6u);  // one grid per box face
  EXPECT_EQ(reps[0]->geometry->edgesCount, 12u);
}

// Several top-level items form one assembly; a bare body among them goes in as an instance, as
// a single body does, so it becomes a node that carries its name.
TEST_F(ImportPluginTree, ThreeTopLevelItemsFormOneAssembly) {
  auto named = Box(1, 1, 1);
  named->Attributes().Add(std::make_shared<vyr::KxProductInfo>(u"p-1", u"bolt"));
  // A named bare body, a plain bare body, and an instance moved 5 down in z.
  Model* m = Open(WriteNative(dir, "three.vyr", {named, Box(2, 2, 2), Moved(Box(3, 3, 3), 0, 0, -5)}));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->root->childrenCount, 1u);
  const Node* assembly = m->root->children[0];
  EXPECT_EQ(Attr(assembly, "type"), "Assembly");
  ASSERT_EQ(assembly->childrenCount, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Attr(assembly->children[i], "type"), "Instance") << i;
    ASSERT_EQ(assembly->children[i]->childrenCount, 1u) << i;
    EXPECT_EQ(Attr(assembly->children[i]->children[0], "type"), "Body") << i;
    // Representations are numbered in reading order 1, 2 and 3; the three boxes differ, so nothing
    // is shared.
    EXPECT_EQ(assembly->children[i]->children[0]->representation, i + 1) << i;
  }
  // The name comes from the product info on the body and is carried by the instance node that
  // wraps it.
  EXPECT_EQ(Attr(assembly->children[0], "name"), "bolt");
  ExpectBox(assembly->children[0], {0, 0, 0, 1, 1, 1});
  ExpectBox(assembly->children[1], {0, 0, 0, 2, 2, 2});
  // The 3-box moved by -5 in z spans z from -5 to -2.
  ExpectBox(assembly->children[2], {0, 0, -5, 3, 3, -2});
  // The union takes z min -5 from the third box and z max 2 from the second; the x and y maxima of
  // 3 come from the third.
  ExpectBox(assembly, {0, 0, -5, 3, 3, 2});
}

TEST_F(ImportPluginTree, SkipsPmiAssembliesAndInvisibleItems) {
  auto kept = Box(1, 1, 1);
  auto pmiPart = Box(2, 2, 2);
  auto pmi = Group({Moved(pmiPart, 0, 0, 0)});
  // A group marked with this common attribute is treated as PMI and dropped together with its
  // content.
  AddCommon(*pmi, u"VYR_PMI_NAME", u"Datum A");
  auto hiddenInstance = Moved(Box(3, 3, 3), 100, 0, 0);
  Hide(*hiddenInstance);
  auto hiddenSolid = Box(4, 4, 4);
  Hide(*hiddenSolid);
  // Of the four children, only the first is expected to survive.
  auto top = Group({Moved(kept, 0, 0, 0), pmi, hiddenInstance, hiddenSolid});
  Model* m = Open(WriteNative(dir, "skips.vyr", {top}));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->root->childrenCount, 1u);
  const Node* assembly = m->root->children[0];
  ASSERT_EQ(assembly->childrenCount, 1u);
  // Only the kept box counts; the hidden instance at x 100 does not widen the box.
  ExpectBox(assembly, {0, 0, 0, 1, 1, 1});
  uint32_t count = 0;
  plugin.GetRepresentations(m, &count, ProgressStruct{});
  // A single representation, so the bodies of the dropped items are not meshed.
  EXPECT_EQ(count, 1u);
}

TEST_F(ImportPluginTree, InstancesShareARepresentationWithTheirOwnPlacement) {
  auto part = Box(10, 20, 30);
  auto turned = vyr::KxMatrix3D::Rotation(0, 0, 1, M_PI / 2) * vyr::KxMatrix3D::Translation(0, 50, 0);
  auto inner = Group({Moved(part, 10, 0, 0)});
  // The part is reached twice: through inner, which shifts it 10 in x, inside an instance lifted
  // 100 in z; and directly with the turned placement.
  auto top = Group({Moved(inner, 0, 0, 100), Placed(part, turned)});
  Model* m = Open(WriteNative(dir, "shared.vyr", {top}));
  ASSERT_NE(m, nullptr);
  auto bodies = Bodies(m->root);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]->representation, 1u);
  EXPECT_EQ(bodies[1]->representation, 1u);
  // Translations sit in elements 12..14 of the row-by-row matrix, in root coordinates.
  EXPECT_FLOAT_EQ(bodies[0]->location[12], 10);
  EXPECT_FLOAT_EQ(bodies[0]->location[13], 0);
  EXPECT_FLOAT_EQ(bodies[0]->location[14], 100);
  EXPECT_NEAR(bodies[1]->location[13], 50, 1e-5);
  // The combined placement of 10 in x and 100 in z puts the box at x 10 to 20, y 0 to 20 and z 100
  // to 130.
  ExpectBox(bodies[0], {10, 0, 100, 20, 20, 130});
  // Quarter turn about z, then up by 50 in y: x in [-20, 0], y in [50, 60].
  ExpectBox(bodies[1], {-20, 50, 0, 0, 60, 30});
  // Every ancestor contains the boxes below it.
  const Node* top_node = m->root->children[0];
  // The union takes x from -20 (turned) to 20 (first), y from 0 to 60 and z from 0 to 130.
  ExpectBox(top_node, {-20, 0, 0, 20, 60, 130});
  ExpectBox(m->root, {-20, 0, 0, 20, 60, 130});
  const Node* outer = top_node->children[0];
  EXPECT_EQ(Attr(outer, "type"), "Instance");
  ExpectIdentity(outer);  // instance nodes keep the identity; the body carries the transform
  uint32_t count = 0;
  plugin.GetRepresentations(m, &count, ProgressStruct{});
  EXPECT_EQ(count, 1u);
}

TEST_F(ImportPluginTree, NodeWithoutBodiesKeepsMarkerBox) {
  auto empty = Group({});
  Model* m = Open(WriteNative(dir, "empty-asm.vyr", {Group({empty, Box(1, 1, 1)})}));
  ASSERT_NE(m, nullptr);
  const Node* outer = m->root->children[0];
  ASSERT_EQ(outer->childrenCount, 2u);
  const Node* e = outer->children[0];
  EXPECT_EQ(e->childrenCount, 0u);
  for (int i = 0; i < 3; ++i) {
    // A node without bodies carries these marker values instead of a measured box.
    EXPECT_EQ(e->box[i], FLT_MIN);
    EXPECT_EQ(e->box[i + 3], FLT_MAX);
  }
  // The parent's box leaves the marker out, so only the 1-box counts.
  ExpectBox(outer, {0, 0, 0, 1, 1, 1});
}

TEST_F(ImportPluginTree, RealAssemblySharesParts) {
  auto samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  Model* m = Open((samples / "step" / "as1-oc-214.stp").string());
  ASSERT_NE(m, nullptr);
  auto bodies = Bodies(m->root);
  // 18 bodies in this sample.
  EXPECT_EQ(bodies.size(), 18u);
  std::set<uint64_t> distinct;
  for (const Node* b : bodies) distinct.insert(b->representation);
  uint32_t count = 0;
  plugin.GetRepresentations(m, &count, ProgressStruct{});
  EXPECT_EQ(distinct.size(), count);
  // Fewer representations than bodies means some parts are placed more than once.
  EXPECT_LT(count, 18u);
  EXPECT_EQ(*distinct.begin(), 1u);
  // The distinct set has count members running from 1 to count, so the numbering is dense and
  // every representation is used by some body.
  EXPECT_EQ(*distinct.rbegin(), count);
  // Every node's box contains its children's boxes.
  for (const Node* n : Walk(m->root)) {
    for (uint64_t c = 0; c < n->childrenCount; ++c) {
      const Node* k = n->children[c];
      // Children whose box has a minimum x above its maximum x are left out of the check.
      if (k->box[0] > k->box[3]) continue;
      for (int i = 0; i < 3; ++i) {
        // The 1e-3 slack absorbs float rounding.
        EXPECT_LE(n->box[i], k->box[i] + 1e-3);
        EXPECT_GE(n->box[i + 3], k->box[i + 3] - 1e-3);
      }
    }
  }
}

TEST_F(ImportPluginTree, RealSinglePartAndTwoRoots) {
  auto samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  Model* screw = Open((samples / "step" / "screw.step").string());
  ASSERT_NE(screw, nullptr);
  ASSERT_EQ(screw->root->childrenCount, 1u);
  // A single-part file is wrapped the same way as a single native body: an instance with one body.
  EXPECT_EQ(Attr(screw->root->children[0], "type"), "Instance");
  ASSERT_EQ(screw->root->children[0]->childrenCount, 1u);
  EXPECT_EQ(Attr(screw->root->children[0]->children[0], "type"), "Body");

  Model* two = Open((samples / "step" / "red_cube_blue_cylinder.step").string());
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->root->childrenCount, 1u);
  // Two top-level shapes become one assembly.
  EXPECT_EQ(Attr(two->root->children[0], "type"), "Assembly");
  EXPECT_EQ(two->root->children[0]->childrenCount, 2u);
  EXPECT_EQ(Bodies(two->root).size(), 2u);
}

TEST_F(ImportPluginTree, UnreadableFilesGiveNoModel) {
  auto samples = SamplesDir();
  std::ofstream(dir / "notes.xyz") << "not a model";
  std::ofstream(dir / "garbage.vyr") << "{ this is not";
  // The temporary stream creates the file and writes nothing, leaving it empty.
  std::ofstream(dir / "empty.step");
  std::vector<std::string> paths = {(dir / "missing.step").string(), (dir / "notes.xyz").string(),
                                    (dir / "garbage.vyr").string(), (dir / "empty.step").string()};
  if (!samples.empty()) {
    // The broken STL is added only when the samples are present.
    paths.push_back((samples / "stl" / "broken" / "empty.stl").string());
  }
  for (const auto& p : paths) {
    StderrCapture err;
    EXPECT_EQ(plugin.Load(p), nullptr) << p;
    const std::string log = err.Finish();
    // Every failure writes a record that names the path and its result code.
    EXPECT_NE(log.find("{ \"vyrimport\":\"import file " + p + " result "), std::string::npos) << log;
  }
  StderrCapture err;
  EXPECT_EQ(plugin.Load((dir / "notes.xyz").string()), nullptr);
  // The full record is compared exactly, so it must be the only output from that load.
  EXPECT_EQ(err.Finish(), "{ \"vyrimport\":\"import file " + (dir / "notes.xyz").string() + " result 12\"}\n");
  // A null path and then null params must both give no model.
  OpenFileParams noPath{nullptr, nullptr};
  char* error = nullptr;
  EXPECT_EQ(plugin.LoadModel(&noPath, &error, ProgressStruct{}), nullptr);
  EXPECT_EQ(plugin.LoadModel(nullptr, &error, ProgressStruct{}), nullptr);
  // The same error pointer stays null across both calls, so no reason is given for either.
  EXPECT_EQ(error, nullptr);
}

}  // namespace
}  // namespace plugintest

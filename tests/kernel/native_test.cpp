// The native .vyr format: writer -> reader round trip of every construct, embodiment trees,
// shared items and BREP references.
#include <gtest/gtest.h>

#include <fstream>

#include "kernel_test_util.h"
#include "vyr/kernel.h"

namespace vyr {
namespace {

// Fixed ambient, specular and shininess values make a read-back visual comparable in full with
// operator==.
KxVisual Colour(float r, float g, float b, uint8_t opacity = 255) {
  KxVisual v;
  v.diffuse = {r, g, b, 1};
  v.ambient = {0.1f, 0.1f, 0.1f, 1};
  v.specular = {0.5f, 0.5f, 0.5f, 1};
  v.shininess = 40;
  v.opacity = opacity;
  return v;
}

// Gives null when the attribute is missing or of another type.
template <typename T>
std::shared_ptr<T> As(const KxAttributePtr& a) {
  return std::dynamic_pointer_cast<T>(a);
}

// Everything a file can hold, built once and compared after reading.
struct Fixture {
  // Declared first so the other members that write files can use it, and destroyed last.
  kerneltest::ScratchDir dir;
  std::shared_ptr<KxSolid> box = KxSolid::MakeBox(10, 20, 30);
  std::shared_ptr<KxSolid> cylinder = KxSolid::MakeCylinder(3, 12);
  std::shared_ptr<KxSolid> fromFile;
  std::shared_ptr<KxSolid> embedded;
  KxMeshPtr mesh = std::make_shared<KxMesh>();
  KxAssemblyPtr top = KxAssembly::Make();
  KxAssemblyPtr pmi = KxAssembly::Make();
  KxInstancePtr hidden;
  KxNativeContent content;
  std::string path;

  // The members above are built before this body runs; the body adds files, geometry and the
  // embodiment tree.
  Fixture() {
    std::filesystem::create_directories(dir.path() / "parts");
    // The sphere is written under parts/ beside the future .vyr file, so the writer can store it
    // as a relative file reference.
    std::ofstream(dir.path() / "parts" / "sphere.brep") << KxSolid::MakeSphere(4)->BrepText();
    fromFile = KxSolid::FromBrepFile((dir.path() / "parts" / "sphere.brep").string());
    // Built from text, not a file, so this solid has no file to refer to and must be embedded.
    embedded = KxSolid::FromBrepText(KxSolid::MakeBox(1, 2, 3)->BrepText());
    KxVisual withId = Colour(0, 1, 0);
    // i*0x11 gives bytes 0x00, 0x11, ... up to 0xFF, a non-zero identifier with each byte
    // distinct.
    for (int i = 0; i < 16; ++i) withId.identifier[i] = static_cast<uint8_t>(i * 0x11);
    embedded->SetFaceVisual(4, withId);

    auto g1 = std::make_shared<KxGrid>();
    // Two triangles (0,1,2) and (2,1,3); the fourth point's z of 0.5 is checked after reading.
    g1->Points() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.5f}};
    g1->Normals() = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    g1->Indices() = {0, 1, 2, 2, 1, 3};
    g1->Attributes().Add(std::make_shared<KxVisualAttribute>(withId));
    auto g2 = std::make_shared<KxGrid>();
    // A strip without normals, so the read-back mesh has 8 points but only 4 normals.
    g2->SetMode(KxGrid::Mode::Strip);
    g2->Points() = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    g2->Indices() = {0, 1, 2, 3};
    auto l1 = std::make_shared<KxPolyline>();
    l1->Points() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    auto l2 = std::make_shared<KxPolyline>();
    l2->Points() = {{0, 0, 1}, {0, 1, 1}};
    // A hidden polyline checks that per-polyline attributes survive.
    l2->Attributes().Add(std::make_shared<KxVisibilityAttribute>(false));
    mesh->Grids() = {g1, g2};
    mesh->Polylines() = {l1, l2};
    mesh->Attributes().Add(std::make_shared<KxProductInfo>(u"M-1", u"Facets"));

    // Explicit types 501 and 504 are read back through Get(501) and Get(504).
    box->Attributes().Add(std::make_shared<KxProductInfo>(u"BX-1", u"Box \u00e9", 501));
    box->Attributes().Add(std::make_shared<KxProductInfo>(u"BX-1-v2", u"Box version", 504));
    // Half opacity checks that the byte value survives.
    box->Attributes().Add(std::make_shared<KxVisualAttribute>(Colour(1, 0, 0, 128)));
    auto a = KxInstance::Make(box, KxPlacement3D(KxMatrix3D::Translation(10, 0, 0)));
    // A rotation by 0.5 rad gives non-trivial matrix values; the reader must reproduce them
    // exactly.
    auto b = KxInstance::Make(box, KxPlacement3D(KxMatrix3D::Rotation(0, 0, 1, 0.5) * KxMatrix3D::Translation(0, 5, 0)));
    // Types 201 and 214 are both ends of the range the attribute container accepts for text
    // attributes.
    b->Attributes().Add(std::make_shared<KxTextAttribute>(201, u"uuid", u"5f1c7a2e-0000-4000-8000-000000000001"));
    b->Attributes().Add(std::make_shared<KxTextAttribute>(214, u"last", u"fourteen"));
    // The cylinder is also used in the pmi assembly and in the child embodiment, so it is shared
    // three ways.
    hidden = KxInstance::Make(cylinder);
    hidden->Attributes().Add(std::make_shared<KxVisibilityAttribute>(false));
    top->AddItem(a);
    top->AddItem(b);
    top->AddItem(hidden);
    top->AddItem(KxInstance::Make(fromFile));
    top->AddItem(KxInstance::Make(embedded));
    top->AddItem(KxInstance::Make(mesh));
    top->Attributes().Add(std::make_shared<KxTextAttribute>(205, u"Material", u"steel"));
    top->Attributes().Add(std::make_shared<KxTextAttribute>(205, u"ks_metadata", u"\"color\":\"red\""));
    pmi->Attributes().Add(std::make_shared<KxTextAttribute>(205, u"VYR_PMI_NAME", u"Dimensions"));
    // The top assembly ends up with 7 items: a, b, hidden, sphere, embedded, mesh and pmi.
    pmi->AddItem(KxInstance::Make(cylinder));
    top->AddItem(pmi);

    content.model.AddItem(top);
    content.model.Attributes().Add(std::make_shared<KxVisualAttribute>(Colour(0.2f, 0.3f, 0.4f)));

    // Two top-level embodiments, the second with one child; the box is shared with the model.
    KxNativeEmbodiment first;
    first.model.AddItem(KxInstance::Make(box));
    first.model.Attributes().Add(std::make_shared<KxProductInfo>(u"E1", u"Long"));
    // The first flag is read back as IsDefault and the second as IsVariant.
    first.itemData.push_back(std::make_shared<KxEmbodimentData>(true, true));
    KxNativeEmbodiment second;
    second.model.AddItem(KxInstance::Make(box, KxPlacement3D(KxMatrix3D::Translation(0, 0, 7))));
    second.model.Attributes().Add(std::make_shared<KxTextAttribute>(205, kKxVariantMarker, u""));
    // An opaque entry of type 77 placed before the flags checks that order and unknown types
    // survive.
    second.itemData.push_back(std::make_shared<KxOpaqueItemData>(77));
    second.itemData.push_back(std::make_shared<KxEmbodimentData>(false, false));
    KxNativeEmbodiment child;
    child.model.AddItem(KxInstance::Make(cylinder));
    child.model.Attributes().Add(std::make_shared<KxProductInfo>(u"E2.1", u"Short"));
    second.children.push_back(std::move(child));
    // A non-empty optional, even holding zero entries, makes the file carry an embodiment tree.
    content.embodiments.emplace();
    content.embodiments->push_back(std::move(first));
    content.embodiments->push_back(std::move(second));

    path = dir.File("all.vyr");
  }
};

void ExpectSameVisual(const KxVisual* got, const KxVisual& want) {
  // ASSERT in a void helper only returns from the helper; the calling test goes on.
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, want);
}

TEST(KernelNative, RoundTripsEveryConstruct) {
  Fixture f;
  ASSERT_EQ(KxWriteNativeFile(f.path, f.content), kKxOk);

  // Open, Good, Start, then ReadItems is the order every reader use here follows.
  auto reader = KxNativeReader::Open(KxFromUtf8(f.path));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Good());
  ASSERT_TRUE(reader->Start());
  KxModel model;
  // A null node reads the plain model, not an embodiment.
  ASSERT_EQ(reader->ReadItems(nullptr, model), kKxOk);

  ExpectSameVisual(model.Attributes().GetVisual(), *f.content.model.Attributes().GetVisual());
  ASSERT_EQ(model.Count(), 1u);
  auto top = std::dynamic_pointer_cast<KxAssembly>(model.Items()[0]);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->Count(), 7u);
  EXPECT_EQ(top->Attributes().GetCommon(u"Material", true)->Text(), u"steel");
  EXPECT_EQ(top->Attributes().FindCommon(u"ks_metadata", false)[0]->Text(), u"\"color\":\"red\"");

  auto a = std::dynamic_pointer_cast<KxInstance>(top->GetItem(0));
  auto b = std::dynamic_pointer_cast<KxInstance>(top->GetItem(1));
  ASSERT_TRUE(a && b);
  // Two instances of one box object read back as one shared object, not two copies.
  EXPECT_EQ(a->Item(), b->Item());  // one shared box
  EXPECT_EQ(a->Placement().GetMatrix(), KxMatrix3D::Translation(10, 0, 0));
  EXPECT_EQ(b->Placement().GetMatrix(),
            std::static_pointer_cast<KxInstance>(f.top->Items()[1])->Placement().GetMatrix());
  EXPECT_EQ(As<KxTextAttribute>(b->Attributes().Get(201))->Text(), u"5f1c7a2e-0000-4000-8000-000000000001");
  EXPECT_EQ(As<KxTextAttribute>(b->Attributes().Get(214))->Name(), u"last");

  auto box = std::dynamic_pointer_cast<KxSolid>(a->Item());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->SourceKind(), "box");
  // Primitives are stored as their kind and parameters, not as geometry.
  EXPECT_EQ(box->SourceParams(), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(As<KxProductInfo>(box->Attributes().Get(501))->Name(), u"Box \u00e9");
  EXPECT_EQ(As<KxProductInfo>(box->Attributes().Get(504))->Identifier(), u"BX-1-v2");
  ExpectSameVisual(box->Attributes().GetVisual(), Colour(1, 0, 0, 128));

  auto hidden = top->GetItem(2);
  EXPECT_FALSE(hidden->Attributes().IsVisible());
  auto cylinder = std::dynamic_pointer_cast<KxSolid>(std::static_pointer_cast<KxInstance>(hidden)->Item());
  ASSERT_TRUE(cylinder);
  EXPECT_EQ(cylinder->SourceKind(), "cylinder");

  auto sphere = std::dynamic_pointer_cast<KxSolid>(std::static_pointer_cast<KxInstance>(top->GetItem(3))->Item());
  ASSERT_TRUE(sphere);
  // The sphere file is still beside the .vyr, so the reference is kept.
  EXPECT_EQ(sphere->SourceKind(), "brepFile");  // stays a reference
  EXPECT_EQ(sphere->FaceCount(), f.fromFile->FaceCount());

  auto embedded = std::dynamic_pointer_cast<KxSolid>(std::static_pointer_cast<KxInstance>(top->GetItem(4))->Item());
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->FaceCount(), 6);
  ExpectSameVisual(embedded->GetFaceVisual(4), *f.embedded->GetFaceVisual(4));
  EXPECT_TRUE(embedded->GetFaceVisual(4)->HasIdentifier());
  // Only face 4 was coloured.
  EXPECT_EQ(embedded->GetFaceVisual(0), nullptr);

  auto mesh = std::dynamic_pointer_cast<KxMesh>(std::static_pointer_cast<KxInstance>(top->GetItem(5))->Item());
  ASSERT_TRUE(mesh);
  ASSERT_EQ(mesh->Grids().size(), 2u);
  // Eight points from both grids; only the first grid had normals.
  EXPECT_EQ(mesh->PointCount(), 8u);
  EXPECT_EQ(mesh->NormalCount(), 4u);
  EXPECT_EQ(mesh->Grids()[0]->Indices(), f.mesh->Grids()[0]->Indices());
  EXPECT_FLOAT_EQ(mesh->Grids()[0]->Points()[3].z, 0.5f);
  ExpectSameVisual(mesh->Grids()[0]->Attributes().GetVisual(), *f.mesh->Grids()[0]->Attributes().GetVisual());
  EXPECT_EQ(mesh->Grids()[1]->GetMode(), KxGrid::Mode::Strip);
  ASSERT_EQ(mesh->Polylines().size(), 2u);
  EXPECT_EQ(mesh->Polylines()[0]->Points().size(), 3u);
  EXPECT_TRUE(mesh->Polylines()[0]->Attributes().IsVisible());
  EXPECT_FALSE(mesh->Polylines()[1]->Attributes().IsVisible());
  // Mesh items read from a file are flagged as mesh data.
  EXPECT_TRUE(mesh->IsMeshData());

  auto pmi = top->GetItem(6);
  ASSERT_EQ(pmi->Kind(), kKxKindAssembly);
  ASSERT_TRUE(pmi->Attributes().GetCommon(u"VYR_PMI_NAME", true));
}

TEST(KernelNative, EmbodimentTreeWithFlagsAndSharedItems) {
  Fixture f;
  ASSERT_EQ(KxWriteNativeFile(f.path, f.content), kKxOk);
  auto reader = KxNativeReader::Open(KxFromUtf8(f.path));
  ASSERT_TRUE(reader->Start());
  // The tree can be read only after Start succeeds.
  auto tree = reader->GetModelTree();
  ASSERT_TRUE(tree);
  // Kind 1 means the file has an embodiment list; a plain file gives 0.
  EXPECT_EQ(tree->Kind(), 1);
  const auto* top = tree->Embodiments();
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_TRUE((*top)[0]->Children().empty());
  ASSERT_EQ((*top)[1]->Children().size(), 1u);

  // Finds the embodiment flags by type, since they can sit anywhere among other item data.
  auto flags = [](const KxModelTreeNode& n) -> const KxEmbodimentData* {
    for (const auto& d : n.ItemData())
      if (d->Type() == kKxItemDataEmbodiment) return dynamic_cast<const KxEmbodimentData*>(d.get());
    return nullptr;
  };
  ASSERT_NE(flags(*(*top)[0]), nullptr);
  EXPECT_TRUE(flags(*(*top)[0])->IsDefault());
  EXPECT_TRUE(flags(*(*top)[0])->IsVariant());
  ASSERT_EQ((*top)[1]->ItemData().size(), 2u);
  // Item data keeps its written order: the opaque type 77 comes before the flags.
  EXPECT_EQ((*top)[1]->ItemData()[0]->Type(), 77);
  EXPECT_FALSE(flags(*(*top)[1])->IsDefault());

  KxModel first, second, child, plain;
  ASSERT_EQ(reader->ReadItems((*top)[0].get(), first), kKxOk);
  ASSERT_EQ(reader->ReadItems((*top)[1].get(), second), kKxOk);
  ASSERT_EQ(reader->ReadItems((*top)[1]->Children()[0].get(), child), kKxOk);
  // One reader serves several ReadItems calls, for embodiments and the plain model alike.
  ASSERT_EQ(reader->ReadItems(nullptr, plain), kKxOk);
  EXPECT_EQ(As<KxProductInfo>(first.Attributes().Get(501))->Name(), u"Long");
  EXPECT_EQ(As<KxProductInfo>(child.Attributes().Get(501))->Identifier(), u"E2.1");
  // The second embodiment has only the variant-marker text attribute, so no product info.
  EXPECT_EQ(second.Attributes().Get(501), nullptr);
  EXPECT_TRUE(second.Attributes().GetCommon(kKxVariantMarker, false));

  // The box is one object in both embodiments and in the plain model.
  auto boxOf = [](const KxModel& m) { return std::static_pointer_cast<KxInstance>(m.Items()[0])->Item(); };
  // Shared reads return the same box object across embodiments and the plain model.
  EXPECT_EQ(boxOf(first), boxOf(second));
  auto plainTop = std::static_pointer_cast<KxAssembly>(plain.Items()[0]);
  EXPECT_EQ(std::static_pointer_cast<KxInstance>(plainTop->GetItem(0))->Item(), boxOf(first));
  EXPECT_EQ(std::static_pointer_cast<KxInstance>(second.Items()[0])->Placement().GetMatrix(),
            KxMatrix3D::Translation(0, 0, 7));

  // Unshared reads give fresh objects.
  KxModel fresh;
  // Passing false turns off sharing, so this read builds new objects.
  ASSERT_EQ(reader->ReadItems((*top)[0].get(), fresh, false), kKxOk);
  EXPECT_NE(boxOf(fresh), boxOf(first));
}

TEST(KernelNative, PlainAndEmptyEmbodimentFiles) {
  kerneltest::ScratchDir dir;
  KxNativeContent plain;
  plain.model.AddItem(KxSolid::MakeBox(1, 1, 1));
  ASSERT_EQ(KxWriteNativeFile(dir.File("plain.vyr"), plain), kKxOk);
  auto reader = KxNativeReader::Open(KxFromUtf8(dir.File("plain.vyr")));
  ASSERT_TRUE(reader->Start());
  // Without an embodiment list the tree has kind 0 and a null list.
  EXPECT_EQ(reader->GetModelTree()->Kind(), 0);
  EXPECT_EQ(reader->GetModelTree()->Embodiments(), nullptr);
  KxModel viaImport;
  ASSERT_EQ(KxImportFile(dir.File("plain.vyr"), viaImport, KxConverterProperties{}), kKxOk);
  ASSERT_EQ(viaImport.Count(), 1u);
  EXPECT_EQ(viaImport.Items()[0]->Kind(), kKxKindSolid);

  KxNativeContent empty;
  empty.embodiments.emplace();
  ASSERT_EQ(KxWriteNativeFile(dir.File("empty.vyr"), empty), kKxOk);
  reader = KxNativeReader::Open(KxFromUtf8(dir.File("empty.vyr")));
  ASSERT_TRUE(reader->Start());
  EXPECT_EQ(reader->GetModelTree()->Kind(), 1);
  // An emplaced but empty list is still written, giving kind 1 and an empty vector.
  EXPECT_TRUE(reader->GetModelTree()->Embodiments()->empty());
  KxModel none;
  // Import finds no items to take and reports kKxErrEmpty.
  EXPECT_EQ(KxImportFile(dir.File("empty.vyr"), none, KxConverterProperties{}), kKxErrEmpty);
}

TEST(KernelNative, ImportOfEmbodimentOnlyFileTakesTheDefault) {
  kerneltest::ScratchDir dir;
  KxNativeContent content;
  content.embodiments.emplace();
  for (int i = 0; i < 2; ++i) {
    KxNativeEmbodiment e;
    e.model.AddItem(KxSolid::MakeBox(1 + i, 1, 1));
    // Only i == 1 is the default, and its box is 1 + 1 = 2 wide.
    e.itemData.push_back(std::make_shared<KxEmbodimentData>(i == 1, true));
    content.embodiments->push_back(std::move(e));
  }
  ASSERT_EQ(KxWriteNativeFile(dir.File("e.vyr"), content), kKxOk);
  KxModel model;
  ASSERT_EQ(KxImportFile(dir.File("e.vyr"), model, KxConverterProperties{}), kKxOk);
  ASSERT_EQ(model.Count(), 1u);
  // Max x of 2 shows the import took the default embodiment, not the first one.
  EXPECT_NEAR(model.Items()[0]->GetCube().max[0], 2, 1e-6);
}

TEST(KernelNative, RewritingKeepsBrepReferencesRelative) {
  Fixture f;
  ASSERT_EQ(KxWriteNativeFile(f.path, f.content), kKxOk);
  std::ifstream in(f.path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The reference is stored relative to the .vyr file's folder.
  EXPECT_NE(text.find("\"brepFile\": \"parts/sphere.brep\""), std::string::npos);
  EXPECT_NE(text.find("\"primitive\""), std::string::npos);
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos);

  // Written elsewhere, the reference cannot stay relative and the shape is embedded instead.
  kerneltest::ScratchDir other;
  // The scratch folder has no parts/sphere.brep beside moved.vyr.
  ASSERT_EQ(KxWriteNativeFile(other.File("moved.vyr"), f.content), kKxOk);
  KxModel model;
  ASSERT_EQ(KxImportFile(other.File("moved.vyr"), model, KxConverterProperties{}), kKxOk);
  auto top = std::static_pointer_cast<KxAssembly>(model.Items()[0]);
  auto sphere = std::static_pointer_cast<KxSolid>(std::static_pointer_cast<KxInstance>(top->GetItem(3))->Item());
  // The sphere is now embedded as BREP text, but its face count is unchanged.
  EXPECT_EQ(sphere->SourceKind(), "brep");
  EXPECT_EQ(sphere->FaceCount(), f.fromFile->FaceCount());
}

TEST(KernelNative, InspectorPrintsTheEmbodimentTree) {
  Fixture f;
  ASSERT_EQ(KxWriteNativeFile(f.path, f.content), kKxOk);
  int status = -1;
  // --no-mesh makes the inspector print structure only.
  const std::string out = kerneltest::RunTool(kerneltest::Inspector() + " --no-mesh " + f.path, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("embodiment tree: 2 top-level embodiments"), std::string::npos) << out;
  EXPECT_NE(out.find("embodiment 0 default=yes variant=yes"), std::string::npos) << out;
  EXPECT_NE(out.find("embodiment 1 default=no variant=no\n"), std::string::npos) << out;
  // The child comes after the two top-level embodiments, numbered 2 and indented two spaces.
  EXPECT_NE(out.find("\n  embodiment 2\n"), std::string::npos) << out;  // the child, indented
  EXPECT_NE(out.find("name=\"Short\""), std::string::npos) << out;
}

TEST(KernelNative, WriterReportsUnwritablePath) {
  KxNativeContent c;
  // Empty content is enough: opening the output fails first and gives kKxErrOpen.
  EXPECT_EQ(KxWriteNativeFile("/nonexistent-dir/x.vyr", c), kKxErrOpen);
}

}  // namespace
}  // namespace vyr

// File import on real sample files: assembly structure, shared parts, product names, colours,
// units, mesh formats, hidden items, and the inspector tool.
#include <gtest/gtest.h>

#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <Interface_Static.hxx>
#include <STEPCAFControl_Writer.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "kernel_test_util.h"
#include "vyr/kernel.h"

namespace vyr {
namespace {

using kerneltest::Sample;

// Returns the item's product name in UTF-8, or an empty string when the item has no product
// attribute.
std::string NameOf(const KxItem& item) {
  auto info = std::dynamic_pointer_cast<KxProductInfo>(item.Attributes().Get(kKxAttrProduct));
  return info ? KxToUtf8(info->Name()) : std::string();
}

// Tallies of items by kind; uses is keyed by the address of the item an instance points at, so a
// part placed twice counts 2.
struct Census {
  int assemblies = 0, solids = 0, meshes = 0, instances = 0;
  std::map<const KxItem*, int> uses;  // how many instances point at each item
};

// Counts over every item that KxCollectItems yields from the top-level list; the switch has no
// default, so other kinds are not counted.
Census Count(const KxModel& model) {
  Census c;
  for (const auto& item : KxCollectItems(model.Items())) {
    switch (item->Kind()) {
      case kKxKindAssembly: ++c.assemblies; break;
      case kKxKindSolid: ++c.solids; break;
      case kKxKindMesh: ++c.meshes; break;
      case kKxKindInstance:
        ++c.instances;
        // The cast relies on Kind() having reported an instance.
        ++c.uses[static_cast<const KxInstance&>(*item).Item().get()];
        break;
    }
  }
  return c;
}

// Returns the first item in collection order whose product name matches, or nullptr; with
// duplicate names, later items are never found.
KxItemPtr FindByName(const KxModel& model, const std::string& name) {
  for (const auto& item : KxCollectItems(model.Items()))
    if (NameOf(*item) == name) return item;
  return nullptr;
}

struct StepCase {
  const char* file;
  int products;   // product definitions = assemblies + parts
  int instances;  // assembly usages (NAUO)
};

class KernelStepAssembly : public testing::TestWithParam<StepCase> {};

TEST_P(KernelStepAssembly, ProductsBecomeSharedItemsAndUsagesInstances) {
  REQUIRE_SAMPLES();
  const StepCase& c = GetParam();
  KxModel model;
  ASSERT_EQ(KxImportFile(Sample(c.file), model, KxConverterProperties{}), kKxOk);
  const Census census = Count(model);
  // Products are counted as assemblies plus solids; as1 has 9 products and 13 usages, the motor 52
  // and 63.
  EXPECT_EQ(census.assemblies + census.solids, c.products);
  EXPECT_EQ(census.instances, c.instances);
  // Each product is one item however often it is placed, and some are placed more than once.
  int shared = 0;
  // An item counts as shared when more than one instance points at it.
  for (const auto& [item, uses] : census.uses) shared += uses > 1;
  EXPECT_GT(shared, 0);
  // Every item other than an instance must carry a non-empty product name.
  for (const auto& item : KxCollectItems(model.Items())) {
    if (item->Kind() != kKxKindInstance) {
      EXPECT_FALSE(NameOf(*item).empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, KernelStepAssembly,
                         testing::Values(StepCase{"step/as1-oc-214.stp", 9, 13},
                                         StepCase{"step/as1_motor.step", 52, 63}),
                         [](const testing::TestParamInfo<StepCase>& info) {
                           // Characters that are not letters or digits become underscores so a
                           // path can serve as a test name: "step/as1-oc-214.stp" becomes
                           // "step_as1_oc_214_stp".
                           std::string name = info.param.file;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(KernelStepImport, As1NamesColoursPlacementsAndBox) {
  REQUIRE_SAMPLES();
  KxModel model;
  ASSERT_EQ(KxImportFile(Sample("step/as1-oc-214.stp"), model, KxConverterProperties{}), kKxOk);
  // The file's root product becomes the single top-level assembly.
  ASSERT_EQ(model.Count(), 1u);
  EXPECT_EQ(model.Items()[0]->Kind(), kKxKindAssembly);
  EXPECT_EQ(NameOf(*model.Items()[0]), "as1");

  // Expected colours in the form Pack() produces, compared as whole values.
  const std::map<std::string, uint32_t> colours = {
      {"nut", 0xFF0000FFu}, {"bolt", 0xFFFF0000u}, {"l-bracket", 0xFF00FF00u}};
  for (const auto& [name, packed] : colours) {
    auto item = FindByName(model, name);
    ASSERT_TRUE(item) << name;
    EXPECT_EQ(item->Kind(), kKxKindSolid);
    const KxVisual* v = item->Attributes().GetVisual();
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->diffuse.Pack(), packed) << name;
  }

  // The l-bracket-assembly is placed at (5, 125, 20) by the first of its two instances.
  auto bracketAsm = FindByName(model, "l-bracket-assembly");
  ASSERT_TRUE(bracketAsm);
  // Collects, in collection order, the placements of all instances that point at the bracket
  // assembly; the first one is the one checked.
  std::vector<KxPlacement3D> placements;
  for (const auto& item : KxCollectItems(model.Items()))
    if (auto* inst = dynamic_cast<const KxInstance*>(item.get()); inst && inst->Item() == bracketAsm)
      placements.push_back(inst->Placement());
  ASSERT_EQ(placements.size(), 2u);
  // The matrix is expected to hold its translation in elements 12, 13 and 14.
  const auto& e = placements[0].GetMatrix().Elements();
  EXPECT_NEAR(e[12], 5, 1e-9);
  EXPECT_NEAR(e[13], 125, 1e-9);
  EXPECT_NEAR(e[14], 20, 1e-9);

  const KxCube box = model.Items()[0]->GetCube();  // millimetres, as the file says
  EXPECT_NEAR(box.min[0], -10, 1e-3);
  EXPECT_NEAR(box.max[0], 190, 1e-3);
  EXPECT_NEAR(box.max[1], 150, 1e-3);
}

TEST(KernelStepImport, FaceColoursBecomeGridVisuals) {
  REQUIRE_SAMPLES();
  KxModel model;
  ASSERT_EQ(KxImportFile(Sample("step/red_cube_blue_cylinder.step"), model, KxConverterProperties{}), kKxOk);
  ASSERT_EQ(model.Count(), 2u);
  const std::map<std::string, uint32_t> expected = {{"red_cube", 0xFF2852DDu}, {"blue_cylinder", 0xFFB4613Bu}};  // the file's sRGB bytes
  for (const auto& [name, packed] : expected) {
    auto item = FindByName(model, name);
    ASSERT_TRUE(item) << name;
    KxMesh mesh;
    // Face colours are checked on the triangulation, because they arrive as per-grid visuals
    // rather than one item visual; every grid must carry the face's colour.
    ASSERT_TRUE(item->ComputeMesh(mesh, KxStepData{1, 0.5}));
    ASSERT_FALSE(mesh.Grids().empty());
    for (const auto& g : mesh.Grids()) {
      ASSERT_NE(g->Attributes().GetVisual(), nullptr) << name;
      EXPECT_EQ(g->Attributes().GetVisual()->diffuse.Pack(), packed) << name;
    }
  }
}

TEST(KernelIgesImport, SolidWithFaceColours) {
  REQUIRE_SAMPLES();
  KxModel model;
  ASSERT_EQ(KxImportFile(Sample("iges/occ22470.igs"), model, KxConverterProperties{}), kKxOk);
  ASSERT_EQ(model.Count(), 1u);
  auto solid = std::dynamic_pointer_cast<KxSolid>(model.Items()[0]);
  ASSERT_TRUE(solid);
  EXPECT_EQ(solid->FaceCount(), 18);
  int coloured = 0;
  // All 18 faces must carry their own visual, not just some of them.
  for (int i = 0; i < solid->FaceCount(); ++i) coloured += solid->GetFaceVisual(i) != nullptr;
  EXPECT_EQ(coloured, 18);
}

TEST(KernelBrepImport, CompoundPartsBecomeItems) {
  REQUIRE_SAMPLES();
  KxModel model;
  ASSERT_EQ(KxImportFile(Sample("brep/Motor-c.brep"), model, KxConverterProperties{}), kKxOk);
  // Each part of the BREP compound becomes its own top-level solid: 17 in this file.
  EXPECT_EQ(model.Count(), 17u);
  for (const auto& item : model.Items()) EXPECT_EQ(item->Kind(), kKxKindSolid);
}

TEST(KernelMeshImport, StlBinaryAndAsciiAgree) {
  REQUIRE_SAMPLES();
  // The binary and ASCII files describe the same gear, so both must give one mesh of 2444
  // triangles.
  for (const char* file : {"stl/gearwheel.bin.stl", "stl/gearwheel.ascii.stl"}) {
    KxModel model;
    ASSERT_EQ(KxImportFile(Sample(file), model, KxConverterProperties{}), kKxOk) << file;
    ASSERT_EQ(model.Count(), 1u);
    auto mesh = std::dynamic_pointer_cast<KxMesh>(model.Items()[0]);
    ASSERT_TRUE(mesh) << file;
    EXPECT_TRUE(mesh->IsMeshData());
    EXPECT_EQ(mesh->TriangleCount(), 2444u) << file;
  }
}

TEST(KernelMeshImport, ObjGroupsKeepTheirMaterials) {
  REQUIRE_SAMPLES();
  KxModel model;
  ASSERT_EQ(KxImportFile(Sample("obj/regr01/regr01.obj"), model, KxConverterProperties{}), kKxOk);
  const Census census = Count(model);
  // Each OBJ group becomes its own mesh item with its material's visual.
  EXPECT_EQ(census.meshes, 55);  // one per group
  std::set<uint32_t> colours;
  for (const auto& item : KxCollectItems(model.Items()))
    if (item->Kind() == kKxKindMesh) {
      ASSERT_NE(item->Attributes().GetVisual(), nullptr);
      colours.insert(item->Attributes().GetVisual()->diffuse.Pack());
    }
  EXPECT_GT(colours.size(), 1u);
  // With only 12 materials, at most 12 distinct colours can appear, and more than one shows the
  // materials were not merged.
  EXPECT_LE(colours.size(), 12u);  // the file defines 12 materials
}

TEST(KernelMeshImport, GltfSharesMeshesAndConvertsMetresToMillimetres) {
  REQUIRE_SAMPLES();
  KxModel engine;
  ASSERT_EQ(KxImportFile(Sample("gltf/2CylinderEngine.glb"), engine, KxConverterProperties{}), kKxOk);
  const Census census = Count(engine);
  EXPECT_GT(census.meshes, 0);
  EXPECT_EQ(census.solids, 0);
  int meshUses = 0;
  for (const auto& [item, uses] : census.uses)
    if (item->Kind() == kKxKindMesh) meshUses += uses;
  // Instances pointing at meshes outnumber the meshes, which shows that nodes share a mesh instead
  // of copying it.
  EXPECT_GT(meshUses, census.meshes);  // meshes are reused by several nodes

  KxModel box;
  ASSERT_EQ(KxImportFile(Sample("gltf/BoxTextured.glb"), box, KxConverterProperties{}), kKxOk);
  const KxCube c = box.Items()[0]->GetCube();
  // The box is 1 m wide in the file, so 1000 after conversion to millimetres.
  EXPECT_NEAR(c.max[0] - c.min[0], 1000, 1e-3);  // a 1 m box
  KxMesh mesh;
  ASSERT_TRUE(box.Items()[0]->ComputeMesh(mesh, KxStepData{}));
  EXPECT_EQ(mesh.TriangleCount(), 12u);
  ASSERT_EQ(mesh.Grids().size(), 1u);
  EXPECT_NE(mesh.Grids()[0]->Attributes().GetVisual(), nullptr);  // the textured material's base colour
}

TEST(KernelMeshImport, GltfNodesBecomePlacedInstancesWithTheirMaterials) {
  REQUIRE_SAMPLES();
  KxModel model;
  ASSERT_EQ(KxImportFile(Sample("gltf/ClearCoatTest/ClearCoatTest.gltf"), model, KxConverterProperties{}), kKxOk);
  ASSERT_GT(model.Count(), 1u);
  std::set<uint32_t> colours;
  size_t grids = 0, withVisual = 0;
  for (const auto& item : model.Items()) {
    // The top-level nodes arrive as instances, and each is triangulated to check that every grid
    // has a visual.
    EXPECT_EQ(item->Kind(), kKxKindInstance);  // top-level nodes keep their own placement
    KxMesh mesh;
    ASSERT_TRUE(item->ComputeMesh(mesh, KxStepData{}));
    for (const auto& g : mesh.Grids()) {
      ++grids;
      if (const KxVisual* v = g->Attributes().GetVisual()) {
        ++withVisual;
        colours.insert(v->diffuse.Pack());
      }
    }
  }
  EXPECT_GT(grids, 0u);
  EXPECT_EQ(withVisual, grids);  // every primitive has a material in this file
  EXPECT_GE(colours.size(), 2u);
}

// Writes a STEP file with a visible box and a hidden cylinder through OCCT's own writer.
std::string WriteStepWithHiddenPart(const kerneltest::ScratchDir& dir) {
  // Builds an XCAF document with two free shapes, a 10 mm box named "shown" and a cylinder named
  // "hidden" marked invisible, writes it as STEP, then closes the document. Returns the written
  // path.
  Handle(TDocStd_Document) doc;
  XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", doc);
  Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
  Handle(XCAFDoc_ColorTool) colors = XCAFDoc_DocumentTool::ColorTool(doc->Main());
  const TDF_Label box = shapes->AddShape(BRepPrimAPI_MakeBox(10, 10, 10).Shape(), false);
  TDataStd_Name::Set(box, "shown");
  const TDF_Label cyl = shapes->AddShape(BRepPrimAPI_MakeCylinder(2, 5).Shape(), false);
  TDataStd_Name::Set(cyl, "hidden");
  colors->SetVisibility(cyl, false);
  STEPCAFControl_Writer writer;
  const std::string path = dir.File("hidden.step");
  // EXPECT rather than ASSERT, because this helper returns a value.
  EXPECT_TRUE(writer.Transfer(doc, STEPControl_AsIs));
  EXPECT_EQ(writer.Write(path.c_str()), IFSelect_RetDone);
  XCAFApp_Application::GetApplication()->Close(doc);
  return path;
}

// The visibility flag in the STEP file must reach the item's attributes: the box stays visible and
// the cylinder does not.
TEST(KernelStepImport, HiddenItemsReportInvisible) {
  kerneltest::ScratchDir dir;
  const std::string path = WriteStepWithHiddenPart(dir);
  KxModel model;
  ASSERT_EQ(KxImportFile(path, model, KxConverterProperties{}), kKxOk);
  auto shown = FindByName(model, "shown");
  auto hidden = FindByName(model, "hidden");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(shown->Attributes().IsVisible());
  EXPECT_FALSE(hidden->Attributes().IsVisible());
}

TEST(KernelStepImport, LengthsArriveInMillimetresWhateverTheFileUnit) {
  kerneltest::ScratchDir dir;
  Handle(TDocStd_Document) doc;
  XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", doc);
  XCAFDoc_DocumentTool::ShapeTool(doc->Main())->AddShape(BRepPrimAPI_MakeBox(25.4, 50.8, 2.54).Shape(), false);
  const std::string path = dir.File("inch.step");
  {
    STEPCAFControl_Writer writer;  // defines the STEP settings on first use
    // The unit is set after the writer is built and before Transfer, so the transfer picks it up.
    ASSERT_TRUE(Interface_Static::SetCVal("write.step.unit", "INCH"));
    ASSERT_TRUE(writer.Transfer(doc, STEPControl_AsIs));
    ASSERT_EQ(writer.Write(path.c_str()), IFSelect_RetDone);
  }
  // The unit setting is process-wide, so it is set back to millimetres or later STEP writes in
  // this process would also use inches.
  Interface_Static::SetCVal("write.step.unit", "MM");
  XCAFApp_Application::GetApplication()->Close(doc);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // OCCT 7.6's document writer declares the unit and keeps the numbers: the file describes a
  // box of 25.4 x 50.8 x 2.54 inches.
  ASSERT_NE(text.find("INCH"), std::string::npos);
  // The coordinate 2.54 is checked unscaled in the text, which proves that any conversion comes
  // from the importer, not the writer.
  ASSERT_NE(text.find("(0.,0.,2.54)"), std::string::npos);

  KxModel model;
  ASSERT_EQ(KxImportFile(path, model, KxConverterProperties{}), kKxOk);
  const KxCube box = model.Items()[0]->GetCube();
  // For example, the width of 25.4 inches times 25.4 gives 645.16 mm.
  EXPECT_NEAR(box.max[0] - box.min[0], 25.4 * 25.4, 1e-3);
  EXPECT_NEAR(box.max[1] - box.min[1], 50.8 * 25.4, 1e-3);
  EXPECT_NEAR(box.max[2] - box.min[2], 2.54 * 25.4, 1e-3);
}

TEST(KernelIgesImport, SewingPermissionJoinsSurfaceModels) {
  REQUIRE_SAMPLES();
  // Default properties allow sewing (see the status test below); only keep turns it off.
  KxConverterProperties sew, keep;
  keep.SetPermission(kKxPermSewSurfaces, false);
  KxModel sewn, loose;
  ASSERT_EQ(KxImportFile(Sample("iges/hammer.iges"), sewn, sew), kKxOk);
  ASSERT_EQ(KxImportFile(Sample("iges/hammer.iges"), loose, keep), kKxOk);
  auto a = std::dynamic_pointer_cast<KxSolid>(sewn.Items()[0]);
  auto b = std::dynamic_pointer_cast<KxSolid>(loose.Items()[0]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->FaceCount(), b->FaceCount());
  // Sewing leaves the face count alone but merges coincident boundary edges, so the sewn solid has
  // fewer edges.
  EXPECT_LT(a->EdgeCount(), b->EdgeCount());  // shared boundaries became one edge
}

TEST(KernelImport, ExtensionsCompareWithoutCase) {
  REQUIRE_SAMPLES();
  kerneltest::ScratchDir dir;
  // Each copy of the same STEP sample, under upper-case, mixed-case or p21 names, must import as
  // one item.
  for (const char* name : {"screw.STEP", "screw.Stp", "screw.p21"}) {
    std::filesystem::copy_file(Sample("step/screw.step"), dir.path() / name);
    KxModel model;
    EXPECT_EQ(KxImportFile(dir.File(name), model, KxConverterProperties{}), kKxOk) << name;
    EXPECT_EQ(model.Count(), 1u) << name;
  }
}

TEST(KernelImport, StatusForUnknownAndMissingFiles) {
  KxModel model;
  // An unknown extension returns kKxErrNoReader even though the file is missing, while a known one
  // reaches the open and returns kKxErrOpen. A directory gets kKxErrNoReader.
  EXPECT_EQ(KxImportFile("/nonexistent/model.xyz", model, KxConverterProperties{}), kKxErrNoReader);
  EXPECT_EQ(KxImportFile("/nonexistent/model.step", model, KxConverterProperties{}), kKxErrOpen);
  EXPECT_EQ(KxImportFile("/tmp", model, KxConverterProperties{}), kKxErrNoReader);
  EXPECT_EQ(model.Count(), 0u);
  KxConverterProperties props;
  // Sewing is on by default and can be switched off per property set.
  EXPECT_TRUE(props.GetPermission(kKxPermSewSurfaces));
  props.SetPermission(kKxPermSewSurfaces, false);
  EXPECT_FALSE(props.GetPermission(kKxPermSewSurfaces));
}

// Records what the kernel reports.
class RecordingProgress : public KxProgress {
 public:
  // Records each value, then defers to the base class so its answer (which carries the cancel
  // state) is still returned.
  bool Progress(double value) override {
    values.push_back(value);
    return KxProgress::Progress(value);
  }
  void Success() override { ++successes; }
  void Stop() override { ++stops; }
  std::vector<double> values;
  int successes = 0, stops = 0;
};

TEST(KernelImport, ProgressIsReportedAndEndsInSuccessOrStop) {
  REQUIRE_SAMPLES();
  RecordingProgress ok;
  KxModel model;
  // A successful import reports values in [0, 1] and ends with exactly one Success and no Stop.
  ASSERT_EQ(KxImportFile(Sample("step/as1-oc-214.stp"), model, KxConverterProperties{}, &ok), kKxOk);
  ASSERT_FALSE(ok.values.empty());
  for (double v : ok.values) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
  EXPECT_EQ(ok.successes, 1);
  EXPECT_EQ(ok.stops, 0);

  kerneltest::ScratchDir dir;
  RecordingProgress bad;
  KxModel none;
  // A failed import ends with exactly one Stop and no Success.
  EXPECT_NE(KxImportFile(dir.Write("x.step", "garbage"), none, KxConverterProperties{}, &bad), kKxOk);
  EXPECT_EQ(bad.successes, 0);
  EXPECT_EQ(bad.stops, 1);
}

TEST(KernelImport, CancelledProgressStopsTheTransfer) {
  REQUIRE_SAMPLES();
  KxProgress progress;
  // Cancelling before the import begins makes the transfer return kKxErrCancelled.
  progress.SetCancelled(true);
  KxModel model;
  EXPECT_EQ(KxImportFile(Sample("step/as1-oc-214.stp"), model, KxConverterProperties{}, &progress), kKxErrCancelled);
}

TEST(KernelInspector, PrintsTreeAndHelp) {
  REQUIRE_SAMPLES();
  const std::string tool = (kerneltest::BuildDir() / "bin" / "vyrinspect").string();
  int status = -1;
  std::string out = kerneltest::RunTool(tool + " --help", status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("Usage: vyrinspect"), std::string::npos);

  // The tree output shows the root assembly, part names, a note for repeated shared items, the
  // mesh at the requested sag, and packed diffuse colours.
  out = kerneltest::RunTool(tool + " --sag 0.5 " + Sample("step/as1-oc-214.stp"), status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("#1 assembly (507)"), std::string::npos) << out;
  EXPECT_NE(out.find("name=\"nut\""), std::string::npos);
  EXPECT_NE(out.find("shared, shown above"), std::string::npos);
  EXPECT_NE(out.find("mesh at sag 0.5:"), std::string::npos);
  EXPECT_NE(out.find("diffuse=0xFF0000FF"), std::string::npos);

  // A negative sag and an unknown extension must both give a nonzero exit status.
  kerneltest::RunTool(tool + " --sag -1 x.step", status);
  EXPECT_NE(status, 0);
  kerneltest::RunTool(tool + " /nonexistent.xyz", status);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace vyr

// VRML 2.0 import on small scenes written here: placements, Material colours, USE sharing, face
// sets kept as their own facets, the parser's errors, Inline files; and the samples' mesh models
// written by OCCT's own VRML writer, read back with the same triangles.
#include <gtest/gtest.h>

#include <BRep_Builder.hxx>
#include <Poly_Triangulation.hxx>
#include <RWObj_CafReader.hxx>
#include <RWStl.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Face.hxx>
#include <VrmlAPI_Writer.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <BRep_Tool.hxx>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "kernel_test_util.h"
#include "vyr/kernel.h"

namespace vyr {
namespace {

using kerneltest::Sample;

// Bundles everything one import produces. The status starts at -1 so it is never mistaken for a
// status the import set.
struct Read {
  int status = -1;
  KxModel model;
  KxImportReport report;
};

// Writes the text to a file in the scratch folder under the given name and imports it. The report
// is filled in so tests can check the format and print the reader's message when the status is
// wrong.
Read ReadVrml(const kerneltest::ScratchDir& dir, const std::string& name, const std::string& text) {
  Read r;
  r.status = KxImportFile(dir.Write(name, text), r.model, KxConverterProperties{}, nullptr, &r.report);
  return r;
}

std::string NameOf(const KxItem& item) {
  // The name is read from the product attribute. An item without one gives an empty string, so
  // comparisons fail instead of crashing.
  auto info = std::dynamic_pointer_cast<KxProductInfo>(item.Attributes().Get(kKxAttrProduct));
  return info ? KxToUtf8(info->Name()) : std::string();
}

size_t Triangles(const KxModel& model) {
  KxMesh all;
  // Every item is meshed into the same mesh with the default step data, so the count is the
  // model's total.
  for (const auto& item : model.Items()) EXPECT_TRUE(item->ComputeMesh(all, KxStepData{}));
  return all.TriangleCount();
}

TEST(KernelVrml, TransformedBoxWithAColouredAppearance) {
  kerneltest::ScratchDir dir;
  const Read r = ReadVrml(dir, "lid.wrl", R"(#VRML V2.0 utf8
# a lid, turned a quarter about z and moved
DEF Lid Transform {
  translation 0.01 0.02 0.03
  rotation 0 0 1 1.5707963267948966
  children [
    Shape {
      appearance Appearance {
        material Material {
          diffuseColor 1 0 0  specularColor 0 0 1  ambientIntensity 0.4
          shininess 0.5  transparency 0.25
        }
      }
      geometry Box { size 0.002 0.004 0.006 }
    }
  ]
})");
  ASSERT_EQ(r.status, kKxOk) << r.report.message;
  EXPECT_EQ(r.report.format, KxFileFormat::Vrml);
  ASSERT_EQ(r.model.Count(), 1u);
  auto lid = std::dynamic_pointer_cast<KxInstance>(r.model.Items()[0]);
  ASSERT_TRUE(lid);
  EXPECT_EQ(NameOf(*lid), "Lid");
  // Metres become millimetres; the rotation takes x to y.
  const KxMatrix3D& m = lid->Placement().GetMatrix();
  EXPECT_NEAR(m(3, 0), 10, 1e-9);
  EXPECT_NEAR(m(3, 1), 20, 1e-9);
  EXPECT_NEAR(m(3, 2), 30, 1e-9);
  double x = 1, y = 0, z = 0;
  m.TransformVector(x, y, z);
  EXPECT_NEAR(x, 0, 1e-9);
  EXPECT_NEAR(y, 1, 1e-9);

  auto box = std::dynamic_pointer_cast<KxSolid>(lid->Item());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->FaceCount(), 6);
  // Size 0.002 0.004 0.006 m is 2 × 4 × 6 mm, so a box centred on its origin spans ±1, ±2 and ±3
  // mm.
  const KxCube own = box->GetCube();  // centred on its origin
  EXPECT_NEAR(own.min[0], -1, 1e-6);
  EXPECT_NEAR(own.max[1], 2, 1e-6);
  EXPECT_NEAR(own.max[2], 3, 1e-6);
  const KxCube placed = lid->GetCube();  // turned: x extent is the box's y extent
  // The quarter turn puts the box's y half-extent of 2 mm along x, around the 10 mm translation.
  EXPECT_NEAR(placed.min[0], 10 - 2, 1e-6);
  EXPECT_NEAR(placed.max[0], 10 + 2, 1e-6);
  EXPECT_NEAR(placed.max[1], 20 + 1, 1e-6);

  const KxVisual* v = box->Attributes().GetVisual();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->diffuse.Pack(), 0xFF0000FFu);
  EXPECT_EQ(v->specular.Pack(), 0xFFFF0000u);
  EXPECT_EQ(v->ambient.Pack(), 0xFF000066u);  // 0.4 of the diffuse red
  EXPECT_EQ(v->shininess, 64);
  // 255 × (1 − 0.25) = 191.25, and the opacity is checked as 191.
  EXPECT_EQ(v->opacity, 191);
}

TEST(KernelVrml, UseOfOneShapeTwiceIsOneSharedItem) {
  kerneltest::ScratchDir dir;
  const Read r = ReadVrml(dir, "pair.wrl", R"(#VRML V2.0 utf8
Transform { translation -0.005 0 0
  children DEF Bead Shape {
    appearance Appearance { material Material { diffuseColor 0 1 0 } }
    geometry Sphere { radius 0.001 }
  }
}
Transform { translation 0.005 0 0 children [ USE Bead ] }
Transform { translation 0 0.005 0 children [ Shape { geometry Sphere { radius 0.001 } } ] }
)");
  ASSERT_EQ(r.status, kKxOk) << r.report.message;
  ASSERT_EQ(r.model.Count(), 3u);
  auto left = std::dynamic_pointer_cast<KxInstance>(r.model.Items()[0]);
  auto right = std::dynamic_pointer_cast<KxInstance>(r.model.Items()[1]);
  auto other = std::dynamic_pointer_cast<KxInstance>(r.model.Items()[2]);
  ASSERT_TRUE(left && right && other);
  EXPECT_EQ(left->Item(), right->Item());  // one item, placed twice
  // Sharing follows only from USE, never from two geometries being equal.
  EXPECT_NE(left->Item(), other->Item());  // an equal sphere of its own is another item
  EXPECT_EQ(NameOf(*left->Item()), "Bead");
  EXPECT_NEAR(left->Placement().GetMatrix()(3, 0), -5, 1e-9);
  EXPECT_NEAR(right->Placement().GetMatrix()(3, 0), 5, 1e-9);
  ASSERT_NE(left->Item()->Attributes().GetVisual(), nullptr);
  EXPECT_EQ(left->Item()->Attributes().GetVisual()->diffuse.Pack(), 0xFF00FF00u);
  EXPECT_EQ(other->Item()->Attributes().GetVisual(), nullptr);  // no Material: the default applies
  EXPECT_EQ(KxCollectItems(r.model.Items()).size(), 5u);  // three instances, two spheres
}

// A square pyramid: one quad and four triangles.
constexpr const char* kPyramid = R"(#VRML V2.0 utf8
Shape {
  geometry IndexedFaceSet {
    coord Coordinate { point [ 0 0 0, 0.001 0 0, 0.001 0.001 0, 0 0.001 0, 0.0005 0.0005 0.001 ] }
    coordIndex [ 0 3 2 1 -1, 0 1 4 -1, 1 2 4 -1, 2 3 4 -1, 3 0 4 -1 ]
    %s
  }
})";

std::string Pyramid(const std::string& extra) {
  std::string text = kPyramid;
  // Replaces the single %s in the template. Pyramid("") leaves the face set with only its
  // coordinates and indices.
  return text.replace(text.find("%s"), 2, extra);
}

KxMeshPtr OnlyMesh(const Read& r) {
  EXPECT_EQ(r.model.Count(), 1u);
  // Gives null when the model does not hold exactly one item, so callers stop at their
  // ASSERT_TRUE.
  return r.model.Count() == 1 ? std::dynamic_pointer_cast<KxMesh>(r.model.Items()[0]) : nullptr;
}

TEST(KernelVrml, IndexedFaceSetKeepsItsFacets) {
  kerneltest::ScratchDir dir;
  {
    const Read r = ReadVrml(dir, "flat.wrl", Pyramid(""));
    ASSERT_EQ(r.status, kKxOk) << r.report.message;
    KxMeshPtr mesh = OnlyMesh(r);
    ASSERT_TRUE(mesh);
    EXPECT_TRUE(mesh->IsMeshData());
    ASSERT_EQ(mesh->Grids().size(), 1u);
    const KxGrid& grid = *mesh->Grids()[0];
    // The quad is split into two triangles, which with the four side triangles makes six.
    EXPECT_EQ(grid.TriangleCount(), 6u);
    // 4 base corners plus 4 × 3 side corners is 16 points, one per facet corner.
    EXPECT_EQ(grid.Points().size(), 16u);  // creaseAngle 0: every facet flat, corners apart
    ASSERT_EQ(grid.Normals().size(), grid.Points().size());
    // The base (0 3 2 1, counter-clockwise seen from below) faces down.
    uint32_t a, b, c;
    ASSERT_TRUE(grid.GetTriangle(0, a, b, c));
    EXPECT_NEAR(grid.Normals()[a].z, -1, 1e-6);
    // Only base corners 1 and 3, at (1, 0) and (0, 1), give a sum of 1, which also checks that the
    // points were scaled from metres.
    EXPECT_NEAR(grid.Points()[b].x + grid.Points()[b].y, 1, 1e-6);  // millimetres
    // Its own facets, not a tessellation: the mesh is the same at any sag.
    KxMesh coarse, fine;
    ASSERT_TRUE(mesh->ComputeMesh(coarse, KxStepData{1, 10}));
    ASSERT_TRUE(mesh->ComputeMesh(fine, KxStepData{1, 0.001}));
    EXPECT_EQ(coarse.TriangleCount(), 6u);
    EXPECT_EQ(fine.TriangleCount(), 6u);
  }
  {
    const Read r = ReadVrml(dir, "smooth.wrl", Pyramid("creaseAngle 3.2"));
    ASSERT_EQ(r.status, kKxOk) << r.report.message;
    KxMeshPtr mesh = OnlyMesh(r);
    ASSERT_TRUE(mesh);
    // With a crease angle beyond π no edge is a crease, so the five coordinates are shared and
    // each keeps one averaged normal.
    EXPECT_EQ(mesh->Grids()[0]->Points().size(), 5u);  // one smooth normal per corner
  }
  {
    const Read r = ReadVrml(dir, "cw.wrl", Pyramid("ccw FALSE"));
    ASSERT_EQ(r.status, kKxOk) << r.report.message;
    KxMeshPtr mesh = OnlyMesh(r);
    ASSERT_TRUE(mesh);
    const KxGrid& grid = *mesh->Grids()[0];
    uint32_t a, b, c;
    ASSERT_TRUE(grid.GetTriangle(0, a, b, c));
    EXPECT_NEAR(grid.Normals()[a].z, 1, 1e-6);  // the same corners seen from the other side
  }
  {
    // Indices past the coordinates drop their polygon, not the file.
    const Read r = ReadVrml(dir, "bad-index.wrl", Pyramid("").replace(Pyramid("").find("3 0 4 -1"), 8, "3 9 4 -1"));
    ASSERT_EQ(r.status, kKxOk) << r.report.message;
    KxMeshPtr mesh = OnlyMesh(r);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->TriangleCount(), 5u);
  }
}

TEST(KernelVrml, ParseFailuresCarryTheReadersText) {
  kerneltest::ScratchDir dir;
  struct Case {
    const char* name;
    const char* text;
    const char* says;
  };
  // The first three cases name a line. The truncated file is only checked up to "at line", because
  // the line where input runs out is not pinned down here.
  for (const Case& c : {
           Case{"short.wrl", "#VRML V2.0 utf8\nShape {\n geometry Box { size 1 2 } }\n",
                "VRML parse error at line 3: a number was expected"},
           Case{"use.wrl", "#VRML V2.0 utf8\nTransform { children [ USE Nothing ] }\n",
                "VRML parse error at line 2: USE names a node that was not defined"},
           Case{"old.wrl", "#VRML V1.0 ascii\nSeparator { Cube { } }\n",
                "VRML parse error at line 1: not a VRML 2.0 file (the first line must start with #VRML V2.0)"},
           Case{"cut.wrl", "#VRML V2.0 utf8\nTransform { children [ Shape { geometry Box { size 1 1 1 } }\n",
                "VRML parse error at line"},
       }) {
    const Read r = ReadVrml(dir, c.name, c.text);
    EXPECT_EQ(r.status, kKxErrFormat) << c.name;
    // rfind(prefix, 0) == 0 is a starts-with test, so the message may carry more text after the
    // expected part.
    EXPECT_EQ(r.report.message.rfind(c.says, 0), 0u) << c.name << ": " << r.report.message;
    // A failed parse keeps nothing from the file.
    EXPECT_EQ(r.model.Count(), 0u);
  }
  // A file that parses without error but has no geometry gets its own status and message, not a
  // format error.
  const Read empty = ReadVrml(dir, "nothing.wrl", "#VRML V2.0 utf8\nWorldInfo { title \"empty\" }\n");
  EXPECT_EQ(empty.status, kKxErrEmpty);
  EXPECT_EQ(empty.report.message, "The file holds no geometry");
}

TEST(KernelVrml, InlineFilesMustLieBesideTheModel) {
  kerneltest::ScratchDir dir;
  dir.Write("part.wrl", "#VRML V2.0 utf8\nShape { geometry Box { size 0.001 0.001 0.001 } }\n");
  // The included box is 1 mm wide, centred, and moved 10 mm, so its far side is at 10.5 mm.
  const Read ok = ReadVrml(dir, "top.wrl", "#VRML V2.0 utf8\nTransform { translation 0.01 0 0 children [ Inline { url \"part.wrl\" } ] }\n");
  ASSERT_EQ(ok.status, kKxOk) << ok.report.message;
  ASSERT_EQ(ok.model.Count(), 1u);
  EXPECT_NEAR(ok.model.Items()[0]->GetCube().max[0], 10.5, 1e-6);

  // A symlink beside the model that leads out of its folder is refused like the path it names.
  std::filesystem::create_symlink("/etc/hostname", dir.File("hostname.wrl"));
  // Absolute paths, paths into a parent folder, a missing file, a device, a remote url and the
  // outward link all get the same message with the url quoted back.
  for (const std::string url : {"/etc/hostname", "../part.wrl", "missing.wrl", "/dev/stdin", "http://example.com/a.wrl",
                                "hostname.wrl"}) {
    const Read r = ReadVrml(dir, "outside.wrl", "#VRML V2.0 utf8\nInline { url [ \"" + url + "\" ] }\n");
    EXPECT_EQ(r.status, kKxErrFormat) << url;
    EXPECT_EQ(r.report.message, "The model refers to \"" + url + "\" (VRML Inline), which is not a file beside it");
  }
  // A file that pulls itself in is refused, not followed.
  const Read loop = ReadVrml(dir, "loop.wrl", "#VRML V2.0 utf8\nInline { url \"loop.wrl\" }\n");
  EXPECT_EQ(loop.status, kKxErrFormat);
  EXPECT_NE(loop.report.message.find("include each other"), std::string::npos) << loop.report.message;
  // Urls elsewhere (a texture) and in comments are no concern.
  const Read texture = ReadVrml(dir, "tex.wrl", R"(#VRML V2.0 utf8
# Inline { url "/etc/hostname" }
Shape { appearance Appearance { texture ImageTexture { url "/elsewhere/wood.png" } }
        geometry Box { size 0.001 0.001 0.001 } })");
  EXPECT_EQ(texture.status, kKxOk) << texture.report.message;
}

// The parser reads an Inline file again for every Inline node naming it: files that name the
// next one 20 times, four deep, would be read 8420 times. The reads are counted first.
TEST(KernelVrml, InlineFanOutIsCountedBeforeParsing) {
  kerneltest::ScratchDir dir;
  dir.Write("f3.wrl", "#VRML V2.0 utf8\nShape { geometry Box { size 0.001 0.001 0.001 } }\n");
  // Writes the chain from the leaf up: level 2 writes f2 naming f3 twenty times, level 1 writes f1
  // naming f2, and level 0 imports f0 naming f1. 20 + 400 + 8000 reads is far past the limit of
  // 1000.
  for (int level = 2; level >= 0; --level) {
    std::string text = "#VRML V2.0 utf8\n";
    for (int i = 0; i < 20; ++i) text += "Inline { url \"f" + std::to_string(level + 1) + ".wrl\" }\n";
    if (level > 0) dir.Write("f" + std::to_string(level) + ".wrl", text);
    if (level == 0) {
      const Read r = ReadVrml(dir, "f0.wrl", text);
      EXPECT_EQ(r.status, kKxErrFormat);
      EXPECT_EQ(r.report.message, "The model expands to more than 1000 VRML Inline files");
    }
  }
  // Starting one level lower stays well under the limit and must still import.
  const Read fine = ReadVrml(dir, "f1-only.wrl", "#VRML V2.0 utf8\nInline { url \"f2.wrl\" }\n");  // 20 reads
  EXPECT_EQ(fine.status, kKxOk) << fine.report.message;
}

TEST(KernelVrml, DeepNestingIsRefusedBeforeParsing) {
  kerneltest::ScratchDir dir;
  std::string text = "#VRML V2.0 utf8\n";
  // 5000 nested Groups exceed the limit of 256 many times over, and this is found before the nodes
  // are parsed.
  for (int i = 0; i < 5000; ++i) text += "Group { children [ ";
  text += "Shape { geometry Box { } }";
  for (int i = 0; i < 5000; ++i) text += "] } ";
  const Read r = ReadVrml(dir, "deep.wrl", text);
  EXPECT_EQ(r.status, kKxErrFormat);
  EXPECT_EQ(r.report.message, "VRML nodes nest deeper than 256 levels");

  std::string fine = "#VRML V2.0 utf8\n";
  // Fifty levels are well under the limit, and each Transform moves a further 1 mm along x.
  for (int i = 0; i < 50; ++i) fine += "Transform { translation 0.001 0 0 children [ ";
  fine += "Shape { geometry Box { size 0.001 0.001 0.001 } }";
  for (int i = 0; i < 50; ++i) fine += "] } ";
  const Read ok = ReadVrml(dir, "nested.wrl", fine);
  ASSERT_EQ(ok.status, kKxOk) << ok.report.message;
  // The 0.5 past 50 is the half-width of the 1 mm box.
  EXPECT_NEAR(ok.model.Items()[0]->GetCube().max[0], 50.5, 1e-6);  // fifty millimetre steps
}

TEST(KernelVrml, NamedByContentAndExtension) {
  kerneltest::ScratchDir dir;
  const std::string text = "#VRML V2.0 utf8\nShape { geometry Box { size 0.001 0.001 0.001 } }\n";
  EXPECT_EQ(KxFormatFromExtension("/m/a.WRL"), KxFileFormat::Vrml);
  EXPECT_EQ(KxFormatFromExtension("/m/a.vrml"), KxFileFormat::Vrml);
  // Content detection needs the V2.0 header; a V1.0 header is not recognised.
  EXPECT_EQ(KxFormatFromContent(dir.Write("a", text)), KxFileFormat::Vrml);
  EXPECT_EQ(KxFormatFromContent(dir.Write("b", "#VRML V1.0 ascii\n")), KxFileFormat::Unknown);
  // The .step extension disagrees with the content, and the import follows the content and reports
  // that it did so.
  const Read r = ReadVrml(dir, "model-1.step", text);
  EXPECT_EQ(r.status, kKxOk) << r.report.message;
  EXPECT_TRUE(r.report.byContent);
}

// Writes a document as VRML with OCCT's own writer, in metres as the format wants.
std::string WriteWithOcct(const Handle(TDocStd_Document)& doc, const std::string& path) {
  VrmlAPI_Writer writer;
  EXPECT_TRUE(writer.WriteDoc(doc, path.c_str(), 0.001));
  return path;
}

size_t DocumentTriangles(const Handle(TDocStd_Document)& doc) {
  TDF_LabelSequence labels;
  // Only free, top-level shapes are counted, so a shape placed inside another is not counted
  // twice.
  XCAFDoc_DocumentTool::ShapeTool(doc->Main())->GetFreeShapes(labels);
  size_t count = 0;
  for (const TDF_Label& label : labels) {
    for (TopExp_Explorer ex(XCAFDoc_ShapeTool::GetShape(label), TopAbs_FACE); ex.More(); ex.Next()) {
      TopLoc_Location loc;
      const Handle(Poly_Triangulation)& tri = BRep_Tool::Triangulation(TopoDS::Face(ex.Current()), loc);
      // Faces without a triangulation add nothing.
      if (!tri.IsNull()) count += tri->NbTriangles();
    }
  }
  return count;
}

TEST(KernelVrml, SampleMeshesWrittenByOcctReadBackWithTheirTriangles) {
  REQUIRE_SAMPLES();
  kerneltest::ScratchDir dir;
  Handle(XCAFApp_Application) app = XCAFApp_Application::GetApplication();

  // An STL model: its triangulation as one face of a document.
  KxModel stl;
  ASSERT_EQ(KxImportFile(Sample("stl/gearwheel.bin.stl"), stl, KxConverterProperties{}), kKxOk);
  const size_t stlTriangles = Triangles(stl);
  ASSERT_EQ(stlTriangles, 2444u);
  {
    Handle(Poly_Triangulation) tri = RWStl::ReadFile(Sample("stl/gearwheel.bin.stl").c_str());
    ASSERT_FALSE(tri.IsNull());
    TopoDS_Face face;
    // The face carries only the triangulation, with no surface beneath it, so its triangles are
    // written as they are.
    BRep_Builder().MakeFace(face, tri);
    Handle(TDocStd_Document) doc;
    app->NewDocument("MDTV-XCAF", doc);
    // Passing false adds the face as it is, without expanding it into an assembly.
    XCAFDoc_DocumentTool::ShapeTool(doc->Main())->AddShape(face, false);
    const std::string path = WriteWithOcct(doc, dir.File("gearwheel.wrl"));
    app->Close(doc);
    KxModel back;
    KxImportReport report;
    ASSERT_EQ(KxImportFile(path, back, KxConverterProperties{}, nullptr, &report), kKxOk) << report.message;
    // Going from STL to document to VRML and back to the model must keep every triangle.
    EXPECT_EQ(Triangles(back), stlTriangles);
    const KxCube a = stl.Items()[0]->GetCube();
    KxCube b;
    // The import may produce several items, so the box of all of them is compared with the STL's
    // single item.
    for (const auto& item : back.Items()) b.Add(item->GetCube());
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(a.min[k], b.min[k], 1e-3);  // millimetres there and back
      EXPECT_NEAR(a.max[k], b.max[k], 1e-3);
    }
  }

  // An OBJ model of many groups and materials.
  {
    Handle(TDocStd_Document) doc;
    app->NewDocument("MDTV-XCAF", doc);
    RWObj_CafReader reader;
    reader.SetDocument(doc);
    // Both units are millimetres, so the OBJ is read unscaled. Scaling then happens only in the
    // writer (to metres) and in the import (back to millimetres).
    reader.SetSystemLengthUnit(0.001);
    reader.SetFileLengthUnit(0.001);
    ASSERT_TRUE(reader.Perform(Sample("obj/regr01/regr01.obj").c_str(), Message_ProgressRange()));
    const size_t objTriangles = DocumentTriangles(doc);
    ASSERT_GT(objTriangles, 0u);
    const std::string path = WriteWithOcct(doc, dir.File("regr01.wrl"));
    app->Close(doc);
    KxModel back;
    KxImportReport report;
    ASSERT_EQ(KxImportFile(path, back, KxConverterProperties{}, nullptr, &report), kKxOk) << report.message;
    // The writer's triangles must come back unchanged through the VRML import, across all the
    // groups and materials.
    EXPECT_EQ(Triangles(back), objTriangles);
  }
}

}  // namespace
}  // namespace vyr

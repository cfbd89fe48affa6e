// Colours and names as OCCT's own XCAF reading gives them: small STEP and IGES files are written
// at test time with the XCAF writers, then read both through the plugin and through OCCT, and
// the two are compared (triangles per colour, names of the top-level shapes).
#include <gtest/gtest.h>

#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRep_Builder.hxx>
#include <BRep_Tool.hxx>
#include <IGESCAFControl_Reader.hxx>
#include <IGESCAFControl_Writer.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <STEPCAFControl_Writer.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopTools_IndexedMapOfShape.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Compound.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <XCAFPrs.hxx>
#include <XCAFPrs_IndexedDataMapOfShapeStyle.hxx>
#include <XCAFPrs_Style.hxx>

#include <map>
#include <set>

#include "fixtures.h"

namespace plugintest {
namespace {

Handle(TDocStd_Document) NewDoc() {
  Handle(TDocStd_Document) doc;
  XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", doc);
  return doc;
}

// Navy or silver, told apart by red: the two colours of the fixture.
const char* ColourName(double red) { return red < 0.25 ? "navy" : "silver"; }

// A compound holding one box; the box's solid is silver and one of its faces navy. The face's
// label comes first, so a reader that applies labels in their order paints the face silver.
std::string WriteColouredStep(const TempDir& dir) {
  Handle(TDocStd_Document) doc = NewDoc();
  Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
  Handle(XCAFDoc_ColorTool) colours = XCAFDoc_DocumentTool::ColorTool(doc->Main());
  const TopoDS_Shape box = BRepPrimAPI_MakeBox(10, 20, 30).Shape();
  TopoDS_Compound compound;
  BRep_Builder builder;
  builder.MakeCompound(compound);
  builder.Add(compound, box);
  const TDF_Label top = shapes->AddShape(compound, false);
  TDataStd_Name::Set(top, "part");
  TopExp_Explorer face(box, TopAbs_FACE);
  const TDF_Label faceLabel = shapes->AddSubShape(top, face.Current());
  colours->SetColor(faceLabel, Quantity_Color(0.0, 0.0, 0.5, Quantity_TOC_sRGB), XCAFDoc_ColorSurf);
  TopExp_Explorer solid(compound, TopAbs_SOLID);
  const TDF_Label solidLabel = shapes->AddSubShape(top, solid.Current());
  colours->SetColor(solidLabel, Quantity_Color(0.75, 0.75, 0.75, Quantity_TOC_sRGB), XCAFDoc_ColorSurf);
  const std::string path = (dir / "coloured.step").string();
  STEPCAFControl_Writer writer;
  writer.SetColorMode(true);
  writer.SetNameMode(true);
  EXPECT_TRUE(writer.Transfer(doc, STEPControl_AsIs));
  EXPECT_EQ(writer.Write(path.c_str()), IFSelect_RetDone);
  XCAFApp_Application::GetApplication()->Close(doc);
  return path;
}

// Triangles per colour as OCCT resolves the styles of a file's shapes (XCAFPrs, the same
// resolution its own viewer uses), meshed with BRepMesh.
std::map<std::string, size_t> OcctTrianglesPerColour(const std::string& path) {
  Handle(TDocStd_Document) doc = NewDoc();
  STEPCAFControl_Reader reader;
  reader.SetColorMode(true);
  EXPECT_EQ(reader.ReadFile(path.c_str()), IFSelect_RetDone);
  EXPECT_TRUE(reader.Transfer(doc));
  Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
  TDF_LabelSequence roots;
  shapes->GetFreeShapes(roots);
  std::map<std::string, size_t> out;
  for (const TDF_Label& root : roots) {
    XCAFPrs_IndexedDataMapOfShapeStyle styles;
    XCAFPrs::CollectStyleSettings(root, TopLoc_Location(), styles);
    const TopoDS_Shape shape = XCAFDoc_ShapeTool::GetShape(root);
    BRepMesh_IncrementalMesh(shape, 1.0);
    // A face's style is its own, else that of the nearest shape around it that has one.
    for (TopExp_Explorer ex(shape, TopAbs_FACE); ex.More(); ex.Next()) {
      const TopoDS_Face& face = TopoDS::Face(ex.Current());
      std::optional<Quantity_Color> colour;
      if (styles.Contains(face) && styles.FindFromKey(face).IsSetColorSurf()) {
        colour = styles.FindFromKey(face).GetColorSurf();
      } else {
        for (TopAbs_ShapeEnum around : {TopAbs_SHELL, TopAbs_SOLID, TopAbs_COMPOUND}) {
          for (TopExp_Explorer up(shape, around); up.More() && !colour; up.Next()) {
            TopTools_IndexedMapOfShape inside;
            TopExp::MapShapes(up.Current(), TopAbs_FACE, inside);
            if (inside.Contains(face) && styles.Contains(up.Current()) && styles.FindFromKey(up.Current()).IsSetColorSurf())
              colour = styles.FindFromKey(up.Current()).GetColorSurf();
          }
          if (colour) break;
        }
      }
      if (!colour) continue;
      TopLoc_Location loc;
      Handle(Poly_Triangulation) tri = BRep_Tool::Triangulation(face, loc);
      if (tri.IsNull()) continue;
      Standard_Real r, g, b;
      colour->Values(r, g, b, Quantity_TOC_sRGB);
      out[ColourName(r)] += static_cast<size_t>(tri->NbTriangles());
    }
  }
  XCAFApp_Application::GetApplication()->Close(doc);
  return out;
}

// Triangles per colour in what the plugin builds.
std::map<std::string, size_t> PluginTrianglesPerColour(Plugin& plugin, Model* model) {
  RepresentationsResult* result = plugin.BuildRepresentations(model, ProgressStruct{});
  EXPECT_NE(result, nullptr);
  std::map<std::string, size_t> out;
  if (result == nullptr) return out;
  for (uint32_t r = 0; r < result->repsCount; ++r) {
    const Geometry* g = result->reps[r]->geometry;
    for (uint64_t f = 0; f < g->facesCount; ++f) {
      const Material& m = result->materials[g->faces[f]->frontMaterial];
      out[ColourName((m.diffuse & 0xFF) / 255.0)] += g->faces[f]->size / 3;
    }
  }
  return out;
}

TEST(ImportPluginFidelity, FaceColourWinsOverItsSolidColour) {
  TempDir dir;
  const std::string path = WriteColouredStep(dir);
  const auto expected = OcctTrianglesPerColour(path);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected.at("navy"), 2u);     // the one face
  EXPECT_EQ(expected.at("silver"), 10u);  // the other five
  Plugin& plugin = Plugin::Get();
  plugin.Init({{"progress_pause_ms", "0"}});
  StderrCapture quiet;
  Model* model = plugin.Load(path);
  quiet.Finish();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(PluginTrianglesPerColour(plugin, model), expected);
  plugin.CloseModel(model);
}

// An IGES file with several named top-level shapes: each becomes a node with its name, as OCCT
// names them.
TEST(ImportPluginFidelity, IgesTopLevelShapesKeepTheirNames) {
  TempDir dir;
  const std::string path = (dir / "parts.igs").string();
  {
    Handle(TDocStd_Document) doc = NewDoc();
    Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
    const char* names[] = {"bolt", "nut", "washer"};
    for (int i = 0; i < 3; ++i) {
      gp_Trsf move;
      move.SetTranslation(gp_Vec(40.0 * i, 0, 0));
      const TopoDS_Shape box = BRepPrimAPI_MakeBox(10 + i, 10, 10).Shape().Moved(TopLoc_Location(move));
      TDataStd_Name::Set(shapes->AddShape(box, false), names[i]);
    }
    IGESCAFControl_Writer writer;
    writer.SetNameMode(true);
    ASSERT_TRUE(writer.Transfer(doc));
    ASSERT_TRUE(writer.Write(path.c_str()));
    XCAFApp_Application::GetApplication()->Close(doc);
  }
  std::multiset<std::string> occtNames;
  {
    Handle(TDocStd_Document) doc = NewDoc();
    IGESCAFControl_Reader reader;
    reader.SetNameMode(true);
    ASSERT_EQ(reader.ReadFile(path.c_str()), IFSelect_RetDone);
    ASSERT_TRUE(reader.Transfer(doc));
    TDF_LabelSequence roots;
    XCAFDoc_DocumentTool::ShapeTool(doc->Main())->GetFreeShapes(roots);
    for (const TDF_Label& root : roots) {
      Handle(TDataStd_Name) name;
      if (root.FindAttribute(TDataStd_Name::GetID(), name)) occtNames.insert(TCollection_AsciiString(name->Get()).ToCString());
    }
    XCAFApp_Application::GetApplication()->Close(doc);
  }
  ASSERT_EQ(occtNames.size(), 3u);

  Plugin& plugin = Plugin::Get();
  plugin.Init({{"progress_pause_ms", "0"}});
  StderrCapture quiet;
  Model* model = plugin.Load(path);
  quiet.Finish();
  ASSERT_NE(model, nullptr);
  std::multiset<std::string> pluginNames;
  size_t placements = 0;
  for (const Node* node : Walk(model->root)) {
    if (node->representation != 0) ++placements;
    if (Attr(node, "name") != "<none>") pluginNames.insert(Attr(node, "name"));
  }
  EXPECT_EQ(pluginNames, occtNames);
  EXPECT_EQ(placements, 3u);
  plugin.CloseModel(model);
}

}  // namespace
}  // namespace plugintest

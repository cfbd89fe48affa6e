// Reads a STEP file with OCCT (lengths in millimetres, as the import writes them) and prints
// OCCT's own measures of its edges and planar faces as JSON, for the viewer's measure test:
//   occt_measures <file.step>
// {"edges":[{"kind":"line"|"circle"|"other","length","start","end","mid",
//            "radius","centre","axis" (circles)}],
//  "faces":[{"normal","inside"}]} — every placement of a shape counted once, in world coordinates.
#include <BRepAdaptor_Curve.hxx>
#include <BRepAdaptor_Surface.hxx>
#include <BRepClass_FaceClassifier.hxx>
#include <BRepGProp.hxx>
#include <BRep_Tool.hxx>
#include <GCPnts_AbscissaPoint.hxx>
#include <GProp_GProps.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Interface_Static.hxx>
#include <STEPControl_Controller.hxx>
#include <STEPControl_Reader.hxx>
#include <TopExp.hxx>
#include <TopTools_IndexedMapOfShape.hxx>
#include <TopoDS.hxx>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

nlohmann::json point(const gp_XYZ& p) { return {p.X(), p.Y(), p.Z()}; }

nlohmann::json edgeMeasures(const TopoDS_Edge& edge) {
  BRepAdaptor_Curve curve(edge);  // in world coordinates: the edge's location applied
  const double first = curve.FirstParameter();
  const double last = curve.LastParameter();
  nlohmann::json out = {
      {"length", GCPnts_AbscissaPoint::Length(curve)},
      {"start", point(curve.Value(first).XYZ())},
      {"end", point(curve.Value(last).XYZ())},
      {"mid", point(curve.Value((first + last) / 2).XYZ())},
  };
  switch (curve.GetType()) {
    case GeomAbs_Line:
      out["kind"] = "line";
      break;
    case GeomAbs_Circle: {
      const gp_Circ circle = curve.Circle();
      out["kind"] = "circle";
      out["radius"] = circle.Radius();
      out["centre"] = point(circle.Location().XYZ());
      out["axis"] = point(circle.Axis().Direction().XYZ());
      break;
    }
    default:
      out["kind"] = "other";
  }
  return out;
}

// A planar face's outward normal and a point inside it (its centre of area when that lies on
// the face), or null.
nlohmann::json faceMeasures(const TopoDS_Face& face) {
  BRepAdaptor_Surface surface(face);
  if (surface.GetType() != GeomAbs_Plane) return nullptr;
  gp_Dir normal = surface.Plane().Axis().Direction();
  if (face.Orientation() == TopAbs_REVERSED) normal.Reverse();
  GProp_GProps props;
  BRepGProp::SurfaceProperties(face, props);
  const gp_Pnt centre = props.CentreOfMass();
  BRepClass_FaceClassifier inside(face, centre, 1e-6);
  if (inside.State() != TopAbs_IN) return nullptr;
  return {{"normal", point(normal.XYZ())}, {"inside", point(centre.XYZ())}, {"area", props.Mass()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: occt_measures <file.step>\n");
    return 2;
  }
  STEPControl_Controller::Init();
  STEPControl_Reader reader;
  Interface_Static::SetCVal("xstep.cascade.unit", "MM");
  if (reader.ReadFile(argv[1]) != IFSelect_RetDone || reader.TransferRoots() == 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const TopoDS_Shape shape = reader.OneShape();
  nlohmann::json doc = {{"edges", nlohmann::json::array()}, {"faces", nlohmann::json::array()}};
  TopTools_IndexedMapOfShape edges;  // an edge at two placements is two keys
  TopExp::MapShapes(shape, TopAbs_EDGE, edges);
  for (int i = 1; i <= edges.Extent(); ++i) {
    const TopoDS_Edge& edge = TopoDS::Edge(edges(i));
    if (!BRep_Tool::Degenerated(edge)) doc["edges"].push_back(edgeMeasures(edge));
  }
  TopTools_IndexedMapOfShape faces;
  TopExp::MapShapes(shape, TopAbs_FACE, faces);
  for (int i = 1; i <= faces.Extent(); ++i) {
    nlohmann::json f = faceMeasures(TopoDS::Face(faces(i)));
    if (!f.is_null()) doc["faces"].push_back(std::move(f));
  }
  std::printf("%s\n", doc.dump().c_str());
  return 0;
}

// Solids: OCCT shapes, their boxes and their tessellation with BRepMesh.
#include "solid_impl.h"

#include <BRepAdaptor_Surface.hxx>
#include <BRepBndLib.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakeSphere.hxx>
#include <BRepTools.hxx>
#include <BRep_Tool.hxx>
#include <Bnd_Box.hxx>
#include <GeomLProp_SLProps.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Geom_Surface.hxx>
#include <Poly_PolygonOnTriangulation.hxx>
#include <Poly_Polygon3D.hxx>
#include <Poly_Triangulation.hxx>
#include <Standard_Failure.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopTools_IndexedDataMapOfShapeListOfShape.hxx>
#include <TopoDS.hxx>

#include <cmath>
#include <fstream>
#include <sstream>

#include "mesh_util.h"

namespace vyr {

namespace {

KxPoint3f ToPoint(const gp_XYZ& p) {
  return {static_cast<float>(p.X()), static_cast<float>(p.Y()), static_cast<float>(p.Z())};
}

// Unit normal of the exact surface at a node's UV, or nothing where it is undefined.
std::optional<gp_Dir> SurfaceNormal(const Handle(Geom_Surface)& surface, const gp_Pnt2d& uv) {
  // Evaluates first derivatives at the node's UV with resolution 1e-9; at singular points such as
  // a sphere's poles the normal is undefined, and FaceGrid then falls back to the triangulation's
  // normals or the triangle sums.
  GeomLProp_SLProps props(surface, uv.X(), uv.Y(), 1, 1e-9);
  if (!props.IsNormalDefined()) return std::nullopt;
  return props.Normal();
}

// Per-node normals from the triangles around each node (area weighted).
std::vector<gp_XYZ> TriangleNormals(const Handle(Poly_Triangulation)& tri) {
  // OCCT numbers nodes from 1, so node k adds into slot k-1. The cross product's length is twice
  // the triangle's area, so summing it unnormalised weights by area: (0,0,0),(1,0,0),(0,1,0) adds
  // (0,0,1) to each corner. Normalisation is left to FaceGrid.
  std::vector<gp_XYZ> normals(tri->NbNodes(), gp_XYZ(0, 0, 0));
  for (int t = 1; t <= tri->NbTriangles(); ++t) {
    int n[3];
    tri->Triangle(t).Get(n[0], n[1], n[2]);
    const gp_XYZ a = tri->Node(n[0]).XYZ(), b = tri->Node(n[1]).XYZ(), c = tri->Node(n[2]).XYZ();
    const gp_XYZ cross = (b - a).Crossed(c - a);
    for (int k : n) normals[k - 1] += cross;
  }
  return normals;
}

// One grid for a face's triangulation, in the shape's coordinates, outward oriented.
KxGridPtr FaceGrid(const TopoDS_Face& face, bool useSurface) {
  // The triangulation's nodes are in the face's local frame; `loc` receives that frame, and its
  // transformation is applied to every point and normal below.
  TopLoc_Location loc;
  const Handle(Poly_Triangulation)& tri = BRep_Tool::Triangulation(face, loc);
  // A face that was never meshed, or meshed to nothing, gives no grid; callers skip it.
  if (tri.IsNull() || tri->NbTriangles() == 0) return nullptr;
  const gp_Trsf trsf = loc.Transformation();
  const bool reversed = face.Orientation() == TopAbs_REVERSED;
  auto grid = std::make_shared<KxGrid>();
  const int nodes = tri->NbNodes();
  grid->Points().reserve(nodes);
  for (int i = 1; i <= nodes; ++i) grid->Points().push_back(ToPoint(tri->Node(i).Transformed(trsf).XYZ()));

  Handle(Geom_Surface) surface;
  // The exact normal is evaluated at each node's UV, so the surface is only fetched when the
  // triangulation carries UV nodes and the caller asked for it.
  if (useSurface && tri->HasUVNodes()) {
    TopLoc_Location surfLoc;
    surface = BRep_Tool::Surface(face, surfLoc);
  }
  // Computed for every face, even when the surface or stored normals cover all nodes.
  const std::vector<gp_XYZ> fallback = TriangleNormals(tri);
  grid->Normals().reserve(nodes);
  for (int i = 1; i <= nodes; ++i) {
    gp_XYZ n;
    std::optional<gp_Dir> exact;
    if (!surface.IsNull()) exact = SurfaceNormal(surface, tri->UVNode(i));
    if (exact) {
      // The surface normal is in the face's own (surface) frame; the triangulation's node
      // frame is the same, so the location applies to both. Orientation per face.
      n = exact->Transformed(trsf).XYZ();
      if (reversed) n.Reverse();
    } else if (tri->HasNormals()) {
      n = tri->Normal(i).Transformed(trsf).XYZ();
      if (reversed) n.Reverse();
    } else {
      n = fallback[i - 1];
      // gp_Dir throws on a zero vector, so a node whose triangles are all degenerate gets +Z
      // before the location is applied.
      n = gp_Dir(n.Modulus() > 1e-300 ? n : gp_XYZ(0, 0, 1)).Transformed(trsf).XYZ();
      if (reversed) n.Reverse();
    }
    const double len = n.Modulus();
    // Every stored normal leaves here at unit length, +Z where its length vanishes.
    n = len > 1e-300 ? n / len : gp_XYZ(0, 0, 1);
    grid->Normals().push_back(ToPoint(n));
  }
  auto& idx = grid->Indices();
  idx.reserve(3 * tri->NbTriangles());
  for (int t = 1; t <= tri->NbTriangles(); ++t) {
    int a, b, c;
    tri->Triangle(t).Get(a, b, c);
    // Swapping the second and third corners flips the winding of a reversed face to match its
    // flipped normals: corners (1,2,3) become (1,3,2).
    if (reversed) std::swap(b, c);
    // OCCT's 1-based node numbers become the grid's 0-based point indices.
    idx.insert(idx.end(), {static_cast<uint32_t>(a - 1), static_cast<uint32_t>(b - 1), static_cast<uint32_t>(c - 1)});
  }
  return grid;
}

// The edge's polyline: its polygon on the triangulation of an adjacent face (so it lies on the
// face mesh), else its own 3D polygon.
KxPolylinePtr EdgePolyline(const TopoDS_Edge& edge, const TopTools_ListOfShape* faces) {
  // Degenerated edges, such as the seam collapsed at a sphere's pole, give no polyline.
  if (BRep_Tool::Degenerated(edge)) return nullptr;
  auto line = std::make_shared<KxPolyline>();
  // The first adjacent face whose triangulation carries a polygon for this edge wins; its nodes
  // index that face's triangulation, so the polyline's points are points of that face's grid.
  if (faces != nullptr) {
    for (const TopoDS_Shape& f : *faces) {
      TopLoc_Location loc;
      const Handle(Poly_Triangulation)& tri = BRep_Tool::Triangulation(TopoDS::Face(f), loc);
      if (tri.IsNull()) continue;
      const Handle(Poly_PolygonOnTriangulation)& poly = BRep_Tool::PolygonOnTriangulation(edge, tri, loc);
      if (poly.IsNull()) continue;
      const gp_Trsf trsf = loc.Transformation();
      for (int i = 1; i <= poly->NbNodes(); ++i)
        line->Points().push_back(ToPoint(tri->Node(poly->Node(i)).Transformed(trsf).XYZ()));
      return line;
    }
  }
  // Used when no adjacent face carries the edge, or `faces` is null because the edge has no face
  // ancestor.
  TopLoc_Location loc;
  const Handle(Poly_Polygon3D)& poly = BRep_Tool::Polygon3D(edge, loc);
  if (poly.IsNull()) return nullptr;
  const gp_Trsf trsf = loc.Transformation();
  for (int i = 1; i <= poly->NbNodes(); ++i) line->Points().push_back(ToPoint(poly->Nodes()(i).Transformed(trsf).XYZ()));
  return line;
}

// Builds the mesh of a triangulated solid.
std::shared_ptr<KxMesh> ExtractMesh(const KxSolid::Impl& impl) {
  auto mesh = std::make_shared<KxMesh>();
  // Set false here for meshes of exact solids; MeshFromTriangulatedShape sets true for
  // triangulation-only shapes.
  mesh->SetMeshData(false);
  // `faces` counts from 1 and faceVisuals from 0; MakeSolid sizes faceVisuals to the face count,
  // so i-1 is always in range.
  for (int i = 1; i <= impl.faces.Extent(); ++i) {
    KxGridPtr grid = FaceGrid(TopoDS::Face(impl.faces(i)), true);
    if (!grid) continue;
    // The visual is copied into the grid's attribute, so a later SetFaceVisual changes only meshes
    // extracted after it.
    if (impl.faceVisuals[i - 1]) grid->Attributes().Add(std::make_shared<KxVisualAttribute>(*impl.faceVisuals[i - 1]));
    mesh->Grids().push_back(std::move(grid));
  }
  TopTools_IndexedDataMapOfShapeListOfShape edgeFaces;
  // Maps each edge to the faces that contain it, so EdgePolyline can look for the edge's polygon
  // on a face triangulation.
  TopExp::MapShapesAndAncestors(impl.shape, TopAbs_EDGE, TopAbs_FACE, edgeFaces);
  for (int i = 1; i <= impl.edges.Extent(); ++i) {
    const TopoDS_Edge& edge = TopoDS::Edge(impl.edges(i));
    const TopTools_ListOfShape* faces = edgeFaces.Seek(edge);
    if (KxPolylinePtr line = EdgePolyline(edge, faces)) mesh->Polylines().push_back(std::move(line));
  }
  return mesh;
}

// OCCT's BREP reader prints to standard output when the header is missing; look first.
bool LooksLikeBrep(std::istream& in) {
  char head[512] = {};
  // Reads at most 511 bytes; a shorter stream sets eof and fail, which clear() resets so the seek
  // back to the start works for BRepTools::Read. The header must appear within those bytes.
  in.read(head, sizeof head - 1);
  const std::string text(head, static_cast<size_t>(in.gcount()));
  in.clear();
  in.seekg(0);
  return text.find("CASCADE Topology V") != std::string::npos;
}

}  // namespace

namespace detail {

void QuietOcct() {
  // The static's initialiser runs once per process, and C++ makes that initialisation thread-safe;
  // clearing the default messenger's printers silences OCCT for the whole process.
  static const bool done = [] {
    Message::DefaultMessenger()->ChangePrinters().Clear();
    return true;
  }();
  (void)done;
}

std::shared_ptr<KxSolid> MakeSolid(const TopoDS_Shape& shape, std::string sourceKind, std::vector<double> params,
                                   std::string path) {
  QuietOcct();
  auto impl = std::make_unique<KxSolid::Impl>();
  impl->shape = shape;
  impl->sourceKind = std::move(sourceKind);
  impl->sourceParams = std::move(params);
  impl->sourcePath = std::move(path);
  // Indexed maps number each distinct face and edge once, in traversal order; these numbers are
  // the face indices used by SetFaceVisual and ExtractMesh.
  TopExp::MapShapes(shape, TopAbs_FACE, impl->faces);
  TopExp::MapShapes(shape, TopAbs_EDGE, impl->edges);
  // One empty visual per face.
  impl->faceVisuals.resize(impl->faces.Extent());
  return std::make_shared<KxSolid>(std::move(impl));
}

void TriangulateShape(const TopoDS_Shape& shape, const KxStepData& step, bool parallel,
                      const Message_ProgressRange& range) {
  IMeshTools_Parameters params;
  // An absolute chordal deflection of step.sag, in the shape's units, plus the fixed angular
  // deflection.
  params.Deflection = step.sag;
  params.Angle = kKxAngularDeflection;
  params.Relative = false;
  params.InParallel = parallel;
  params.AllowQualityDecrease = true;  // a coarser sag than last time must give a coarser mesh
  // The mesher works in its constructor and stores the triangulation on the shape's faces; the
  // object is not used afterwards.
  BRepMesh_IncrementalMesh mesher(shape, params, range);
}

bool IsMeshOnlyShape(const TopoDS_Shape& shape) {
  bool anyFace = false;
  for (TopExp_Explorer ex(shape, TopAbs_FACE); ex.More(); ex.Next()) {
    anyFace = true;
    TopLoc_Location loc;
    if (!BRep_Tool::Surface(TopoDS::Face(ex.Current()), loc).IsNull()) return false;
  }
  // An empty shape has no face and so is not mesh-only.
  return anyFace;
}

KxMeshPtr MeshFromTriangulatedShape(const TopoDS_Shape& shape, const std::vector<std::optional<KxVisual>>* faceVisuals) {
  auto mesh = std::make_shared<KxMesh>();
  mesh->SetMeshData(true);
  TopTools_IndexedMapOfShape faces;
  TopExp::MapShapes(shape, TopAbs_FACE, faces);
  for (int i = 1; i <= faces.Extent(); ++i) {
    KxGridPtr grid = FaceGrid(TopoDS::Face(faces(i)), false);
    if (!grid) continue;
    // A shorter or absent visual list leaves the remaining faces without a visual.
    if (faceVisuals != nullptr && i - 1 < static_cast<int>(faceVisuals->size()) && (*faceVisuals)[i - 1])
      grid->Attributes().Add(std::make_shared<KxVisualAttribute>(*(*faceVisuals)[i - 1]));
    mesh->Grids().push_back(std::move(grid));
  }
  return mesh;
}

}  // namespace detail

KxSolid::KxSolid(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KxSolid::~KxSolid() = default;

std::shared_ptr<KxSolid> KxSolid::MakeBox(double dx, double dy, double dz) {
  // Written as a negated conjunction so NaN sizes are refused as well: any comparison with NaN is
  // false.
  if (!(dx > 0 && dy > 0 && dz > 0)) return nullptr;
  try {
    return detail::MakeSolid(BRepPrimAPI_MakeBox(dx, dy, dz).Shape(), "box", {dx, dy, dz});
  } catch (const Standard_Failure&) {
    return nullptr;
  }
}

std::shared_ptr<KxSolid> KxSolid::MakeCylinder(double radius, double height) {
  if (!(radius > 0 && height > 0)) return nullptr;
  try {
    return detail::MakeSolid(BRepPrimAPI_MakeCylinder(radius, height).Shape(), "cylinder", {radius, height});
  } catch (const Standard_Failure&) {
    return nullptr;
  }
}

std::shared_ptr<KxSolid> KxSolid::MakeSphere(double radius) {
  if (!(radius > 0)) return nullptr;
  try {
    return detail::MakeSolid(BRepPrimAPI_MakeSphere(radius).Shape(), "sphere", {radius});
  } catch (const Standard_Failure&) {
    return nullptr;
  }
}

std::shared_ptr<KxSolid> KxSolid::FromBrepFile(const std::string& utf8Path) {
  detail::QuietOcct();
  try {
    std::ifstream in(utf8Path, std::ios::binary);
    // A missing file or one without the BREP header returns nullptr before OCCT's reader can print
    // anything.
    if (!in || !LooksLikeBrep(in)) return nullptr;
    TopoDS_Shape shape;
    BRep_Builder builder;
    BRepTools::Read(shape, in, builder);
    if (shape.IsNull()) return nullptr;
    return detail::MakeSolid(shape, "brepFile", {}, utf8Path);
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<KxSolid> KxSolid::FromBrepText(const std::string& text) {
  detail::QuietOcct();
  try {
    std::istringstream in(text);
    if (!LooksLikeBrep(in)) return nullptr;
    TopoDS_Shape shape;
    BRep_Builder builder;
    BRepTools::Read(shape, in, builder);
    if (shape.IsNull()) return nullptr;
    return detail::MakeSolid(shape);
  } catch (...) {
    return nullptr;
  }
}

std::string KxSolid::BrepText() const {
  std::ostringstream out;
  // Both flags false: the text carries the exact geometry without triangulations or normals.
  BRepTools::Write(impl_->shape, out, false, false, TopTools_FormatVersion_CURRENT);
  return out.str();
}

const std::string& KxSolid::SourceKind() const { return impl_->sourceKind; }
const std::vector<double>& KxSolid::SourceParams() const { return impl_->sourceParams; }
const std::string& KxSolid::SourcePath() const { return impl_->sourcePath; }
int KxSolid::FaceCount() const { return impl_->faces.Extent(); }
int KxSolid::EdgeCount() const { return impl_->edges.Extent(); }

void KxSolid::SetFaceVisual(int faceIndex, const KxVisual& visual) {
  // Out-of-range indices are ignored.
  if (faceIndex < 0 || faceIndex >= FaceCount()) return;
  std::lock_guard lock(impl_->mutex);
  impl_->faceVisuals[faceIndex] = visual;
  // Dropping the cached mesh makes the next ComputeMesh extract again, with the new visual on its
  // grid.
  impl_->mesh.reset();
}

const KxVisual* KxSolid::GetFaceVisual(int faceIndex) const {
  if (faceIndex < 0 || faceIndex >= FaceCount()) return nullptr;
  const auto& v = impl_->faceVisuals[faceIndex];
  return v ? &*v : nullptr;
}

void KxSolid::AddToCube(KxCube& cube) const {
  std::lock_guard lock(impl_->mutex);
  // The box is computed once; a failure or an empty shape caches an empty cube, so neither is
  // retried.
  if (!impl_->cube) {
    KxCube own;
    try {
      Bnd_Box box;
      // `false` bounds the exact geometry rather than any triangulation; SetGap(0) removes the
      // tolerance margin OCCT adds.
      BRepBndLib::Add(impl_->shape, box, false);
      if (!box.IsVoid()) {
        box.SetGap(0);
        double x0, y0, z0, x1, y1, z1;
        box.Get(x0, y0, z0, x1, y1, z1);
        own.AddPoint(x0, y0, z0);
        own.AddPoint(x1, y1, z1);
      }
    } catch (const Standard_Failure&) {
    }
    impl_->cube = own;
  }
  cube.Add(*impl_->cube);
}

namespace {

// Makes impl.mesh match the step data. The caller holds impl.mutex.
bool CacheMeshLocked(KxSolid::Impl& impl, const KxStepData& step, bool triangulate) {
  // Only an exactly equal sag reuses the cache; any other sag triangulates and extracts again.
  if (impl.mesh && impl.meshSag == step.sag) return true;
  try {
    // With `triangulate` false the caller has already meshed the shape at this sag.
    if (triangulate) detail::TriangulateShape(impl.shape, step, true);
    impl.mesh = ExtractMesh(impl);
    impl.meshSag = step.sag;
    return true;
  } catch (const Standard_Failure&) {
    // On a failure the previous mesh and meshSag stay as they were.
    return false;
  }
}

}  // namespace

bool detail::CacheMesh(const KxSolid& solid, const KxStepData& step, bool triangulate) {
  std::lock_guard lock(solid.GetImpl().mutex);
  return CacheMeshLocked(solid.GetImpl(), step, triangulate);
}

bool KxSolid::ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress) const {
  if (!detail::StepUsable(step)) return false;
  // A progress callback returning false cancels before any work.
  if (progress != nullptr && !progress->Progress(0)) return false;
  std::shared_ptr<KxMesh> built;
  {
    std::lock_guard lock(impl_->mutex);
    if (!CacheMeshLocked(*impl_, step, true)) return false;
    // Moving the cached mesh out leaves the solid holding none, so the next call runs
    // CacheMeshLocked's full path again.
    built = std::move(impl_->mesh);
    impl_->mesh.reset();
  }
  if (!built) return false;
  // The grids are ours alone now: hand them over instead of copying.
  for (auto& g : built->Grids()) mesh.Grids().push_back(std::move(g));
  for (auto& l : built->Polylines()) mesh.Polylines().push_back(std::move(l));
  mesh.SetMeshData(false);
  // Conversion happens only when the mesh reports that it converts to triangles.
  if (mesh.ConvertsToTriangles()) mesh.ConvertAllToTriangles();
  return true;
}

}  // namespace vyr

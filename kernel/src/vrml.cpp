// VRML 2.0 import: OCCT's VRML parser (VrmlData_Scene) reads the scene graph, and the walk below
// turns it into items. Transforms become placed instances, Shape nodes items with the visual
// properties of their Material, face sets meshes made from the file's own facets, primitives exact
// solids, and a node used again through USE the same shared item.
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCone.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakeSphere.hxx>
#include <VrmlData_Appearance.hxx>
#include <VrmlData_Box.hxx>
#include <VrmlData_Cone.hxx>
#include <VrmlData_Coordinate.hxx>
#include <VrmlData_Cylinder.hxx>
#include <VrmlData_Group.hxx>
#include <VrmlData_IndexedFaceSet.hxx>
#include <VrmlData_IndexedLineSet.hxx>
#include <VrmlData_Material.hxx>
#include <VrmlData_Normal.hxx>
#include <VrmlData_Scene.hxx>
#include <VrmlData_ShapeNode.hxx>
#include <VrmlData_Sphere.hxx>
#include <gp_Ax2.hxx>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "import_impl.h"
#include "references.h"
#include "solid_impl.h"

namespace vyr {

namespace {

namespace fs = std::filesystem;

// Braces and brackets nest at most this deep; OCCT's parser recurses once per level.
constexpr int kMaxNesting = 256;
// Inline files may inline further files this deep.
constexpr int kMaxInlineDepth = 8;
// Inline files read for one model, counting a file once for every Inline node that names it.
constexpr size_t kMaxInlineReads = 1000;
// VRML lengths are metres; the kernel's are millimetres.
constexpr double kMillimetresPerMetre = 1000.0;

// ---- the check before parsing -----------------------------------------------------------------

// What the text shows before OCCT's parser sees it: how deep it nests and which files its
// Inline nodes pull in. OCCT opens Inline urls as paths of their own (absolute, relative to the
// working directory, devices), so every url must name a file beside the model.
struct VrmlScan {
  std::string error;
  std::vector<std::string> inlineUrls;
};

VrmlScan ScanVrml(std::istream& in) {
  VrmlScan scan;
  std::vector<std::string> open;  // the node type (or "[") of each open brace or bracket
  std::string word, previous;
  enum class UrlState { None, Expect, List } url = UrlState::None;
  auto endWord = [&] {
    if (word.empty()) return;
    url = (word == "url" && !open.empty() && open.back() == "Inline") ? UrlState::Expect : UrlState::None;
    previous = std::move(word);
    word.clear();
  };
  char c;
  while (in.get(c)) {
    if (c == '#') {
      endWord();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    } else if (c == '"') {
      endWord();
      std::string text;
      while (in.get(c) && c != '"') {
        if (c == '\\' && !in.get(c)) break;
        text.push_back(c);
      }
      if (url == UrlState::Expect || url == UrlState::List) scan.inlineUrls.push_back(text);
      if (url == UrlState::Expect) url = UrlState::None;
    } else if (c == '{' || c == '[') {
      const bool list = c == '[' && url == UrlState::Expect;
      endWord();
      open.push_back(c == '{' ? previous : std::string("["));
      if (static_cast<int>(open.size()) > kMaxNesting) {
        scan.error = "VRML nodes nest deeper than " + std::to_string(kMaxNesting) + " levels";
        return scan;
      }
      url = list ? UrlState::List : UrlState::None;
    } else if (c == '}' || c == ']') {
      endWord();
      if (!open.empty()) open.pop_back();
      url = UrlState::None;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      endWord();
    } else {
      word.push_back(c);
    }
  }
  return scan;
}

// Checks the file and every file its Inline nodes pull in (urls resolve against the folder of
// the top file, as OCCT resolves them). OCCT parses an Inline file again for every Inline node
// that names it, so `reads` counts each of them, and a few kilobytes of files naming each other
// many times cannot make the parser read without end. Returns an error text, empty when all is well.
std::string CheckVrmlFile(const fs::path& file, const fs::path& folder, int depth, std::set<fs::path>& open,
                          size_t& reads) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "VRML: cannot open " + file.filename().string();
  const VrmlScan scan = ScanVrml(in);
  if (!scan.error.empty()) return scan.error;
  for (const std::string& url : scan.inlineUrls) {
    const auto target = detail::ResolveBeside(folder, url);
    if (!target) return detail::RefusedReference("VRML Inline", url);
    if (depth >= kMaxInlineDepth || open.contains(*target))
      return "VRML Inline files include each other deeper than " + std::to_string(kMaxInlineDepth) + " levels";
    if (++reads > kMaxInlineReads)
      return "The model expands to more than " + std::to_string(kMaxInlineReads) + " VRML Inline files";
    open.insert(*target);
    if (std::string e = CheckVrmlFile(*target, folder, depth + 1, open, reads); !e.empty()) return e;
    open.erase(*target);
  }
  return {};
}

std::string StatusText(VrmlData_ErrorStatus status) {
  switch (status) {
    case VrmlData_StatusOK: return "no error";
    case VrmlData_EmptyData: return "empty data";
    case VrmlData_UnrecoverableError: return "unrecoverable read error";
    case VrmlData_GeneralError: return "unreadable line (longer than 8095 characters?)";
    case VrmlData_EndOfFile: return "unexpected end of file";
    case VrmlData_NotVrmlFile: return "not a VRML 2.0 file (the first line must start with #VRML V2.0)";
    case VrmlData_CannotOpenFile: return "an Inline file cannot be opened";
    case VrmlData_VrmlFormatError: return "syntax error";
    case VrmlData_NumericInputError: return "a number was expected";
    case VrmlData_IrrelevantNumber: return "a number is out of its range";
    case VrmlData_BooleanInputError: return "TRUE or FALSE was expected";
    case VrmlData_StringInputError: return "a quoted string was expected";
    case VrmlData_NodeNameUnknown: return "USE names a node that was not defined";
    case VrmlData_NonPositiveSize: return "a size is not positive";
    case VrmlData_ReadUnknownNode: return "unknown node";
    case VrmlData_NonSupportedFeature: return "unsupported feature";
    case VrmlData_OutputStreamUndefined: return "no output stream";
    case VrmlData_NotImplemented: return "not implemented";
  }
  return "error " + std::to_string(static_cast<int>(status));
}

// ---- the walk -------------------------------------------------------------------------------

KxMatrix3D MatrixFromTrsf(const gp_Trsf& t) {
  KxMatrix3D m;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 3; ++c) m(c - 1, r - 1) = t.Value(r, c);  // row-vector form = transpose
    m(3, r - 1) = t.Value(r, 4);
  }
  return m;
}

float Unit(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

KxRGBA Rgba(const Quantity_Color& c) {
  // VrmlData stores the file's numbers as they stand (its RGB is the file's RGB).
  Standard_Real r, g, b;
  c.Values(r, g, b, Quantity_TOC_RGB);
  return {Unit(r), Unit(g), Unit(b), 1};
}

std::optional<KxVisual> VisualOf(const Handle(VrmlData_Appearance)& appearance) {
  if (appearance.IsNull() || appearance->Material().IsNull()) return std::nullopt;
  const VrmlData_Material& m = *appearance->Material();
  KxVisual v;
  v.diffuse = Rgba(m.DiffuseColor());
  const float ambient = Unit(m.AmbientIntensity());
  v.ambient = {v.diffuse.r * ambient, v.diffuse.g * ambient, v.diffuse.b * ambient, 1};
  v.specular = Rgba(m.SpecularColor());
  v.shininess = static_cast<uint8_t>(std::lround(Unit(m.Shininess()) * 128.0));
  v.opacity = static_cast<uint8_t>(std::lround((1.0 - Unit(m.Transparency())) * 255.0));
  return v;
}

KxPoint3f ToPoint(const gp_XYZ& p) {
  return {static_cast<float>(p.X()), static_cast<float>(p.Y()), static_cast<float>(p.Z())};
}

// The facets of a face set as one grid: polygons fanned into triangles (as the file orders their
// corners), the file's normals where it gives them, otherwise normals by the crease angle (0:
// each facet flat; larger: facets meeting at a smaller angle share a smooth normal).
KxGridPtr FaceSetGrid(const VrmlData_IndexedFaceSet& faces) {
  const Handle(VrmlData_Coordinate)& coordinates = faces.Coordinates();
  if (coordinates.IsNull() || coordinates->Length() == 0) return nullptr;
  const gp_XYZ* points = coordinates->Values();
  const size_t pointCount = coordinates->Length();
  const Standard_Integer** polygons = nullptr;
  const size_t polygonCount = faces.Polygons(polygons);

  // Valid polygons, as corner lists in the order that faces outwards.
  std::vector<std::vector<int>> corners;
  std::vector<size_t> polygonOf;  // index into the file's polygons, for per-face normals
  for (size_t i = 0; i < polygonCount; ++i) {
    const Standard_Integer* p = polygons[i];
    if (p == nullptr || p[0] < 3) continue;
    std::vector<int> list(p + 1, p + 1 + p[0]);
    if (std::any_of(list.begin(), list.end(), [&](int v) { return v < 0 || static_cast<size_t>(v) >= pointCount; }))
      continue;
    if (!faces.IsCCW()) std::reverse(list.begin(), list.end());
    corners.push_back(std::move(list));
    polygonOf.push_back(i);
  }
  if (corners.empty()) return nullptr;

  // Newell's normal of each polygon.
  std::vector<gp_XYZ> faceNormal(corners.size());
  for (size_t f = 0; f < corners.size(); ++f) {
    gp_XYZ n(0, 0, 0);
    const auto& c = corners[f];
    for (size_t k = 0; k < c.size(); ++k) {
      const gp_XYZ& a = points[c[k]];
      const gp_XYZ& b = points[c[(k + 1) % c.size()]];
      n += gp_XYZ((a.Y() - b.Y()) * (a.Z() + b.Z()), (a.Z() - b.Z()) * (a.X() + b.X()), (a.X() - b.X()) * (a.Y() + b.Y()));
    }
    const double len = n.Modulus();
    faceNormal[f] = len > 1e-300 ? n / len : gp_XYZ(0, 0, 1);
  }

  // Normals the file gives per vertex: through normalIndex blocks that match the polygons
  // corner for corner, or, without normalIndex, one per coordinate. Other layouts (normals per
  // face) leave the normals to the crease angle.
  const Handle(VrmlData_Normal)& fileNormals = faces.Normals();
  const size_t normalCount = fileNormals.IsNull() ? 0 : fileNormals->Length();
  const Standard_Integer** normalIndex = nullptr;
  const size_t normalIndexCount = normalCount > 0 ? faces.ArrayNormalInd(normalIndex) : 0;
  auto fileNormal = [&](size_t f, size_t k, int vertex) -> std::optional<gp_XYZ> {
    if (normalCount == 0) return std::nullopt;
    const size_t n = corners[f].size();
    const size_t fileCorner = faces.IsCCW() ? k : n - 1 - k;  // corners of a cw polygon were reversed
    long index = -1;
    if (normalIndexCount == 0) {
      if (normalCount == pointCount) index = vertex;
    } else if (polygonOf[f] < normalIndexCount && normalIndex[polygonOf[f]] != nullptr &&
               static_cast<size_t>(normalIndex[polygonOf[f]][0]) == n) {
      index = normalIndex[polygonOf[f]][1 + fileCorner];
    }
    if (index < 0 || static_cast<size_t>(index) >= normalCount) return std::nullopt;
    gp_XYZ v = fileNormals->Values()[index];
    const double len = v.Modulus();
    if (len <= 1e-300) return std::nullopt;
    v /= len;
    return v;
  };

  // Facets around each vertex, for smooth normals.
  const double crease = faces.CreaseAngle();
  std::vector<std::vector<int>> around;
  if (normalCount == 0 && crease > 0) {
    around.resize(pointCount);
    for (size_t f = 0; f < corners.size(); ++f)
      for (int v : corners[f]) around[v].push_back(static_cast<int>(f));
  }
  const double cosCrease = std::cos(std::min(crease, M_PI));

  auto grid = std::make_shared<KxGrid>();
  std::map<std::tuple<int, float, float, float>, uint32_t> made;  // (vertex, normal) -> point
  auto pointFor = [&](int vertex, const gp_XYZ& normal) {
    const KxPoint3f n = ToPoint(normal);
    auto [it, fresh] = made.try_emplace({vertex, n.x, n.y, n.z}, static_cast<uint32_t>(grid->Points().size()));
    if (fresh) {
      grid->Points().push_back(ToPoint(points[vertex]));
      grid->Normals().push_back(n);
    }
    return it->second;
  };
  std::vector<uint32_t> polygon;
  for (size_t f = 0; f < corners.size(); ++f) {
    polygon.clear();
    for (size_t k = 0; k < corners[f].size(); ++k) {
      const int v = corners[f][k];
      gp_XYZ n = faceNormal[f];
      if (auto given = fileNormal(f, k, v)) {
        n = *given;
      } else if (!around.empty()) {
        gp_XYZ sum(0, 0, 0);
        for (int g : around[v])
          if (faceNormal[g].Dot(faceNormal[f]) >= cosCrease - 1e-9) sum += faceNormal[g];
        if (sum.Modulus() > 1e-300) n = sum / sum.Modulus();
      }
      polygon.push_back(pointFor(v, n));
    }
    for (size_t k = 1; k + 1 < polygon.size(); ++k)
      grid->Indices().insert(grid->Indices().end(), {polygon[0], polygon[k], polygon[k + 1]});
  }
  return grid;
}

std::vector<KxPolylinePtr> LineSetPolylines(const VrmlData_IndexedLineSet& lines) {
  std::vector<KxPolylinePtr> out;
  const Handle(VrmlData_Coordinate)& coordinates = lines.Coordinates();
  if (coordinates.IsNull()) return out;
  const size_t pointCount = coordinates->Length();
  const Standard_Integer** polylines = nullptr;
  const size_t count = lines.Polygons(polylines);
  for (size_t i = 0; i < count; ++i) {
    const Standard_Integer* p = polylines[i];
    if (p == nullptr || p[0] < 2) continue;
    auto line = std::make_shared<KxPolyline>();
    for (int k = 1; k <= p[0]; ++k)
      if (p[k] >= 0 && static_cast<size_t>(p[k]) < pointCount) line->Points().push_back(ToPoint(coordinates->Values()[p[k]]));
    if (line->Points().size() >= 2) out.push_back(std::move(line));
  }
  return out;
}

class VrmlWalker {
 public:
  void Fill(const VrmlData_Scene& scene, KxModel& model) {
    for (VrmlData_Scene::Iterator it = scene.GetIterator(); it.More(); it.Next())
      if (KxItemPtr item = ItemFor(it.Value(), 0)) model.AddItem(std::move(item));
  }

 private:
  static void Name(const VrmlData_Node& node, KxItem& item) {
    if (node.Name() != nullptr && node.Name()[0] != '\0') {
      const KxText name = KxFromUtf8(node.Name());
      item.Attributes().Add(std::make_shared<KxProductInfo>(name, name));
    }
  }

  // The item of a node; the same node (reached again through USE) gives the same item.
  KxItemPtr ItemFor(const Handle(VrmlData_Node)& node, int depth) {
    if (node.IsNull() || depth > kMaxNesting) return nullptr;
    const VrmlData_Node* key = node.get();
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    if (!open_.insert(key).second) return nullptr;  // a group that contains itself
    KxItemPtr item;
    if (node->IsKind(STANDARD_TYPE(VrmlData_Group)))
      item = GroupItem(static_cast<const VrmlData_Group&>(*node), depth);
    else if (node->IsKind(STANDARD_TYPE(VrmlData_ShapeNode)))
      item = ShapeItem(static_cast<const VrmlData_ShapeNode&>(*node));
    open_.erase(key);
    done_.emplace(key, item);
    return item;
  }

  KxItemPtr GroupItem(const VrmlData_Group& group, int depth) {
    std::vector<KxItemPtr> children;
    for (VrmlData_Group::Iterator it = group.NodeIterator(); it.More(); it.Next())
      if (KxItemPtr child = ItemFor(it.Value(), depth + 1)) children.push_back(std::move(child));
    if (children.empty()) return nullptr;
    const bool named = group.Name() != nullptr && group.Name()[0] != '\0';
    const bool placed = group.IsTransform() && group.GetTransform().Form() != gp_Identity;
    KxItemPtr content;
    if (children.size() == 1 && (placed || !named)) {
      content = children.front();
    } else {
      auto assembly = KxAssembly::Make();
      for (auto& child : children) assembly->AddItem(std::move(child));
      content = std::move(assembly);
    }
    if (placed) content = KxInstance::Make(content, KxPlacement3D(MatrixFromTrsf(group.GetTransform())));
    if (content->Kind() != kKxKindMesh && content->Kind() != kKxKindSolid && named) Name(group, *content);
    return content;
  }

  KxItemPtr ShapeItem(const VrmlData_ShapeNode& shape) {
    // The parser stores whatever node stood in the geometry field; only its type is trusted.
    const Handle(VrmlData_Node) geometry(shape.Geometry().get());
    if (geometry.IsNull()) return nullptr;
    KxItemPtr item;
    if (geometry->IsKind(STANDARD_TYPE(VrmlData_IndexedFaceSet)) ||
        geometry->IsKind(STANDARD_TYPE(VrmlData_IndexedLineSet))) {
      const KxMeshPtr& prototype = MeshFor(geometry);
      if (!prototype) return nullptr;
      // A mesh item per Shape, sharing the geometry's grids, so each Shape keeps its own colour.
      auto mesh = std::make_shared<KxMesh>();
      mesh->Grids() = prototype->Grids();
      mesh->Polylines() = prototype->Polylines();
      item = std::move(mesh);
    } else {
      item = PrimitiveFor(*geometry);
      if (!item) return nullptr;
    }
    Name(shape.Name() != nullptr && shape.Name()[0] != '\0' ? static_cast<const VrmlData_Node&>(shape) : *geometry, *item);
    if (auto visual = VisualOf(shape.Appearance())) item->Attributes().Add(std::make_shared<KxVisualAttribute>(*visual));
    return item;
  }

  const KxMeshPtr& MeshFor(const Handle(VrmlData_Node)& geometry) {
    auto [it, fresh] = meshes_.try_emplace(geometry.get());
    if (!fresh) return it->second;
    auto mesh = std::make_shared<KxMesh>();
    if (geometry->IsKind(STANDARD_TYPE(VrmlData_IndexedFaceSet))) {
      if (KxGridPtr grid = FaceSetGrid(static_cast<const VrmlData_IndexedFaceSet&>(*geometry)))
        mesh->Grids().push_back(std::move(grid));
    } else {
      mesh->Polylines() = LineSetPolylines(static_cast<const VrmlData_IndexedLineSet&>(*geometry));
    }
    if (!mesh->Grids().empty() || !mesh->Polylines().empty()) it->second = std::move(mesh);
    return it->second;
  }

  // Box, Cylinder, Cone and Sphere: exact solids, centred on the origin, axes along y.
  static KxItemPtr PrimitiveFor(const VrmlData_Node& geometry) {
    const gp_Ax2 axis(gp_Pnt(0, 0, 0), gp::DY());
    auto along = [](double height) { return gp_Ax2(gp_Pnt(0, -height / 2, 0), gp::DY()); };
    if (geometry.IsKind(STANDARD_TYPE(VrmlData_Box))) {
      const gp_XYZ size = static_cast<const VrmlData_Box&>(geometry).Size();
      if (!(size.X() > 0 && size.Y() > 0 && size.Z() > 0)) return nullptr;
      return detail::MakeSolid(BRepPrimAPI_MakeBox(gp_Pnt(size * -0.5), size.X(), size.Y(), size.Z()).Shape());
    }
    if (geometry.IsKind(STANDARD_TYPE(VrmlData_Sphere))) {
      const double r = static_cast<const VrmlData_Sphere&>(geometry).Radius();
      if (!(r > 0)) return nullptr;
      return detail::MakeSolid(BRepPrimAPI_MakeSphere(axis, r).Shape());
    }
    if (geometry.IsKind(STANDARD_TYPE(VrmlData_Cylinder))) {
      const auto& c = static_cast<const VrmlData_Cylinder&>(geometry);
      if (!(c.Radius() > 0 && c.Height() > 0)) return nullptr;
      return detail::MakeSolid(BRepPrimAPI_MakeCylinder(along(c.Height()), c.Radius(), c.Height()).Shape());
    }
    if (geometry.IsKind(STANDARD_TYPE(VrmlData_Cone))) {
      const auto& c = static_cast<const VrmlData_Cone&>(geometry);
      if (!(c.BottomRadius() > 0 && c.Height() > 0)) return nullptr;
      return detail::MakeSolid(BRepPrimAPI_MakeCone(along(c.Height()), c.BottomRadius(), 0, c.Height()).Shape());
    }
    return nullptr;  // geometry nodes the parser keeps but this reader does not show
  }

  std::map<const VrmlData_Node*, KxItemPtr> done_;
  std::set<const VrmlData_Node*> open_;
  std::map<const VrmlData_Node*, KxMeshPtr> meshes_;
};

}  // namespace

int detail::ImportVrml(const std::string& utf8Path, KxModel& model, std::string& why) {
  const fs::path file(utf8Path);
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(file, ec).parent_path();
  std::set<fs::path> open;
  size_t reads = 0;
  if (std::string error = CheckVrmlFile(file, folder, 0, open, reads); !error.empty()) {
    why = error;
    return kKxErrFormat;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return kKxErrOpen;
  std::string header(10, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  if (header != "#VRML V2.0") {  // VRML 1.0 and anything else: OCCT's parser reads 2.0 only
    why = "VRML parse error at line 1: " + StatusText(VrmlData_NotVrmlFile);
    return kKxErrFormat;
  }
  in.seekg(0);
  VrmlData_Scene scene;
  scene.SetVrmlDir(TCollection_ExtendedString(folder.string().c_str(), Standard_True));
  scene.SetLinearScale(kMillimetresPerMetre);
  scene << in;
  if (scene.Status() != VrmlData_StatusOK) {
    why = "VRML parse error at line " + std::to_string(scene.GetLineError()) + ": " + StatusText(scene.Status());
    return kKxErrFormat;
  }
  const size_t before = model.Count();
  VrmlWalker().Fill(scene, model);
  return model.Count() > before ? kKxOk : kKxErrEmpty;
}

}  // namespace vyr

// The native .vyr format: a JSON document of items referenced by id, a plain model and an
// optional embodiment tree. Layout and version are described in docs/native-format.md.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>

#include "import_impl.h"
#include "references.h"
#include "vyr/kx_io.h"

namespace vyr {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Written into every file; Parse refuses a file whose "version" is greater than this and reads
// this version or any lower one.
constexpr int kFormatVersion = 1;
// Parse refuses a document whose top-level "format" member is missing or differs from this text.
constexpr const char* kFormatName = "vyr-native";
constexpr int kMaxDepth = 1000;  // nesting of instances/assemblies; deeper files are refused
// JSON nesting of a whole document: embodiments nest two levels per step, the rest stays shallow.
constexpr int kMaxJsonDepth = 2 * kMaxDepth + 64;

// Thrown for malformed content; turned into kKxErrFormat at the API boundary.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file named by the document that is not beside it: its text reaches the user.
struct ReferenceRefused : FormatError {
  using FormatError::FormatError;
};

// A member that must be an array, or an empty array when missing. Returns a reference into
// the document (never a temporary), so callers may keep pointers to the elements.
const json& ArrayMember(const json& j, const char* key) {
  // This is static, so the reference returned for a missing member outlives the call. A `j` that
  // is not an object also yields it.
  static const json kEmpty = json::array();
  if (!j.is_object() || !j.contains(key)) return kEmpty;
  const json& m = j.at(key);
  if (!m.is_array()) throw FormatError(std::string(key) + " must be an array");
  return m;
}

// ---- values -------------------------------------------------------------------------------

// Numbers are checked before they are converted: a cast of 1e300 to int (or to float) is
// undefined, so out-of-range values are refused as malformed content.
int IntFrom(const json& j) {
  // The three JSON number kinds are checked separately. Strings, booleans, null and other
  // non-numbers fail as "number expected".
  if (j.is_number_unsigned()) {
    // An unsigned value above INT_MAX, e.g. 3000000000, falls through to "integer out of range".
    if (j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
  } else if (j.is_number_float()) {
    // Floats pass only when whole and finite: 3.0 yields 3, while 3.5 or infinity ends in "integer
    // out of range".
    const double v = j.get<double>();
    if (std::isfinite(v) && v == std::trunc(v) && v >= std::numeric_limits<int>::min() &&
        v <= std::numeric_limits<int>::max())
      return static_cast<int>(v);
  } else {
    throw FormatError("number expected");
  }
  throw FormatError("integer out of range");
}

float FloatFrom(const json& j) {
  if (!j.is_number()) throw FormatError("number expected");
  const double v = j.get<double>();
  // Magnitudes above FLT_MAX, e.g. 1e39, are refused. Very small values such as 1e-300 pass and
  // become zero or a subnormal float.
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) throw FormatError("number out of range");
  return static_cast<float>(v);
}

std::vector<uint32_t> IndicesFrom(const json& j) {
  if (!j.is_array()) throw FormatError("indices must be an array");
  std::vector<uint32_t> out;
  out.reserve(j.size());
  for (const json& v : j) {
    // Negative integers and floats, even 2.0, are refused as "bad index"; only non-negative JSON
    // integers pass.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) throw FormatError("bad index");
    const uint64_t i = v.get<uint64_t>();
    // Values above 4294967295 would not fit the grid's 32-bit indices.
    if (i > std::numeric_limits<uint32_t>::max()) throw FormatError("index out of range");
    out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

json ColorJson(const KxRGBA& c) { return json::array({c.r, c.g, c.b, c.a}); }

KxRGBA ColorFrom(const json& j) {
  // Colours are stored as [r, g, b, a] and must come back as exactly four numbers within float
  // range.
  if (!j.is_array() || j.size() != 4) throw FormatError("colour needs 4 numbers");
  return {FloatFrom(j[0]), FloatFrom(j[1]), FloatFrom(j[2]), FloatFrom(j[3])};
}

std::string IdText(const std::array<uint8_t, 16>& id) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < id.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving 32 lowercase hex digits grouped 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[id[i] >> 4]);
    s.push_back(hex[id[i] & 15]);
  }
  return s;
}

std::array<uint8_t, 16> IdFrom(const std::string& text) {
  std::array<uint8_t, 16> id{};
  std::string digits;
  // Hyphens are dropped wherever they stand, so the grouped form, 32 bare digits or any other
  // hyphen placement all read.
  for (char c : text)
    if (c != '-') digits.push_back(c);
  if (digits.size() != 32) throw FormatError("visual id needs 32 hex digits");
  for (size_t i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw FormatError("bad hex digit in visual id");
    };
    // Byte i comes from digits 2i and 2i+1, e.g. "a5" gives 10*16+5 = 165.
    id[i] = static_cast<uint8_t>(nibble(digits[2 * i]) * 16 + nibble(digits[2 * i + 1]));
  }
  return id;
}

json VisualJson(const KxVisual& v) {
  json j = {{"diffuse", ColorJson(v.diffuse)},
            {"ambient", ColorJson(v.ambient)},
            {"specular", ColorJson(v.specular)},
            {"shininess", v.shininess},
            {"opacity", v.opacity}};
  // The id is written only when the visual has one; VisualFrom leaves the identifier untouched
  // when "id" is absent.
  if (v.HasIdentifier()) j["id"] = IdText(v.identifier);
  return j;
}

uint8_t ByteFrom(const json& j, const char* key, uint8_t fallback) {
  // A missing key keeps `fallback`. Present values outside 0..255, such as 256 or -1, are refused
  // rather than wrapped.
  if (!j.contains(key)) return fallback;
  const int v = IntFrom(j.at(key));
  if (v < 0 || v > 255) throw FormatError(std::string(key) + " must be 0..255");
  return static_cast<uint8_t>(v);
}

KxVisual VisualFrom(const json& j) {
  // Each missing member keeps the KxVisual default, so a partial object still reads.
  KxVisual v;
  if (j.contains("diffuse")) v.diffuse = ColorFrom(j.at("diffuse"));
  if (j.contains("ambient")) v.ambient = ColorFrom(j.at("ambient"));
  if (j.contains("specular")) v.specular = ColorFrom(j.at("specular"));
  v.shininess = ByteFrom(j, "shininess", v.shininess);
  v.opacity = ByteFrom(j, "opacity", v.opacity);
  // A non-string "id" throws nlohmann's type error, which Start reports as kKxErrFormat just like
  // a FormatError.
  if (j.contains("id")) v.identifier = IdFrom(j.at("id").get<std::string>());
  return v;
}

json AttributesJson(const KxAttributeContainer& attrs) {
  json out = json::array();
  for (const auto& a : attrs.All()) {
    json j = {{"type", a->Type()}};
    if (auto* v = dynamic_cast<const KxVisualAttribute*>(a.get())) {
      // The visual's members are merged into the attribute object beside "type", so AttributesFrom
      // reads the visual back from that same object.
      j.update(VisualJson(v->Visual()));
    } else if (auto* vis = dynamic_cast<const KxVisibilityAttribute*>(a.get())) {
      j["visible"] = vis->IsVisible();
    } else if (auto* t = dynamic_cast<const KxTextAttribute*>(a.get())) {
      j["name"] = KxToUtf8(t->Name());
      j["text"] = KxToUtf8(t->Text());
    } else if (auto* p = dynamic_cast<const KxProductInfo*>(a.get())) {
      j["identifier"] = KxToUtf8(p->Identifier());
      j["name"] = KxToUtf8(p->Name());
    } else {
      // Skipped before push_back, so no entry is written without content.
      continue;  // kinds this format does not carry
    }
    out.push_back(std::move(j));
  }
  return out;
}

void AttributesFrom(const json& list, KxAttributeContainer& attrs) {
  if (!list.is_array()) throw FormatError("attributes must be an array");
  for (const json& j : list) {
    const int type = IntFrom(j.at("type"));
    // Text and product attributes keep their exact type number, which is passed back into their
    // constructors.
    if (type == kKxAttrVisual) {
      attrs.Add(std::make_shared<KxVisualAttribute>(VisualFrom(j)));
    } else if (type == kKxAttrVisibility) {
      attrs.Add(std::make_shared<KxVisibilityAttribute>(j.at("visible").get<bool>()));
    } else if (type >= kKxAttrTextFirst && type <= kKxAttrTextLast) {
      attrs.Add(std::make_shared<KxTextAttribute>(type, KxFromUtf8(j.at("name").get<std::string>()),
                                                  KxFromUtf8(j.at("text").get<std::string>())));
    } else if (type >= kKxAttrProductFirst && type <= kKxAttrProductLast) {
      attrs.Add(std::make_shared<KxProductInfo>(KxFromUtf8(j.at("identifier").get<std::string>()),
                                                KxFromUtf8(j.at("name").get<std::string>()), type));
    }
    // Other types are skipped: newer writers may add kinds this reader does not know.
  }
}

json ItemDataJson(const KxItemData& data) {
  json out = json::array();
  for (const auto& d : data) {
    // Null entries are skipped. Entries of other kinds keep only their type, which ItemDataFrom
    // turns into KxOpaqueItemData, so the type survives a round trip.
    if (!d) continue;
    json j = {{"type", d->Type()}};
    if (auto* e = dynamic_cast<const KxEmbodimentData*>(d.get())) {
      j["default"] = e->IsDefault();
      j["variant"] = e->IsVariant();
    }
    out.push_back(std::move(j));
  }
  return out;
}

KxItemData ItemDataFrom(const json& list) {
  if (!list.is_array()) throw FormatError("itemData must be an array");
  KxItemData out;
  for (const json& j : list) {
    const int type = IntFrom(j.at("type"));
    if (type == kKxItemDataEmbodiment)
      out.push_back(std::make_shared<KxEmbodimentData>(j.value("default", false), j.value("variant", false)));
    else
      out.push_back(std::make_shared<KxOpaqueItemData>(type));
  }
  return out;
}

json PointsJson(const std::vector<KxPoint3f>& points) {
  json out = json::array();
  // Points are flattened, so two points become six numbers: x0, y0, z0, x1, y1, z1.
  for (const auto& p : points) out.insert(out.end(), {p.x, p.y, p.z});
  return out;
}

std::vector<KxPoint3f> PointsFrom(const json& j) {
  // A count not divisible by three, e.g. seven numbers, is refused.
  if (!j.is_array() || j.size() % 3 != 0) throw FormatError("points need x, y, z triples");
  std::vector<KxPoint3f> out(j.size() / 3);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = {FloatFrom(j[3 * i]), FloatFrom(j[3 * i + 1]), FloatFrom(j[3 * i + 2])};
  return out;
}

const char* ModeName(KxGrid::Mode m) {
  // Any mode other than Strip or Fan is written as "triangles".
  return m == KxGrid::Mode::Strip ? "strip" : m == KxGrid::Mode::Fan ? "fan" : "triangles";
}

KxGrid::Mode ModeFrom(const std::string& s) {
  if (s == "triangles") return KxGrid::Mode::Triangles;
  if (s == "strip") return KxGrid::Mode::Strip;
  if (s == "fan") return KxGrid::Mode::Fan;
  throw FormatError("unknown grid mode " + s);
}

// ---- writer -------------------------------------------------------------------------------

class Writer {
 public:
  // `dir_` is the folder that brepFile references are made relative to, normally the output file's
  // folder.
  explicit Writer(fs::path dir) : dir_(std::move(dir)) {}

  // Each Id call here queues the item's definition into items_; the model section itself stores
  // only ids.
  json ModelJson(const KxModel& model) {
    json items = json::array();
    for (const auto& item : model.Items()) items.push_back(Id(item));
    return {{"items", items}, {"attributes", AttributesJson(model.Attributes())}};
  }

  json EmbodimentJson(const KxNativeEmbodiment& e) {
    json children = json::array();
    for (const auto& c : e.children) children.push_back(EmbodimentJson(c));
    return {{"model", ModelJson(e.model)}, {"itemData", ItemDataJson(e.itemData)}, {"children", children}};
  }

  // Returns a copy of the definitions gathered so far, so it belongs after every model and
  // embodiment has been written.
  json Items() const { return items_; }

 private:
  // Assigns ids depth first; an item's definition is written once.
  int Id(const KxItemPtr& item) {
    // An item reachable from several places gets one id and one definition. Examples are two
    // instances of one mesh, or an item in both the model and an embodiment.
    if (auto it = ids_.find(item.get()); it != ids_.end()) return it->second;
    // Ids start at 1 in first-visit order. Each id is recorded before the children are visited,
    // but the definition is pushed after them. So an instance of a new mesh gets id 1 and the mesh
    // id 2, yet items_ lists the mesh first.
    const int id = static_cast<int>(ids_.size()) + 1;
    ids_.emplace(item.get(), id);
    json j = {{"id", id}, {"attributes", AttributesJson(item->Attributes())}};
    if (auto* inst = dynamic_cast<const KxInstance*>(item.get())) {
      j["kind"] = "instance";
      j["item"] = Id(inst->Item());
      j["matrix"] = inst->Placement().GetMatrix().Elements();
    } else if (auto* asm_ = dynamic_cast<const KxAssembly*>(item.get())) {
      j["kind"] = "assembly";
      json children = json::array();
      for (const auto& child : asm_->Items()) children.push_back(Id(child));
      j["items"] = children;
    } else if (auto* mesh = dynamic_cast<const KxMesh*>(item.get())) {
      j["kind"] = "mesh";
      MeshJson(*mesh, j);
    } else if (auto* solid = dynamic_cast<const KxSolid*>(item.get())) {
      j["kind"] = "solid";
      SolidJson(*solid, j);
    }
    items_.push_back(std::move(j));
    return id;
  }

  static void MeshJson(const KxMesh& mesh, json& j) {
    // A null grid or polyline is left out of the file.
    j["meshData"] = mesh.IsMeshData();
    json grids = json::array(), lines = json::array();
    for (const auto& g : mesh.Grids()) {
      if (!g) continue;
      json gj = {{"mode", ModeName(g->GetMode())}, {"points", PointsJson(g->Points())}, {"indices", g->Indices()},
                 {"attributes", AttributesJson(g->Attributes())}};
      // Normals are written only when present; the reader then requires exactly one per point.
      if (!g->Normals().empty()) gj["normals"] = PointsJson(g->Normals());
      grids.push_back(std::move(gj));
    }
    for (const auto& l : mesh.Polylines())
      if (l) lines.push_back({{"points", PointsJson(l->Points())}, {"attributes", AttributesJson(l->Attributes())}});
    j["grids"] = grids;
    j["polylines"] = lines;
  }

  void SolidJson(const KxSolid& solid, json& j) const {
    const std::string& kind = solid.SourceKind();
    const auto& p = solid.SourceParams();
    // A primitive is written as parameters only when the parameter count fits its kind. Otherwise
    // the solid falls through to a file reference or embedded BREP text.
    if (kind == "box" && p.size() == 3) {
      j["primitive"] = {{"type", "box"}, {"size", p}};
    } else if (kind == "cylinder" && p.size() == 2) {
      j["primitive"] = {{"type", "cylinder"}, {"radius", p[0]}, {"height", p[1]}};
    } else if (kind == "sphere" && p.size() == 1) {
      j["primitive"] = {{"type", "sphere"}, {"radius", p[0]}};
    } else if (auto rel = RelativeBelowDir(solid.SourcePath()); kind == "brepFile" && rel) {
      j["brepFile"] = rel->generic_string();
    } else {
      j["brep"] = solid.BrepText();
    }
    json faces = json::array();
    for (int i = 0; i < solid.FaceCount(); ++i)
      if (const KxVisual* v = solid.GetFaceVisual(i)) faces.push_back({{"face", i}, {"visual", VisualJson(*v)}});
    if (!faces.empty()) j["faceVisuals"] = faces;
  }

  std::optional<fs::path> RelativeBelowDir(const std::string& path) const {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    // Both paths have existing symlinks and dot segments resolved before comparison, so "a/../b"
    // and links are judged by where they lead.
    const fs::path abs = fs::weakly_canonical(fs::absolute(path, ec), ec);
    const fs::path dir = fs::weakly_canonical(fs::absolute(dir_, ec), ec);
    if (ec) return std::nullopt;
    fs::path rel = abs.lexically_relative(dir);
    // A relative path that is empty or begins with ".." lies outside dir_. For example,
    // /models/x.brep against /out gives "../models/x.brep", so the BREP is embedded.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel;
  }

  fs::path dir_;
  std::map<const KxItem*, int> ids_;
  json items_ = json::array();
};

}  // namespace

// ---- reader -------------------------------------------------------------------------------

struct KxNativeReader::Impl {
  fs::path path;
  // Set by Open and Start; once it holds an error, Good() stays false.
  int status = kKxOk;
  // Filled only for ReferenceRefused, with text meant for the user.
  std::string refusal;
  // Must stay unchanged after Parse, because defs and treeNodes hold pointers into it.
  json doc;
  // Keys are the dumped JSON, so 7, "7" and 7.0 are three different ids ("7", "\"7\"", "7.0").
  std::map<std::string, const json*> defs;  // item id (as JSON text) -> definition
  // Filled by Parse and reused by ReadItems when shared items are asked for, so every such call
  // hands out the same objects.
  std::map<std::string, KxItemPtr> shared;
  std::map<std::string, int> heights;  // nesting levels below an item, checked against kMaxDepth
  std::shared_ptr<KxModelTree> tree;
  std::vector<const json*> treeNodes;  // by KxModelTreeNode::Index

  const json& Def(const json& id) const {
    auto it = defs.find(id.dump());
    // Any reference to an undefined id fails here, whether from an instance, an assembly or a
    // model section.
    if (it == defs.end()) throw FormatError("dangling item reference " + id.dump());
    return *it->second;
  }

  // Nesting levels below the item (0 for bodies). Consumers walk the item graph recursively,
  // so files nesting deeper than kMaxDepth are refused.
  int Height(const json& id, std::set<std::string>& visiting, int depth) {
    const std::string key = id.dump();
    // Memoised, so a sub-graph under many parents is walked once.
    if (auto it = heights.find(key); it != heights.end()) return it->second;
    if (depth > kMaxDepth) throw FormatError("items nest too deeply");
    // `visiting` holds the ids on the current path, so meeting one again means a cycle, e.g. an
    // instance naming itself.
    if (!visiting.insert(key).second) throw FormatError("cyclic item reference " + key);
    const json& j = Def(id);
    int height = 0;
    const std::string kind = j.at("kind").get<std::string>();
    // Example: an instance of an assembly of meshes gives mesh 0, assembly 1 and instance 2.
    if (kind == "instance") height = 1 + Height(j.at("item"), visiting, depth + 1);
    if (kind == "assembly")
      for (const json& c : ArrayMember(j, "items")) height = std::max(height, 1 + Height(c, visiting, depth + 1));
    // This also covers chains reached through memoised items, which return before the depth check.
    if (height > kMaxDepth) throw FormatError("items nest too deeply");
    visiting.erase(key);
    heights.emplace(key, height);
    return height;
  }

  // Builds (or finds in `cache`) the item with this id. `visiting` catches cycles.
  KxItemPtr Build(const json& id, std::map<std::string, KxItemPtr>& cache, std::set<std::string>& visiting,
                  int depth) const {
    const std::string key = id.dump();
    // The cache makes repeated references yield one object, so the built graph keeps the file's
    // sharing.
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (depth > kMaxDepth) throw FormatError("items nest too deeply");
    if (!visiting.insert(key).second) throw FormatError("cyclic item reference " + key);
    const json& j = Def(id);
    const std::string kind = j.at("kind").get<std::string>();
    KxItemPtr item;
    if (kind == "instance") {
      KxItemPtr child = Build(j.at("item"), cache, visiting, depth + 1);
      KxMatrix3D m;
      if (j.contains("matrix")) {
        const json& mj = j.at("matrix");
        if (!mj.is_array() || mj.size() != 16) throw FormatError("matrix needs 16 numbers");
        std::array<double, 16> e{};
        // A non-numeric element throws a json type error. Without "matrix", the instance gets a
        // default-constructed KxMatrix3D.
        for (size_t i = 0; i < 16; ++i) e[i] = mj[i].get<double>();
        m = KxMatrix3D(e);
      }
      item = KxInstance::Make(child, KxPlacement3D(m));
    } else if (kind == "assembly") {
      auto assembly = KxAssembly::Make();
      for (const json& c : ArrayMember(j, "items")) assembly->AddItem(Build(c, cache, visiting, depth + 1));
      item = assembly;
    } else if (kind == "mesh") {
      item = MeshFrom(j);
    } else if (kind == "solid") {
      item = SolidFrom(j);
    } else {
      throw FormatError("unknown item kind " + kind);
    }
    // Attributes are added to the newly built object before it is cached, so cached items are
    // complete.
    if (j.contains("attributes")) AttributesFrom(j.at("attributes"), item->Attributes());
    visiting.erase(key);
    cache.emplace(key, item);
    return item;
  }

  static KxItemPtr MeshFrom(const json& j) {
    auto mesh = std::make_shared<KxMesh>();
    // A missing flag reads as true.
    mesh->SetMeshData(j.value("meshData", true));
    for (const json& gj : ArrayMember(j, "grids")) {
      auto g = std::make_shared<KxGrid>();
      // A missing mode reads as triangles.
      g->SetMode(ModeFrom(gj.value("mode", std::string("triangles"))));
      g->Points() = PointsFrom(gj.at("points"));
      if (gj.contains("normals")) {
        g->Normals() = PointsFrom(gj.at("normals"));
        // Normals are checked against the points, so a grid with three points needs exactly three
        // normals.
        if (g->Normals().size() != g->Points().size()) throw FormatError("a grid needs one normal per point");
      }
      g->Indices() = IndicesFrom(gj.at("indices"));
      for (uint32_t i : g->Indices())
        if (i >= g->Points().size()) throw FormatError("grid index out of range");
      if (gj.contains("attributes")) AttributesFrom(gj.at("attributes"), g->Attributes());
      mesh->Grids().push_back(std::move(g));
    }
    for (const json& lj : ArrayMember(j, "polylines")) {
      auto l = std::make_shared<KxPolyline>();
      l->Points() = PointsFrom(lj.at("points"));
      if (lj.contains("attributes")) AttributesFrom(lj.at("attributes"), l->Attributes());
      mesh->Polylines().push_back(std::move(l));
    }
    return mesh;
  }

  KxItemPtr SolidFrom(const json& j) const {
    std::shared_ptr<KxSolid> solid;
    // A "primitive" wins over "brepFile", which wins over "brep". A solid with none of them fails
    // below.
    if (j.contains("primitive")) {
      const json& p = j.at("primitive");
      const std::string type = p.at("type").get<std::string>();
      if (type == "box") {
        const auto s = p.at("size").get<std::vector<double>>();
        if (s.size() != 3) throw FormatError("box size needs 3 numbers");
        solid = KxSolid::MakeBox(s[0], s[1], s[2]);
      } else if (type == "cylinder") {
        solid = KxSolid::MakeCylinder(p.at("radius").get<double>(), p.at("height").get<double>());
      } else if (type == "sphere") {
        solid = KxSolid::MakeSphere(p.at("radius").get<double>());
      } else {
        throw FormatError("unknown primitive " + type);
      }
    } else if (j.contains("brepFile")) {
      const std::string ref = j.at("brepFile").get<std::string>();
      // The reference is resolved against the canonical folder of the document. ResolveBeside
      // refuses absolute paths, colons and paths that lead out of that folder.
      auto resolved = detail::ResolveBeside(detail::ReferenceFolder(path.string()), ref);
      // Start copies this message into `refusal`, where ImportNative hands it on as `why`.
      if (!resolved) throw ReferenceRefused(detail::RefusedReference("BREP file", ref));
      solid = KxSolid::FromBrepFile(resolved->string());
    } else if (j.contains("brep")) {
      solid = KxSolid::FromBrepText(j.at("brep").get<std::string>());
    }
    if (!solid) throw FormatError("solid has no readable geometry");
    for (const json& f : ArrayMember(j, "faceVisuals")) {
      const int face = IntFrom(f.at("face"));
      // Face numbers run from 0 to FaceCount()-1; anything else is refused before SetFaceVisual.
      if (face < 0 || face >= solid->FaceCount()) throw FormatError("face index out of range");
      solid->SetFaceVisual(face, VisualFrom(f.at("visual")));
    }
    return solid;
  }

  void FillModel(const json& mj, KxModel& model, std::map<std::string, KxItemPtr>& cache) const {
    // Each call starts a fresh cycle check, while `cache` may be the reader's shared one.
    std::set<std::string> visiting;
    for (const json& id : ArrayMember(mj, "items")) model.AddItem(Build(id, cache, visiting, 0));
    if (mj.contains("attributes")) AttributesFrom(mj.at("attributes"), model.Attributes());
  }

  // A model section names only defined items.
  void CheckModel(const json& parent) const {
    // Validates a model section without building it, so bad references or attributes fail in Start
    // rather than later in ReadItems.
    if (!parent.contains("model")) return;
    const json& mj = parent.at("model");
    // Only the lookup matters: Def throws on the first undefined id.
    for (const json& id : ArrayMember(mj, "items")) Def(id);
    if (mj.contains("attributes")) {
      // A throwaway container whose only job is to make AttributesFrom throw on malformed
      // attributes.
      KxAttributeContainer check;
      AttributesFrom(mj.at("attributes"), check);
    }
  }

  KxModelTreeNodePtr TreeNode(const json& ej, int depth) {
    if (depth > kMaxDepth) throw FormatError("embodiments nest too deeply");
    CheckModel(ej);
    auto node = std::shared_ptr<KxModelTreeNode>(new KxModelTreeNode());
    // Indices follow pre-order. A top embodiment with two children gets 0 and its children 1 and
    // 2, and the next top embodiment gets 3.
    node->index_ = static_cast<int>(treeNodes.size());
    // ReadItems maps a node's Index back to this JSON through treeNodes.
    treeNodes.push_back(&ej);
    if (ej.contains("itemData")) node->itemData_ = ItemDataFrom(ej.at("itemData"));
    for (const json& c : ArrayMember(ej, "children")) node->children_.push_back(TreeNode(c, depth + 1));
    return node;
  }

  void Parse() {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::ios_base::failure("cannot open");
    // Refuse other formats early instead of reading them whole.
    char first = 0;
    in >> std::ws;
    // Refusing on the first non-whitespace character keeps files that do not start with '{', such
    // as binary ones, from being parsed whole.
    if (!in.get(first) || first != '{') throw FormatError("not a native file");
    // The brace goes back into the stream so the parser sees the whole object.
    in.unget();
    // Nesting is bounded for the whole document before anything walks it: ids are compared
    // through their serialised text, which recurses once per level.
    doc = json::parse(in, [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth > kMaxJsonDepth)
        throw FormatError("document nests too deeply");
      return true;
    });
    if (doc.value("format", std::string()) != kFormatName) throw FormatError("not a native file");
    // A missing "version" throws from at() and counts as a format error.
    if (IntFrom(doc.at("version")) > kFormatVersion) throw FormatError("newer format version");
    for (const json& item : ArrayMember(doc, "items")) {
      // Two definitions with the same dumped id, e.g. both "id": 5, are refused.
      if (!defs.emplace(item.at("id").dump(), &item).second) throw FormatError("duplicate item id");
    }
    // Resolve everything once so that dangling, cyclic and too deep references fail here.
    std::set<std::string> visiting;
    // The bounded Height pass runs over every definition before Build, so over-deep or cyclic
    // graphs fail before any building recursion starts.
    for (const json& item : ArrayMember(doc, "items")) Height(item.at("id"), visiting, 0);
    // Every definition is built into `shared`, even unreferenced ones, so broken geometry anywhere
    // fails Start.
    for (const json& item : ArrayMember(doc, "items")) Build(item.at("id"), shared, visiting, 0);
    CheckModel(doc);
    tree = std::shared_ptr<KxModelTree>(new KxModelTree());
    if (doc.contains("embodiments")) {
      // kind_ 1 marks a tree that has embodiments. Without an "embodiments" member the tree keeps
      // its default kind and no top nodes.
      tree->kind_ = 1;
      for (const json& e : ArrayMember(doc, "embodiments")) tree->top_.push_back(TreeNode(e, 0));
    }
  }
};

KxNativeReader::KxNativeReader() : impl_(std::make_unique<Impl>()) {}
KxNativeReader::~KxNativeReader() = default;

std::shared_ptr<KxNativeReader> KxNativeReader::Open(const KxText& path) {
  // Open never returns null; a failure shows only through Status().
  std::shared_ptr<KxNativeReader> reader(new KxNativeReader());
  reader->impl_->path = fs::path(KxToUtf8(path));
  std::error_code ec;
  std::ifstream probe(reader->impl_->path, std::ios::binary);
  // A directory is refused even when the stream opened.
  if (!probe || fs::is_directory(reader->impl_->path, ec)) reader->impl_->status = kKxErrOpen;
  return reader;
}

bool KxNativeReader::Good() const { return impl_->status == kKxOk; }
const std::string& KxNativeReader::Refusal() const { return impl_->refusal; }
int KxNativeReader::Status() const { return impl_->status; }

bool KxNativeReader::Start() {
  if (!Good()) return false;
  // Repeated calls after a successful parse return true without reading again.
  if (impl_->tree) return true;
  try {
    impl_->Parse();
  } catch (const std::ios_base::failure&) {
    impl_->status = kKxErrOpen;
  } catch (const ReferenceRefused& e) {
    impl_->status = kKxErrFormat;
    impl_->refusal = e.what();
  } catch (const std::exception&) {  // FormatError and json errors
    impl_->status = kKxErrFormat;
  }
  if (!Good()) {
    // On failure the tree and built items are dropped, so GetModelTree returns null and ReadItems
    // reads nothing.
    impl_->tree.reset();
    impl_->shared.clear();
  }
  return Good();
}

std::shared_ptr<KxModelTree> KxNativeReader::GetModelTree() const { return Good() ? impl_->tree : nullptr; }

int KxNativeReader::ReadItems(const KxModelTreeNode* node, KxModel& model, bool shared) {
  // When the reader is Good but has no tree, Start was not called, and this returns kKxErrFormat.
  // Otherwise the stored error status comes back.
  if (!Good() || !impl_->tree) return Good() ? kKxErrFormat : impl_->status;
  try {
    const json* mj = nullptr;
    if (node == nullptr) {
      mj = impl_->doc.contains("model") ? &impl_->doc.at("model") : nullptr;
    } else {
      // An index that fits no node of this reader's tree gives kKxErrFormat.
      if (node->Index() < 0 || node->Index() >= static_cast<int>(impl_->treeNodes.size())) return kKxErrFormat;
      const json& ej = *impl_->treeNodes[node->Index()];
      mj = ej.contains("model") ? &ej.at("model") : nullptr;
    }
    // A missing model section succeeds with nothing added.
    if (mj == nullptr) return kKxOk;
    std::map<std::string, KxItemPtr> fresh;
    // With `shared`, the reader's cache returns the same objects on every call. A fresh map gives
    // new objects each call, which are still shared within the call.
    impl_->FillModel(*mj, model, shared ? impl_->shared : fresh);
    return kKxOk;
  } catch (const std::exception&) {
    return kKxErrFormat;
  }
}

int KxWriteNativeFile(const std::string& utf8Path, const KxNativeContent& content) {
  try {
    const fs::path path(utf8Path);
    // brepFile references are relative to the output's folder; a bare file name uses ".".
    Writer writer(path.has_parent_path() ? path.parent_path() : fs::path("."));
    json doc = {{"format", kFormatName}, {"version", kFormatVersion}};
    // Model items are gathered first and embodiment items after them; an item already met keeps
    // its id and single definition.
    json model = writer.ModelJson(content.model);
    json embodiments;
    if (content.embodiments) {
      embodiments = json::array();
      for (const auto& e : *content.embodiments) embodiments.push_back(writer.EmbodimentJson(e));
    }
    // Read only after all Id calls above, so every referenced definition is present.
    doc["items"] = writer.Items();
    doc["model"] = std::move(model);
    if (content.embodiments) doc["embodiments"] = std::move(embodiments);
    // The file is opened only after the document is complete, so a failure while building leaves
    // an existing file untouched.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return kKxErrOpen;
    // dump(1) indents each level by one space.
    out << doc.dump(1) << '\n';
    return out.good() ? kKxOk : kKxErrOpen;
  } catch (const std::exception&) {
    // Every failure, including one while building the document, is reported as kKxErrOpen.
    return kKxErrOpen;
  }
}

int detail::ImportNative(const std::string& utf8Path, KxModel& model, std::string& why) {
  auto reader = KxNativeReader::Open(KxFromUtf8(utf8Path));
  if (!reader->Good()) return reader->Status();
  if (!reader->Start()) {
    // `why` is set only when Start fails, and stays empty unless a reference was refused.
    why = reader->Refusal();
    return reader->Status();
  }
  // `model` may already hold items, so success is judged by growth in its count.
  const size_t before = model.Count();
  int status = reader->ReadItems(nullptr, model);
  // A file that only holds embodiments imports its default (else first) embodiment.
  const auto* top = reader->GetModelTree()->Embodiments();
  // The embodiment fallback runs only when the top-level model added nothing.
  if (status == kKxOk && model.Count() == before && top != nullptr && !top->empty()) {
    auto isDefault = [](const KxModelTreeNodePtr& e) {
      return std::any_of(e->ItemData().begin(), e->ItemData().end(), [](const KxItemDataEntryPtr& d) {
        auto* data = dynamic_cast<const KxEmbodimentData*>(d.get());
        return data != nullptr && data->IsDefault();
      });
    };
    // The first top embodiment whose item data marks it default is chosen; without one the first
    // is used.
    auto pick = std::find_if(top->begin(), top->end(), isDefault);
    status = reader->ReadItems((pick != top->end() ? *pick : top->front()).get(), model);
  }
  // A file that adds no items at all is reported as kKxErrEmpty.
  if (status == kKxOk && model.Count() == before) return kKxErrEmpty;
  return status;
}

}  // namespace vyr

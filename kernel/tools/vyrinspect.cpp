// vyrinspect: opens a file through libvyr and prints its item tree with kinds, attributes,
// visuals, placements, boxes and mesh statistics at a given sag.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "vyr/kernel.h"

namespace {

using namespace vyr;

// Printed by -h to stdout, and after an unknown option or a missing FILE to stderr.
constexpr const char* kUsage =
    "Usage: vyrinspect [options] FILE\n"
    "\n"
    "Reads FILE through the libvyr kernel and prints its item tree: kind, product information,\n"
    "text attributes, visual properties, visibility, placements and bounding boxes, and for each\n"
    "body the statistics of its mesh at the given sag.\n"
    "\n"
    "Readers: STEP (.step .stp .p21), IGES (.iges .igs), BREP (.brep .brp), glTF (.gltf .glb),\n"
    "OBJ, STL and the native format (.vyr, including its embodiment tree).\n"
    "\n"
    "Options:\n"
    "  --sag S          chordal deflection for meshes, in millimetres (default 1.0)\n"
    "  --no-mesh        do not tessellate bodies\n"
    "  --plugin PATH    converter plug-in library to try when no built-in reader fits (repeatable)\n"
    "  --option K=V     option handed to the plug-ins (repeatable)\n"
    "  -h, --help       show this text\n"
    "\n"
    "Exit status: 0 on success, 2 on bad usage, otherwise the kernel's import status.\n";

// Filled by ParseArgs. Printer keeps a reference to it, so it must outlive every Printer.
struct Options {
  // ParseArgs accepts only values above 0; this is the deflection passed to ComputeMesh.
  double sag = 1.0;
  bool mesh = true;
  std::vector<std::string> plugins;
  KxOptionMap pluginOptions;
  std::string file;
};

// Kinds outside these four print as "unknown"; callers also print the raw number.
const char* KindName(int kind) {
  switch (kind) {
    case kKxKindSolid: return "solid";
    case kKxKindInstance: return "instance";
    case kKxKindAssembly: return "assembly";
    case kKxKindMesh: return "mesh";
    default: return "unknown";
  }
}

// Two spaces per level, so depth 3 gives six spaces.
std::string Indent(int depth) { return std::string(2 * depth, ' '); }

// Colours are printed as packed hex words, and the identifier as lowercase hex bytes only when it
// has one.
void PrintVisual(const KxVisual& v, int depth, const char* what) {
  std::printf("%s%s: diffuse=0x%08X ambient=0x%08X specular=0x%08X shininess=%u opacity=%u", Indent(depth).c_str(),
              what, v.diffuse.Pack(), v.ambient.Pack(), v.specular.Pack(), v.shininess, v.opacity);
  if (v.HasIdentifier()) {
    std::printf(" id=");
    for (uint8_t b : v.identifier) std::printf("%02x", b);
  }
  std::printf("\n");
}

// Each attribute is tested against the four types in order and printed by the first match. Any
// other attribute shows only its type number.
void PrintAttributes(const KxAttributeContainer& attrs, int depth) {
  for (const auto& a : attrs.All()) {
    const std::string pad = Indent(depth);
    if (auto* p = dynamic_cast<const KxProductInfo*>(a.get())) {
      std::printf("%sproduct[%d]: id=\"%s\" name=\"%s\"\n", pad.c_str(), a->Type(), KxToUtf8(p->Identifier()).c_str(),
                  KxToUtf8(p->Name()).c_str());
    } else if (auto* t = dynamic_cast<const KxTextAttribute*>(a.get())) {
      std::printf("%stext[%d]: %s = \"%s\"\n", pad.c_str(), a->Type(), KxToUtf8(t->Name()).c_str(),
                  KxToUtf8(t->Text()).c_str());
    } else if (auto* v = dynamic_cast<const KxVisualAttribute*>(a.get())) {
      PrintVisual(v->Visual(), depth, "visual");
    } else if (auto* vis = dynamic_cast<const KxVisibilityAttribute*>(a.get())) {
      std::printf("%svisible: %s\n", pad.c_str(), vis->IsVisible() ? "yes" : "no");
    } else {
      std::printf("%sattribute[%d]\n", pad.c_str(), a->Type());
    }
  }
}

void PrintCube(const KxCube& c, int depth) {
  if (c.IsEmpty()) {
    std::printf("%sbox: empty\n", Indent(depth).c_str());
    return;
  }
  std::printf("%sbox: (%.4g %.4g %.4g) - (%.4g %.4g %.4g)\n", Indent(depth).c_str(), c.min[0], c.min[1], c.min[2],
              c.max[0], c.max[1], c.max[2]);
}

// Numbers each distinct item in the order first seen, across every model printed through the same
// Printer, and prints each item's details once.
class Printer {
 public:
  explicit Printer(const Options& o) : options_(o) {}

  void Item(const KxItemPtr& item, int depth) {
    // A new item's number is the map size plus one, so the first is #1. An item already seen keeps
    // its number, is marked shared and is not descended into again. This also stops a cycle from
    // recursing forever.
    auto [it, fresh] = numbers_.emplace(item.get(), static_cast<int>(numbers_.size()) + 1);
    std::printf("%s#%d %s (%d)%s\n", Indent(depth).c_str(), it->second, KindName(item->Kind()), item->Kind(),
                fresh ? "" : " shared, shown above");
    if (!fresh) return;
    PrintAttributes(item->Attributes(), depth + 1);
    PrintCube(item->GetCube(), depth + 1);
    // Instances print their placement and recurse into the item they refer to, and assemblies
    // recurse into each child. Only other kinds are tessellated, and only when meshing is on.
    if (auto* inst = dynamic_cast<const KxInstance*>(item.get())) {
      const auto& m = inst->Placement().GetMatrix();
      if (m.IsIdentity()) {
        std::printf("%splacement: identity\n", Indent(depth + 1).c_str());
      } else {
        std::printf("%splacement:", Indent(depth + 1).c_str());
        for (double e : m.Elements()) std::printf(" %.6g", e);
        std::printf("\n");
      }
      if (inst->Item()) Item(inst->Item(), depth + 1);
    } else if (auto* asm_ = dynamic_cast<const KxAssembly*>(item.get())) {
      for (const auto& child : asm_->Items()) Item(child, depth + 1);
    } else if (options_.mesh) {
      Mesh(*item, depth + 1);
    }
  }

  void Mesh(const KxItem& item, int depth) {
    KxMesh mesh;
    mesh.SetConvertToTriangles(true);
    // A failed tessellation prints one line and the walk goes on.
    if (!item.ComputeMesh(mesh, KxStepData{1, options_.sag})) {
      std::printf("%smesh: failed\n", Indent(depth).c_str());
      return;
    }
    size_t coloured = 0, linePoints = 0;
    // Null grids and polylines are skipped, and a grid counts as coloured only when it has its own
    // visual.
    for (const auto& g : mesh.Grids())
      if (g && g->Attributes().GetVisual()) ++coloured;
    for (const auto& l : mesh.Polylines())
      if (l) linePoints += l->Points().size();
    std::printf("%smesh at sag %g: %zu grids (%zu with own visual), %zu triangles, %zu points, %zu normals, "
                "%zu polylines (%zu points)%s\n",
                Indent(depth).c_str(), options_.sag, mesh.Grids().size(), coloured, mesh.TriangleCount(),
                mesh.PointCount(), mesh.NormalCount(), mesh.Polylines().size(), linePoints,
                item.Kind() == kKxKindMesh ? ", mesh data" : "");
  }

 private:
  const Options& options_;
  // Keyed by address, so an item is recognised as shared only while the same object is reached
  // again.
  std::map<const KxItem*, int> numbers_;
};

void PrintModel(const KxModel& model, int depth, Printer& printer) {
  PrintAttributes(model.Attributes(), depth);
  for (const auto& item : model.Items()) printer.Item(item, depth);
}

// Prints the embodiment tree of a native file; false when the file has none.
bool PrintEmbodiments(const Options& options) {
  auto reader = KxNativeReader::Open(KxFromUtf8(options.file));
  // Any failure to open, validate or start the reader, or a missing tree or one of another kind,
  // returns false. main then falls back to the general import.
  if (!reader || !reader->Good() || !reader->Start()) return false;
  auto tree = reader->GetModelTree();
  if (!tree || tree->Kind() != 1) return false;
  Printer printer(options);
  std::printf("embodiment tree: %zu top-level embodiments\n", tree->Embodiments()->size());
  // An explicit stack replaces recursion. Children are pushed in reverse so they pop in their own
  // order: top-level A and B are pushed as B, A, and A prints first.
  std::vector<std::pair<KxModelTreeNodePtr, int>> stack;
  for (auto it = tree->Embodiments()->rbegin(); it != tree->Embodiments()->rend(); ++it) stack.emplace_back(*it, 0);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    std::printf("%sembodiment %d", Indent(depth).c_str(), node->Index());
    for (const auto& d : node->ItemData())
      if (auto* e = dynamic_cast<const KxEmbodimentData*>(d.get()))
        std::printf(" default=%s variant=%s", e->IsDefault() ? "yes" : "no", e->IsVariant() ? "yes" : "no");
    std::printf("\n");
    KxModel model;
    // Each node gets a fresh model. If reading its items fails, only the node's line is printed.
    if (reader->ReadItems(node.get(), model) == kKxOk) PrintModel(model, depth + 1, printer);
    for (auto it = node->Children().rbegin(); it != node->Children().rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return true;
}

// Returns 0 after help, 2 on bad usage, and -1 to go on. main exits with any value of 0 or more.
int ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i, so an option's value is not taken as FILE. Gives
    // null when the option comes last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--sag") {
      const char* v = value();
      char* end = nullptr;
      // The whole text must be a number above 0. "0.5mm" fails on the trailing letters, and zero,
      // negatives and NaN fail the comparison.
      o.sag = v ? std::strtod(v, &end) : 0;
      if (!v || *end != '\0' || !(o.sag > 0)) {
        std::fprintf(stderr, "vyrinspect: --sag needs a number above 0\n");
        return 2;
      }
    } else if (arg == "--no-mesh") {
      o.mesh = false;
    } else if (arg == "--plugin") {
      const char* v = value();
      if (!v) return 2;
      o.plugins.emplace_back(v);
    } else if (arg == "--option") {
      const char* v = value();
      // A missing value becomes empty, which has no '=' and is reported as such. The split is at
      // the first '=', so "a=b=c" gives key a and value b=c.
      const std::string kv = v ? v : "";
      const auto eq = kv.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "vyrinspect: --option needs KEY=VALUE\n");
        return 2;
      }
      o.pluginOptions.emplace(KxFromUtf8(kv.substr(0, eq)), KxFromUtf8(kv.substr(eq + 1)));
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "vyrinspect: unknown option %s\n\n%s", arg.c_str(), kUsage);
      return 2;
    } else if (o.file.empty()) {
      o.file = arg;
    } else {
      std::fprintf(stderr, "vyrinspect: only one FILE\n");
      return 2;
    }
  }
  if (o.file.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // A parse result of 0 or more ends the program with that status.
  if (int rc = ParseArgs(argc, argv, options); rc >= 0) return rc;

  char version[64] = {};
  KxGetVersion(version, sizeof version);
  std::printf("%s: %s\n", version, options.file.c_str());
  // A native file with an embodiment tree is printed that way and exits 0. Every other file goes
  // through the general import.
  if (PrintEmbodiments(options)) return 0;

  KxModel model;
  int status = KxImportFile(options.file, model, KxConverterProperties{});
  if (status == kKxErrNoReader) {
    // Plug-ins are tried in the order given, skipping any that fail to load. The loop stops at the
    // first one whose status is not no-reader, whether it succeeded or failed. Its assembly is
    // added only when the import succeeded.
    for (const auto& path : options.plugins) {
      auto converter = KxConverter::Create();
      if (converter->LoadPlugin(path, options.pluginOptions) != kKxOk) {
        std::fprintf(stderr, "vyrinspect: cannot load plug-in %s\n", path.c_str());
        continue;
      }
      KxModelDocument document;
      status = converter->ImportFile(options.file, document);
      if (status == kKxOk && document.GetAssembly()) model.AddItem(document.GetAssembly());
      if (status != kKxErrNoReader) break;
    }
  }
  std::printf("import status %d, %zu top-level items, %zu distinct items\n", status, model.Count(),
              KxCollectItems(model.Items()).size());
  Printer printer(options);
  // The model is printed whatever the status, so a partial import still shows what was read.
  PrintModel(model, 0, printer);
  return status == kKxOk ? 0 : status;
}

// Reading and writing files with the libvyr kernel: the file import (STEP, IGES, BREP, glTF/GLB,
// OBJ, STL and the native .vyr format), converter plug-ins for further formats, and the native
// format's reader (with embodiment trees) and writer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vyr/kx_items.h"

namespace vyr {

// Converter permissions: switches a caller sets on the import.
// 36: sew loose faces of surface models (IGES/STEP shells without solids) into shells.
constexpr int kKxPermSewSurfaces = 36;

class KxConverterProperties {
 public:
  // All permissions start on.
  void SetPermission(int permission, bool on);
  bool GetPermission(int permission) const;

  // The code page of the texts of a STEP file that is not valid UTF-8 throughout (files written
  // in a Windows or ISO code page): one of the names KxStepCodePageName accepts. A file whose
  // bytes are all valid UTF-8 (plain ASCII, STEP's own \X2\ escapes included) is read as UTF-8
  // whatever this says. Default "CP1251".
  void SetStepCodePage(const std::string& name) { stepCodePage_ = name; }
  const std::string& StepCodePage() const { return stepCodePage_; }

 private:
  std::set<int> off_;
  std::string stepCodePage_ = "CP1251";
};

// The canonical name of a code page STEP texts can be read in, for a name in any letter case:
// "CP1250" to "CP1258", "CP850", "iso8859-1" to "iso8859-9", "SJIS", "EUC", "GB", "GBK", "Big5",
// "UTF8". Empty for any other name.
std::string KxStepCodePageName(const std::string& name);

// File formats the kernel tells apart. Ply has no reader in the kernel (a converter plug-in reads
// it); every other format has one.
enum class KxFileFormat { Unknown, Step, Iges, Brep, Gltf, Obj, Stl, Native, Ply, Vrml };

// "STEP", "IGES", "BREP", "glTF", "OBJ", "STL", "native", "PLY", "VRML"; "unknown" for Unknown.
const char* KxFormatName(KxFileFormat format);

// The format the file's extension names (case-insensitive): .step .stp .p21, .iges .igs,
// .brep .brp, .gltf .glb, .obj, .stl, .vyr, .ply, .wrl .vrml; Unknown for any other extension or none.
KxFileFormat KxFormatFromExtension(const std::string& utf8Path);

// The format the file's first bytes show, or Unknown when they show none (also for a missing,
// unreadable or empty file). Signatures: STEP "ISO-10303-21;"; glTF binary "glTF", glTF JSON an
// object with an "asset" member; PLY "ply" on the first line; STL "solid" with facets, or a
// binary file whose size is exactly 84 + 50 x its triangle count; native a JSON object naming
// the "vyr-native" format; BREP "DBRep_DrawableShape" or "CASCADE Topology"; IGES fixed
// 80-column records with the section letters S, G, D, P, T in column 73; VRML "#VRML V2.0".
// OBJ has no signature.
KxFileFormat KxFormatFromContent(const std::string& utf8Path);

// What an import found out, for callers that report it.
struct KxImportReport {
  KxFileFormat nameFormat = KxFileFormat::Unknown;  // what the extension names
  KxFileFormat format = KxFileFormat::Unknown;      // the reader that read (or was to read) it
  bool byContent = false;  // the content chose a format the name does not name
  std::string message;     // why the import failed; empty on success
};

// Reads the file at `utf8Path` into `model` (appending items). The reader is chosen by the
// file's content when it shows a format (KxFormatFromContent) and by its extension
// (KxFormatFromExtension) otherwise, so a file whose name and content disagree is read by its
// content. Lengths arrive in millimetres; colours are sRGB.
// VRML 2.0 (OCCT's VRML parser): lengths in metres as the format says, Transform nodes become
// placed instances, Shape nodes items with their Material as visual properties (diffuse,
// specular, shininess, transparency; ambient = diffuse x ambientIntensity), IndexedFaceSet the
// file's own facets as a mesh, IndexedLineSet polylines, Box/Cylinder/Cone/Sphere exact solids,
// a node used again through USE the same item. Inline urls must name files beside the model, and
// a parse error's message gives the line and the parser's reason. Assembly structure becomes assemblies and instances, each product one shared item with
// product information (identifier = the product's entry in the file's document, e.g. "0:1:1:3";
// name = the product name), colours become visual properties (faces: KxSolid face visuals),
// hidden items carry a visibility attribute (108) set to false.
// Returns kKxOk, kKxErrNoReader (12) when neither content nor name shows a format the kernel
// reads (message "Unknown file format"; PLY files also answer 12, for the converters), or
// another error code with a message in `report`.
// STEP texts (names) are read as UTF-8 when every byte of the file is valid UTF-8, else in the
// code page of properties.StepCodePage().
// Never throws. Call from one thread at a time: OCCT's reader settings are process-wide.
int KxImportFile(const std::string& utf8Path, KxModel& model, const KxConverterProperties& properties,
                 KxProgress* progress = nullptr, KxImportReport* report = nullptr);

// The result holder of a converter import: an assembly, or nothing.
class KxModelDocument {
 public:
  KxAssemblyPtr GetAssembly() const { return assembly_; }
  void SetAssembly(KxAssemblyPtr assembly) { assembly_ = std::move(assembly); }
  void Clear() { assembly_.reset(); }

 private:
  KxAssemblyPtr assembly_;
};

using KxOptionMap = std::map<KxText, KxText>;

// A converter: one loaded converter plug-in library (see vyr/converter_plugin.h for what such a
// library exports). Create, LoadPlugin once, then ImportFile any number of times.
class KxConverter {
 public:
  static std::shared_ptr<KxConverter> Create();
  ~KxConverter();
  KxConverter(const KxConverter&) = delete;
  KxConverter& operator=(const KxConverter&) = delete;

  // Loads the plug-in library at `utf8Path` and initialises it with `options`.
  // 0 = success; kKxErrPlugin when the library cannot be loaded, lacks the entry point, has an
  // incompatible interface version, or its initialisation fails. A converter loads one plug-in.
  int LoadPlugin(const std::string& utf8Path, const KxOptionMap& options);
  bool IsLoaded() const;

  // Imports the file into `document` (its assembly holds the result). 0 = success,
  // 12 = not this plug-in's format, other values = failure.
  int ImportFile(const std::string& utf8Path, KxModelDocument& document, KxProgress* progress = nullptr);

 private:
  KxConverter();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
using KxConverterPtr = std::shared_ptr<KxConverter>;

// One node of a native file's model tree (an embodiment when the tree has kind 1).
class KxModelTreeNode {
 public:
  const std::vector<std::shared_ptr<KxModelTreeNode>>& Children() const { return children_; }
  const KxItemData& ItemData() const { return itemData_; }
  // Position of the node in the file, used by KxNativeReader::ReadItems.
  int Index() const { return index_; }

 private:
  friend class KxNativeReader;
  int index_ = -1;
  KxItemData itemData_;
  std::vector<std::shared_ptr<KxModelTreeNode>> children_;
};
using KxModelTreeNodePtr = std::shared_ptr<KxModelTreeNode>;

// The model tree of a native file. Kind 1 = embodiment tree (Embodiments lists its top level);
// kind 0 = the file holds one plain model and no embodiment tree.
class KxModelTree {
 public:
  int Kind() const { return kind_; }
  // Top-level embodiments in file order; null when Kind() != 1.
  const std::vector<KxModelTreeNodePtr>* Embodiments() const { return kind_ == 1 ? &top_ : nullptr; }

 private:
  friend class KxNativeReader;
  int kind_ = 0;
  std::vector<KxModelTreeNodePtr> top_;
};

// Reader of the native .vyr format. Items are shared across the whole file: an item used by
// two embodiments is one object in both models.
class KxNativeReader {
 public:
  // Null when no reader can be made (never for a path; a missing file gives a bad state).
  static std::shared_ptr<KxNativeReader> Open(const KxText& path);
  ~KxNativeReader();

  // True while nothing has failed.
  bool Good() const;
  // Status of the last failure, kKxOk when none.
  int Status() const;
  // Parses the file and resolves every item; false (and a bad state) on any error, including
  // a dangling or cyclic item reference.
  bool Start();
  // Why Start refused the file when it names a file that is not beside it (a BREP file outside
  // its folder); empty otherwise.
  const std::string& Refusal() const;
  // The model tree; null before a successful Start.
  std::shared_ptr<KxModelTree> GetModelTree() const;
  // Reads the items and model attributes of one embodiment (or, with node == null, the
  // file's plain model) into `model`. `shared` true hands out the file's shared item objects;
  // false gives fresh copies of the items (no identity with other reads). Returns a status.
  int ReadItems(const KxModelTreeNode* node, KxModel& model, bool shared = true);

 private:
  KxNativeReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the native writer writes: the plain model and, optionally, an embodiment tree.
struct KxNativeEmbodiment {
  KxModel model;          // items and model attributes (product info, variant marker, ...)
  KxItemData itemData;    // e.g. one KxEmbodimentData
  std::vector<KxNativeEmbodiment> children;
};
struct KxNativeContent {
  KxModel model;
  // Present (even empty) = the file has an embodiment tree (model tree kind 1).
  std::optional<std::vector<KxNativeEmbodiment>> embodiments;
};

// Writes `content` as a native file. Primitive solids stay primitives; a solid read from a BREP
// file inside the native file's folder stays a reference (relative path); every other solid is
// embedded as BREP text. Returns kKxOk or kKxErrOpen.
int KxWriteNativeFile(const std::string& utf8Path, const KxNativeContent& content);

}  // namespace vyr

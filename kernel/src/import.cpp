// File import: picks a reader by extension and turns OCCT documents (XCAF) into Kx items.
#include <BRepBuilderAPI_Sewing.hxx>
#include <IGESCAFControl_Reader.hxx>
#include <Interface_Static.hxx>
#include <Poly_Triangulation.hxx>
#include <RWGltf_CafReader.hxx>
#include <RWObj_CafReader.hxx>
#include <RWStl.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <STEPControl_Controller.hxx>
#include <STEPConstruct_ExternRefs.hxx>
#include <Standard_Failure.hxx>
#include <TDF_Label.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDF_Tool.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS_Iterator.hxx>
#include <TopoDS.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <XCAFDoc_VisMaterial.hxx>
#include <XCAFDoc_VisMaterialTool.hxx>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <streambuf>
#include <vector>

#include "import_impl.h"
#include "input_guards.h"
#include "progress_bridge.h"
#include "references.h"
#include "solid_impl.h"
#include "vyr/kx_io.h"

namespace vyr {

void KxConverterProperties::SetPermission(int permission, bool on) {
  if (on)
    off_.erase(permission);
  else
    off_.insert(permission);
}

bool KxConverterProperties::GetPermission(int permission) const { return !off_.contains(permission); }

std::string KxStepCodePageName(const std::string& name) {
  // The names OCCT's "read.step.codepage" setting takes.
  static const char* const kNames[] = {"CP1250",    "CP1251",    "CP1252",    "CP1253",    "CP1254",    "CP1255",
                                       "CP1256",    "CP1257",    "CP1258",    "CP850",     "iso8859-1", "iso8859-2",
                                       "iso8859-3", "iso8859-4", "iso8859-5", "iso8859-6", "iso8859-7", "iso8859-8",
                                       "iso8859-9", "SJIS",      "EUC",       "GB",        "GBK",       "Big5",
                                       "UTF8"};
  const auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::string wanted = lower(name);
  for (const char* known : kNames) {
    if (lower(known) == wanted) return known;
  }
  return {};
}

namespace {

// OCCT keeps colours in linear RGB; files (STEP, IGES) and viewers speak sRGB, so the kernel's
// colours are sRGB components.
KxRGBA FromColor(const Quantity_Color& c, float alpha = 1) {
  Standard_Real r, g, b;
  c.Values(r, g, b, Quantity_TOC_sRGB);
  return {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), alpha};
}

KxVisual VisualFromColor(const Quantity_ColorRGBA& color) {
  KxVisual v;
  v.diffuse = FromColor(color.GetRGB());
  v.ambient = {0, 0, 0, 1};
  v.specular = {0, 0, 0, 1};
  v.shininess = 1;
  v.opacity = static_cast<uint8_t>(std::clamp(color.Alpha(), 0.0f, 1.0f) * 255.0f + 0.5f);
  return v;
}

KxVisual VisualFromMaterial(const Handle(XCAFDoc_VisMaterial)& mat) {
  const XCAFDoc_VisMaterialCommon common = mat->ConvertToCommonMaterial();
  KxVisual v;
  v.diffuse = FromColor(common.DiffuseColor);
  v.ambient = FromColor(common.AmbientColor);
  v.specular = FromColor(common.SpecularColor);
  v.shininess = static_cast<uint8_t>(std::clamp(common.Shininess, 0.0f, 1.0f) * 128.0f + 0.5f);
  v.opacity = static_cast<uint8_t>((1.0f - std::clamp(common.Transparency, 0.0f, 1.0f)) * 255.0f + 0.5f);
  return v;
}

KxMatrix3D MatrixFromLocation(const TopLoc_Location& loc) {
  const gp_Trsf t = loc.Transformation();
  KxMatrix3D m;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 3; ++c) m(c - 1, r - 1) = t.Value(r, c);  // row-vector form = transpose
    m(3, r - 1) = t.Value(r, 4);
  }
  return m;
}

KxText LabelName(const TDF_Label& label) {
  Handle(TDataStd_Name) name;
  if (!label.FindAttribute(TDataStd_Name::GetID(), name)) return {};
  const TCollection_ExtendedString& s = name->Get();
  return KxText(reinterpret_cast<const char16_t*>(s.ToExtString()), s.Length());
}

KxText LabelEntry(const TDF_Label& label) {
  TCollection_AsciiString entry;
  TDF_Tool::Entry(label, entry);
  return KxFromUtf8(entry.ToCString());
}

// Turns an XCAF document into items. Prototype labels map to one item each, so a part placed
// by several components is one shared item.
class XcafWalker {
 public:
  XcafWalker(const Handle(TDocStd_Document)& doc, bool sew)
      : shapes_(XCAFDoc_DocumentTool::ShapeTool(doc->Main())),
        colors_(XCAFDoc_DocumentTool::ColorTool(doc->Main())),
        materials_(XCAFDoc_DocumentTool::VisMaterialTool(doc->Main())),
        sew_(sew) {}

  void Fill(KxModel& model) {
    TDF_LabelSequence roots;
    shapes_->GetFreeShapes(roots);
    for (const TDF_Label& root : roots)
      if (KxItemPtr item = ItemFor(root, 0)) model.AddItem(std::move(item));
  }

 private:
  std::optional<KxVisual> VisualOf(const TDF_Label& label) const {
    if (!materials_.IsNull()) {
      Handle(XCAFDoc_VisMaterial) mat = materials_->GetShapeMaterial(label);
      if (!mat.IsNull() && !mat->IsEmpty()) {
        Quantity_ColorRGBA color;
        if (!colors_->GetColor(label, XCAFDoc_ColorSurf, color) && !colors_->GetColor(label, XCAFDoc_ColorGen, color))
          return VisualFromMaterial(mat);
      }
    }
    Quantity_ColorRGBA color;
    if (colors_->GetColor(label, XCAFDoc_ColorSurf, color) || colors_->GetColor(label, XCAFDoc_ColorGen, color))
      return VisualFromColor(color);
    return std::nullopt;
  }

  void AddCommonAttributes(const TDF_Label& label, KxItem& item) const {
    if (auto v = VisualOf(label)) item.Attributes().Add(std::make_shared<KxVisualAttribute>(*v));
    if (!colors_->IsVisible(label)) item.Attributes().Add(std::make_shared<KxVisibilityAttribute>(false));
  }

  KxItemPtr ItemFor(const TDF_Label& label, int depth) {
    const auto key = LabelEntry(label);
    if (auto it = items_.find(key); it != items_.end()) return it->second;
    if (depth > 256) return nullptr;  // malformed reference chains
    if (XCAFDoc_ShapeTool::IsReference(label)) {
      // A located reference at the top (mesh formats make these): an instance of its prototype.
      auto instance = InstanceFor(label, depth);
      if (instance) items_.emplace(key, instance);
      return instance;
    }
    KxItemPtr item = XCAFDoc_ShapeTool::IsAssembly(label) ? AssemblyFor(label, depth) : BodyFor(label);
    if (!item) return nullptr;
    const KxText name = LabelName(label);
    item->Attributes().Add(std::make_shared<KxProductInfo>(key, name));
    AddCommonAttributes(label, *item);
    items_.emplace(key, item);
    return item;
  }

  // An instance for a component or reference label: its prototype, placed.
  KxItemPtr InstanceFor(const TDF_Label& reference, int depth) {
    TDF_Label referred;
    if (!XCAFDoc_ShapeTool::GetReferredShape(reference, referred)) return nullptr;
    KxItemPtr child = ItemFor(referred, depth + 1);
    if (!child) return nullptr;
    auto instance =
        KxInstance::Make(child, KxPlacement3D(MatrixFromLocation(XCAFDoc_ShapeTool::GetLocation(reference))));
    AddCommonAttributes(reference, *instance);
    return instance;
  }

  KxItemPtr AssemblyFor(const TDF_Label& label, int depth) {
    auto assembly = KxAssembly::Make();
    TDF_LabelSequence components;
    XCAFDoc_ShapeTool::GetComponents(label, components, false);
    for (const TDF_Label& component : components)
      if (KxItemPtr instance = InstanceFor(component, depth)) assembly->AddItem(std::move(instance));
    return assembly;
  }

  // Visuals of sub-shapes, spread onto the faces they contain (numbered as in `faces`). The
  // smaller shape wins whatever the order of the labels: a face's own colour over its shell's,
  // a shell's over its solid's.
  std::vector<std::optional<KxVisual>> FaceVisuals(const TDF_Label& label, const TopTools_IndexedMapOfShape& faces) {
    std::vector<std::optional<KxVisual>> out(faces.Extent());
    TDF_LabelSequence found;
    shapes_->GetSubShapes(label, found);
    std::vector<std::pair<TopAbs_ShapeEnum, TDF_Label>> subs;
    for (const TDF_Label& sub : found) subs.emplace_back(XCAFDoc_ShapeTool::GetShape(sub).ShapeType(), sub);
    std::stable_sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [type, sub] : subs) {
      auto visual = VisualOf(sub);
      if (!visual) continue;
      const TopoDS_Shape subShape = XCAFDoc_ShapeTool::GetShape(sub);
      for (TopExp_Explorer ex(subShape, TopAbs_FACE); ex.More(); ex.Next()) {
        const int index = faces.FindIndex(ex.Current());
        if (index > 0) out[index - 1] = visual;
      }
    }
    return out;
  }

  KxItemPtr BodyFor(const TDF_Label& label) {
    TopoDS_Shape shape = XCAFDoc_ShapeTool::GetShape(label);
    if (shape.IsNull()) return nullptr;
    if (!TopExp_Explorer(shape, TopAbs_FACE).More() && !TopExp_Explorer(shape, TopAbs_EDGE).More())
      return nullptr;  // nothing to show (e.g. tessellated-only STEP that OCCT leaves empty)
    TopTools_IndexedMapOfShape faces;
    TopExp::MapShapes(shape, TopAbs_FACE, faces);
    const auto faceVisuals = FaceVisuals(label, faces);
    if (detail::IsMeshOnlyShape(shape)) return detail::MeshFromTriangulatedShape(shape, &faceVisuals);
    if (sew_ && !TopExp_Explorer(shape, TopAbs_SOLID).More() && faces.Extent() > 1) {
      BRepBuilderAPI_Sewing sewing;
      sewing.Add(shape);
      sewing.Perform();
      if (!sewing.SewedShape().IsNull()) return detail::MakeSolid(sewing.SewedShape());  // faces renumbered
    }
    auto solid = detail::MakeSolid(shape);
    for (int i = 0; i < static_cast<int>(faceVisuals.size()); ++i)
      if (faceVisuals[i]) solid->SetFaceVisual(i, *faceVisuals[i]);
    return solid;
  }

  Handle(XCAFDoc_ShapeTool) shapes_;
  Handle(XCAFDoc_ColorTool) colors_;
  Handle(XCAFDoc_VisMaterialTool) materials_;
  bool sew_;
  std::map<KxText, KxItemPtr> items_;
};

Handle(TDocStd_Document) NewDocument() {
  Handle(TDocStd_Document) doc;
  XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", doc);
  return doc;
}

void CloseDocument(Handle(TDocStd_Document)& doc) {
  if (!doc.IsNull() && doc->IsOpened()) XCAFApp_Application::GetApplication()->Close(doc);
}

int FillFromDocument(Handle(TDocStd_Document)& doc, KxModel& model, const KxConverterProperties& props) {
  const size_t before = model.Count();
  XcafWalker(doc, props.GetPermission(kKxPermSewSurfaces)).Fill(model);
  CloseDocument(doc);
  return model.Count() > before ? kKxOk : kKxErrEmpty;
}

// Lengths arrive in millimetres whatever unit the file uses; the setting is process-wide in OCCT,
// so it is set again before every read.
void MillimetreOutput() { Interface_Static::SetCVal("xstep.cascade.unit", "MM"); }

// The code page the STEP reader converts texts from: UTF-8 when the whole file is valid UTF-8,
// else the configured one. OCCT keeps it process-wide and reads it when the reader makes its
// model, so it is set before every read.
void StepTextsIn(const std::string& path, const KxConverterProperties& props) {
  std::string codePage = detail::FileIsUtf8(path) ? "UTF8" : KxStepCodePageName(props.StepCodePage());
  if (codePage.empty()) codePage = KxConverterProperties().StepCodePage();
  STEPControl_Controller::Init();  // defines the setting
  Interface_Static::SetCVal("read.step.codepage", codePage.c_str());
}

// The transfer of a STEP file reads the external documents it names (assemblies split over
// files) from the file's folder: each must stay there. IGES readers open no other file.
std::string CheckExternalFiles(const STEPCAFControl_Reader& reader, const std::string& path) {
  STEPConstruct_ExternRefs refs(reader.Reader().WS());
  refs.LoadExternRefs();
  const auto folder = detail::ReferenceFolder(path);
  for (int i = 1; i <= refs.NbExternRefs(); ++i) {
    const char* name = refs.FileName(i);
    if (name != nullptr && name[0] != '\0' && !detail::ResolveBeside(folder, name, /*mustExist=*/false))
      return detail::RefusedReference("STEP external document", name);
  }
  return {};
}

std::string CheckExternalFiles(const IGESCAFControl_Reader&, const std::string&) { return {}; }

// Shares of an XCAF import (STEP, IGES): the file's text, then OCCT's transfer into a document,
// then the walk of the document into items.
constexpr double kTextRead = 0.30;
constexpr double kTextParsed = 0.35;
constexpr double kTransferred = 0.95;
// Mesh formats: OCCT's reader, then the walk.
constexpr double kMeshRead = 0.95;

// The file as a stream that tells how much of it the reader has taken: OCCT's STEP reader
// reports no progress of its own while it reads the text. A cancelled import ends the stream.
class CountingFileBuf : public std::streambuf {
 public:
  CountingFileBuf(const std::string& path, KxProgress* progress, double to) : progress_(progress), to_(to) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) size_ = 0;
    file_.open(path, std::ios::in | std::ios::binary);
  }
  bool IsOpen() const { return file_.is_open(); }

 protected:
  int_type underflow() override {
    if (progress_ != nullptr && progress_->IsCancelled()) return traits_type::eof();
    const std::streamsize n = file_.sgetn(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (n <= 0) return traits_type::eof();
    taken_ += static_cast<uint64_t>(n);
    if (progress_ != nullptr && size_ > 0 &&
        !progress_->Progress(to_ * std::min(1.0, static_cast<double>(taken_) / static_cast<double>(size_))))
      progress_->SetCancelled(true);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  std::filebuf file_;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  KxProgress* progress_;
  double to_;
  uint64_t size_ = 0, taken_ = 0;
};

IFSelect_ReturnStatus ReadText(STEPCAFControl_Reader& reader, const std::string& path, KxProgress* progress) {
  CountingFileBuf text(path, progress, kTextRead);
  if (!text.IsOpen()) return IFSelect_RetVoid;
  std::istream in(&text);
  return reader.ChangeReader().ReadStream(path.c_str(), in);
}

IFSelect_ReturnStatus ReadText(IGESCAFControl_Reader& reader, const std::string& path, KxProgress*) {
  return reader.ReadFile(path.c_str());  // OCCT reads IGES from files only
}

bool Cancelled(const KxProgress* progress) { return progress != nullptr && progress->IsCancelled(); }

// STEP and IGES share the XCAF reading: colours and names into a document, then the walk.
// Layers stay off: items do not carry them, and OCCT links layers to shapes through graph
// nodes that hold each other by handle, so every document with layers would never be freed.
template <class XcafReader>
int ReadXcaf(const std::string& path, KxModel& model, const KxConverterProperties& props, KxProgress* progress,
             std::string& why) {
  XcafReader reader;
  MillimetreOutput();
  reader.SetColorMode(true);
  reader.SetNameMode(true);
  reader.SetLayerMode(false);
  const IFSelect_ReturnStatus read = ReadText(reader, path, progress);
  if (Cancelled(progress)) return kKxErrCancelled;
  if (read != IFSelect_RetDone) return kKxErrFormat;
  why = CheckExternalFiles(reader, path);
  if (!why.empty()) return kKxErrFormat;
  if (progress != nullptr && !progress->Progress(kTextParsed)) return kKxErrCancelled;
  Handle(TDocStd_Document) doc = NewDocument();
  Handle(detail::ProgressBridge) bridge = new detail::ProgressBridge(progress, kTextParsed, kTransferred);
  if (!reader.Transfer(doc, bridge->Start())) {
    CloseDocument(doc);
    return Cancelled(progress) ? kKxErrCancelled : kKxErrFormat;
  }
  return FillFromDocument(doc, model, props);
}

int ReadMeshCaf(RWMesh_CafReader& reader, double fileUnitMetres, const std::string& path, KxModel& model,
                const KxConverterProperties& props, KxProgress* progress) {
  Handle(TDocStd_Document) doc = NewDocument();
  reader.SetDocument(doc);
  reader.SetSystemLengthUnit(0.001);  // millimetres
  reader.SetFileLengthUnit(fileUnitMetres);
  Handle(detail::ProgressBridge) bridge = new detail::ProgressBridge(progress, 0, kMeshRead);
  if (!reader.Perform(path.c_str(), bridge->Start())) {
    CloseDocument(doc);
    return Cancelled(progress) ? kKxErrCancelled : kKxErrFormat;
  }
  return FillFromDocument(doc, model, props);
}

int ReadBrep(const std::string& path, KxModel& model) {
  auto whole = KxSolid::FromBrepFile(path);
  if (!whole) return kKxErrFormat;
  const TopoDS_Shape shape = whole->GetImpl().shape;
  // A compound's parts become items of their own; anything else is one item.
  if (shape.ShapeType() == TopAbs_COMPOUND) {
    const size_t before = model.Count();
    for (TopoDS_Iterator it(shape); it.More(); it.Next()) model.AddItem(detail::MakeSolid(it.Value()));
    if (model.Count() > before) return kKxOk;
  }
  model.AddItem(whole);
  return kKxOk;
}

// A binary STL holds exactly 84 + 50 * count bytes (some writers pad); ASCII starts with
// "solid". OCCT accepts binary files whose count overstates the data, so check first.
bool PlausibleStl(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[84] = {};
  in.read(head, sizeof head);
  const auto got = static_cast<size_t>(in.gcount());
  const bool ascii = got >= 5 && std::string_view(head, 5) == "solid";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || got < 84) return ascii;
  uint32_t count = 0;  // little endian on disk and on the platforms we build for
  std::memcpy(&count, head + 80, 4);
  return (count > 0 && size >= 84 + 50ull * count) || ascii;
}

int ReadStl(const std::string& path, KxModel& model, KxProgress* progress) {
  if (!PlausibleStl(path)) return kKxErrFormat;
  Handle(detail::ProgressBridge) bridge = new detail::ProgressBridge(progress, 0, kMeshRead);
  Handle(Poly_Triangulation) tri = RWStl::ReadFile(path.c_str(), bridge->Start());
  if (Cancelled(progress)) return kKxErrCancelled;
  if (tri.IsNull() || tri->NbTriangles() == 0) return kKxErrFormat;
  auto mesh = std::make_shared<KxMesh>();
  auto grid = std::make_shared<KxGrid>();
  grid->Points().reserve(tri->NbNodes());
  for (int i = 1; i <= tri->NbNodes(); ++i) {
    const gp_Pnt p = tri->Node(i);
    grid->Points().push_back({static_cast<float>(p.X()), static_cast<float>(p.Y()), static_cast<float>(p.Z())});
  }
  grid->Indices().reserve(3 * tri->NbTriangles());
  for (int t = 1; t <= tri->NbTriangles(); ++t) {
    int a, b, c;
    tri->Triangle(t).Get(a, b, c);
    grid->Indices().insert(grid->Indices().end(),
                           {static_cast<uint32_t>(a - 1), static_cast<uint32_t>(b - 1), static_cast<uint32_t>(c - 1)});
  }
  mesh->Grids().push_back(std::move(grid));
  const auto stem = std::filesystem::path(path).stem().string();
  mesh->Attributes().Add(std::make_shared<KxProductInfo>(KxFromUtf8(stem), KxFromUtf8(stem)));
  model.AddItem(std::move(mesh));
  return kKxOk;
}

// Why an import with this status failed, in words a user can act on; `why` is the reader's own.
std::string FailureMessage(int status, KxFileFormat format, const std::string& path, const std::string& why) {
  if (!why.empty()) return why;
  switch (status) {
    case kKxErrNoReader: return "Unknown file format";
    case kKxErrOpen: return "The file cannot be opened";
    case kKxErrEmpty: return "The file holds no geometry";
    case kKxErrCancelled: return "The import was cancelled";
    default: break;
  }
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == 0 && !ec) return "The file is empty";
  return std::string("The file is not a readable ") + KxFormatName(format) + " file";
}

int ReadAs(KxFileFormat format, const std::string& path, KxModel& model, const KxConverterProperties& props,
           KxProgress* progress, std::string& why) {
  switch (format) {
    case KxFileFormat::Step:
      if (!detail::StepEntityNumbersFit(path)) return kKxErrFormat;  // OCCT's reader would crash
      StepTextsIn(path, props);
      return ReadXcaf<STEPCAFControl_Reader>(path, model, props, progress, why);
    case KxFileFormat::Iges: return ReadXcaf<IGESCAFControl_Reader>(path, model, props, progress, why);
    case KxFileFormat::Brep: return ReadBrep(path, model);
    case KxFileFormat::Gltf: {
      if (!detail::GltfNestingWithin(path)) return kKxErrFormat;  // its JSON reader recurses per level
      why = detail::CheckGltfReferences(path);
      if (!why.empty()) return kKxErrFormat;
      RWGltf_CafReader reader;
      reader.SetParallel(true);
      return ReadMeshCaf(reader, 1.0, path, model, props, progress);
    }
    case KxFileFormat::Obj: {
      why = detail::CheckObjReferences(path);
      if (!why.empty()) return kKxErrFormat;
      RWObj_CafReader reader;
      return ReadMeshCaf(reader, 0.001, path, model, props, progress);  // OBJ has no unit: millimetres
    }
    case KxFileFormat::Stl: return ReadStl(path, model, progress);
    case KxFileFormat::Native: return detail::ImportNative(path, model, why);
    case KxFileFormat::Vrml: return detail::ImportVrml(path, model, why);
    case KxFileFormat::Ply:
    case KxFileFormat::Unknown: break;
  }
  return kKxErrNoReader;
}

}  // namespace

int KxImportFile(const std::string& path, KxModel& model, const KxConverterProperties& props, KxProgress* progress,
                 KxImportReport* report) {
  KxImportReport local;
  KxImportReport& out = report != nullptr ? *report : local;
  out = KxImportReport{};
  std::string why;
  auto finish = [&](int status) {
    out.message = status == kKxOk ? std::string() : FailureMessage(status, out.format, path, why);
    return status;
  };
  try {
    out.nameFormat = KxFormatFromExtension(path);
    const KxFileFormat content = KxFormatFromContent(path);
    out.format = content != KxFileFormat::Unknown ? content : out.nameFormat;
    out.byContent = content != KxFileFormat::Unknown && content != out.nameFormat;
    if (out.format == KxFileFormat::Unknown || out.format == KxFileFormat::Ply) return finish(kKxErrNoReader);
    {
      std::ifstream probe(path, std::ios::binary);
      std::error_code ec;
      if (!probe || std::filesystem::is_directory(path, ec)) return finish(kKxErrOpen);
    }
    if (progress != nullptr && !progress->Initialize()) return finish(kKxErrCancelled);
    detail::QuietOcct();
    const int status = ReadAs(out.format, path, model, props, progress, why);
    if (progress != nullptr) {
      if (status == kKxOk)
        progress->Success();
      else
        progress->Stop();
    }
    return finish(status);
  } catch (const Standard_Failure&) {
    return finish(kKxErrFormat);
  } catch (const std::exception&) {
    return finish(kKxErrFormat);
  }
}

}  // namespace vyr

/*
 * Builds the node tree the host reads from kernel items, and a tree of embodiments with one model
 * each. VyrModel first tries to read a native file's embodiments through VyrEmbodimentTree;
 * otherwise it imports the file into one kernel model and wraps its items into one content item.
 * It checks the expanded node count against the limit, then has the root build children
 * recursively by item kind. Each node owns its children and mirrors them into a plain record of
 * child pointers, attributes, box and location, rewritten whenever something is added. Every model
 * of one file shares one RefsBuilder, which pools materials, representations and the node budget.
 */
#include "vyrnode.h"

#include <algorithm>
#include <cfloat>

#include "utfconv.h"
#include "vyr.h"
#include "vyr/kx_io.h"
#include "vyrbuildcontext.h"
#include "vyrlimits.h"
#include "vyrprogress.h"
#include "vyrrepresentations.h"

namespace vyrimport {
namespace {

// Keeps an item's visual properties to its own subtree.
class DefaultMaterialGuard {
 public:
  // The constructor saves the default material and the destructor restores it, so a visual set in
  // CreateNodePtr applies to that item's subtree while siblings see the parent's default again.
  explicit DefaultMaterialGuard(RefsBuilder& builder) : builder_(builder), saved_(builder.DefaultMaterial()) {}
  ~DefaultMaterialGuard() { builder_.SetDefaultMaterial(saved_); }

 private:
  RefsBuilder& builder_;
  uint16_t saved_;
};

// Converting a double beyond the float range is undefined; absurd file values saturate instead.
float toFloat(double v) { return static_cast<float>(std::clamp(v, -double(FLT_MAX), double(FLT_MAX))); }

bool hasVariantMarker(const vyr::KxAttributeContainer& container) {
  return !container.FindCommon(vyr::kKxVariantMarker, false).empty();
}

}  // namespace

// ---- VyrNode ----

VyrNode::VyrNode() {
  // In a row-major 4×4 matrix, i % 5 == 0 picks elements 0, 5, 10 and 15, the diagonal, giving the
  // identity.
  for (int i = 0; i < 16; ++i) record_.location[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  for (int i = 0; i < 3; ++i) {
    // Until a real box is added, the box holds FLT_MIN as minimum and FLT_MAX as maximum.
    record_.box[i] = FLT_MIN;
    record_.box[i + 3] = FLT_MAX;
  }
}

void VyrNode::AddChild(const vyr::KxItemPtr& item, const vyr::KxMatrix3D& matrix, RefsBuilder& builder) {
  // A null result, from an invisible, PMI or unhandled item, adds nothing.
  if (auto child = CreateNodePtr(item, matrix, builder)) PushChild(std::move(child));
}

std::shared_ptr<VyrNode> VyrNode::CreateNodePtr(const vyr::KxItemPtr& item, const vyr::KxMatrix3D& matrix,
                                                RefsBuilder& builder) {
  // An invisible item is dropped together with its whole subtree.
  if (!item || !item->Attributes().IsVisible()) return nullptr;
  DefaultMaterialGuard guard(builder);
  if (const vyr::KxVisual* visual = item->Attributes().GetVisual()) {
    // The item's visual becomes the default for everything built below it, until the guard
    // restores the old one.
    builder.SetDefaultMaterial(builder.AddMaterial(*visual));
  }
  std::shared_ptr<VyrNode> node;
  const char* type = nullptr;
  switch (item->Kind()) {
    case vyr::kKxKindAssembly:
      node = CreateAsm(static_cast<const vyr::KxAssembly&>(*item), matrix, builder);
      type = "Assembly";
      break;
    case vyr::kKxKindInstance:
      node = CreateInstance(static_cast<const vyr::KxInstance&>(*item), matrix, builder);
      type = "Instance";
      break;
    case vyr::kKxKindSolid:
    case vyr::kKxKindMesh:
      node = CreateSolid(item, matrix, builder);
      type = "Body";
      break;
    default:
      break;
  }
  // Added after the kind builder has filled the file attributes, so it replaces any "type" key
  // those carried.
  if (node) node->AddAttribute("type", type);
  return node;
}

bool VyrNode::CheckAssemblyIsPMI(const vyr::KxAssembly& assembly) {
  return !assembly.Attributes().FindCommon(u"VYR_PMI_NAME", true).empty();
}

std::shared_ptr<VyrNode> VyrNode::CreateAsm(const vyr::KxAssembly& assembly, const vyr::KxMatrix3D& matrix,
                                            RefsBuilder& builder) {
  // Kept in step with NodeCounter, which counts a PMI assembly as zero.
  if (CheckAssemblyIsPMI(assembly)) return nullptr;
  auto node = std::make_shared<VyrNode>();
  node->FillAttrs(assembly.Attributes());
  // Runs after the attributes are in, since the uuid is picked from them.
  node->FillUuid();
  // Children get the same matrix: an assembly adds no placement of its own.
  for (size_t i = 0; i < assembly.Count(); ++i) node->AddChild(assembly.GetItem(i), matrix, builder);
  return node;
}

std::shared_ptr<VyrNode> VyrNode::CreateInstance(const vyr::KxInstance& instance, const vyr::KxMatrix3D& matrix,
                                                 RefsBuilder& builder) {
  // Row-vector matrices: the instance's own placement acts first, then the inherited one.
  const vyr::KxMatrix3D combined = instance.Placement().GetMatrix() * matrix;
  // When the placed item makes no node, the instance makes none either.
  auto child = CreateNodePtr(instance.Item(), combined, builder);
  if (!child) return nullptr;
  auto node = std::make_shared<VyrNode>();
  node->PushChild(std::move(child));
  // Item attributes go in first and the instance's own second, so an instance key replaces the
  // same key of its item.
  node->FillAttrs(instance.Item()->Attributes());
  node->FillAttrs(instance.Attributes());
  node->FillUuid();
  return node;
}

std::shared_ptr<VyrNode> VyrNode::CreateSolid(const vyr::KxItemPtr& item, const vyr::KxMatrix3D& matrix,
                                              RefsBuilder& builder) {
  // The lookup is by item address, so every placement of one solid shares one representation; 0
  // means none yet.
  uint64_t index = builder.GetRepresentation(item.get());
  if (index == 0) {
    // Built with the default material current at the first placement; later placements under other
    // visuals reuse it unchanged.
    auto rep = std::make_unique<VyrMathRepresentation>(item, builder.DefaultMaterial());
    index = builder.AddRepresentation(std::move(rep), item.get());
  }
  auto node = std::make_shared<VyrNode>();
  // The representation's box is transformed into this placement, and the full matrix becomes the
  // node's location.
  node->AddBoundingBox(builder.GetRepresentation(index)->GetBoundingBox().Transformed(matrix));
  node->SetRepresentation(index);
  node->SetPlacement(vyr::KxPlacement3D(matrix));
  return node;
}

void VyrNode::PushChild(std::shared_ptr<VyrNode> child) {
  // The record pointer is read again after each push because the vector may reallocate; the
  // child's box widens this node's box.
  childRecords_.push_back(child->CType());
  record_.children = childRecords_.data();
  record_.childrenCount = childRecords_.size();
  AddBoundingBox(child->box_);
  children_.push_back(std::move(child));
}

void VyrNode::AddBoundingBox(const vyr::KxCube& box) {
  if (box.IsEmpty()) return;  // an empty body keeps the marker box
  // box_ keeps the union, and the record box is rewritten from it each time, clamped to float
  // range.
  box_.Add(box);
  for (int i = 0; i < 3; ++i) {
    record_.box[i] = toFloat(box_.min[i]);
    record_.box[i + 3] = toFloat(box_.max[i]);
  }
}

void VyrNode::SetPlacement(const vyr::KxPlacement3D& placement) {
  placement_ = placement;
  const auto& m = placement_.GetMatrix().Elements();
  // All 16 elements are clamped through toFloat.
  for (int i = 0; i < 16; ++i) record_.location[i] = toFloat(m[i]);
}

void VyrNode::FillAttrs(const vyr::KxAttributeContainer& container) {
  attrs_.FillAttrs(container);
  refreshAttrs();
}

void VyrNode::FillUuid() {
  uuid_ = attrs_.GetNodeUuidAttribute();
  // The record points into uuid_, which stays valid until FillUuid runs again.
  record_.uuid = uuid_.c_str();
}

void VyrNode::AddAttribute(const std::string& key, const std::string& value) {
  attrs_.AddAttribute(key, value);
  refreshAttrs();
}

void VyrNode::refreshAttrs() {
  // The attribute array may move whenever an attribute is added, so pointer and count are
  // rewritten each time.
  record_.attrs = attrs_.Array();
  record_.attrsCount = attrs_.Count();
}

// ---- VyrEmbodimentNode ----

VyrEmbodimentNode::VyrEmbodimentNode() = default;
VyrEmbodimentNode::~VyrEmbodimentNode() = default;

void VyrEmbodimentNode::FillAttrs(const vyr::KxAttributeContainer& container, const vyr::KxItemData& itemData) {
  // isVariant only turns on: once a marker, product data or embodiment data has set it, later
  // calls keep it set.
  if (!record_.isVariant && hasVariantMarker(container)) record_.isVariant = true;
  // Only the first product info in the range sets id and name.
  for (const auto& attr : container.GetRange(vyr::kKxAttrProductFirst, vyr::kKxAttrProductLast)) {
    if (auto product = std::dynamic_pointer_cast<vyr::KxProductInfo>(attr)) {
      SetId(product->Identifier());
      SetName(product->Name());
      break;
    }
  }
  for (const auto& entry : itemData) {
    // Only the first embodiment entry is used; its IsDefault value overwrites the flag, including
    // to false.
    if (!entry || entry->Type() != vyr::kKxItemDataEmbodiment) continue;
    if (auto data = std::dynamic_pointer_cast<vyr::KxEmbodimentData>(entry)) {
      record_.isDefault = data->IsDefault();
      if (data->IsVariant()) record_.isVariant = true;
      break;
    }
  }
}

// Texts that are not valid UTF-16 leave the field null.
void VyrEmbodimentNode::SetId(const vyr::KxText& id) {
  auto text = vyr::KxToUtf8Strict(id);
  if (!text) return;
  id_ = std::move(*text);
  record_.id = id_.c_str();
}

void VyrEmbodimentNode::SetName(const vyr::KxText& name) {
  auto text = vyr::KxToUtf8Strict(name);
  if (!text) return;
  name_ = std::move(*text);
  record_.name = name_.c_str();
}

void VyrEmbodimentNode::SetModel(std::unique_ptr<VyrModel> model) {
  model_ = std::move(model);
  // A null model leaves a null model root.
  record_.model = model_ ? model_->CType()->root : nullptr;
}

void VyrEmbodimentNode::AddChildNode(std::unique_ptr<VyrEmbodimentNode> node) {
  // Pointers are refreshed after each push because childRecords_ may reallocate.
  childRecords_.push_back(node->CType());
  children_.push_back(std::move(node));
  record_.children = childRecords_.data();
  record_.childrenCount = childRecords_.size();
}

// ---- VyrEmbodimentTree ----

VyrEmbodimentTree::VyrEmbodimentTree(std::shared_ptr<RefsBuilder> builder) : builder_(std::move(builder)) {}
VyrEmbodimentTree::~VyrEmbodimentTree() = default;

// False when the path is not valid UTF-8, the reader cannot open or start, or the file has no tree
// of the expected kind with embodiments; OpenModel then falls back to a plain import.
bool VyrEmbodimentTree::OpenModels(const std::string& path) {
  auto wide = vyr::KxFromUtf8Strict(path);
  if (!wide) return false;
  auto reader = vyr::KxNativeReader::Open(*wide);
  if (!reader || !reader->Good()) return false;
  reader->Start();
  if (!reader->Good()) return false;
  auto tree = reader->GetModelTree();
  if (!tree || tree->Kind() != 1 || tree->Embodiments() == nullptr) return false;
  for (const auto& top : *tree->Embodiments()) {
    if (top) root_.AddChildNode(visit(*top, *reader));
  }
  return true;
}

std::unique_ptr<VyrEmbodimentNode> VyrEmbodimentTree::visit(const vyr::KxModelTreeNode& node,
                                                            vyr::KxNativeReader& reader) {
  // Depth first: each tree node becomes an embodiment node before its children, which are attached
  // in file order.
  auto result = modelFromNode(node, reader);
  for (const auto& child : node.Children()) {
    if (child) result->AddChildNode(visit(*child, reader));
  }
  return result;
}

std::unique_ptr<VyrEmbodimentNode> VyrEmbodimentTree::modelFromNode(const vyr::KxModelTreeNode& node,
                                                                    vyr::KxNativeReader& reader) {
  auto result = std::make_unique<VyrEmbodimentNode>();
  vyr::KxModel items;
  reader.ReadItems(&node, items, true);
  // Every embodiment's model draws on the same builder, so materials and the node budget are
  // shared across them.
  auto model = std::make_unique<VyrModel>(builder_);
  // An embodiment without items keeps an empty root.
  if (!model->ProcessKxModel(items) && !model->LoadError().empty() && error_.empty()) error_ = model->LoadError();
  result->SetModel(std::move(model));
  result->FillAttrs(items.Attributes(), node.ItemData());
  if (hasVariantMarker(items.Attributes())) result->SetVariant();
  return result;
}

// ---- VyrModel ----

VyrModel::VyrModel(std::shared_ptr<RefsBuilder> builder)
    : builder_(builder ? std::move(builder) : std::make_shared<RefsBuilder>()),
      embodiments_(std::make_unique<VyrEmbodimentTree>(builder_)) {
  // The record holds the addresses of root_ and the embodiment root, both owned by this model.
  record_.root = root_.CType();
  record_.embodimentRoot = embodiments_->Root();
}

VyrModel::~VyrModel() = default;

bool VyrModel::OpenModel(const std::string& path, char** /*error*/, vyrplugin::ProgressStruct progress) {
  progress_ = progress;
  // A native file with embodiments succeeds only when no embodiment reported an error.
  if (embodiments_->OpenModels(path)) {
    loadError_ = embodiments_->Error();
    return loadError_.empty();
  }
  return OpenModelImpl(path);
}

bool VyrModel::OpenModelImpl(const std::string& path) {
  vyr::KxModelDocument document;
  // Reading moves progress from 0 to kReadShareEnd; the remainder belongs to building
  // representations later.
  ProgressReporter progress(progress_, 0, kReadShareEnd);
  vyr::KxConverterProperties properties;
  properties.SetPermission(vyr::kKxPermSewSurfaces, false);
  properties.SetStepCodePage(StepCodePage());
  vyr::KxModel model;
  vyr::KxImportReport report;
  const int status = vyr::KxImportFile(path, model, properties, &progress, &report);
  if (status == vyr::kKxOk) progress.Send(1);
  if (report.byContent) {
    const char* named = report.nameFormat == vyr::KxFileFormat::Unknown ? "no format"
                                                                       : vyr::KxFormatName(report.nameFormat);
    WriteDebugMessage("read by content: " + path + " holds " + vyr::KxFormatName(report.format) +
                      ", its name says " + named);
  }
  WriteLogMessage("import file " + path + " result " + std::to_string(status));
  loadError_ = report.message;
  // With no built-in reader the converter plug-ins try the file; their own no-reader status keeps
  // the earlier message.
  if (status == vyr::kKxErrNoReader) {
    const int converted = VyrConverterPlugins::Instance().ImportFile(path, document);
    if (converted != vyr::kKxOk && converted != vyr::kKxErrNoReader)
      loadError_ = "The converter plug-in could not read the file (status " + std::to_string(converted) + ")";
  }
  // A converter result takes precedence over the kernel model and clears any message.
  if (auto assembly = document.GetAssembly()) {
    content_ = assembly;
    loadError_.clear();
    return AddContent();
  }
  // A successful import clears the report text, so only an empty model gets the fallback text
  // below.
  if (status == vyr::kKxOk) loadError_.clear();
  if (ProcessKxModel(model)) return true;
  if (loadError_.empty()) loadError_ = "The file holds no geometry";
  return false;
}

bool VyrModel::AddContent() {
  // Counted on the item graph before any node exists. With limit 10 and 7 already taken by other
  // variants, content of 4 fails because 4 > 10 - 7, and nothing is taken.
  const uint64_t nodes = ExpandedNodes(content_, MaxNodes());
  if (!builder_->TakeNodes(nodes)) {
    loadError_ = TooManyNodes(MaxNodes());
    WriteLogMessage(loadError_);
    // Dropped so a model that failed holds no items.
    content_.reset();
    return false;
  }
  // The root stays a plain node, and the content becomes its only child under the identity matrix.
  root_.AddChild(content_, vyr::KxMatrix3D(), *builder_);
  return true;
}

bool VyrModel::ProcessKxModel(const vyr::KxModel& model) {
  if (const vyr::KxVisual* visual = model.Attributes().GetVisual()) {
    // The model's visual becomes the shared builder's default and is not restored afterwards.
    builder_->SetDefaultMaterial(builder_->AddMaterial(*visual));
  }
  std::vector<vyr::KxItemPtr> items;
  for (const auto& item : model.Items()) {
    if (item) items.push_back(item);
  }
  // An empty model returns false before anything is counted.
  if (items.empty()) return false;
  // A single assembly or instance goes in as it is; a single body is wrapped in an instance with
  // identity placement.
  if (items.size() == 1) {
    const int kind = items[0]->Kind();
    content_ = kind == vyr::kKxKindAssembly || kind == vyr::kKxKindInstance
                   ? items[0]
                   : vyr::KxInstance::Make(items[0], vyr::KxPlacement3D());
  } else {
    // Bodies go in as instances, as a single body does above: an instance becomes a node with
    // its body's name, where a bare body would only add a placement to the root.
    auto assembly = vyr::KxAssembly::Make();
    for (const auto& item : items) {
      const int kind = item->Kind();
      assembly->AddItem(kind == vyr::kKxKindAssembly || kind == vyr::kKxKindInstance
                            ? item
                            : vyr::KxInstance::Make(item, vyr::KxPlacement3D()));
    }
    content_ = assembly;
  }
  return AddContent();
}

}  // namespace vyrimport

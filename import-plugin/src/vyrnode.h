// The library-side model behind a Model record: the node tree built from the kernel's item
// hierarchy (assemblies, instances, bodies) and, for native files with configuration
// variants, the embodiment tree with one node tree per variant.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vyr/kx_base.h"
#include "vyr/kx_items.h"
#include "vyrattrs.h"
#include "vyrimport/plugin_api.h"

namespace vyr {
class KxNativeReader;
class KxModelTreeNode;
}  // namespace vyr

namespace vyrimport {

class RefsBuilder;
class VyrModel;

class VyrNode {
 public:
  VyrNode();
  VyrNode(const VyrNode&) = delete;
  VyrNode& operator=(const VyrNode&) = delete;

  // Makes the node for `item` (placed by `matrix` in root coordinates) and appends it.
  void AddChild(const vyr::KxItemPtr& item, const vyr::KxMatrix3D& matrix, RefsBuilder& builder);
  // The node for an item, or null for invisible items, PMI assemblies and unknown kinds.
  static std::shared_ptr<VyrNode> CreateNodePtr(const vyr::KxItemPtr& item, const vyr::KxMatrix3D& matrix,
                                                RefsBuilder& builder);
  static bool CheckAssemblyIsPMI(const vyr::KxAssembly& assembly);

  void PushChild(std::shared_ptr<VyrNode> child);
  void AddBoundingBox(const vyr::KxCube& box);
  void SetPlacement(const vyr::KxPlacement3D& placement);
  void SetRepresentation(uint64_t index) { record_.representation = index; }
  void FillAttrs(const vyr::KxAttributeContainer& container);
  void FillUuid();
  void AddAttribute(const std::string& key, const std::string& value);

  vyrplugin::Node* CType() { return &record_; }

 private:
  static std::shared_ptr<VyrNode> CreateAsm(const vyr::KxAssembly& assembly, const vyr::KxMatrix3D& matrix,
                                            RefsBuilder& builder);
  static std::shared_ptr<VyrNode> CreateInstance(const vyr::KxInstance& instance, const vyr::KxMatrix3D& matrix,
                                                 RefsBuilder& builder);
  static std::shared_ptr<VyrNode> CreateSolid(const vyr::KxItemPtr& item, const vyr::KxMatrix3D& matrix,
                                              RefsBuilder& builder);
  void refreshAttrs();

  vyrplugin::Node record_{};
  std::string uuid_;
  vyr::KxPlacement3D placement_;
  vyr::KxCube box_;
  VyrNodeAttributes attrs_;
  std::vector<vyrplugin::Node*> childRecords_;
  std::vector<std::shared_ptr<VyrNode>> children_;
};

class VyrEmbodimentNode {
 public:
  VyrEmbodimentNode();
  ~VyrEmbodimentNode();
  VyrEmbodimentNode(const VyrEmbodimentNode&) = delete;
  VyrEmbodimentNode& operator=(const VyrEmbodimentNode&) = delete;

  void FillAttrs(const vyr::KxAttributeContainer& container, const vyr::KxItemData& itemData);
  void SetId(const vyr::KxText& id);
  void SetName(const vyr::KxText& name);
  void SetVariant() { record_.isVariant = true; }
  void SetModel(std::unique_ptr<VyrModel> model);
  void AddChildNode(std::unique_ptr<VyrEmbodimentNode> node);

  vyrplugin::EmbodimentNode* CType() { return &record_; }

 private:
  vyrplugin::EmbodimentNode record_{};
  std::string id_;
  std::string name_;
  std::unique_ptr<VyrModel> model_;
  std::vector<std::unique_ptr<VyrEmbodimentNode>> children_;
  std::vector<vyrplugin::EmbodimentNode*> childRecords_;
};

class VyrEmbodimentTree {
 public:
  explicit VyrEmbodimentTree(std::shared_ptr<RefsBuilder> builder);
  ~VyrEmbodimentTree();

  // True when the file is a native file with an embodiment tree, which is then read; Error()
  // then says why it could not be read whole.
  bool OpenModels(const std::string& path);
  const std::string& Error() const { return error_; }
  vyrplugin::EmbodimentNode* Root() { return root_.CType(); }

 private:
  std::unique_ptr<VyrEmbodimentNode> visit(const vyr::KxModelTreeNode& node, vyr::KxNativeReader& reader);
  std::unique_ptr<VyrEmbodimentNode> modelFromNode(const vyr::KxModelTreeNode& node, vyr::KxNativeReader& reader);

  VyrEmbodimentNode root_;
  std::shared_ptr<RefsBuilder> builder_;
  std::string error_;
};

class VyrModel {
 public:
  // A model reads with its own builder, or with the one shared by the variants of a file.
  explicit VyrModel(std::shared_ptr<RefsBuilder> builder = nullptr);
  ~VyrModel();
  VyrModel(const VyrModel&) = delete;
  VyrModel& operator=(const VyrModel&) = delete;

  bool OpenModel(const std::string& path, char** error, vyrplugin::ProgressStruct progress);
  bool ProcessKxModel(const vyr::KxModel& model);

  vyrplugin::Model* CType() { return &record_; }
  RefsBuilder& Builder() { return *builder_; }
  const vyr::KxItemPtr& Content() const { return content_; }
  // Why OpenModel failed; empty after a success.
  const std::string& LoadError() const { return loadError_; }

 private:
  bool OpenModelImpl(const std::string& path);
  // Builds the node tree of content_ under the root; false (with the reason) when it would
  // expand past what the file may.
  bool AddContent();

  vyrplugin::Model record_{};
  VyrNode root_;
  vyr::KxItemPtr content_;
  std::shared_ptr<RefsBuilder> builder_;
  std::unique_ptr<VyrEmbodimentTree> embodiments_;
  vyrplugin::ProgressStruct progress_{};
  std::string loadError_;
};

}  // namespace vyrimport

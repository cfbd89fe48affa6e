// The model tree of one imported CAD model: nodes with attributes, placements and
// representation references, optionally a tree of configuration variants (embodiments),
// and the indexes a model keeps over them. Models carry no lock: one task builds a model,
// and it is only read once it is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/element.h"

namespace vyr {

// A placement of a representation in a node.
struct RepData {
  std::string RepUuid;
  vyr::TransformData TransformData;  // the representation's placement matrix and bounding box
};

struct Node : GlobalElement, AttributesList, TransformData {
  std::string ParentUuid;  // empty for a root
  std::vector<std::unique_ptr<Node>> Children;
  std::vector<RepData> RepDataList;

  // First placement of `repUuid` in this subtree, depth-first: (node, index in RepDataList),
  // or (nullptr, -1).
  std::pair<Node*, int> FindNodeByRepUuid(const std::string& repUuid);
};

// One configuration variant, or a group of variants.
struct EmbodimentNode : GlobalElement {
  std::string Id;
  std::string Name;
  bool IsVariant = false;
  bool IsDefault = false;
  std::unique_ptr<Node> ModelRootNode;  // none for a group
  std::vector<std::unique_ptr<EmbodimentNode>> Children;

  // Gives a fresh uuid to every node of this subtree that has a model tree and no uuid yet.
  void FillUuids();
};

// Node table by uuid. Holds pointers into trees owned elsewhere.
class NodesList {
 public:
  // A null node is ignored; a node with a uuid already present replaces the earlier one.
  void AddNode(Node* node);
  Node* GetNode(const std::string& uuid) const;
  void DeleteNode(const std::string& uuid) { nodes.erase(uuid); }
  void VisitNodes(const std::function<void(Node&)>& visit) const;
  size_t NodeCount() const { return nodes.size(); }

 protected:
  std::unordered_map<std::string, Node*> nodes;
};

class Model;
// Builds a model and its indexes. Without `root` the embodiment tree gives it: the tree of the
// first default variant breadth-first, else the first variant that has one. Returns null when
// there is no root at all. An empty uuid is replaced by a random one.
std::unique_ptr<Model> CreateModel(std::unique_ptr<Node> root, std::unique_ptr<EmbodimentNode> embodimentRoot,
                                   std::string uuid);

class Model : public GlobalElement, public NodesList {
 public:
  Model(Model&&) = default;
  Model& operator=(Model&&) = default;
  virtual ~Model() = default;

  // The current root: the given root, or a variant's tree inside the embodiment tree.
  Node* Root() const { return root_; }
  EmbodimentNode* EmbodimentRoot() const { return embodimentRoot_.get(); }
  const std::unordered_set<std::string>& RepUUIDs() const { return repUuids_; }
  const std::unordered_map<std::string, int>& MaterialUUIDs() const { return materialUuids_; }

  bool CheckGeometry(const std::string& repUuid) const { return repUuids_.count(repUuid) != 0; }
  bool CheckMaterial(const std::string&) const { return true; }
  // Maps the uuid at position i to i.
  void SetMaterialUUIDsList(const std::vector<std::string>& uuids);
  // Distinct representation uuids placed in the tree under Root, in no fixed order.
  std::vector<std::string> GetRepUuidList() const;
  // Searches the tree under Root, then every variant's tree breadth-first.
  std::pair<Node*, int> FindNodeByRepUuid(const std::string& repUuid) const;
  // Makes the tree of the variant with this uuid the root; logs "Not found embodiment" for an
  // unknown non-empty uuid or a variant without a tree. Indexes already cover every variant.
  void SetEmbodimentRootNode(const std::string& embodimentUuid);

 protected:
  Model() = default;

 private:
  friend std::unique_ptr<Model> CreateModel(std::unique_ptr<Node>, std::unique_ptr<EmbodimentNode>, std::string);
  void fillLists(Node* node);

  std::unique_ptr<Node> ownRoot_;  // set when the root was given rather than taken from a variant
  std::unique_ptr<EmbodimentNode> embodimentRoot_;
  Node* root_ = nullptr;
  std::unordered_set<std::string> repUuids_;
  std::unordered_map<std::string, int> materialUuids_;
};

}  // namespace vyr

/*
 * Implements the model records declared in model.h. AttributeMap keeps its entries in a vector
 * sorted by key, and every lookup and insert goes through a binary search on it. CreateModel picks
 * the current root, takes ownership of the given root and the embodiment tree, and then fills the
 * node table and the representation-uuid set once. Later lookups read those indexes or walk the
 * trees through the breadth-first and depth-first helpers in the anonymous namespace.
 * SetEmbodimentRootNode only moves root_, so the indexes built at creation stay valid for every
 * variant.
 */
#include "model/model.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

#include "common/log.h"
#include "common/uuid.h"

namespace vyr {

const std::string& GlobalElement::GenerateUUID() {
  Uuid = NewUuid();
  return Uuid;
}

// Each entry goes through insert_or_assign, so a repeated key keeps the last value. Entries
// already in ascending order are appended without a search.
AttributeMap::AttributeMap(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

AttributeMap::const_iterator AttributeMap::find(const std::string& key) const {
  // lower_bound returns the first entry whose key is not less than `key`, so the equality test
  // below decides between a hit and end().
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const value_type& e, const std::string& k) { return e.first < k; });
  return it != entries_.end() && it->first == key ? it : entries_.end();
}

AttributeMap::iterator AttributeMap::find(const std::string& key) {
  // Reuses the const search and turns its iterator into a mutable one by offset, so only one
  // search exists.
  auto it = std::as_const(*this).find(key);
  return entries_.begin() + (it - entries_.cbegin());
}

std::string& AttributeMap::operator[](const std::string& key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const value_type& e, const std::string& k) { return e.first < k; });
  // The missing key goes in at its lower_bound position, which keeps the vector sorted. The insert
  // shifts later entries and invalidates earlier iterators and references.
  if (it == entries_.end() || it->first != key) it = entries_.insert(it, {key, std::string()});
  return it->second;
}

const std::string& AttributeMap::at(const std::string& key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no attribute " + key);
  return it->second;
}

size_t AttributeMap::erase(const std::string& key) {
  auto it = find(key);
  if (it == end()) return 0;
  entries_.erase(it);
  return 1;
}

std::pair<AttributeMap::iterator, bool> AttributeMap::emplace(std::string key, std::string value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const value_type& e, const std::string& k) { return e.first < k; });
  // An existing key returns its entry unchanged with false.
  if (it != entries_.end() && it->first == key) return {it, false};
  return {entries_.insert(it, {std::move(key), std::move(value)}), true};
}

void AttributeMap::insert_or_assign(std::string key, std::string value) {
  // Fast path for an empty map or a key greater than the last one. For example, after "a" and "b",
  // the key "c" is appended; "b" again falls through and is overwritten through operator[].
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  (*this)[key] = std::move(value);
}

// Returns a copy of the value, or nullopt when the name is absent.
std::optional<std::string> AttributesList::GetAttributeValue(const std::string& name) const {
  auto it = Attrs.find(name);
  if (it == Attrs.end()) return std::nullopt;
  return it->second;
}

void AttributesList::VisitAttrs(const std::function<void(const std::string&, const std::string&)>& visit) const {
  for (const auto& [k, v] : Attrs) visit(k, v);
}

std::pair<Node*, int> Node::FindNodeByRepUuid(const std::string& repUuid) {
  // This node's own placements are checked before any child, so the first hit is in pre-order
  // depth-first order.
  for (size_t i = 0; i < RepDataList.size(); ++i) {
    if (RepDataList[i].RepUuid == repUuid) return {this, static_cast<int>(i)};
  }
  for (auto& child : Children) {
    if (!child) continue;
    auto hit = child->FindNodeByRepUuid(repUuid);
    if (hit.first) return hit;
  }
  return {nullptr, -1};
}

void EmbodimentNode::FillUuids() {
  // Group nodes, which have no model tree, keep an empty uuid. The recursion still reaches their
  // children.
  if (Uuid.empty() && ModelRootNode) GenerateUUID();
  for (auto& child : Children) {
    if (child) child->FillUuids();
  }
}

void NodesList::AddNode(Node* node) {
  // Keyed by uuid, so nodes with equal uuids, including empty ones, overwrite each other.
  if (node) nodes[node->Uuid] = node;
}

Node* NodesList::GetNode(const std::string& uuid) const {
  auto it = nodes.find(uuid);
  return it == nodes.end() ? nullptr : it->second;
}

void NodesList::VisitNodes(const std::function<void(Node&)>& visit) const {
  // Visits in unordered_map order, which is unspecified.
  for (const auto& [uuid, node] : nodes) visit(*node);
}

namespace {

// Calls `visit` on every embodiment node breadth-first until it returns true; returns that node.
EmbodimentNode* findBreadthFirst(EmbodimentNode* root, const std::function<bool(EmbodimentNode&)>& visit) {
  std::deque<EmbodimentNode*> queue;
  if (root) queue.push_back(root);
  while (!queue.empty()) {
    EmbodimentNode* e = queue.front();
    queue.pop_front();
    // Stops at the first node for which `visit` returns true. Children are queued in order, so
    // shallower nodes are always tried first.
    if (visit(*e)) return e;
    for (auto& child : e->Children) {
      if (child) queue.push_back(child.get());
    }
  }
  return nullptr;
}

void visitDepthFirst(EmbodimentNode* e, const std::function<void(EmbodimentNode&)>& visit) {
  if (!e) return;
  visit(*e);
  for (auto& child : e->Children) visitDepthFirst(child.get(), visit);
}

}  // namespace

std::unique_ptr<Model> CreateModel(std::unique_ptr<Node> root, std::unique_ptr<EmbodimentNode> embodimentRoot,
                                   std::string uuid) {
  Node* current = root.get();
  // A given root always wins. The embodiment tree is consulted only without one.
  if (!current && embodimentRoot) {
    EmbodimentNode* def = findBreadthFirst(embodimentRoot.get(), [](EmbodimentNode& e) { return e.IsDefault; });
    if (def) current = def->ModelRootNode.get();
    if (!current) {
      EmbodimentNode* any =
          findBreadthFirst(embodimentRoot.get(), [](EmbodimentNode& e) { return e.ModelRootNode != nullptr; });
      if (any) current = any->ModelRootNode.get();
    }
  }
  if (!current) return nullptr;

  // The Model constructor is protected, so the object is built with new here; CreateModel is a
  // friend and may call it.
  std::unique_ptr<Model> m(new Model());
  m->Uuid = std::move(uuid);
  m->ownRoot_ = std::move(root);
  m->embodimentRoot_ = std::move(embodimentRoot);
  m->root_ = current;
  // With an embodiment tree, every variant's model tree is indexed, so that later root switches
  // find their nodes. Without one, only the given root is indexed.
  if (!m->embodimentRoot_) {
    m->fillLists(current);
  } else {
    visitDepthFirst(m->embodimentRoot_.get(), [&](EmbodimentNode& e) { m->fillLists(e.ModelRootNode.get()); });
  }
  if (m->Uuid.empty()) m->GenerateUUID();
  return m;
}

void Model::fillLists(Node* node) {
  // Group nodes pass a null tree, which ends the walk here.
  if (!node) return;
  AddNode(node);
  // The set absorbs representation uuids placed more than once.
  for (const auto& rd : node->RepDataList) repUuids_.insert(rd.RepUuid);
  for (auto& child : node->Children) fillLists(child.get());
}

void Model::SetMaterialUUIDsList(const std::vector<std::string>& uuids) {
  // Entries already in the map are kept. A repeated uuid ends up with its last position; for
  // example {"m1","m2","m1"} gives m1→2 and m2→1.
  for (size_t i = 0; i < uuids.size(); ++i) materialUuids_[uuids[i]] = static_cast<int>(i);
}

std::vector<std::string> Model::GetRepUuidList() const {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  std::function<void(const Node*)> walk = [&](const Node* n) {
    if (!n) return;
    for (const auto& rd : n->RepDataList) {
      // The set drops repeats, so the list keeps each uuid at the first place the depth-first walk
      // meets it.
      if (seen.insert(rd.RepUuid).second) out.push_back(rd.RepUuid);
    }
    for (const auto& child : n->Children) walk(child.get());
  };
  walk(root_);
  return out;
}

std::pair<Node*, int> Model::FindNodeByRepUuid(const std::string& repUuid) const {
  if (root_) {
    auto hit = root_->FindNodeByRepUuid(repUuid);
    if (hit.first) return hit;
  }
  std::pair<Node*, int> found{nullptr, -1};
  // root_ is usually one of the variant trees, so that tree may be searched a second time.
  // Returning true stops the breadth-first walk at the first variant with a hit.
  findBreadthFirst(embodimentRoot_.get(), [&](EmbodimentNode& e) {
    if (!e.ModelRootNode) return false;
    found = e.ModelRootNode->FindNodeByRepUuid(repUuid);
    return found.first != nullptr;
  });
  return found;
}

void Model::SetEmbodimentRootNode(const std::string& embodimentUuid) {
  // Without an embodiment tree, nothing changes and nothing is logged.
  if (!embodimentRoot_) return;
  EmbodimentNode* e =
      findBreadthFirst(embodimentRoot_.get(), [&](EmbodimentNode& n) { return n.Uuid == embodimentUuid; });
  if (e && e->ModelRootNode) {
    root_ = e->ModelRootNode.get();
    return;
  }
  // When nothing matches, root_ stays as it was. An empty uuid is never logged.
  if (!embodimentUuid.empty()) {
    log::warning("Not found embodiment", {{"embodiment", embodimentUuid}, {"model", Uuid}});
  }
}

}  // namespace vyr

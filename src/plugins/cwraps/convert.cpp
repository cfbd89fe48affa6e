/*
 * Turns the C records a plugin returns into the service's model objects. convertOpenedModel first
 * bounds the node count, then builds one of three things: a bare root in geometry mode, a node
 * tree, or an embodiment tree. While building nodes it creates one empty Representation slot per
 * plugin representation number, and convertRepresentations later fills those slots using the same
 * numbering. Node trees are post-processed in order: anonymous children are folded into their
 * parents, then parent uuids are filled top-down. Face material numbers become positions into each
 * representation's list of material uuids.
 */
#include "plugins/cwraps/convert.h"

#include <algorithm>
#include <unordered_map>

#include "common/log.h"
#include "common/uuid.h"

namespace vyr {
namespace {

// Null C strings become empty strings, so callers treat a missing field like an empty one.
std::string text(const char* s) { return s ? s : ""; }

// Copies exactly n floats, so v must point at that many; the callers pass fixed sizes, 16 for a
// placement matrix and 6 for a box.
std::vector<float> floats(const float* v, size_t n) { return std::vector<float>(v, v + n); }

// Copies at most 16 values. Extra values are ignored, and a shorter vector leaves the remaining
// elements at Matrix3D's default.
Matrix3D matrixOf(const std::vector<float>& origin) {
  Matrix3D m;
  for (size_t i = 0; i < 16 && i < origin.size(); ++i) m.elements[i] = origin[i];
  return m;
}

// The slot of plugin representation number r (1-based), created when missing.
Representation* slotFor(RepresentationsList& reps, uint64_t r) {
  // Index r-1 is also the index convertRepresentations uses for result.reps[r-1], so geometry
  // later lands in the slot made here. The caller never passes 0, which means "no representation".
  if (Representation* rep = reps.GetRepresentationByIndex(r - 1)) return rep;
  reps.InsertRep(CreateRep(""), r - 1);
  return reps.GetRepresentationByIndex(r - 1);
}

// Materials of a result, appended in order; records without uuid get a random one. Returns the
// uuids of the appended materials: plugin material number n is entry n.
std::vector<std::string> addMaterials(const vyrplugin::RepresentationsResult& result, MaterialsList& materials) {
  // Taken before appending, so the returned slice starts at the first new material. For example, 4
  // existing and 3 new materials give uuid entries 4..6, returned as entries 0..2.
  const size_t before = materials.GetMaterialsList().size();
  // A null array with a nonzero count is read as no materials.
  for (uint32_t i = 0; i < result.materialsCount && result.materials; ++i) {
    const vyrplugin::Material& m = result.materials[i];
    auto material = std::make_unique<Material>();
    material->Uuid = text(m.uuid);
    if (material->Uuid.empty()) material->GenerateUUID();
    material->Diffuse = m.diffuse;
    material->Ambient = m.ambient;
    material->Specular = m.specular;
    material->Shininess = m.shininess;
    materials.AddMaterial(std::move(material));
  }
  std::vector<std::string> uuids = materials.GetMaterialsUuidsList();
  return std::vector<std::string>(uuids.begin() + before, uuids.end());
}

}  // namespace

bool isAcceptedNodeId(const char* s) {
  if (!s) return false;
  const std::string_view id(s);
  // Slides a 36-character window over the text, so a uuid inside a longer id is found; a
  // 40-character id is checked at offsets 0 to 4. Text shorter than 36 characters is always
  // refused.
  for (size_t start = 0; start + 36 <= id.size(); ++start) {
    if (LooksLikeUuid(id.substr(start, 36))) return true;
  }
  return false;
}

// Recursively converts one plugin node; pn must be non-null. A child with a nonzero representation
// number is not a node. It becomes a placement on this node that points at that number's slot, and
// its attributes merge into this node's.
std::unique_ptr<Node> toServiceNode(const vyrplugin::Node* pn, SeenIds& seen, RepresentationsList& reps) {
  auto node = std::make_unique<Node>();
  const std::string id = text(pn->uuid);
  // seen is shared by the whole recursion, so only the first node with a given accepted id keeps
  // it, and later ones get a fresh uuid. An id that is not accepted is kept as the user_id
  // attribute, and the node stays without a uuid.
  if (isAcceptedNodeId(pn->uuid)) {
    if (seen.count(id)) {
      node->Uuid = NewUuid();
      log::trace("Uuid for node repeated, generating new uuid", {{"Preset uuid", id}, {"Assigned uuid", node->Uuid}});
    } else {
      seen.insert(id);
      node->Uuid = id;
    }
  } else if (!id.empty()) {
    node->Attrs["user_id"] = id;
  }
  node->Origin = floats(pn->location, 16);
  node->BoundingBox = floats(pn->box, 6);
  // Set with operator[], so a plugin attribute named user_id replaces the one stored above, and
  // for duplicate keys the last one wins.
  for (uint64_t i = 0; i < pn->attrsCount && pn->attrs; ++i) {
    if (const vyrplugin::NodeAttribute* a = pn->attrs[i]) node->Attrs[text(a->key)] = text(a->value);
  }
  for (uint64_t i = 0; i < pn->childrenCount && pn->children; ++i) {
    const vyrplugin::Node* child = pn->children[i];
    if (!child) continue;
    if (child->representation != 0) {
      Representation* rep = slotFor(reps, child->representation);
      for (uint64_t k = 0; k < child->attrsCount && child->attrs; ++k) {
        // emplace keeps existing keys, so the node's own attributes, and those of earlier
        // placements, win over later ones.
        if (const vyrplugin::NodeAttribute* a = child->attrs[k]) node->Attrs.emplace(text(a->key), text(a->value));
      }
      // The placement keeps the child's own matrix and box. They are combined with ancestor
      // matrices only if ReduceNodes folds this node.
      node->RepDataList.push_back({rep->Uuid, {floats(child->location, 16), floats(child->box, 6)}});
    } else {
      node->Children.push_back(toServiceNode(child, seen, reps));
    }
  }
  return node;
}

// Collects every placement under node, at any depth, into out. m is the product of the origins
// from the folded ancestor down to node. Children are visited before the node's own placements, so
// their entries come first.
void ReduceNodesImpl(const Node& node, const Matrix3D& m, std::vector<RepData>& out) {
  for (const auto& child : node.Children) {
    if (child) ReduceNodesImpl(*child, m.Multiply(matrixOf(child->Origin)), out);
  }
  for (const RepData& rd : node.RepDataList) {
    // The combined matrix replaces the placement's origin, while the bounding box is copied
    // untransformed.
    TransformMatrix t = m.Multiply(matrixOf(rd.TransformData.Origin)).GetElementsFloat32();
    out.push_back({rd.RepUuid, {std::vector<float>(t.begin(), t.end()), rd.TransformData.BoundingBox}});
  }
}

void ReduceNodes(Node& node) {
  std::vector<std::unique_ptr<Node>> kept;
  for (auto& child : node.Children) {
    if (!child) continue;
    // The whole subtree is flattened: ReduceNodesImpl also collects the placements of named
    // descendants, which vanish as nodes together with this child.
    if (child->Uuid.empty() && child->Attrs.empty()) {
      // Folded into the parent and dropped, so its geometry is not reachable twice.
      ReduceNodesImpl(*child, matrixOf(child->Origin), node.RepDataList);
      continue;
    }
    // Each kept child's subtree is reduced before the child itself gets a uuid.
    ReduceNodes(*child);
    if (child->Uuid.empty()) child->GenerateUUID();
    kept.push_back(std::move(child));
  }
  node.Children = std::move(kept);
}

// Must run after ReduceNodes, because only then are all non-root uuids set and folded nodes gone.
void FillParentNode(Node& node) {
  for (auto& child : node.Children) {
    if (!child) continue;
    child->ParentUuid = node.Uuid;
    FillParentNode(*child);
  }
}

// Null input yields a null tree, which convertOpenedModel reports as "Model is empty". Uuid
// uniqueness holds within one tree, since each call has its own SeenIds. The root is never folded
// and is not given a uuid here.
std::unique_ptr<Node> toServiceRootNode(const vyrplugin::Node* pn, RepresentationsList& reps) {
  if (!pn) return nullptr;
  SeenIds seen;
  std::unique_ptr<Node> root = toServiceNode(pn, seen, reps);
  ReduceNodes(*root);
  root->ParentUuid.clear();
  FillParentNode(*root);
  return root;
}

// Every embodiment converts its model against the same reps list, so representation numbers from
// all embodiments share slots.
std::unique_ptr<EmbodimentNode> toServiceEmbodentNode(const vyrplugin::EmbodimentNode* pe, RepresentationsList& reps) {
  auto e = std::make_unique<EmbodimentNode>();
  e->Id = text(pe->id);
  e->Name = text(pe->name);
  e->IsVariant = pe->isVariant;
  e->IsDefault = pe->isDefault;
  e->ModelRootNode = toServiceRootNode(pe->model, reps);
  for (uint64_t i = 0; i < pe->childrenCount && pe->children; ++i) {
    if (pe->children[i]) e->Children.push_back(toServiceEmbodentNode(pe->children[i], reps));
  }
  return e;
}

namespace {

// Adds the nodes under `pn` to `count`, stopping once it passes `limit`.
void countNodes(const vyrplugin::Node* pn, uint64_t limit, uint64_t& count) {
  // Example with limit 2: the root makes count 1 and its first child 2. The next node makes 3,
  // after which every call and loop returns at once, so the walk stops after at most limit+1
  // nodes.
  if (!pn || count > limit) return;
  ++count;
  for (uint64_t i = 0; i < pn->childrenCount && pn->children && count <= limit; ++i) countNodes(pn->children[i], limit, count);
}

// Adds one embodiment's model tree and all nested embodiments to the same counter, mirroring what
// toServiceEmbodentNode converts.
void countEmbodimentNodes(const vyrplugin::EmbodimentNode* pe, uint64_t limit, uint64_t& count) {
  if (!pe || count > limit) return;
  countNodes(pe->model, limit, count);
  for (uint64_t i = 0; i < pe->childrenCount && pe->children && count <= limit; ++i)
    countEmbodimentNodes(pe->children[i], limit, count);
}

}  // namespace

Result<OpenedModel> convertOpenedModel(const vyrplugin::Model& pm, bool geometryMode, uint64_t maxNodes) {
  // Checked before any conversion and in every mode, so an oversized tree is refused before
  // anything is built.
  if (maxNodes > 0) {
    uint64_t count = 0;
    countNodes(pm.root, maxNodes, count);
    countEmbodimentNodes(pm.embodimentRoot, maxNodes, count);
    if (count > maxNodes) return Error::other("The model expands to more than " + std::to_string(maxNodes) + " nodes");
  }
  OpenedModel out;
  out.reps = std::make_unique<RepresentationsList>();
  // Embodiments are used only if the embodiment root has at least one child; otherwise the plain
  // node tree is converted.
  const bool hasEmbodiments = pm.embodimentRoot && pm.embodimentRoot->childrenCount > 0;
  if (geometryMode && pm.root) {
    // Geometry mode keeps only the root's uuid and box, so the model has no children and reps
    // stays empty.
    auto node = std::make_unique<Node>();
    node->Uuid = text(pm.root->uuid);
    node->BoundingBox = floats(pm.root->box, 6);
    out.model = CreateModel(std::move(node), nullptr, "");
  } else if (!hasEmbodiments) {
    out.model = CreateModel(toServiceRootNode(pm.root, *out.reps), nullptr, "");
  } else {
    auto embodiments = toServiceEmbodentNode(pm.embodimentRoot, *out.reps);
    embodiments->FillUuids();
    out.model = CreateModel(nullptr, std::move(embodiments), "");
  }
  if (!out.model) return Error::other("Model is empty");
  return out;
}

Geometry toServiceGeometry(const vyrplugin::Geometry& pg, std::vector<uint16_t>* materialSlots) {
  Geometry g;
  // Attributes of size 0 are skipped with a log entry. The others borrow the plugin's data rather
  // than copying it.
  auto attributes = [](vyrplugin::GeomAttribute** attrs, uint64_t count, std::vector<GeomFloatAttribute>& out,
                       bool faces) {
    for (uint64_t i = 0; i < count && attrs; ++i) {
      const vyrplugin::GeomAttribute* a = attrs[i];
      if (!a) continue;
      if (a->size == 0) {
        if (faces) {
          // Bodies whose faces all have zero area mesh to nothing; real files have them.
          log::debug("Trying to add empty Face attribute", {{"type", static_cast<int>(a->visionType)}});
        } else {
          log::warning("Trying to add empty Edge attribute", {{"type", static_cast<int>(a->visionType)}});
        }
        continue;
      }
      out.push_back({a->visionType, a->dataType, a->size, Array<float>::borrow(a->data, a->size)});
    }
  };
  attributes(pg.facesAttrs, pg.facesAttrsCount, g.FacesAttrs, true);
  attributes(pg.edgesAttrs, pg.edgesAttrsCount, g.EdgesAttrs, false);

  // Maps a plugin material number to its first-seen position in materialSlots. For example, faces
  // numbered 7, 3, 7 get positions 0, 1, 0, and the slots become [7, 3].
  std::unordered_map<uint16_t, uint16_t> positions;
  auto position = [&](uint16_t number) -> uint16_t {
    if (!materialSlots) return number;
    auto [it, added] = positions.emplace(number, static_cast<uint16_t>(materialSlots->size()));
    if (added) materialSlots->push_back(number);
    return it->second;
  };
  // Faces are read only if a face attribute survived, and edges only if an edge attribute did. A
  // geometry whose attributes are all empty therefore has neither, and callers skip it.
  if (!g.FacesAttrs.empty()) {
    for (uint64_t i = 0; i < pg.facesCount && pg.faces; ++i) {
      const vyrplugin::Face* f = pg.faces[i];
      if (!f || f->size == 0) continue;  // a face with no triangles draws nothing
      Face face;
      face.Indices = Array<uint32_t>::borrow(f->indices, f->size);
      face.Size = f->size;
      face.Front_material = position(f->frontMaterial);
      face.Back_material = position(f->backMaterial);
      g.Faces.push_back(std::move(face));
    }
  }
  if (!g.EdgesAttrs.empty()) {
    for (uint64_t i = 0; i < pg.edgesCount && pg.edges; ++i) {
      const vyrplugin::Edge* e = pg.edges[i];
      if (!e) continue;
      g.Edges.push_back({Array<uint32_t>::borrow(e->indices, e->size), e->size, e->style});
    }
  }
  return g;
}

// Adds the result's materials, puts each result geometry into its representation slot, and then
// drops the new materials that no written representation uses.
void convertRepresentations(const vyrplugin::RepresentationsResult& result, RepresentationsList& reps,
                            MaterialsList& materials, const Model& model) {
  const size_t before = materials.GetMaterialsList().size();
  std::vector<std::string> uuids = addMaterials(result, materials);
  // Covers every material after addMaterials. Earlier ones are always kept; new ones are kept only
  // if referenced below.
  std::vector<bool> used(before + uuids.size(), false);
  std::fill(used.begin(), used.begin() + before, true);  // materials listed earlier stay
  for (uint32_t k = 0; k < result.repsCount && result.reps; ++k) {
    const vyrplugin::Representation* pr = result.reps[k];
    // Only type 1 records with geometry are written; all others are skipped.
    if (!pr || pr->type != 1 || !pr->geometry) continue;
    // result.reps[k] is representation number k+1, whose slot slotFor made at index k. A number
    // that no node placed has no slot and is skipped.
    Representation* rep = reps.GetRepresentationByIndex(k);
    if (!rep) continue;
    std::vector<uint16_t> slots;
    Geometry geometry = toServiceGeometry(*pr->geometry, &slots);
    if (geometry.Faces.empty() && geometry.Edges.empty()) continue;  // nothing to write
    // A representation is written only if some node places it, and it takes that placement's box.
    auto [node, index] = model.FindNodeByRepUuid(rep->Uuid);
    if (!node) continue;
    rep->BoundingBox = node->RepDataList[index].TransformData.BoundingBox;
    rep->Geoms.push_back(std::move(geometry));
    rep->Materials.clear();
    // Rebuilt so that entry i is the uuid for slot i, which is what face positions index. For
    // example, slots [7, 3] with 5 new materials give [empty, uuid of number 3], and only number 3
    // is marked used.
    for (uint16_t number : slots) {
      if (number < uuids.size()) {
        rep->Materials.push_back(uuids[number]);
        used[before + number] = true;
      } else {
        rep->Materials.emplace_back();  // a number the plugin did not list
      }
    }
  }
  materials.RemoveUnused(used);
}

// Puts every geometry of the result into one representation. Faces keep the plugin's material
// numbers, and rep.Materials is the full list of new uuids, so number n indexes entry n. The box
// is the model root's, and no material is pruned.
void convertMergedRepresentation(const vyrplugin::RepresentationsResult& result, Representation& rep,
                                 MaterialsList& materials, const Model& model) {
  std::vector<std::string> uuids = addMaterials(result, materials);
  for (uint32_t k = 0; k < result.repsCount && result.reps; ++k) {
    const vyrplugin::Representation* pr = result.reps[k];
    if (!pr || pr->type != 1 || !pr->geometry) continue;
    Geometry geometry = toServiceGeometry(*pr->geometry, nullptr);
    if (geometry.Faces.empty() && geometry.Edges.empty()) continue;  // nothing to write
    if (model.Root()) rep.BoundingBox = model.Root()->BoundingBox;
    rep.Geoms.push_back(std::move(geometry));
    rep.Materials = uuids;
  }
}

}  // namespace vyr

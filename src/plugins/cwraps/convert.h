// Conversion of a plugin's C answers (node trees, embodiments, representations, materials) into
// model data. Geometry arrays are referenced, not copied: they stay valid until the plugin
// closes the model.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/matrix.h"
#include "model/model.h"
#include "model/representation.h"
#include "vyrimport/plugin_api.h"

namespace vyr {

using SeenIds = std::unordered_set<std::string>;

// Whether a plugin's node id is taken as a uuid: it contains a uuid-shaped run anywhere.
bool isAcceptedNodeId(const char* text);

std::unique_ptr<Node> toServiceNode(const vyrplugin::Node* node, SeenIds& seen, RepresentationsList& reps);
// Folds anonymous children (no uuid, no attributes) into their parent's placements and
// removes them; gives every other child without uuid a random one. The root is left as it is.
void ReduceNodes(Node& node);
void ReduceNodesImpl(const Node& node, const Matrix3D& m, std::vector<RepData>& out);
void FillParentNode(Node& node);
std::unique_ptr<Node> toServiceRootNode(const vyrplugin::Node* node, RepresentationsList& reps);
std::unique_ptr<EmbodimentNode> toServiceEmbodentNode(const vyrplugin::EmbodimentNode* node,
                                                       RepresentationsList& reps);

// The model of an opened file, or the error "Model is empty". A plugin's tree (its nodes and
// those of every embodiment) of more than `maxNodes` nodes (0: no bound) is refused with "The
// model expands to more than <maxNodes> nodes": the count walks the records as the conversion
// would and stops at the bound, so records that point at the same children again and again
// cost no more than the bound.
struct OpenedModel {
  std::unique_ptr<Model> model;
  std::unique_ptr<RepresentationsList> reps;  // empty in geometry mode
};
Result<OpenedModel> convertOpenedModel(const vyrplugin::Model& model, bool geometryMode, uint64_t maxNodes = 0);

// `materialSlots`, when given, collects plugin material numbers and faces store positions in it.
Geometry toServiceGeometry(const vyrplugin::Geometry& geometry, std::vector<uint16_t>* materialSlots);

void convertRepresentations(const vyrplugin::RepresentationsResult& result, RepresentationsList& reps,
                            MaterialsList& materials, const Model& model);
void convertMergedRepresentation(const vyrplugin::RepresentationsResult& result, Representation& rep,
                                 MaterialsList& materials, const Model& model);

}  // namespace vyr

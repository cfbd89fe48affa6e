// What one model may expand into: the nodes of its tree. The kernel shares an item placed many
// times, the node tree does not, so a small file can name more nodes than memory holds; they are
// counted over the item graph before the tree is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vyr/kx_items.h"

namespace vyrimport {

// Nodes a model may expand into, set by the attribute "max_nodes" (default 1000000).
uint64_t MaxNodes();
void SetMaxNodes(uint64_t limit);

// Parse of a count attribute: a whole decimal number from 1 to 2^62.
std::optional<uint64_t> ParseCount(const char* text);

// The nodes the tree of `item` expands into, as VyrNode builds it (invisible items and PMI
// assemblies make none); counting stops past `limit`, so the answer is at most limit + 1.
uint64_t ExpandedNodes(const vyr::KxItemPtr& item, uint64_t limit);

// "The model expands to more than <limit> nodes".
std::string TooManyNodes(uint64_t limit);

}  // namespace vyrimport

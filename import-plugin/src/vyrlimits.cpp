/*
 * Holds the process-wide node limit and counts how many nodes a kernel item graph would expand
 * into. NodeCounter walks the graph recursively and stores each item's count by address, so a
 * shared item is costed once however often it is placed. Every sum is clamped at limit + 1, which
 * rules out overflow and lets an assembly stop summing early. ExpandedNodes makes a fresh counter
 * for each call.
 */
#include "vyrlimits.h"

#include <algorithm>
#include <unordered_map>

#include "vyrnode.h"

namespace vyrimport {
namespace {

uint64_t g_max_nodes = 1000000;

// Counts with memory of each shared item, so the walk costs the graph, not its expansion.
class NodeCounter {
 public:
  // cap_ is one past the limit so an excess can be seen: limit 1000000 saturates at 1000001.
  explicit NodeCounter(uint64_t limit) : cap_(limit + 1) {}

  uint64_t Count(const vyr::KxItemPtr& item) {
    if (!item || !item->Attributes().IsVisible()) return 0;
    // An item seen before returns its stored count, so the walk costs the graph rather than its
    // expansion.
    if (auto it = counted_.find(item.get()); it != counted_.end()) return it->second;
    uint64_t n = 0;
    switch (item->Kind()) {
      case vyr::kKxKindAssembly: {
        const auto& assembly = static_cast<const vyr::KxAssembly&>(*item);
        // A PMI assembly counts as zero, matching CreateAsm, which makes no node for it.
        if (VyrNode::CheckAssemblyIsPMI(assembly)) break;
        n = 1;
        // The assembly is one node itself. With cap 4, children of 2 and 3 give 1+2=3, then
        // min(4,6)=4, and the loop stops.
        for (size_t i = 0; i < assembly.Count() && n < cap_; ++i) n = Add(n, Count(assembly.GetItem(i)));
        break;
      }
      case vyr::kKxKindInstance: {
        const uint64_t child = Count(static_cast<const vyr::KxInstance&>(*item).Item());
        // An instance adds one node over its child, but an instance of nothing visible makes none.
        n = child == 0 ? 0 : Add(1, child);
        break;
      }
      case vyr::kKxKindSolid:
      case vyr::kKxKindMesh:
        n = 1;
        break;
      default:
        break;
    }
    counted_.emplace(item.get(), n);
    return n;
  }

 private:
  uint64_t Add(uint64_t a, uint64_t b) const { return std::min(cap_, a + b); }

  uint64_t cap_;
  std::unordered_map<const vyr::KxItem*, uint64_t> counted_;
};

}  // namespace

uint64_t MaxNodes() { return g_max_nodes; }
void SetMaxNodes(uint64_t limit) { g_max_nodes = limit; }

// Digits only, with no sign or spaces. Stopping once the value passes 2^62 also keeps the next
// v*10+9 below 2^64; "0" gives no value.
std::optional<uint64_t> ParseCount(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > (uint64_t{1} << 62)) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

uint64_t ExpandedNodes(const vyr::KxItemPtr& item, uint64_t limit) { return NodeCounter(limit).Count(item); }

std::string TooManyNodes(uint64_t limit) {
  return "The model expands to more than " + std::to_string(limit) + " nodes";
}

}  // namespace vyrimport

// The reference builder of one open model (shared by the variants of one file, and one per
// merged result): the de-duplicated material list and the representations of distinct items.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyrimport/plugin_api.h"

namespace vyr {
class KxItem;
class KxProgress;
struct KxVisual;
}  // namespace vyr

namespace vyrimport {

class VyrRepresentation;

class RefsBuilder {
 public:
  RefsBuilder();
  ~RefsBuilder();
  RefsBuilder(const RefsBuilder&) = delete;
  RefsBuilder& operator=(const RefsBuilder&) = delete;

  // Finds the material by identifier or key colour, or creates it; returns its index.
  uint16_t AddMaterial(const vyr::KxVisual& visual);
  vyrplugin::Material* GetMaterials(uint32_t* count);
  uint16_t DefaultMaterial() const { return defaultMaterial_; }
  void SetDefaultMaterial(uint16_t index) { defaultMaterial_ = index; }

  // Appends and maps `item` (by identity) to the new 1-based index, which it returns.
  uint64_t AddRepresentation(std::unique_ptr<VyrRepresentation> rep, const vyr::KxItem* item);
  uint64_t GetRepresentation(const vyr::KxItem* item) const;
  VyrRepresentation* GetRepresentation(uint64_t index) const;
  size_t RepresentationCount() const { return reps_.size(); }

  // Takes `nodes` from what the file may expand into (MaxNodes() for all its variants together);
  // false, taking nothing, when they do not fit.
  bool TakeNodes(uint64_t nodes);

  // Builds what is not built yet, reporting progress; returns the output array.
  vyrplugin::Representation** GetRepresentations(uint32_t* count, vyrplugin::ProgressStruct progress);

 private:
  void meshAhead(vyr::KxProgress& progress);

  std::vector<vyrplugin::Material> materials_;
  std::deque<std::string> uuidTexts_;
  std::map<std::string, uint16_t> uuidIndex_;
  std::map<uint32_t, std::string> colourUuid_;
  uint16_t defaultMaterial_ = 0;

  std::vector<std::unique_ptr<VyrRepresentation>> reps_;
  std::unordered_map<const vyr::KxItem*, uint64_t> repIndex_;
  std::vector<vyrplugin::Representation*> output_;
  bool meshedAhead_ = false;
  uint64_t nodesTaken_ = 0;
};

}  // namespace vyrimport

/*
 * Implements representation creation and the two lists an import fills. MaterialsList keeps
 * materials in insertion order and maps each uuid to its position. RepresentationsList keeps
 * representations in numbered slots, where empty slots hold null, and maps each uuid to its slot.
 * Both lists resolve a uuid lookup through their index map and then index into the vector.
 */
#include "model/representation.h"

namespace vyr {

std::unique_ptr<Representation> CreateRep(const std::string& uuid) {
  auto rep = std::make_unique<Representation>();
  rep->Uuid = uuid;
  if (rep->Uuid.empty()) rep->GenerateUUID();
  return rep;
}

void MaterialsList::AddMaterial(std::unique_ptr<Material> material) {
  if (!material) return;
  // The index is the position the material is about to take. A repeated uuid points to the newest
  // copy, while the older copy stays in the vector.
  indices[material->Uuid] = static_cast<uint32_t>(materials.size());
  materials.push_back(std::move(material));
}

void MaterialsList::SetMaterials(std::vector<std::unique_ptr<Material>> list) {
  for (auto& m : list) AddMaterial(std::move(m));
}

const Material* MaterialsList::GetMaterial(const std::string& uuid) const {
  auto it = indices.find(uuid);
  return it == indices.end() ? nullptr : materials[it->second].get();
}

std::vector<std::string> MaterialsList::GetMaterialsUuidsList() const {
  std::vector<std::string> out;
  out.reserve(materials.size());
  for (const auto& m : materials) out.push_back(m->Uuid);
  return out;
}

void MaterialsList::VisitMaterials(const std::function<void(const Material&)>& visit) const {
  for (const auto& m : materials) visit(*m);
}

void MaterialsList::RemoveUnused(const std::vector<bool>& flags) {
  if (flags.size() != materials.size()) return;
  std::vector<std::unique_ptr<Material>> kept;
  for (size_t i = 0; i < materials.size(); ++i) {
    if (flags[i]) kept.push_back(std::move(materials[i]));
  }
  materials.clear();
  // Clearing and re-adding renumbers the kept materials. For example, flags {true,false,true} over
  // A, B, C give A→0 and C→1.
  indices.clear();
  SetMaterials(std::move(kept));
}

void RepresentationsList::InsertRep(std::unique_ptr<Representation> rep, uint64_t slot) {
  if (!rep) return;
  indices[rep->Uuid] = slot;
  // resize fills new slots with null. Any representation already in `slot` is destroyed, and its
  // uuid's index entry is kept.
  if (slot >= reps.size()) reps.resize(slot + 1);
  reps[slot] = std::move(rep);
}

void RepresentationsList::AddRep(std::unique_ptr<Representation> rep) {
  if (!rep) return;
  indices[rep->Uuid] = reps.size();
  reps.push_back(std::move(rep));
}

Representation* RepresentationsList::GetRepresentationByIndex(uint64_t slot) const {
  // Returns null for a slot past the end and for an empty slot.
  return slot < reps.size() ? reps[slot].get() : nullptr;
}

Representation* RepresentationsList::GetRepresentationByUUID(const std::string& uuid) const {
  auto it = indices.find(uuid);
  return it == indices.end() ? nullptr : GetRepresentationByIndex(it->second);
}

void RepresentationsList::VisitRepresentations(const std::function<void(Representation*)>& visit) const {
  for (const auto& r : reps) visit(r.get());
}

}  // namespace vyr

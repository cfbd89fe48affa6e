/*
 * Implements ModelsList, which holds model instances by model uuid. A second map links a store
 * uuid to the model uuid last added from that store. Deletion by URL or store uuid resolves
 * through that link and then goes through DeleteModel.
 */
#include "model/models_list.h"

namespace vyr {

bool ModelsList::AddModel(std::shared_ptr<ModelInstance> instance) {
  if (!instance || modelsUUID.count(instance->Uuid)) return false;
  // A later instance from the same store uuid takes over the link.
  storeUuidToUuid[instance->StoreUuid] = instance->Uuid;
  // The key is copied first, so it does not depend on the instance after the instance is moved
  // into the map.
  std::string key = instance->Uuid;
  modelsUUID.emplace(std::move(key), std::move(instance));
  return true;
}

std::shared_ptr<Model> ModelsList::GetModel(const std::string& modelUuid) const { return GetModelInstance(modelUuid); }

std::shared_ptr<ModelInstance> ModelsList::GetModelInstance(const std::string& modelUuid) const {
  auto it = modelsUUID.find(modelUuid);
  return it == modelsUUID.end() ? nullptr : it->second;
}

std::shared_ptr<ModelInstance> ModelsList::DeleteModel(const std::string& modelUuid) {
  auto it = modelsUUID.find(modelUuid);
  if (it == modelsUUID.end()) return nullptr;
  auto instance = std::move(it->second);
  // The store-uuid link is left in place. A later deletion through it finds no model and returns
  // null.
  modelsUUID.erase(it);
  return instance;
}

std::shared_ptr<Model> ModelsList::DeleteModelByUrl(const ModelStoreURL& url) {
  if (!modelUuidMap) return nullptr;
  // Passing true asks the map not to create a uuid for an unknown URL. A failed lookup returns
  // null.
  auto storeUuid = modelUuidMap->GetUuid(url.String(), true);
  if (!storeUuid.ok()) return nullptr;
  return DeleteModelByStoreUuid(*storeUuid);
}

std::shared_ptr<Model> ModelsList::DeleteModelByStoreUuid(const std::string& storeUuid) {
  if (storeUuid.empty()) return nullptr;
  auto link = storeUuidToUuid.find(storeUuid);
  if (link == storeUuidToUuid.end() || link->second.empty()) return nullptr;
  return DeleteModel(link->second);
}

void ModelsList::VisitModels(const std::function<void(Model&)>& visit) const {
  for (const auto& [uuid, instance] : modelsUUID) visit(*instance);
}

void ModelsList::VisitModelInstances(const std::function<void(ModelInstance&)>& visit) const {
  for (const auto& [uuid, instance] : modelsUUID) visit(*instance);
}

void ModelsList::ClearModels() {
  modelsUUID.clear();
  storeUuidToUuid.clear();
}

std::shared_ptr<Model> ModelsList::CheckGeometry(const std::string& repUuid) const {
  // Returns the first match in unordered_map order, which is unspecified when several instances
  // place the representation.
  for (const auto& [uuid, instance] : modelsUUID) {
    if (instance->CheckGeometry(repUuid)) return instance;
  }
  return nullptr;
}

std::shared_ptr<Model> ModelsList::CheckMaterial(const std::string&) const {
  // The material uuid is not consulted.
  if (modelsUUID.empty()) return nullptr;
  return modelsUUID.begin()->second;
}

}  // namespace vyr

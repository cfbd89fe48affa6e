// The models of one workspace: model instances keyed by model uuid. A ModelsList carries no
// lock; the workspace that owns it serialises every access.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/matrix.h"
#include "common/values.h"
#include "model/model.h"

namespace vyr {

// A model placed into a workspace. Every Model operation acts on the instance's own model.
class ModelInstance : public Model {
 public:
  explicit ModelInstance(Model&& model) : Model(std::move(model)) {}

  std::string InstanceUuid;
  vyr::TransformMatrix TransformMatrix = identityTransform();
  std::string EmbodimentUuid;  // empty for the default variant
  std::string StoreUuid;       // the cache object the model was loaded from
};

class ModelsList {
 public:
  // `uuidMap` resolves store URLs for DeleteModelByUrl; it may be null (nothing is found then).
  explicit ModelsList(ModelUuidMap* uuidMap = nullptr) : modelUuidMap(uuidMap) {}

  // Refuses a null instance and a second instance of the same model uuid.
  bool AddModel(std::shared_ptr<ModelInstance> instance);
  std::shared_ptr<Model> GetModel(const std::string& modelUuid) const;
  std::shared_ptr<ModelInstance> GetModelInstance(const std::string& modelUuid) const;
  std::shared_ptr<ModelInstance> DeleteModel(const std::string& modelUuid);
  // Finds the instance through the URL's stored uuid without creating one.
  std::shared_ptr<Model> DeleteModelByUrl(const ModelStoreURL& url);
  // The same with the URL's store uuid already looked up (callers that hold a lock resolve the
  // URL before taking it: the lookup may read a link file).
  std::shared_ptr<Model> DeleteModelByStoreUuid(const std::string& storeUuid);
  ModelUuidMap* UuidMap() const { return modelUuidMap; }
  void VisitModels(const std::function<void(Model&)>& visit) const;
  void VisitModelInstances(const std::function<void(ModelInstance&)>& visit) const;
  void ClearModels();
  // The model of the first instance that places the representation, or null.
  std::shared_ptr<Model> CheckGeometry(const std::string& repUuid) const;
  // The model of the first instance, or null when the list is empty.
  std::shared_ptr<Model> CheckMaterial(const std::string& materialUuid) const;
  size_t Size() const { return modelsUUID.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<ModelInstance>> modelsUUID;
  ModelUuidMap* modelUuidMap;
  std::unordered_map<std::string, std::string> storeUuidToUuid;
};

}  // namespace vyr

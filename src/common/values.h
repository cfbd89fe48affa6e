// Small value types shared by every subsystem: how a model file is addressed (store URL),
// how a cache object is keyed (uuid + kind), and what model loading passes between stages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/matrix.h"

namespace vyr {

// Kind of a cache object.
using CacheObjectType = uint32_t;
inline constexpr CacheObjectType kCacheModel = 0;     // <uuid>.model
inline constexpr CacheObjectType kCacheGeometry = 1;  // <uuid>.geom + <uuid>.geommeta
inline constexpr CacheObjectType kCacheMaterial = 2;  // <uuid>.mat

// Key of a cache object and of a cache build.
struct ObjectStoreUuid {
  std::string Uuid;
  CacheObjectType ObjectType = kCacheModel;

  const std::string& String() const { return Uuid; }
  bool operator==(const ObjectStoreUuid&) const = default;
};

// A model source: store name ("local", "incoming", "uuid") and a path inside it, written store://path.
struct ModelStoreURL {
  std::string Store;
  std::string Path;

  // Splits at "://"; exactly one separator is required. On failure both fields are emptied.
  Error Parse(const std::string& text);
  std::string String() const { return Store + "://" + Path; }
  bool operator==(const ModelStoreURL&) const = default;
};

Result<ModelStoreURL> InitModelStoreUrl(const std::string& text);

// A source file found in a store.
struct ModelInfo {
  std::string LocalPath;  // empty when the store has no file
  vyr::ObjectStoreUuid StoreUuid;
  std::string Url;  // store://path, as the store was asked; names the model in log lines

  const std::string& AbsLocalPath() const { return LocalPath; }
  vyr::CacheObjectType CacheObjectType() const { return StoreUuid.ObjectType; }
  const vyr::ObjectStoreUuid& ObjectStoreUuid() const { return StoreUuid; }
};

// A source file together with the placement and variant requested for it.
struct ModelInfoExt : ModelInfo {
  vyr::TransformMatrix Matrix = identityTransform();
  std::string EmbodimentUuid;

  const vyr::TransformMatrix& TransformMatrix() const { return Matrix; }
  const std::string& Embodiment() const { return EmbodimentUuid; }
};

// One request to load a model into a workspace.
struct ModelLoadEntry {
  ModelStoreURL Url;
  std::string EmbodimentUuid;
  TransformMatrix TransfromMatrix = identityTransform();
};

struct CachedObjectInfo {
  std::chrono::system_clock::time_point Updated;
};

struct CachedObjectStatus {
  float Progress = 0;
};

struct CachedObjectBuildResult {
  Error Err;
};

struct Attribute {
  std::string Key;
  std::string Value;
};

struct PluginInfo {
  std::string Name;
  std::string Version;
  std::string Description;
};

// The URL-to-uuid map.
class ModelUuidMap {
 public:
  virtual ~ModelUuidMap() = default;
  virtual Result<std::string> GetUuid(const std::string& url, bool noCreate) = 0;
  virtual std::string GetUrl(const std::string& uuid) = 0;
  virtual Error DeleteLink(const ModelStoreURL& url) = 0;
};

}  // namespace vyr

template <>
struct std::hash<vyr::ObjectStoreUuid> {
  size_t operator()(const vyr::ObjectStoreUuid& k) const noexcept {
    return std::hash<std::string>()(k.Uuid) * 31 + k.ObjectType;
  }
};

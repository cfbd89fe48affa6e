// Building blocks shared by the model records: the uuid every identified element carries,
// a node's text attributes and a placement matrix with its bounding box.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vyr {

// The uuid of an identified element. Uuids from files or plugins are kept as they come
// (they may be empty); generated ones are random version-4, lower case.
struct GlobalElement {
  std::string Uuid;

  const std::string& UUID() const { return Uuid; }
  // Replaces the uuid by a new random one and returns it.
  const std::string& GenerateUUID();
};

struct AttributesList {
  std::map<std::string, std::string> Attrs;

  void AddAttribute(const std::string& name, const std::string& value) { Attrs[name] = value; }
  std::optional<std::string> GetAttributeValue(const std::string& name) const;
  void DeleteAttribute(const std::string& name) { Attrs.erase(name); }
  void VisitAttrs(const std::function<void(const std::string&, const std::string&)>& visit) const;
};

struct TransformData {
  std::vector<float> Origin;       // 16 values in TransformMatrix order, relative to the parent; empty when unknown
  std::vector<float> BoundingBox;  // min x, y, z, then max x, y, z
};

}  // namespace vyr

// Building blocks shared by the model records: the uuid every identified element carries,
// a node's text attributes and a placement matrix with its bounding box.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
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

// A node's attributes: a map from name to value kept as one sorted array, since a node has
// few of them and a model has many nodes (one allocation instead of one per entry). Offers the
// std::map operations the code uses; iteration is in name order. Keys must not be changed
// through iterators.
class AttributeMap {
 public:
  using value_type = std::pair<std::string, std::string>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  AttributeMap() = default;
  AttributeMap(std::initializer_list<value_type> entries);

  std::string& operator[](const std::string& key);
  // Throws std::out_of_range for a missing key, as std::map does.
  const std::string& at(const std::string& key) const;
  iterator find(const std::string& key);
  const_iterator find(const std::string& key) const;
  size_t count(const std::string& key) const { return find(key) != end(); }
  size_t erase(const std::string& key);
  // Inserts when the key is absent, as std::map::emplace does; never overwrites.
  std::pair<iterator, bool> emplace(std::string key, std::string value);
  std::pair<iterator, bool> insert(value_type entry) { return emplace(std::move(entry.first), std::move(entry.second)); }
  // Sets or overwrites; appending keys in ascending order costs no search.
  void insert_or_assign(std::string key, std::string value);
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool operator==(const AttributeMap&) const = default;

 private:
  std::vector<value_type> entries_;  // sorted by key, keys unique
};

struct AttributesList {
  AttributeMap Attrs;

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

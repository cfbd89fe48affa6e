// Test helper: any cache record as JSON, in the shape tests/cache/go/gobcheck prints
// (floats as bit patterns, empty lists and absent references as null, maps as objects).
#pragma once

#include <bit>
#include <nlohmann/json.hpp>

#include "cache/fscache_records.h"

namespace vyr::testing {

// Declared first so that listJson and JsonOf can recurse into element and field types.
template <class T>
nlohmann::json toJson(const T& v);

template <class T>
nlohmann::json listJson(const T& list) {
  // An empty list becomes null rather than [], matching how absent lists print.
  if (list.empty()) return nullptr;
  nlohmann::json a = nlohmann::json::array();
  for (const auto& x : list) a.push_back(toJson(x));
  return a;
}

template <class T>
struct JsonOf {
  static nlohmann::json get(const T& v) {
    if constexpr (gob::Record<T>) {
      nlohmann::json o = nlohmann::json::object();
      // A record becomes an object keyed by each field name from RecordInfo, with each value
      // converted by toJson.
      std::apply([&](const auto&... f) { ((o[f.name] = toJson(f.get(v))), ...); }, gob::RecordInfo<T>::fields());
      return o;
    } else if constexpr (std::is_same_v<T, float>) {
      // Floats print as raw bit patterns, so values compare exactly, including NaN and negative
      // zero.
      return std::bit_cast<uint32_t>(v);
    } else if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<uint64_t>(v);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      // uint8_t is widened to unsigned so that it prints as a number.
      return static_cast<unsigned>(v);
    } else {
      return v;
    }
  }
};
template <class E>
struct JsonOf<std::vector<E>> {
  static nlohmann::json get(const std::vector<E>& v) { return listJson(v); }
};
template <class E>
struct JsonOf<Array<E>> {
  static nlohmann::json get(const Array<E>& v) { return listJson(v); }
};
template <class E>
struct JsonOf<std::unique_ptr<E>> {
  // A null pointer becomes null; otherwise the pointee is converted.
  static nlohmann::json get(const std::unique_ptr<E>& p) { return p ? toJson(*p) : nlohmann::json(nullptr); }
};
template <class E>
struct JsonOf<const E*> {
  static nlohmann::json get(const E* p) { return p ? toJson(*p) : nlohmann::json(nullptr); }
};
template <>
struct JsonOf<AttributeMap> {
  // Maps become JSON objects with the same string keys and values.
  static nlohmann::json get(const AttributeMap& m) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  }
};
template <>
struct JsonOf<std::map<std::string, std::string>> {
  static nlohmann::json get(const std::map<std::string, std::string>& m) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  }
};

template <class T>
nlohmann::json toJson(const T& v) {
  return JsonOf<T>::get(v);
}

}  // namespace vyr::testing

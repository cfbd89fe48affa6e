// The tests' own reader of the streamed geometry bytes, written from the format's description
// (docs/rpc-api.md) rather than from the encoder: a build message is a run of representations,
// each a run of faces and edges sections.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vyr::rpctest {

struct ReadSection {
  bool faces = true;                              // false: an edges section
  std::vector<std::pair<uint16_t, std::vector<float>>> attributes;  // tag, values
  struct List {
    uint32_t count = 0;
    uint16_t a = 0, b = 0;  // faces: front and back material; edges: style (a)
    std::vector<uint32_t> indices;
  };
  std::vector<List> lists;
};

struct ReadRep {
  std::vector<ReadSection> sections;
};

class GeomReader {
 public:
  explicit GeomReader(const std::string& bytes) : s_(bytes) {}

  // Every representation of the message; none when the bytes do not follow the format.
  std::optional<std::vector<ReadRep>> readAll() {
    std::vector<ReadRep> reps;
    while (at_ < s_.size()) {
      auto rep = readRep();
      if (!rep) return std::nullopt;
      reps.push_back(std::move(*rep));
      ends_.push_back(at_);
    }
    return reps;
  }
  // After readAll: the offset just past each representation.
  const std::vector<size_t>& ends() const { return ends_; }

 private:
  bool u16(uint16_t& v) { return get(v); }
  bool u32(uint32_t& v) { return get(v); }
  template <class T>
  bool get(T& v) {
    if (at_ + sizeof(T) > s_.size()) return false;
    v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(uint8_t(s_[at_ + i])) << (8 * i);  // little-endian
    at_ += sizeof(T);
    return true;
  }
  bool expect(uint16_t want) {
    uint16_t v;
    return u16(v) && v == want;
  }

  std::optional<ReadRep> readRep() {
    if (!expect(1) || !expect(100)) return std::nullopt;
    ReadRep rep;
    for (;;) {
      uint16_t v;
      if (!u16(v)) return std::nullopt;
      if (v == 2) return rep;
      if (v != 1) return std::nullopt;
      uint16_t kind;
      if (!u16(kind) || (kind != 50 && kind != 51)) return std::nullopt;
      ReadSection sec;
      sec.faces = kind == 50;
      for (;;) {
        uint16_t tag;
        if (!u16(tag)) return std::nullopt;
        if (tag == 2) break;
        if (tag == kind) {
          ReadSection::List list;
          if (!u32(list.count) || !u16(list.a)) return std::nullopt;
          if (sec.faces && !u16(list.b)) return std::nullopt;
          for (uint32_t i = 0; i < list.count; ++i) {
            uint32_t x;
            if (!u32(x)) return std::nullopt;
            list.indices.push_back(x);
          }
          sec.lists.push_back(std::move(list));
          continue;
        }
        // An attribute array: its byte length, then f32 values.
        if (!sec.lists.empty()) return std::nullopt;  // attributes come before the lists
        uint32_t length;
        if (!u32(length) || length % 4 != 0) return std::nullopt;
        std::vector<float> values(length / 4);
        for (auto& f : values) {
          uint32_t bits;
          if (!u32(bits)) return std::nullopt;
          std::memcpy(&f, &bits, 4);
        }
        sec.attributes.push_back({tag, std::move(values)});
      }
      rep.sections.push_back(std::move(sec));
    }
  }

  const std::string& s_;
  size_t at_ = 0;
  std::vector<size_t> ends_;
};

}  // namespace vyr::rpctest

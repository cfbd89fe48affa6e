/*
 * Turns kernel visuals into a RefsBuilder's material records and makes the uuid texts that name
 * them. AddMaterial reuses an entry found by the visual's identifier or, when there is none, by a
 * packed key colour; otherwise it appends a record. The record's uuid text is stored in a deque so
 * the c_str pointer in the record stays valid. Uuids for visuals without an identifier come from
 * one process-wide engine behind a mutex.
 */
#include "vyrmaterials.h"

#include <mutex>
#include <random>

#include "vyr/kx_base.h"
#include "vyrbuildcontext.h"

namespace vyrimport {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Seeded once from random_device. The mutex serialises draws made from several threads.
struct UuidSource {
  std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> digit{0, 15};
  std::uniform_int_distribution<int> variant{8, 11};
  std::mutex mu;
};

UuidSource& uuidSource() {
  static UuidSource source;
  return source;
}

// Multiplies rgb by the colour's own alpha, but gives the result the alpha passed in.
vyr::KxRGBA premultiplied(const vyr::KxRGBA& c, float alpha) {
  return vyr::KxRGBA{c.r * c.a, c.g * c.a, c.b * c.a, alpha};
}

}  // namespace

// Each byte gives two hex digits, high nibble first; dashes go before bytes 4, 6, 8 and 10, giving
// 36 characters.
std::string IdentifierText(const std::array<uint8_t, 16>& bytes) {
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xF]);
  }
  return text;
}

std::string NewMaterialUuid() {
  UuidSource& src = uuidSource();
  std::lock_guard<std::mutex> lock(src.mu);
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 32; ++i) {
    // i counts hex digits, not characters, so digit 12 is the first of the third group.
    if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
    int d = i == 12 ? 4 : i == 16 ? src.variant(src.engine) : src.digit(src.engine);
    text.push_back(kHex[d]);
  }
  return text;
}

vyrplugin::Material DefaultMaterialRecord() {
  vyrplugin::Material fallback{};
  fallback.uuid = nullptr;
  fallback.diffuse = 0xFF707070;
  fallback.ambient = 0xFF000000;
  fallback.specular = 0xFF000000;
  fallback.shininess = 1;
  return fallback;
}

// An identifier match returns at once. Without an identifier, only premultiplied diffuse plus
// ambient and the opacity form the key, so visuals that differ in specular or shininess can share
// an entry.
uint16_t RefsBuilder::AddMaterial(const vyr::KxVisual& visual) {
  std::string uuid;
  if (visual.HasIdentifier()) {
    uuid = IdentifierText(visual.identifier);
    if (auto it = uuidIndex_.find(uuid); it != uuidIndex_.end()) return it->second;
  }
  const float opacity = visual.opacity / 255.0f;
  const vyr::KxRGBA diffuse = premultiplied(visual.diffuse, opacity);
  const vyr::KxRGBA ambient = premultiplied(visual.ambient, 1.0f);
  const vyr::KxRGBA specular = premultiplied(visual.specular, 1.0f);
  // Channels are summed, so different diffuse and ambient splits with the same sums give the same
  // key.
  const uint32_t key =
      vyr::KxRGBA{diffuse.r + ambient.r, diffuse.g + ambient.g, diffuse.b + ambient.b, opacity}
          .Pack();
  if (uuid.empty()) {
    if (auto it = colourUuid_.find(key); it != colourUuid_.end()) {
      // Key to uuid to index: a key first written by an identified visual is also found here.
      auto known = uuidIndex_.find(it->second);
      if (known != uuidIndex_.end()) return known->second;
    }
    uuid = NewMaterialUuid();
  }
  // Once 65536 entries exist, index 0, the default record, is returned.
  if (materials_.size() > UINT16_MAX) return 0;  // the index space is full
  const auto index = static_cast<uint16_t>(materials_.size());
  uuidIndex_[uuid] = index;
  colourUuid_[key] = uuid;
  // A deque keeps earlier strings in place as it grows, which the stored uuid pointers need.
  const std::string& owned = uuidTexts_.emplace_back(uuid);
  vyrplugin::Material m{};
  m.uuid = owned.c_str();
  m.diffuse = diffuse.Pack();
  m.ambient = ambient.Pack();
  m.specular = specular.Pack();
  m.shininess = visual.shininess;
  materials_.push_back(m);
  return index;
}

vyrplugin::Material* RefsBuilder::GetMaterials(uint32_t* count) {
  if (count != nullptr) *count = static_cast<uint32_t>(materials_.size());
  return materials_.data();
}

}  // namespace vyrimport

/*
 * Checks how representations, materials and arrays are stored: CreateRep fills in a uuid when
 * given none, and RepresentationsList keeps index-addressed slots that may stay empty.
 * MaterialsList keeps insertion order, skips nulls and allows repeated uuids, and Array either
 * borrows a caller's buffer or owns its own copy.
 */
#include "model/representation.h"

#include <gtest/gtest.h>

#include "common/uuid.h"

namespace vyr {
namespace {

std::unique_ptr<Representation> rep(const std::string& uuid) { return CreateRep(uuid); }

// Diffuse gives each material a distinct value, so tests can tell which of two same-uuid entries a
// lookup returned.
std::unique_ptr<Material> material(const std::string& uuid, uint32_t diffuse = 0) {
  auto m = std::make_unique<Material>();
  m->Uuid = uuid;
  m->Diffuse = diffuse;
  return m;
}

TEST(ModelRepresentations, CreateRep) {
  EXPECT_EQ(CreateRep("abc")->Uuid, "abc");
  // An empty uuid makes CreateRep generate a 36-character uuid. A new representation starts with
  // no geometry and an empty bounding box.
  auto r = CreateRep("");
  EXPECT_TRUE(LooksLikeUuid(r->Uuid));
  EXPECT_EQ(r->Uuid.size(), 36u);
  EXPECT_TRUE(r->Geoms.empty());
  EXPECT_TRUE(r->BoundingBox.empty());
}

TEST(ModelRepresentations, InsertRepExtendsWithEmptySlots) {
  RepresentationsList list;
  // Inserting at index 4 grows the list to five slots, with slots 0 to 3 left null. Length counts
  // only filled slots, and the visitor is called for null slots too.
  list.InsertRep(rep("r4"), 4);
  EXPECT_EQ(list.SlotCount(), 5u);
  EXPECT_EQ(list.Length(), 1u);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(list.GetRepresentationByIndex(i), nullptr);
  EXPECT_EQ(list.GetRepresentationByIndex(4)->Uuid, "r4");
  EXPECT_EQ(list.GetRepresentationByIndex(5), nullptr);
  int empty = 0, full = 0;
  list.VisitRepresentations([&](Representation* r) { r ? ++full : ++empty; });
  EXPECT_EQ(empty, 4);
  EXPECT_EQ(full, 1);
}

TEST(ModelRepresentations, AddRepAfterInsert) {
  RepresentationsList list;
  list.InsertRep(rep("r2"), 2);
  // AddRep appends after the last slot: inserting at 2 makes three slots, so r3 lands at index 3.
  list.AddRep(rep("r3"));
  EXPECT_EQ(list.GetRepresentationByIndex(3)->Uuid, "r3");
  EXPECT_EQ(list.GetRepresentationByUUID("r3"), list.GetRepresentationByIndex(3));
  EXPECT_EQ(list.GetRepresentationByUUID("nope"), nullptr);
  EXPECT_EQ(list.Length(), 2u);
}

TEST(ModelRepresentations, InsertReplacesSlot) {
  RepresentationsList list;
  list.InsertRep(rep("a"), 0);
  // Inserting into an occupied slot replaces its contents without adding a slot.
  list.InsertRep(rep("b"), 0);
  EXPECT_EQ(list.GetRepresentationByIndex(0)->Uuid, "b");
  EXPECT_EQ(list.SlotCount(), 1u);
}

TEST(ModelMaterialsList, RemoveUnusedKeepsFlaggedInOrder) {
  MaterialsList list;
  list.AddMaterial(material("A", 1));
  list.AddMaterial(material("B", 2));
  list.AddMaterial(material("C", 3));
  // Each flag keeps or drops the material at the same position. Kept ones stay in order, and uuid
  // lookup follows them to their new positions, so C is now at index 1.
  list.RemoveUnused({true, false, true});
  EXPECT_EQ(list.GetMaterialsUuidsList(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(list.GetMaterial("C"), list.GetMaterialsList()[1].get());
  EXPECT_EQ(list.GetMaterial("C")->Diffuse, 3u);
  EXPECT_EQ(list.GetMaterial("B"), nullptr);
}

TEST(ModelMaterialsList, RemoveUnusedWithWrongLengthChangesNothing) {
  MaterialsList list;
  list.AddMaterial(material("A"));
  list.AddMaterial(material("B"));
  list.AddMaterial(material("C"));
  // Two flags for three materials do not match the list, so the list is left as it was.
  list.RemoveUnused({true, false});
  EXPECT_EQ(list.GetMaterialsUuidsList(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(ModelMaterialsList, NullIgnoredAndDuplicatesAppended) {
  MaterialsList list;
  list.AddMaterial(nullptr);
  EXPECT_TRUE(list.GetMaterialsList().empty());
  list.AddMaterial(material("A", 1));
  // A repeated uuid is appended, not merged. GetMaterial then returns the later entry, with
  // Diffuse 2.
  list.AddMaterial(material("A", 2));
  EXPECT_EQ(list.GetMaterialsList().size(), 2u);
  EXPECT_EQ(list.GetMaterial("A")->Diffuse, 2u);
  std::vector<std::unique_ptr<Material>> more;
  more.push_back(nullptr);
  more.push_back(material("D", 4));
  // SetMaterials appends to the materials already held and skips nulls, so the visit sees 1, 2 and
  // then 4.
  list.SetMaterials(std::move(more));
  std::vector<uint32_t> diffuse;
  list.VisitMaterials([&](const Material& m) { diffuse.push_back(m.Diffuse); });
  EXPECT_EQ(diffuse, (std::vector<uint32_t>{1, 2, 4}));
}

TEST(ModelArray, BorrowsWithoutCopyingAndOwnsCopies) {
  std::vector<float> plugin{1, 2, 3};
  // borrow keeps the caller's pointer without copying, and copying a borrowed array still points
  // into the caller's vector. The vector must therefore outlive both arrays.
  auto borrowed = Array<float>::borrow(plugin.data(), plugin.size());
  EXPECT_EQ(borrowed.data(), plugin.data());
  EXPECT_FALSE(borrowed.owned());
  Array<float> copyOfBorrowed = borrowed;
  EXPECT_EQ(copyOfBorrowed.data(), plugin.data());

  // Arrays built from values own their storage. Equality compares contents, so an owned array
  // equals a borrowed one with the same elements.
  Array<float> owned{1, 2, 3};
  EXPECT_TRUE(owned.owned());
  EXPECT_EQ(owned, borrowed);
  Array<float> copy = owned;
  EXPECT_NE(copy.data(), owned.data());
  EXPECT_EQ(copy, owned);
  // Moving takes the storage and leaves the source empty with a null data pointer.
  Array<float> moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.data(), nullptr);
  EXPECT_EQ(moved.size(), 3u);
  // Borrowing a null pointer gives an empty array whatever count is passed.
  EXPECT_TRUE(Array<float>::borrow(nullptr, 5).empty());
}

}  // namespace
}  // namespace vyr

// Encoded representations kept for the geometry stream. Many viewers open the same models, and
// every stream used to read, decode and encode each representation again; a representation kept
// here streams as a copy of its bytes. Each use checks the ".geom" file's identity (inode, size,
// modification and change times), so a rebuilt or cleared cache is never served from memory;
// the least recently used entries go once the budget is full. Thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/fscache.h"
#include "common/error.h"

namespace vyr {

struct EncodedRep {
  std::string bytes;                   // the geometry byte format, faces and edges
  std::vector<std::string> materials;  // the representation's material uuids, in order
};
using EncodedRepPtr = std::shared_ptr<const EncodedRep>;

class EncodedRepCache {
 public:
  // `budgetBytes` 0 keeps nothing. A representation larger than a quarter of the budget is
  // encoded for each request and not kept.
  explicit EncodedRepCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

  // The representation `repUuid` of the model read by `reader`, from memory when its file in
  // `store` is the one it was encoded from, else read through `reader` (which reads the
  // representation's ".geom" and ".geommeta" files) and encoded.
  Result<EncodedRepPtr> get(CachedObjectStore& store, CachedObjectReader& reader, const std::string& repUuid);

  std::size_t bytes() const;    // held now
  std::size_t entries() const;

 private:
  struct FileId {
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Slot {
    FileId id;
    EncodedRepPtr rep;
    std::list<std::string>::iterator age;
  };
  static bool fileId(CachedObjectStore& store, const std::string& repUuid, FileId& out);
  static std::size_t cost(const EncodedRep& rep);

  const std::size_t budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> ages_;  // most recently used first
  std::size_t bytes_ = 0;
};

}  // namespace vyr

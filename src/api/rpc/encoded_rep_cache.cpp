/*
 * Keeps encoded geometry per representation uuid, tied to the identity of its ".geom" file. `get`
 * stats the file and returns the kept bytes when the identity matches, moving the entry to the
 * front of `ages_`. Otherwise it drops the stale entry, reads and encodes through the reader, and
 * keeps the result only if the file is unchanged after the read. `slots_` and `ages_` hold the
 * same uuids and `bytes_` their summed cost, all changed only under `mu_`.
 */
#include "api/rpc/encoded_rep_cache.h"

#include <sys/stat.h>

#include "api/rpc/geometry_format.h"
#include "common/metrics.h"

namespace vyr {

namespace {

// Representations streamed from memory (hits) or read and encoded again (misses).
void countLookup(bool hit) {
  // Function-local statics: the counter family and its two labelled children are looked up once,
  // so later calls only increment.
  static auto& lookups = metrics::registry().counters(
      "vyr_encoded_rep_cache_lookups_total", "Representations a stream took from memory (hit) or encoded (miss).",
      {"result"});
  static auto& hits = lookups.with({"hit"});
  static auto& misses = lookups.with({"miss"});
  (hit ? hits : misses).inc();
}

}  // namespace

bool EncodedRepCache::fileId(CachedObjectStore& store, const std::string& repUuid, FileId& out) {
  auto path = store.ObjectFilePath({repUuid, kCacheGeometry});
  struct stat st {};
  // A failed path, an empty path or a missing file gives false, which `get` treats as unknown: it
  // encodes the representation but neither looks it up nor keeps it.
  if (!path.ok() || path->empty() || ::stat(path->c_str(), &st) != 0) return false;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = static_cast<unsigned long long>(st.st_size);
  // Nanoseconds, so a rewrite within the same second still changes the identity; for example, 1 s
  // and 5 ns gives 1000000005.
  out.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return true;
}

std::size_t EncodedRepCache::cost(const EncodedRep& rep) {
  // Capacity rather than size, so the cost counts what the strings hold allocated, plus the struct
  // and each material's string object.
  std::size_t n = rep.bytes.capacity() + sizeof(EncodedRep);
  for (const auto& m : rep.materials) n += m.capacity() + sizeof(std::string);
  return n;
}

Result<EncodedRepPtr> EncodedRepCache::get(CachedObjectStore& store, CachedObjectReader& reader,
                                           const std::string& repUuid) {
  FileId id;
  // A budget of 0 skips the stat and the map entirely.
  const bool known = budget_ > 0 && fileId(store, repUuid, id);
  if (known) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(repUuid);
    if (it != slots_.end()) {
      if (it->second.id == id) {
        // `splice` moves the node to the front without invalidating the iterator the slot keeps.
        ages_.splice(ages_.begin(), ages_, it->second.age);
        countLookup(true);
        return it->second.rep;
      }
      bytes_ -= cost(*it->second.rep);  // the file was rebuilt or replaced
      ages_.erase(it->second.age);
      slots_.erase(it);
    }
  }
  countLookup(false);
  auto rep = reader.PullRep(repUuid);
  if (!rep.ok()) return rep.error();
  auto encoded = std::make_shared<EncodedRep>();
  encoded->bytes.reserve(geomformat::encodedSize(**rep));
  geomformat::serializeRepresentation(encoded->bytes, true, true, **rep);
  encoded->materials = std::move((*rep)->Materials);
  EncodedRepPtr shared = std::move(encoded);
  // Kept only when the file read is still the one identified before the read.
  FileId after;
  const std::size_t n = cost(*shared);
  // With a 64 MiB budget, a representation costing 20 MiB exceeds the 16 MiB quarter, so it is
  // returned but not kept.
  if (!known || n > budget_ / 4 || !fileId(store, repUuid, after) || !(after == id)) return shared;
  std::lock_guard lock(mu_);
  // The lock was released during the read, so another stream may have inserted meanwhile; the
  // first entry stays.
  if (slots_.count(repUuid)) return shared;  // another stream kept it meanwhile
  // Evicts from the back, the least recently used. Because `n` is at most a quarter of the budget,
  // the new entry fits once enough entries are gone.
  while (bytes_ + n > budget_ && !ages_.empty()) {
    auto old = slots_.find(ages_.back());
    bytes_ -= cost(*old->second.rep);
    slots_.erase(old);
    ages_.pop_back();
  }
  ages_.push_front(repUuid);
  // The slot keeps an iterator to its node in `ages_`. List iterators stay valid while other nodes
  // are added or removed, which the later `splice` and `erase` rely on.
  slots_.emplace(repUuid, Slot{id, shared, ages_.begin()});
  bytes_ += n;
  return shared;
}

std::size_t EncodedRepCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t EncodedRepCache::entries() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace vyr

#pragma once
// The live sessions by identifier. Open addressing with linear probing: each slot
// keeps the identifier's hash beside the session, so entering a new identifier or
// missing one touches one slot (a cache line) instead of a bucket and a chain of
// nodes scattered over the heap; with a million sessions those misses were most of
// what a session-creating call cost over one with none.

#include <cstddef>
#include <memory>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// T has `std::string_view Id() const`, which stays the same while T is in the table.
// A failed allocation (std::bad_alloc from TAllocator) leaves the table as it was.
template <class T, class THash = std::hash<std::string_view>,
          class TAllocator = std::allocator<std::byte>>
class TIdTable {
public:
  TIdTable() = default;
  explicit TIdTable(const TAllocator& allocator) : FSlots(allocator) {}

  std::size_t Size() const { return FCount; }

  // Enters item under its identifier; false (and nothing entered) when it is taken.
  bool TryInsert(std::shared_ptr<T> item) {
    const std::string_view id = item->Id();
    const std::uint64_t hash = THash{}(id);
    if (FindSlot(id, hash) != NotFound)
      return false;
    // At most half full: a miss then ends after a couple of slots.
    if ((FCount + 1) * 2 > FSlots.size())
      Grow();
    Place(hash, std::move(item));
    ++FCount;
    return true;
  }

  // The entry of id, or null.
  const std::shared_ptr<T>* Find(std::string_view id) const {
    const std::size_t slot = FindSlot(id, THash{}(id));
    return slot == NotFound ? nullptr : &FSlots[slot].Item;
  }

  // Removes and returns the entry of id; null when there is none.
  std::shared_ptr<T> Take(std::string_view id) {
    const std::size_t slot = FindSlot(id, THash{}(id));
    if (slot == NotFound)
      return nullptr;
    std::shared_ptr<T> item = std::move(FSlots[slot].Item);
    RemoveAt(slot);
    return item;
  }

  // Removes and returns every entry for which keep(item) is false.
  template <class TPredicate> std::vector<std::shared_ptr<T>> TakeUnless(TPredicate keep) {
    std::size_t leaving = 0;
    for (const TSlot& slot : FSlots)
      leaving += slot.Item && !keep(*slot.Item);
    std::vector<std::shared_ptr<T>> taken;
    if (leaving == 0)
      return taken;
    // Everything that can fail comes before the first entry moves.
    taken.reserve(leaving);
    TSlots old(FSlots.size(), FSlots.get_allocator());
    old.swap(FSlots);
    FCount = 0;
    for (TSlot& slot : old) {
      if (!slot.Item)
        continue;
      if (keep(*slot.Item)) {
        Place(slot.Hash, std::move(slot.Item));
        ++FCount;
      } else {
        taken.push_back(std::move(slot.Item));
      }
    }
    return taken;
  }

  std::vector<std::shared_ptr<T>> TakeAll() {
    std::vector<std::shared_ptr<T>> taken;
    taken.reserve(FCount);
    for (TSlot& slot : FSlots)
      if (slot.Item)
        taken.push_back(std::move(slot.Item));
    FSlots.clear();
    FCount = 0;
    return taken;
  }

private:
  struct TSlot {
    std::uint64_t Hash = 0;
    std::shared_ptr<T> Item; // null: empty
  };
  using TSlots = std::vector<TSlot, typename std::allocator_traits<
                                        TAllocator>::template rebind_alloc<TSlot>>;
  static constexpr std::size_t NotFound = static_cast<std::size_t>(-1);

  std::size_t Mask() const { return FSlots.size() - 1; }

  std::size_t FindSlot(std::string_view id, std::uint64_t hash) const {
    if (FSlots.empty())
      return NotFound;
    for (std::size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      const TSlot& slot = FSlots[i];
      if (!slot.Item)
        return NotFound;
      if (slot.Hash == hash && slot.Item->Id() == id)
        return i;
    }
  }

  // The table has a free slot, and no entry has item's identifier.
  void Place(std::uint64_t hash, std::shared_ptr<T> item) {
    std::size_t i = hash & Mask();
    while (FSlots[i].Item)
      i = (i + 1) & Mask();
    FSlots[i].Hash = hash;
    FSlots[i].Item = std::move(item);
  }

  void Grow() {
    TSlots old(FSlots.empty() ? 16 : 2 * FSlots.size(), FSlots.get_allocator());
    old.swap(FSlots);
    for (TSlot& slot : old)
      if (slot.Item)
        Place(slot.Hash, std::move(slot.Item));
  }

  // Empties slot hole, moving later entries of its run back so that every entry stays
  // reachable from its home slot without passing an empty one.
  void RemoveAt(std::size_t hole) {
    --FCount;
    for (std::size_t next = (hole + 1) & Mask(); FSlots[next].Item; next = (next + 1) & Mask()) {
      const std::size_t home = FSlots[next].Hash & Mask();
      // The entry stays when its home lies cyclically in (hole, next].
      const bool stays =
          hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (stays)
        continue;
      FSlots[hole] = std::move(FSlots[next]);
      hole = next;
    }
    FSlots[hole].Item.reset();
    FSlots[hole].Hash = 0;
  }

  TSlots FSlots; // a power of two in size, or empty
  std::size_t FCount = 0;
};

} // namespace server

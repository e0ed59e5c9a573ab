#pragma once
// The live sessions by identifier. Each bucket is one cache line holding a few entries with
// a byte of each one's hash beside it, so a search among millions reads one line and,
// unless a tag matches by chance, no entry: absent identifiers, which every new session
// draws, are answered without touching a session. A full bucket chains the rare extra
// entries through themselves.
//
// The table grows by linear hashing: each insertion that finds the table full splits one
// bucket, and new buckets come in segments of fixed size. No operation moves more than one
// bucket's entries or copies more than the short list of segments, so a table of millions
// never stalls its callers while it grows, and growth never holds two copies of the table.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

template <class T, class THash, class TAllocator> class TIdTable;

// What an entry carries while it is in a table: the table's own reference to it, and its
// link when its bucket is full.
template <class T> class TIdTableEntry {
  template <class, class, class> friend class TIdTable;
  std::shared_ptr<T> FTableSelf;
  T* FTableNext = nullptr;
};

// T derives from TIdTableEntry<T> and has `std::string_view Id() const`, which stays the
// same while T is in the table. An entry is in at most one table. A failed allocation
// (std::bad_alloc from TAllocator) leaves the table as it was.
template <class T, class THash = std::hash<std::string_view>,
          class TAllocator = std::allocator<std::byte>>
class TIdTable {
public:
  using TTaken = std::vector<
      std::shared_ptr<T>,
      typename std::allocator_traits<TAllocator>::template rebind_alloc<std::shared_ptr<T>>>;

  TIdTable() = default;
  explicit TIdTable(const TAllocator& allocator)
      : FSegmentAllocator(allocator), FDirectory(TDirectoryAllocator(allocator)) {}
  ~TIdTable() {
    ForEachEntry([](T* entry) { Release(entry); });
    for (TSegment* segment : FDirectory)
      DeleteSegment(segment);
  }
  TIdTable(const TIdTable&) = delete;
  TIdTable& operator=(const TIdTable&) = delete;

  std::size_t Size() const { return FCount; }

  // Enters item under its identifier; false (and nothing entered) when it is taken.
  bool TryInsert(std::shared_ptr<T> item) {
    const std::uint64_t hash = THash{}(item->Id());
    if (FDirectory.empty()) {
      FDirectory.reserve(1);
      FDirectory.push_back(NewSegment());
    }
    if (FindEntry(item->Id(), hash).Entry)
      return false;
    if (FCount + 1 > BucketCount() * Load)
      SplitOne();
    T* entry = item.get();
    entry->FTableSelf = std::move(item);
    Place(Bucket(BucketOf(hash)), entry, Tag(hash));
    ++FCount;
    return true;
  }

  // The entry of id, or null.
  const std::shared_ptr<T>* Find(std::string_view id) const {
    if (FDirectory.empty())
      return nullptr;
    T* entry = FindEntry(id, THash{}(id)).Entry;
    return entry ? &entry->FTableSelf : nullptr;
  }

  // Starts fetching the memory a search for id reads first; changes nothing.
  void Prefetch(std::string_view id) const {
    if (!FDirectory.empty())
      __builtin_prefetch(&Bucket(BucketOf(THash{}(id))));
  }

  // Removes and returns the entry of id; null when there is none.
  std::shared_ptr<T> Take(std::string_view id) {
    if (FDirectory.empty())
      return nullptr;
    const TPosition position = FindEntry(id, THash{}(id));
    if (!position.Entry)
      return nullptr;
    Unlink(position);
    --FCount;
    return Release(position.Entry);
  }

  // Removes and returns every entry for which keep(item) is false; keep gives the same
  // answer for an entry each time it is asked.
  template <class TPredicate> TTaken TakeUnless(TPredicate keep) {
    std::size_t leaving = 0;
    ForEachEntry([&](T* entry) { leaving += !keep(*entry); });
    TTaken taken(FSegmentAllocator);
    // Reserved before the first entry moves: nothing after can fail.
    taken.reserve(leaving);
    ForEachBucket([&](TBucket& bucket) {
      TakeFromBucket(bucket, [&](T* entry) {
        if (keep(*entry))
          return false;
        taken.push_back(Release(entry));
        return true;
      });
    });
    FCount -= taken.size();
    return taken;
  }

  TTaken TakeAll() {
    TTaken taken(FSegmentAllocator);
    taken.reserve(FCount);
    ForEachBucket([&](TBucket& bucket) {
      TakeFromBucket(bucket, [&](T* entry) {
        taken.push_back(Release(entry));
        return true;
      });
    });
    FCount = 0;
    return taken;
  }

private:
  static constexpr std::size_t Slots = 6;
  // Entries per bucket on average at most: few buckets then need their chain.
  static constexpr std::size_t Load = 3;
  struct alignas(64) TBucket {
    T* Entries[Slots] = {};
    std::uint8_t Tags[Slots] = {};
    T* Overflow = nullptr; // entries beyond Slots, linked through FTableNext
  };
  static_assert(sizeof(TBucket) == 64);

  static constexpr std::size_t SegmentBits = 8;
  static constexpr std::size_t SegmentSize = std::size_t{1} << SegmentBits;
  struct TSegment {
    TBucket Buckets[SegmentSize];
  };
  using TSegmentAllocator =
      typename std::allocator_traits<TAllocator>::template rebind_alloc<TSegment>;
  using TDirectoryAllocator =
      typename std::allocator_traits<TAllocator>::template rebind_alloc<TSegment*>;

  // Where an entry was found: a slot of its bucket, or the link that leads to it.
  struct TPosition {
    T* Entry = nullptr;
    TBucket* Bucket = nullptr;
    std::size_t Slot = Slots; // Slots when the entry is in the chain
    T** Link = nullptr;
  };

  // The top byte, so that it is independent of the bits that choose the bucket.
  static std::uint8_t Tag(std::uint64_t hash) { return static_cast<std::uint8_t>(hash >> 56); }

  std::size_t BucketCount() const { return FLevelSize + FSplit; }

  // Buckets below the split point have been split at this level and address one more bit.
  std::size_t BucketOf(std::uint64_t hash) const {
    const std::size_t bucket = hash & (FLevelSize - 1);
    return bucket < FSplit ? hash & (2 * FLevelSize - 1) : bucket;
  }

  TBucket& Bucket(std::size_t bucket) const {
    return FDirectory[bucket >> SegmentBits]->Buckets[bucket & (SegmentSize - 1)];
  }

  TPosition FindEntry(std::string_view id, std::uint64_t hash) const {
    TBucket& bucket = Bucket(BucketOf(hash));
    const std::uint8_t tag = Tag(hash);
    for (std::size_t slot = 0; slot < Slots; ++slot)
      if (bucket.Tags[slot] == tag && bucket.Entries[slot] && bucket.Entries[slot]->Id() == id)
        return {bucket.Entries[slot], &bucket, slot, nullptr};
    for (T** link = &bucket.Overflow; *link; link = &(*link)->FTableNext)
      if ((*link)->Id() == id)
        return {*link, &bucket, Slots, link};
    return {};
  }

  static void Place(TBucket& bucket, T* entry, std::uint8_t tag) {
    for (std::size_t slot = 0; slot < Slots; ++slot)
      if (!bucket.Entries[slot]) {
        bucket.Entries[slot] = entry;
        bucket.Tags[slot] = tag;
        return;
      }
    entry->FTableNext = bucket.Overflow;
    bucket.Overflow = entry;
  }

  // A slot left empty takes the head of the chain, so that the chain stays for full
  // buckets only.
  static void FillSlot(TBucket& bucket, std::size_t slot) {
    T* moving = bucket.Overflow;
    bucket.Entries[slot] = moving;
    if (!moving)
      return;
    bucket.Overflow = moving->FTableNext;
    moving->FTableNext = nullptr;
    bucket.Tags[slot] = Tag(THash{}(moving->Id()));
  }

  static void Unlink(const TPosition& position) {
    if (position.Slot < Slots)
      FillSlot(*position.Bucket, position.Slot);
    else
      *position.Link = position.Entry->FTableNext;
  }

  // Removes from bucket every entry for which take(entry) is true; take moves it out and
  // may link it elsewhere. The chain goes first, so that the entries that fill the slots
  // left empty have been asked already.
  template <class TTake> static void TakeFromBucket(TBucket& bucket, TTake take) {
    for (T** link = &bucket.Overflow; *link;) {
      T* entry = *link;
      T* next = entry->FTableNext;
      if (take(entry))
        *link = next;
      else
        link = &entry->FTableNext;
    }
    for (std::size_t slot = 0; slot < Slots; ++slot)
      if (bucket.Entries[slot] && take(bucket.Entries[slot]))
        FillSlot(bucket, slot);
  }

  static std::shared_ptr<T> Release(T* entry) {
    entry->FTableNext = nullptr;
    return std::move(entry->FTableSelf);
  }

  template <class TVisit> void ForEachBucket(TVisit visit) {
    for (std::size_t bucket = 0; FCount > 0 && bucket < BucketCount(); ++bucket)
      visit(Bucket(bucket));
  }

  // visit(entry) may release the entry, but not change the table.
  template <class TVisit> void ForEachEntry(TVisit visit) {
    ForEachBucket([&](TBucket& bucket) {
      for (T* entry : bucket.Entries)
        if (entry)
          visit(entry);
      for (T* entry = bucket.Overflow; entry;) {
        T* next = entry->FTableNext;
        visit(entry);
        entry = next;
      }
    });
  }

  void SplitOne() {
    const std::size_t target = FLevelSize + FSplit;
    if ((target >> SegmentBits) == FDirectory.size()) {
      // Both allocations come before anything changes.
      if (FDirectory.size() == FDirectory.capacity())
        FDirectory.reserve(2 * FDirectory.size());
      FDirectory.push_back(NewSegment());
    }
    // Entries whose next address bit is set move to the new bucket.
    TBucket& from = Bucket(FSplit);
    TBucket& to = Bucket(target);
    const std::size_t bit = FLevelSize;
    TakeFromBucket(from, [&](T* entry) {
      const std::uint64_t hash = THash{}(entry->Id());
      if (!(hash & bit))
        return false;
      Place(to, entry, Tag(hash));
      return true;
    });
    if (++FSplit == FLevelSize) {
      FLevelSize *= 2;
      FSplit = 0;
    }
  }

  TSegment* NewSegment() {
    TSegment* segment = std::allocator_traits<TSegmentAllocator>::allocate(FSegmentAllocator, 1);
    return new (segment) TSegment();
  }
  void DeleteSegment(TSegment* segment) {
    segment->~TSegment();
    std::allocator_traits<TSegmentAllocator>::deallocate(FSegmentAllocator, segment, 1);
  }

  TSegmentAllocator FSegmentAllocator;
  std::vector<TSegment*, TDirectoryAllocator> FDirectory;
  std::size_t FLevelSize = SegmentSize; // buckets at the start of this round of splits
  std::size_t FSplit = 0;               // next bucket to split
  std::size_t FCount = 0;
};

} // namespace server

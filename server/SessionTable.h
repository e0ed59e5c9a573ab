#pragma once
// The live sessions by identifier: a hash table whose chains run through the entries
// themselves, so an entry costs no node of its own. It grows by linear hashing: each
// insertion that finds the table full splits one bucket, and new buckets come in
// segments of fixed size. No operation moves more than one bucket's chain or copies more
// than the short list of segments, so a table of millions never stalls its callers while
// it grows, and growth never holds two copies of the table.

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

// The link an entry carries while it is in a table.
template <class T> class TIdTableEntry {
  template <class, class, class> friend class TIdTable;
  std::shared_ptr<T> FTableNext;
};

// T derives from TIdTableEntry<T> and has `std::string_view Id() const`, which stays the
// same while T is in the table. An entry is in at most one table. A failed allocation
// (std::bad_alloc from TAllocator) leaves the table as it was.
template <class T, class THash = std::hash<std::string_view>,
          class TAllocator = std::allocator<std::byte>>
class TIdTable {
public:
  using TTaken = std::vector<std::shared_ptr<T>, typename std::allocator_traits<
                                                     TAllocator>::template rebind_alloc<std::shared_ptr<T>>>;

  TIdTable() = default;
  explicit TIdTable(const TAllocator& allocator)
      : FSegmentAllocator(allocator), FDirectory(TDirectoryAllocator(allocator)) {}
  ~TIdTable() {
    // Chain by chain, so that no entry's release walks the rest of its chain.
    ForEachLink([&](std::shared_ptr<T>& link) {
      std::shared_ptr<T> released = std::move(link);
      link = std::move(released->FTableNext);
      return &link;
    });
    for (TSegment* segment : FDirectory)
      DeleteSegment(segment);
  }
  TIdTable(const TIdTable&) = delete;
  TIdTable& operator=(const TIdTable&) = delete;

  std::size_t Size() const { return FCount; }

  // Enters item under its identifier; false (and nothing entered) when it is taken.
  bool TryInsert(std::shared_ptr<T> item) {
    const std::string_view id = item->Id();
    const std::uint64_t hash = THash{}(id);
    if (FDirectory.empty()) {
      FDirectory.reserve(1);
      FDirectory.push_back(NewSegment());
    }
    if (*FindLink(id, hash))
      return false;
    // At most one entry per bucket on average: a miss then reads about one entry.
    if (FCount + 1 > BucketCount())
      SplitOne();
    std::shared_ptr<T>& head = Bucket(BucketOf(hash));
    item->FTableNext = std::move(head);
    head = std::move(item);
    ++FCount;
    return true;
  }

  // The entry of id, or null.
  const std::shared_ptr<T>* Find(std::string_view id) const {
    if (FDirectory.empty())
      return nullptr;
    const std::shared_ptr<T>* link = FindLink(id, THash{}(id));
    return *link ? link : nullptr;
  }

  // Removes and returns the entry of id; null when there is none.
  std::shared_ptr<T> Take(std::string_view id) {
    if (FDirectory.empty())
      return nullptr;
    std::shared_ptr<T>* link = FindLink(id, THash{}(id));
    if (!*link)
      return nullptr;
    std::shared_ptr<T> item = std::move(*link);
    *link = std::move(item->FTableNext);
    --FCount;
    return item;
  }

  // Removes and returns every entry for which keep(item) is false; keep gives the same
  // answer for an entry each time it is asked.
  template <class TPredicate> TTaken TakeUnless(TPredicate keep) {
    std::size_t leaving = 0;
    ForEachLink([&](std::shared_ptr<T>& link) {
      leaving += !keep(*link);
      return &link->FTableNext;
    });
    TTaken taken(FSegmentAllocator);
    // Reserved before the first entry moves: nothing after can fail.
    taken.reserve(leaving);
    ForEachLink([&](std::shared_ptr<T>& link) {
      if (keep(*link))
        return &link->FTableNext;
      taken.push_back(std::move(link));
      link = std::move(taken.back()->FTableNext);
      return &link;
    });
    FCount -= taken.size();
    return taken;
  }

  TTaken TakeAll() {
    TTaken taken(FSegmentAllocator);
    taken.reserve(FCount);
    ForEachLink([&](std::shared_ptr<T>& link) {
      taken.push_back(std::move(link));
      link = std::move(taken.back()->FTableNext);
      return &link;
    });
    FCount = 0;
    return taken;
  }

private:
  static constexpr std::size_t SegmentBits = 10;
  static constexpr std::size_t SegmentSize = std::size_t{1} << SegmentBits;
  struct TSegment {
    std::shared_ptr<T> Buckets[SegmentSize];
  };
  using TSegmentAllocator =
      typename std::allocator_traits<TAllocator>::template rebind_alloc<TSegment>;
  using TDirectoryAllocator =
      typename std::allocator_traits<TAllocator>::template rebind_alloc<TSegment*>;

  std::size_t BucketCount() const { return FLevelSize + FSplit; }

  // Buckets below the split point have been split at this level and address one more bit.
  std::size_t BucketOf(std::uint64_t hash) const {
    const std::size_t bucket = hash & (FLevelSize - 1);
    return bucket < FSplit ? hash & (2 * FLevelSize - 1) : bucket;
  }

  std::shared_ptr<T>& Bucket(std::size_t bucket) const {
    return FDirectory[bucket >> SegmentBits]->Buckets[bucket & (SegmentSize - 1)];
  }

  // The link that holds id's entry, or the empty link that ends its chain.
  std::shared_ptr<T>* FindLink(std::string_view id, std::uint64_t hash) const {
    std::shared_ptr<T>* link = &Bucket(BucketOf(hash));
    while (*link && (*link)->Id() != id)
      link = &(*link)->FTableNext;
    return link;
  }

  // Calls visit(link) for every non-empty link of every chain; visit returns the link to
  // look at next in the same chain.
  template <class TVisit> void ForEachLink(TVisit visit) {
    for (std::size_t bucket = 0; FCount > 0 && bucket < BucketCount(); ++bucket)
      for (std::shared_ptr<T>* link = &Bucket(bucket); *link;)
        link = visit(*link);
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
    std::shared_ptr<T>* from = &Bucket(FSplit);
    std::shared_ptr<T>* to = &Bucket(target);
    while (*from) {
      if (THash{}((*from)->Id()) & FLevelSize) {
        std::shared_ptr<T> moving = std::move(*from);
        *from = std::move(moving->FTableNext);
        *to = std::move(moving);
        to = &(*to)->FTableNext;
      } else {
        from = &(*from)->FTableNext;
      }
    }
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

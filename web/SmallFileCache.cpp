/*
 * Keeps small file bodies in a map by file name, within a limit on files and a limit on bytes.
 * Find takes a shared lock and returns an entry only when its stamp equals the caller's. Put
 * replaces, evicts and inserts under one exclusive lock, so FBytes stays the sum of the stored
 * body sizes.
 */
#include "web/SmallFileCache.h"

#include <sys/stat.h>

#include <mutex>

namespace web {

TFileStamp TFileStamp::Of(const struct stat& info) {
  return TFileStamp{static_cast<uint64_t>(info.st_dev),
                    static_cast<uint64_t>(info.st_ino),
                    static_cast<int64_t>(info.st_size),
                    static_cast<int64_t>(info.st_mtim.tv_sec),
                    info.st_mtim.tv_nsec,
                    static_cast<int64_t>(info.st_ctim.tv_sec),
                    info.st_ctim.tv_nsec};
}

TSmallFileCache::TSmallFileCache(TSettings settings) : FSettings(settings) {}

std::shared_ptr<const TSmallFileCache::TEntry>
TSmallFileCache::Find(const std::string& fileName, const TFileStamp& stamp) const {
  std::shared_lock lock(FLock);
  const auto found = FEntries.find(fileName);
  if (found == FEntries.end() || !(found->second->Stamp == stamp))
    return nullptr;
  // The shared pointer keeps the body alive for the caller even if Put drops the entry right
  // afterwards.
  return found->second;
}

void TSmallFileCache::Put(const std::string& fileName, std::shared_ptr<const TEntry> entry) {
  const size_t size = entry->Body.size();
  // Without this check the loop below would empty the cache for a body that cannot fit.
  if (size > FSettings.MaxBytes || FSettings.MaxFiles == 0)
    return;
  std::unique_lock lock(FLock);
  // The old entry goes first, so its bytes are not counted against its own replacement.
  if (const auto old = FEntries.find(fileName); old != FEntries.end()) {
    FBytes -= old->second->Body.size();
    FEntries.erase(old);
  }
  // Which ones go matters little: a dropped file costs one read to come back.
  while (!FEntries.empty() &&
         (FEntries.size() >= FSettings.MaxFiles || FBytes + size > FSettings.MaxBytes)) {
    FBytes -= FEntries.begin()->second->Body.size();
    FEntries.erase(FEntries.begin());
  }
  FEntries.emplace(fileName, std::move(entry));
  FBytes += size;
}

size_t TSmallFileCache::Count() const {
  std::shared_lock lock(FLock);
  return FEntries.size();
}

size_t TSmallFileCache::Bytes() const {
  std::shared_lock lock(FLock);
  return FBytes;
}

TSmallFileCache& SmallFileCache() {
  static TSmallFileCache cache(TSmallFileCache::TSettings{});
  return cache;
}

} // namespace web

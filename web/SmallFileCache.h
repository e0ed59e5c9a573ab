#pragma once
// Small text files as served, kept in memory so that serving one again costs a stat
// instead of an open, a read and a close. An entry is used only while the file's
// stat still matches the one it was read under: any write to the file changes its
// change time, and replacing it changes its inode, so a changed file is read anew.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

struct stat;

namespace web {

// What identifies a file's present contents.
struct TFileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedSeconds = 0;
  long ModifiedNanoseconds = 0;
  int64_t ChangedSeconds = 0;
  long ChangedNanoseconds = 0;

  static TFileStamp Of(const struct stat& info);
  bool operator==(const TFileStamp&) const = default;
};

class TSmallFileCache {
public:
  struct TSettings {
    size_t MaxFiles = 1024;
    size_t MaxBytes = 16 << 20; // bodies together
  };
  struct TEntry {
    TFileStamp Stamp;
    std::string Body; // as sent: a leading byte-order mark already taken off
    bool Bom = false; // the file starts with a UTF-8 byte-order mark
  };

  explicit TSmallFileCache(TSettings settings);

  // The entry for the file when it was read under this stamp; null otherwise.
  std::shared_ptr<const TEntry> Find(const std::string& fileName, const TFileStamp& stamp) const;
  // Keeps the entry, making room by dropping others; one larger than the whole is not kept.
  void Put(const std::string& fileName, std::shared_ptr<const TEntry> entry);
  size_t Count() const;
  size_t Bytes() const;

private:
  TSettings FSettings;
  mutable std::shared_mutex FLock;
  std::unordered_map<std::string, std::shared_ptr<const TEntry>> FEntries;
  size_t FBytes = 0;
};

// The process-wide cache the file dispatchers share.
TSmallFileCache& SmallFileCache();

} // namespace web

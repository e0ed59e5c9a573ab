#pragma once
// TNotes: the notes service's server class, on an SQLite database with a full-text index.
// Instances hold nothing: every call goes to the one store the process shares.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hosting/Component.h"
#include "server/BinaryStream.h"
#include "server/Json.h"
#include "server/ServerClass.h"

struct sqlite3;

namespace notes {

// [store]
// One connection for every call thread, used by one call at a time.
class TNotesStore {
public:
  // Opens (creating when needed) the database at path; raises std::runtime_error.
  explicit TNotesStore(const std::string& path);
  ~TNotesStore();
  TNotesStore(const TNotesStore&) = delete;
  TNotesStore& operator=(const TNotesStore&) = delete;

  int64_t Add(const std::string& text);
  // Nothing when there is no such note.
  std::optional<std::string> Get(int64_t id);
  bool Delete(int64_t id);
  // (id, text) of every note matching the full-text query, best match first.
  std::vector<std::pair<int64_t, std::string>> Search(const std::string& query);
  // Every note in id order.
  std::vector<std::pair<int64_t, std::string>> All();

private:
  std::mutex FLock;
  sqlite3* FDatabase = nullptr;
};

// The process's store, opened on first use at $NOTES_DATABASE (default notes.sqlite3).
TNotesStore& Store();
// [/store]

// [class]
class TNotes : public hosting::TComponent {
public:
  // Keeps text (UTF-8, not empty) as a new note; returns its id. POST.
  int64_t updateNote(std::string text);
  // The note's text; 404 when there is none.
  std::string Note(int64_t id);
  // [{"id": n, "text": "..."}] of the notes matching query (SQLite FTS5 syntax); 400 for a
  // query that is not one.
  std::unique_ptr<server::TJSONArray> Search(std::string query);
  // Deletes the note; 404 when there is none. DELETE.
  bool cancelNote(int64_t id);
  // Every note as CSV (RFC 4180, UTF-8), offered as notes.csv.
  std::unique_ptr<server::TStream> Export();

  static const server::TServerClass& ServerClass();
};
// [/class]

// CSV of the notes: a header line, then one quoted record per note, CRLF between lines.
std::string NotesCsv(const std::vector<std::pair<int64_t, std::string>>& notes);

} // namespace notes

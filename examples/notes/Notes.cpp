/*
 * Stores notes in an SQLite full-text table and offers them as remote methods. A TNotes method
 * goes through Store() to the shared TNotesStore, which takes its lock, runs one TStatement and
 * returns plain copies, so no SQLite pointer outlives the lock. Absent rows come back from the
 * store as an empty optional or false, and TNotes turns these into HTTP errors.
 */
#include "Notes.h"

#include <cstdlib>
#include <stdexcept>

#include <sqlite3.h>

#include "server/DBValue.h"

namespace notes {

namespace {

// A prepared statement, finalized however the call ends.
class TStatement {
public:
  TStatement(sqlite3* database, const char* sql) : FDatabase(database) {
    // When preparing fails SQLite leaves the statement null, so nothing leaks although the
    // destructor does not run after this throw.
    if (sqlite3_prepare_v2(database, sql, -1, &FStatement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("notes database: ") + sqlite3_errmsg(database));
  }
  ~TStatement() { sqlite3_finalize(FStatement); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  TStatement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(FStatement, index, value);
    return *this;
  }
  TStatement& Bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so value may be gone before Step runs.
    // Parameters count from 1, while the columns read below count from 0.
    sqlite3_bind_text(FStatement, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // Whether a row came; raises on an error, with SQLite's message.
  bool Step() {
    const int result = sqlite3_step(FStatement);
    if (result == SQLITE_ROW)
      return true;
    if (result == SQLITE_DONE)
      return false;
    throw std::runtime_error(sqlite3_errmsg(FDatabase));
  }
  int64_t Integer(int column) { return sqlite3_column_int64(FStatement, column); }
  std::string Text(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStatement, column));
    // The byte count is asked for after the text, so it measures the UTF-8 form just fetched, and
    // zero bytes inside a note survive. SQL NULL becomes an empty string.
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(FStatement, column)))
                : std::string();
  }

private:
  sqlite3* FDatabase;
  sqlite3_stmt* FStatement = nullptr;
};

// Expects a query that selects the id first and the text second.
std::vector<std::pair<int64_t, std::string>> Rows(TStatement& statement) {
  std::vector<std::pair<int64_t, std::string>> rows;
  while (statement.Step())
    rows.emplace_back(statement.Integer(0), statement.Text(1));
  return rows;
}

} // namespace

TNotesStore::TNotesStore(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &FDatabase, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // reason is copied first because closing frees it. The handle is null only when SQLite could
    // not allocate it.
    const std::string reason = FDatabase ? sqlite3_errmsg(FDatabase) : "out of memory";
    sqlite3_close(FDatabase);
    throw std::runtime_error("cannot open the notes database " + path + ": " + reason);
  }
  // The notes live in the index itself; its rowid is the note's id.
  char* error = nullptr;
  if (sqlite3_exec(FDatabase, "CREATE VIRTUAL TABLE IF NOT EXISTS notes USING fts5(text)", nullptr,
                   nullptr, &error) != SQLITE_OK) {
    const std::string reason = error ? error : "unknown error";
    sqlite3_free(error);
    // The destructor does not run when a constructor throws, so the connection is closed by hand.
    sqlite3_close(FDatabase);
    throw std::runtime_error("cannot set up the notes database " + path + ": " + reason);
  }
}

TNotesStore::~TNotesStore() {
  // sqlite3_close refuses while statements are open; each method finalizes its own before
  // returning.
  sqlite3_close(FDatabase);
}

int64_t TNotesStore::Add(const std::string& text) {
  std::lock_guard lock(FLock);
  TStatement(FDatabase, "INSERT INTO notes(text) VALUES (?)").Bind(1, text).Step();
  // The id belongs to the connection, not to the statement, so the lock must still be held here or
  // another thread's insert could replace it.
  return sqlite3_last_insert_rowid(FDatabase);
}

std::optional<std::string> TNotesStore::Get(int64_t id) {
  std::lock_guard lock(FLock);
  // Declared after the lock, so it is finalized before the lock is released.
  TStatement statement(FDatabase, "SELECT rowid, text FROM notes WHERE rowid = ?");
  statement.Bind(1, id);
  if (!statement.Step())
    return std::nullopt;
  return statement.Text(1);
}

bool TNotesStore::Delete(int64_t id) {
  std::lock_guard lock(FLock);
  TStatement(FDatabase, "DELETE FROM notes WHERE rowid = ?").Bind(1, id).Step();
  // Counts the rows the DELETE just removed: 1 for an existing id, 0 for an unknown one. Like the
  // insert id, it is read under the same lock.
  return sqlite3_changes(FDatabase) > 0;
}

std::vector<std::pair<int64_t, std::string>> TNotesStore::Search(const std::string& query) {
  std::lock_guard lock(FLock);
  TStatement statement(FDatabase,
                       "SELECT rowid, text FROM notes WHERE notes MATCH ? ORDER BY rank");
  statement.Bind(1, query);
  return Rows(statement);
}

std::vector<std::pair<int64_t, std::string>> TNotesStore::All() {
  std::lock_guard lock(FLock);
  TStatement statement(FDatabase, "SELECT rowid, text FROM notes ORDER BY rowid");
  return Rows(statement);
}

TNotesStore& Store() {
  // The environment is read once, at the first call, and an empty variable counts as unset. If
  // opening throws, the static stays uninitialized and the next call tries again.
  static TNotesStore store([] {
    const char* path = std::getenv("NOTES_DATABASE");
    return std::string(path && *path ? path : "notes.sqlite3");
  }());
  return store;
}

std::string NotesCsv(const std::vector<std::pair<int64_t, std::string>>& notes) {
  std::string csv = "id,text\r\n";
  for (const auto& [id, text] : notes) {
    csv += std::to_string(id) + ",\"";
    for (const char c : text) {
      // A quote inside a field is doubled: note 7 with the text say "hi" becomes 7,"say ""hi""".
      // Commas and line breaks need no change inside the quotes.
      if (c == '"')
        csv += '"';
      csv += c;
    }
    csv += "\"\r\n";
  }
  return csv;
}

// [methods]
int64_t TNotes::updateNote(std::string text) {
  // Each call inserts a new row; no existing note is changed.
  if (text.empty())
    throw server::EDSHTTPError(400, "A note needs some text");
  return Store().Add(text);
}

std::string TNotes::Note(int64_t id) {
  if (auto text = Store().Get(id))
    return *text;
  throw server::EDSHTTPError(404, "Note " + std::to_string(id) + " does not exist");
}

std::unique_ptr<server::TJSONArray> TNotes::Search(std::string query) {
  std::vector<std::pair<int64_t, std::string>> found;
  try {
    // The query is a bound value, so bad full-text syntax shows up when the statement is stepped,
    // not when it is prepared. Both raise std::runtime_error, caught below.
    found = Store().Search(query);
  } catch (const std::runtime_error& error) {
    // SQLite's reason names what in the query it cannot read.
    throw server::EDSHTTPError(400, "Search: " + std::string(error.what()));
  }
  auto result = std::make_unique<server::TJSONArray>();
  for (const auto& [id, text] : found) {
    auto note = std::make_unique<server::TJSONObject>();
    note->AddPair("id", std::make_unique<server::TJSONNumber>(id));
    note->AddPair("text", std::make_unique<server::TJSONString>(text));
    result->Add(std::move(note));
  }
  return result;
}

bool TNotes::cancelNote(int64_t id) {
  if (!Store().Delete(id))
    throw server::EDSHTTPError(404, "Note " + std::to_string(id) + " does not exist");
  return true;
}

std::unique_ptr<server::TStream> TNotes::Export() {
  // The whole CSV is built in memory before the stream is made, so its size grows with the table.
  return server::TStream::FromBytes(NotesCsv(Store().All()), "text/csv; charset=utf-8",
                                    "notes.csv");
}
// [/methods]

// [declare]
const server::TServerClass& TNotes::ServerClass() {
  using T = TNotes;
  // Each Answers line documents an error thrown by the method named just above it; keep the two in
  // step.
  static const server::TServerClass Class =
      server::DeclareServerClass<T>("TNotes", "Notes")
          .Method<&T::updateNote>("updateNote", "text")
          .Answers(400, "The text is empty")
          .Method<&T::Note>("Note", "id")
          .Answers(404, "No note with that id")
          .Method<&T::Search>("Search", "query")
          .Answers(400, "The query is not one SQLite's full-text search reads")
          .Method<&T::cancelNote>("cancelNote", "id")
          .Answers(404, "No note with that id")
          .Method<&T::Export>("Export");
  return Class;
}
// [/declare]

} // namespace notes

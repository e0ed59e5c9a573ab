// The store and the CSV, without sockets: a database in a temporary file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Notes.h"

namespace {

class TStoreTest : public testing::Test {
protected:
  // The process id keeps two test programs running at once off each other's file. Tests within one
  // process share this path, so each relies on TearDown having removed the file of the one before.
  std::filesystem::path FPath =
      std::filesystem::temp_directory_path() / ("notes-test-" + std::to_string(::getpid()));
  void TearDown() override { std::filesystem::remove(FPath); }
};

TEST_F(TStoreTest, AddGetSearchDelete) {
  notes::TNotesStore store(FPath);
  const int64_t coffee = store.Add("Café au lait, ☕ twice");
  const int64_t tea = store.Add("Green tea \"sencha\"");
  EXPECT_NE(coffee, tea);
  EXPECT_EQ(store.Get(coffee), "Café au lait, ☕ twice");
  EXPECT_EQ(store.Search("café"),
            (std::vector<std::pair<int64_t, std::string>>{{coffee, "Café au lait, ☕ twice"}}));
  EXPECT_EQ(store.Search("tea OR twice").size(), 2u);
  EXPECT_TRUE(store.Delete(coffee));
  EXPECT_FALSE(store.Delete(coffee));
  EXPECT_EQ(store.Get(coffee), std::nullopt);
  EXPECT_TRUE(store.Search("café").empty()) << "a deleted note left the index";
}

TEST_F(TStoreTest, NotesOutliveTheConnection) {
  int64_t id = 0;
  {
    // The inner scope destroys the first store before the second opens the file, so the text can
    // only come from what was stored there.
    notes::TNotesStore store(FPath);
    id = store.Add("kept");
  }
  notes::TNotesStore reopened(FPath);
  EXPECT_EQ(reopened.Get(id), "kept");
}

TEST_F(TStoreTest, QueryThatIsNoQueryIsAnErrorNotAMatch) {
  notes::TNotesStore store(FPath);
  store.Add("x");
  // An unclosed quote, an operator without operands and a stray parenthesis.
  for (const char* query : {"\"unclosed", "AND", "x)"})
    EXPECT_THROW(store.Search(query), std::runtime_error) << query;
}

TEST(NotesCsv, QuotesEveryTextAndDoublesItsQuotes) {
  EXPECT_EQ(notes::NotesCsv({}), "id,text\r\n");
  // Ids stay bare and records end in CRLF, while the line break inside a text stays the single LF
  // it was.
  EXPECT_EQ(notes::NotesCsv({{1, "a \"b\", c"}, {2, "line\nbreak é"}}),
            "id,text\r\n1,\"a \"\"b\"\", c\"\r\n2,\"line\nbreak é\"\r\n");
}

} // namespace

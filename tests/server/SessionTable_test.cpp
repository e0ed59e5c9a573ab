#include "server/SessionTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

namespace server {
namespace {

struct TItem {
  std::string Name;
  std::string_view Id() const { return Name; }
};

std::shared_ptr<TItem> Item(std::string name) {
  return std::make_shared<TItem>(TItem{std::move(name)});
}

// Three distinct hashes, whose home slots are the last three of any table: long runs
// of neighbours that wrap past the table's end.
struct TCrowdingHash {
  std::uint64_t operator()(std::string_view id) const {
    return ~std::uint64_t{0} - (id.empty() ? 0 : static_cast<unsigned char>(id[0]) % 3);
  }
};

TEST(SessionTable, EntersFindsAndTakesByIdentifier) {
  TIdTable<TItem> table;
  EXPECT_EQ(table.Find("a"), nullptr);
  EXPECT_EQ(table.Take("a"), nullptr);
  const auto a = Item("a");
  ASSERT_TRUE(table.TryInsert(a));
  EXPECT_FALSE(table.TryInsert(Item("a"))) << "an identifier is entered once";
  EXPECT_EQ(table.Size(), 1u);
  ASSERT_NE(table.Find("a"), nullptr);
  EXPECT_EQ(*table.Find("a"), a);
  EXPECT_EQ(table.Find("A"), nullptr);
  EXPECT_EQ(table.Take("a"), a);
  EXPECT_EQ(table.Find("a"), nullptr);
  EXPECT_EQ(table.Size(), 0u);
}

// Random entries and removals under a hash that crowds them, checked against a map
// after every step: a removal must never cut an entry off from its home slot.
TEST(SessionTable, EveryEntryStaysReachableThroughGrowthAndRemovals) {
  TIdTable<TItem, TCrowdingHash> table;
  std::map<std::string, std::shared_ptr<TItem>> expected;
  std::mt19937 random(7);
  for (int step = 0; step < 4000; ++step) {
    const std::string name =
        std::string(1, static_cast<char>('a' + random() % 6)) + std::to_string(random() % 40);
    if (random() % 3 != 0) {
      auto item = Item(name);
      EXPECT_EQ(table.TryInsert(item), expected.emplace(name, item).second) << step;
    } else {
      auto found = expected.find(name);
      EXPECT_EQ(table.Take(name), found == expected.end() ? nullptr : found->second) << step;
      if (found != expected.end())
        expected.erase(found);
    }
    ASSERT_EQ(table.Size(), expected.size()) << step;
    for (const auto& [key, item] : expected) {
      const auto* found = table.Find(key);
      ASSERT_TRUE(found && *found == item) << key << " lost at step " << step;
    }
  }
}

TEST(SessionTable, TakesAllOrThoseNotKeptAndTheRestStayFound) {
  TIdTable<TItem, TCrowdingHash> table;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(table.TryInsert(Item((i % 2 ? "odd" : "even") + std::to_string(i))));

  auto odd = table.TakeUnless([](const TItem& item) { return item.Name.rfind("odd", 0) != 0; });
  EXPECT_EQ(odd.size(), 50u);
  EXPECT_TRUE(std::all_of(odd.begin(), odd.end(),
                          [](const auto& item) { return item->Name.rfind("odd", 0) == 0; }));
  EXPECT_EQ(table.Size(), 50u);
  for (int i = 0; i < 100; i += 2)
    EXPECT_NE(table.Find("even" + std::to_string(i)), nullptr) << i;
  EXPECT_EQ(table.Find("odd1"), nullptr);

  EXPECT_EQ(table.TakeAll().size(), 50u);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find("even0"), nullptr);
  EXPECT_TRUE(table.TryInsert(Item("even0"))) << "usable again once emptied";
}

} // namespace
} // namespace server

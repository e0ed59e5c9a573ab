#include "server/SessionTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace server {
namespace {

struct TItem : TIdTableEntry<TItem> {
  std::string Name;
  std::string_view Id() const { return Name; }
};

std::shared_ptr<TItem> Item(std::string name) {
  auto item = std::make_shared<TItem>();
  item->Name = std::move(name);
  return item;
}

// Three distinct hashes, alike in their top bits: three buckets hold every entry, most of
// them in their chains, and every tag matches.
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

// A hash whose low bits are always zero: chains of 16 and more in a table of any size.
struct TPoorLowBitsHash {
  std::uint64_t operator()(std::string_view id) const {
    return std::hash<std::string_view>{}(id) << 4;
  }
};

// Random entries and removals, checked against a map, through several doublings of the
// table: a split must leave every entry reachable in its new bucket or its old one.
template <class THash> void CheckAgainstAMap(int steps, int names) {
  TIdTable<TItem, THash> table;
  std::map<std::string, std::shared_ptr<TItem>> expected;
  std::mt19937 random(7);
  auto allFound = [&](int step) {
    ASSERT_EQ(table.Size(), expected.size()) << step;
    for (const auto& [key, item] : expected) {
      const auto* found = table.Find(key);
      ASSERT_TRUE(found && *found == item) << key << " lost at step " << step;
    }
  };
  for (int step = 0; step < steps; ++step) {
    const std::string name = "n" + std::to_string(random() % names);
    if (random() % 4 != 0) {
      auto item = Item(name);
      ASSERT_EQ(table.TryInsert(item), expected.emplace(name, item).second) << step;
    } else {
      auto found = expected.find(name);
      ASSERT_EQ(table.Take(name), found == expected.end() ? nullptr : found->second) << step;
      if (found != expected.end())
        expected.erase(found);
    }
    if (step % 509 == 0)
      allFound(step);
  }
  allFound(steps);
  EXPECT_GT(expected.size(), 4096u) << "the table should have grown past two doublings";
  EXPECT_EQ(table.TakeAll().size(), expected.size());
}

TEST(SessionTable, EveryEntryStaysReachableThroughGrowthAndRemovals) {
  CheckAgainstAMap<std::hash<std::string_view>>(40000, 9000);
  CheckAgainstAMap<TPoorLowBitsHash>(40000, 9000);
}

// Hands out memory until told to fail.
template <class U> struct TFailingAllocator {
  using value_type = U;
  explicit TFailingAllocator(const bool& fail) : FFail(&fail) {}
  template <class V> TFailingAllocator(const TFailingAllocator<V>& other) : FFail(other.FFail) {}
  U* allocate(std::size_t n) {
    if (*FFail)
      throw std::bad_alloc();
    return std::allocator<U>().allocate(n);
  }
  void deallocate(U* p, std::size_t n) { std::allocator<U>().deallocate(p, n); }
  bool operator==(const TFailingAllocator& other) const { return FFail == other.FFail; }
  const bool* FFail;
};

// A growth or a removal of many entries that cannot get its memory changes nothing.
TEST(SessionTable, FailedAllocationLosesNoEntry) {
  bool fail = false;
  TIdTable<TItem, std::hash<std::string_view>, TFailingAllocator<std::byte>> table{
      TFailingAllocator<std::byte>(fail)};
  std::vector<std::shared_ptr<TItem>> entered;
  auto allFound = [&] {
    for (const auto& item : entered) {
      const auto* found = table.Find(item->Name);
      if (!found || *found != item)
        return false;
    }
    return table.Size() == entered.size();
  };
  entered.push_back(Item("s0"));
  ASSERT_TRUE(table.TryInsert(entered.back()));
  // Fill up to the point where the next entry needs a larger table.
  int next = 1;
  for (;;) {
    auto item = Item("s" + std::to_string(next++));
    fail = true;
    bool grew = false;
    try {
      ASSERT_TRUE(table.TryInsert(item));
    } catch (const std::bad_alloc&) {
      grew = true;
    }
    fail = false;
    if (grew) {
      EXPECT_EQ(table.Find(item->Name), nullptr);
      break;
    }
    entered.push_back(item);
  }
  EXPECT_TRUE(allFound()) << "entries lost by a growth that failed";

  fail = true;
  EXPECT_THROW(table.TakeUnless([](const TItem& item) { return item.Name != "s0"; }),
               std::bad_alloc);
  fail = false;
  EXPECT_TRUE(allFound()) << "entries lost by a removal that failed";

  EXPECT_TRUE(table.TryInsert(Item("later")));
  EXPECT_EQ(table.TakeUnless([](const TItem& item) { return item.Name != "s0"; }).size(), 1u);
  EXPECT_EQ(table.TakeAll().size(), entered.size());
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

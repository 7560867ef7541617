/*
 * Runs one set of ordered-map checks against two forms of FirstNodeMap, which differ in where the
 * first entry lives. The shared template function fills a map, then copies, moves and clears it,
 * so each step relies on the state the previous one left.
 */
#include "SparseHolders.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Does not sort, so comparing the result with a list also checks the iteration order.
template <class Map>
std::vector<std::pair<int, std::string>> Entries(const Map& map)
{
    std::vector<std::pair<int, std::string>> entries;
    for (const auto& entry : map)
        entries.emplace_back(entry.first, entry.second);
    return entries;
}

template <class Map>
void CheckKeyOrderStableEntriesCopiesAndMoves()
{
    Map map;
    // The first entry made is not the smallest key, so iteration interleaves it.
    std::string& first = map[5];
    first = "five";
    map[2] = "two";
    map[9] = "nine";
    map[1] = "one";
    // The reference was taken before 2, 9 and 1 went in, so equal addresses show that later
    // insertions did not move the entry.
    EXPECT_EQ(&first, &map[5]);
    EXPECT_EQ(&first, &map.at(5));
    const std::vector<std::pair<int, std::string>> all = {{1, "one"}, {2, "two"}, {5, "five"}, {9, "nine"}};
    EXPECT_EQ(Entries(map), all);
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.count(5), 1u);
    EXPECT_EQ(map.count(3), 0u);
    EXPECT_TRUE(map.find(3) == map.end());
    // Iteration from a found entry goes on in key order.
    auto it = map.find(5);
    ASSERT_TRUE(it != map.end());
    ++it;
    ASSERT_TRUE(it != map.end());
    EXPECT_EQ(it->first, 9);

    Map copy = map;
    // Writing through the copy must leave the source at "five", which fails if the two share
    // entries.
    copy[5] = "changed";
    EXPECT_EQ(map.at(5), "five");
    EXPECT_EQ(Entries(copy).size(), 4u);

    Map moved = std::move(map);
    EXPECT_EQ(Entries(moved), all);
    EXPECT_TRUE(map.empty());
    // The target still holds four entries here, so assignment has to replace them.
    moved = copy;
    EXPECT_EQ(moved.at(5), "changed");
    copy = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(copy.size(), 4u);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(copy.begin() == copy.end());
    EXPECT_THROW(copy.at(5), std::out_of_range);
}

TEST(FirstNodeMapTest, BothHoldingsOfTheFirstEntryBehaveAsOneOrderedMap)
{
    {
        // Both calls fail at the same source lines; the trace tells which form broke.
        SCOPED_TRACE("first entry in a block of its own");
        CheckKeyOrderStableEntriesCopiesAndMoves<FirstNodeMap<int, std::string>>();
    }
    {
        SCOPED_TRACE("first entry inside the map");
        CheckKeyOrderStableEntriesCopiesAndMoves<FirstNodeMap<int, std::string, true>>();
    }
}

} // namespace

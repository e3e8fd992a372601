#include "id_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>

namespace vesk {
namespace {

using Table = IdTable<std::string>;

std::map<std::string, std::string> contents(const Table& t) {
  std::map<std::string, std::string> out;
  for (const auto& [id, v] : t) EXPECT_TRUE(out.emplace(id, v).second) << "id listed twice: " << id;
  return out;
}

std::map<std::string, std::string> contents(const std::unordered_map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

// Random inserts, overwrites, erases (by id and by iterator, some while walking) and lookups,
// each compared with a standard map; ids share a small pool so that probe runs collide, wrap
// around the index and are cut by erases in every position. Copies and moves are taken along the
// way and must be independent of their source.
TEST(IdTable, BehavesLikeAStandardMapUnderRandomOperations) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    Table t;
    std::unordered_map<std::string, std::string> ref;
    auto random_id = [&] { return "timer_" + std::to_string(rng() % 3000); };
    for (int op = 0; op < 60000; ++op) {
      const std::string id = random_id();
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          const auto [it, inserted] = t.try_emplace(id, "v" + std::to_string(op));
          const auto [rit, rinserted] = ref.try_emplace(id, "v" + std::to_string(op));
          ASSERT_EQ(inserted, rinserted) << id;
          ASSERT_EQ(it->first, id);
          ASSERT_EQ(it->second, rit->second);
          break;
        }
        case 3:
          t[id] = "w" + std::to_string(op);
          ref[id] = "w" + std::to_string(op);
          break;
        case 4:
        case 5:
          ASSERT_EQ(t.erase(id), ref.erase(id)) << id;
          break;
        case 6: {
          auto it = t.find(id);
          auto rit = ref.find(id);
          ASSERT_EQ(it == t.end(), rit == ref.end()) << id;
          if (rit != ref.end()) {
            ASSERT_EQ(it->second, rit->second);
            ASSERT_TRUE(t.contains(id));
          }
          break;
        }
        case 7:
          if (rng() % 50 == 0) {
            // Erase every record whose value ends in an odd digit while walking the table.
            for (auto it = t.begin(); it != t.end();) {
              if ((it->second.back() - '0') % 2 == 1) {
                ref.erase(it->first);
                it = t.erase(it);
              } else {
                ++it;
              }
            }
          } else if (rng() % 50 == 1) {
            Table copy(t);
            Table moved(std::move(copy));
            ASSERT_TRUE(copy.empty());
            ASSERT_EQ(contents(moved), contents(ref));
            moved[random_id()] = "only in the copy";
            ASSERT_EQ(contents(t), contents(ref));
            t = moved;
            t = std::move(moved);
            ref = {};
            for (const auto& [k, v] : t) ref.emplace(k, v);
          }
          break;
      }
      ASSERT_EQ(t.size(), ref.size());
    }
    EXPECT_EQ(contents(t), contents(ref)) << "seed " << seed;
    for (const auto& [k, v] : ref) ASSERT_EQ(t.find(k)->second, v);
  }
}

TEST(IdTable, ValuesStayInPlaceWhileOthersComeAndGo) {
  Table t;
  std::string& first = t["first"];
  first = "kept";
  const auto it = t.find("first");
  for (int i = 0; i < 50000; ++i) t["id_" + std::to_string(i)] = "x";
  for (int i = 0; i < 50000; i += 2) t.erase("id_" + std::to_string(i));
  EXPECT_EQ(&first, &t.find("first")->second);
  EXPECT_EQ(it->second, "kept");
  EXPECT_EQ(t.size(), 25001u);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.begin(), t.end());
  EXPECT_EQ(t.find("first"), t.end());
}

}  // namespace
}  // namespace vesk

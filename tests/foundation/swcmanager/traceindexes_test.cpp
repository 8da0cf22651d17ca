// The id index behind the trace manager against std::map: dense ids, ids
// spread far apart (the hash table), negative ids and ids at the ends of the
// range, with the largest id followed through insertions and removals.
#include "foundation/swcmanager/detail/traceindexes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>

namespace {

TEST(IdPositions, FollowsAnOrderedMap) {
  const int64_t kFar = int64_t(1) << 62;
  for (const int64_t spread : {int64_t(100), int64_t(100000), kFar}) {
    for (const bool negative : {false, true}) {
      SCOPED_TRACE(testing::Message() << "spread " << spread << (negative ? ", negative ids" : ""));
      std::mt19937_64 random(uint64_t(spread) + negative);
      const auto anyId = [&] { return int64_t(random() % uint64_t(spread)) - (negative ? spread / 2 : 0); };
      std::vector<SWCP::Vertex> vertices(40);
      for (SWCP::Vertex& v : vertices) v.id = anyId();
      SWCP::detail::IdPositions index;
      index.Build(vertices);
      std::map<int64_t, int> expected;
      for (size_t i = 0; i < vertices.size(); ++i) expected[vertices[i].id] = int(i);  // the later one counts

      for (int step = 0; step < 4000; ++step) {
        int64_t id = anyId();
        if (random() % 5 == 0 && !expected.empty()) id = expected.rbegin()->first + 1;  // as InsertPoint does
        if (random() % 3 == 0 && !expected.empty())
          id = std::next(expected.begin(), long(random() % expected.size()))->first;
        switch (random() % 3) {
          case 0:
            index.Set(id, step);
            expected[id] = step;
            break;
          case 1:
            index.Erase(id);
            expected.erase(id);
            break;
          default: {
            const auto it = expected.find(id);
            ASSERT_EQ(index.Find(id), it == expected.end() ? -1 : it->second) << id;
          }
        }
        ASSERT_EQ(index.size(), expected.size());
        if (!expected.empty()) {
          ASSERT_EQ(index.Largest(), expected.rbegin()->first);
        }
      }
      for (const auto& [id, position] : expected) ASSERT_EQ(index.Find(id), position) << id;
    }
  }
}

}  // namespace

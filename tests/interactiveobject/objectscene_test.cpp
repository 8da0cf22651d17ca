/*
 * Checks which object the scene picks for a position and a reach, and how long it keeps its
 * objects alive. The scene shares ownership with whoever added an object; RemoveUnused drops those
 * that nobody outside holds any more, and ClearGroup lets go of one group at once. The tests
 * follow this through use counts and weak pointers, and the last one does so while several threads
 * add, search and clean up together.
 */
#include "interactiveobject/objectscene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/messagebox.h"

namespace {

// Builds a point for the tests. The caller's pointer is the outside owner that keeps the object in
// the scene, so dropping it is what makes the object removable.
std::shared_ptr<InteractivePoint> PointAt(glm::vec3 position, int32_t priority = 0, float radius = 0.1f) {
  auto point = std::make_shared<InteractivePoint>();
  point->position = position;
  point->priority = priority;
  point->SetRadius(radius);
  return point;
}

// The objects are visited in the order they were added (one group).
TEST(ObjectScene, PriorityRankingFollowsVisitingOrder) {
  const glm::vec3 tip(0, 0, 0);
  // With radius 1 both points contain the tip at distances 0.5 and 0.8, so both are hit even with
  // reach 0 and only the ranking decides.
  auto near = PointAt({0.5f, 0, 0}, 0, 1.0f);
  auto far = PointAt({0, 0.8f, 0}, 1, 1.0f);
  {
    ObjectScene scene;
    scene.AddObject(near, "Default");
    scene.AddObject(far, "Default");
    EXPECT_EQ(scene.FindClosestObject(tip, 0.0f), far) << "a higher priority wins even when farther";
  }
  {
    ObjectScene scene;
    scene.AddObject(far, "Default");
    scene.AddObject(near, "Default");
    // A later object replaces the current best if it is nearer or if its priority is higher;
    // either is enough. The same two objects therefore give different winners depending on which
    // was added first.
    EXPECT_EQ(scene.FindClosestObject(tip, 0.0f), near) << "visited later and nearer: replaces the higher priority";
  }
  {
    // Among equals the nearest wins, whatever the order; a tie keeps the first.
    auto a = PointAt({0.3f, 0, 0}, 0, 1.0f);
    // `b` and `c` are equally far away at 0.2. Only a strictly nearer object replaces one of equal
    // priority, so `b`, visited first, stays.
    auto b = PointAt({0, 0.2f, 0}, 0, 1.0f);
    auto c = PointAt({0, 0, 0.2f}, 0, 1.0f);
    ObjectScene scene;
    scene.AddObjects({a, b, c}, "Default");
    EXPECT_EQ(scene.FindClosestObject(tip, 0.0f), b);
    auto d = PointAt({0, 0.1f, 0}, 0, 1.0f);
    scene.AddObject(d, "Other");
    EXPECT_EQ(scene.FindClosestObject(tip, 0.0f), d) << "groups are all searched";
  }
}

TEST(ObjectScene, FindsOnlyEnabledObjectsThatAreHit) {
  ObjectScene scene;
  EXPECT_EQ(scene.FindClosestObject({0, 0, 0}, 1.0f), nullptr) << "empty scene";
  auto point = PointAt({0.2f, 0, 0});
  auto box = std::make_shared<InteractiveBox>();
  box->SetSize({1, 1, 1});
  // The box covers x 2..3, so the query at (2.5, 0.5, 0.5) is its centre.
  box->position = {2, 0, 0};
  scene.AddObject(point, "Default");
  scene.AddObject(box, "Tablet");
  EXPECT_EQ(scene.FindClosestObject({0, 0, 0}, 0.15f), point);
  EXPECT_EQ(scene.FindClosestObject({2.5f, 0.5f, 0.5f}, 0.0f), box);
  EXPECT_EQ(scene.FindClosestObject({0.3f, 0, 0}, 1.0f), point) << "nearer by position";
  EXPECT_EQ(scene.FindClosestObject({-1, 0, 0}, 0.15f), nullptr) << "nothing within reach";
  point->enabled = false;
  box->enabled = false;
  EXPECT_EQ(scene.FindClosestObject({0, 0, 0}, 0.15f), nullptr);
  // The box's own hit test ignores `enabled`, so it is the scene that has to leave it out.
  EXPECT_EQ(scene.FindClosestObject({2.5f, 0.5f, 0.5f}, 0.0f), nullptr) << "a disabled box is skipped";
  EXPECT_EQ(scene.FindClosestObject({1, 0, 0}, 100.0f), nullptr) << "everything disabled";
}

TEST(ObjectScene, RemoveUnusedDropsReleasedObjects) {
  ObjectScene scene;
  auto held = PointAt({0, 0, 0});
  auto released = PointAt({0.05f, 0, 0});
  auto twice = PointAt({0.1f, 0, 0});
  // Weak pointers show whether an object still lives without counting as owners, which would keep
  // it in the scene.
  std::weak_ptr<InteractiveObject> releasedWatch = released, twiceWatch = twice, heldWatch = held;
  scene.AddObject(released, "Default");
  scene.AddObject(held, "Default");
  scene.AddObject(twice, "Default");
  scene.AddObject(twice, "Default");
  // Once its owner lets go, this object still has a use count of 3, all of it the scene's. A check
  // for a count of 1 alone would keep it forever.
  scene.AddObject(twice, "Menu");

  scene.RemoveUnused();
  EXPECT_FALSE(releasedWatch.expired()) << "still held by its owner";
  released.reset();
  twice.reset();
  EXPECT_FALSE(releasedWatch.expired()) << "the scene keeps it until its clean-up";
  EXPECT_EQ(scene.FindClosestObject({0.05f, 0, 0}, 0.0f), releasedWatch.lock()) << "and still finds it";
  scene.RemoveUnused();
  EXPECT_TRUE(releasedWatch.expired()) << "dropped in the first call after the owner let go";
  EXPECT_TRUE(twiceWatch.expired()) << "registered three times, held by nobody else";
  EXPECT_FALSE(heldWatch.expired());
  // `held` is 0.05 away, inside its radius of 0.1, and takes over now that the nearer object is
  // gone.
  EXPECT_EQ(scene.FindClosestObject({0.05f, 0, 0}, 0.0f), held);
  scene.RemoveUnused();
  EXPECT_EQ(scene.FindClosestObject({0.05f, 0, 0}, 0.0f), held);
}

TEST(ObjectScene, RemoveUnusedExaminesTheMovedEntry) {
  // Releasing every other object of a long group: each removal moves the last
  // entry into the hole, which may itself be released.
  ObjectScene scene;
  // The owners can be released one by one, while the watches tell afterwards which objects were
  // destroyed.
  std::vector<std::shared_ptr<InteractivePoint>> owners;
  std::vector<std::weak_ptr<InteractivePoint>> watches;
  for (int i = 0; i < 20; ++i) {
    owners.push_back(PointAt({float(i), 0, 0}));
    watches.push_back(owners.back());
    scene.AddObject(owners.back(), "Default");
  }
  // Keeps 1, 4, 7 and so on up to 19. Removing 0 brings in 19, which stays; removing 2 brings in
  // 18, then 17, both released, and then 16, which stays. Stepping on after each move would leave
  // 18 behind.
  for (int i = 0; i < 20; ++i)
    if (i % 3 != 1) owners[i].reset();
  scene.RemoveUnused();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(watches[i].expired(), i % 3 != 1) << i;
    if (i % 3 == 1) {
      // The points are 1 apart with radius 0.1, so a query at one of them can hit no other.
      EXPECT_EQ(scene.FindClosestObject({float(i), 0, 0}, 0.0f), owners[i]) << i;
    }
  }
}

TEST(ObjectScene, ClearGroupEmptiesOneGroup) {
  ObjectScene scene;
  auto a = PointAt({0, 0, 0});
  auto b = PointAt({5, 0, 0});
  scene.AddObject(a, "Default");
  scene.AddObject(b, "Menu");
  // Clearing a group that does not exist has no effect.
  scene.ClearGroup("Nothing");
  scene.ClearGroup("Menu");
  EXPECT_EQ(scene.FindClosestObject({5, 0, 0}, 0.0f), nullptr);
  EXPECT_EQ(scene.FindClosestObject({0, 0, 0}, 0.0f), a);
  // One count is the test's own pointer, the other the scene's entry.
  EXPECT_EQ(a.use_count(), 2) << "the other group is untouched";
  EXPECT_EQ(b.use_count(), 1) << "the cleared group let go";
  scene.AddObject(b, "Menu");
  EXPECT_EQ(scene.FindClosestObject({5, 0, 0}, 0.0f), b) << "the group takes objects again";
}

TEST(ObjectScene, NullObjectsAreIgnored) {
  // Answers any assertion box by continuing, so a null argument cannot stop the test to wait for a
  // user.
  const Platform::MessageBoxHandler previous =
      Platform::SetMessageBoxHandler([](const Platform::MessageBoxRequest&) { return int(Platform::IDCANCEL); });
  ObjectScene scene;
  auto a = PointAt({0, 0, 0});
  scene.AddObject(nullptr, "Default");
  scene.AddObjects({nullptr, a, nullptr}, "Default");
  Platform::SetMessageBoxHandler(previous);
  EXPECT_EQ(scene.FindClosestObject({0, 0, 0}, 1.0f), a);
  // Clean-up and search both go through the stored entries, so a null that had got in would be met
  // here.
  scene.RemoveUnused();
  EXPECT_EQ(scene.FindClosestObject({0, 0, 0}, 1.0f), a);
}

// Owners register from several threads while the frame loop cleans up and
// searches; at the end exactly the held objects are left.
TEST(ObjectScene, ConcurrentAddRemoveAndFind) {
  ObjectScene scene;
  constexpr int kThreads = 4, kPerThread = 200;
  // Sized before the threads start, so each adder touches only its own inner vector and needs no
  // lock.
  std::vector<std::vector<std::shared_ptr<InteractivePoint>>> kept(kThreads);
  std::vector<std::vector<std::weak_ptr<InteractivePoint>>> dropped(kThreads);
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  std::thread cleaner([&] {
    while (!done.load()) scene.RemoveUnused();
  });
  std::thread finder([&] {
    while (!done.load()) {
      if (scene.FindClosestObject({0, 0, 0}, 1000.0f)) found.fetch_add(1);
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto point = PointAt({float(t), float(i), 0});
        // Even points are kept, odd ones lose their owner when the iteration ends. Until then the
        // local pointer holds the object, so the cleaner cannot drop it between adding and storing
        // it.
        if (i % 2 == 0) {
          scene.AddObject(point, t % 2 ? "Default" : "Menu");
          kept[t].push_back(point);
        } else {
          scene.AddObjects({point}, "Default");
          dropped[t].push_back(point);
        }
      }
    });
  }
  // The adders finish first, and only then are the other two loops told to stop. Both must be
  // joined before counting, as a pointer just returned to the finder would raise a use count.
  for (std::thread& a : adders) a.join();
  done.store(true);
  cleaner.join();
  finder.join();
  // Catches the points released after the cleaner's last pass.
  scene.RemoveUnused();
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& watch : dropped[t]) EXPECT_TRUE(watch.expired());
    // Exactly two owners: the entry in `kept` and the one in the scene.
    for (const auto& point : kept[t]) EXPECT_EQ(point.use_count(), 2);
  }
  EXPECT_NE(scene.FindClosestObject({0, 0, 0}, 1000.0f), nullptr);
}

}  // namespace

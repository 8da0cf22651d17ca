/*
 * Places avatars at the conference table and compares the results with seats worked out a second
 * way in a Python script. LayOut fills a RoomManager with chairs, Numbers turns chair positions
 * and a head matrix into script arguments, and the printed matrices are compared with
 * GetSeatTransform element by element. TransformToSeat and GetSeatPosition are then held to the
 * same seating, including slots past the table and a null room.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "avatarmanager/avatarmanager.h"
#include "support/python.h"
#include "vrscene/roommanager.h"

namespace {

// The conference table with a number of chairs, laid out by one update.
void LayOut(RoomManager& room, int chairs) {
  room.SetTableSeating(RoomManager::ConferenceTable);
  room.SetChairCount(chairs);
  room.Update(0.0f);
}

// Nine significant digits let a float survive the trip through text unchanged, so differences come
// from the seat maths. Python's split() takes the spaces apart again.
std::string Numbers(const float* values, int count) {
  std::ostringstream out;
  out.precision(9);
  for (int i = 0; i < count; ++i) out << (i ? " " : "") << values[i];
  return out.str();
}

// Seats computed independently: numpy's rotation about z by the seat's turn,
// the head's translation replaced by the chair plus 1.1.
const char* const kSeatOracle = R"(
import sys
import numpy as np
chairs = np.array(sys.argv[1].split(), float).reshape(-1, 3)
head = np.array(sys.argv[2].split(), float).reshape(4, 4).T
own = int(sys.argv[3])
table = [2, 8, 6, 9, 5, 7, 4, 0, 3, 1]
focus = np.array([0.0, -0.9, 1.3])
for slot in range(11):
    if slot == own:
        continue
    seat = slot - 1 if slot > own else slot
    p = chairs[table[seat]] + [0, 0, 1.1] if len(chairs) == 10 else np.zeros(3)
    d = focus - p
    s = d[0] / np.hypot(d[0], d[1])
    angle = (np.pi if seat <= 5 else 0.0) + s * (3 * np.pi / 8 if seat <= 4 else -0.45 * np.pi)
    r = np.eye(4)
    r[:2, :2] = [[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]]
    m = r @ head
    m[:3, 3] = p
    print("slot%d=%s" % (slot, " ".join("%.7f" % v for v in m.T.flatten())))
)";

// Both sides exchange matrices column by column, hence the script's transposes. With own slot 3,
// slot 5 is seat 4 and sits on chair 5. With 8 chairs the script expects position zero, where only
// the half turn of seats 0-5 remains.
TEST(Seats, OtherUsersSitOnTheTableChairsTurnedTowardsTheFocus) {
  glm::mat4 head = glm::rotate(glm::mat4(1.0f), 0.4f, glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f)));
  head[3] = glm::vec4(2.0f, -3.0f, 1.7f, 1.0f);
  for (int chairs : {10, 8}) {
    RoomManager room;
    LayOut(room, chairs);
    std::vector<float> positions;
    for (const glm::mat4& chair : room.GetChairTransforms())
      positions.insert(positions.end(), {chair[3].x, chair[3].y, chair[3].z});
    ASSERT_EQ(positions.size(), static_cast<size_t>(3 * chairs));
    const vxtest::ProcessResult result = vxtest::RunPython(
        kSeatOracle, {Numbers(positions.data(), static_cast<int>(positions.size())),
                      Numbers(glm::value_ptr(head), 16), "3"});
    ASSERT_ORACLE_OK(result);
    const auto expected = vxtest::KeyValueLines(result.output);
    for (int slot = 0; slot <= 10; ++slot) {
      // The script prints no line for the own slot, so expected.at would throw here. The 3 must
      // match the script's last argument.
      if (slot == 3) continue;
      // GetSeatTransform rewrites its argument, so each slot starts from the unseated head.
      glm::mat4 seated = head;
      GetSeatTransform(seated, slot, 3, &room);
      std::istringstream values(expected.at("slot" + std::to_string(slot)));
      for (int i = 0; i < 16; ++i) {
        float value = 0.0f;
        values >> value;
        EXPECT_NEAR(glm::value_ptr(seated)[i], value, 2e-5f) << chairs << " chairs, slot " << slot << " [" << i << "]";
      }
      // Moving the identity to the seat gives the seated identity.
      glm::mat4 moved(1.0f), placed(1.0f);
      TransformToSeat(moved, slot, 3, &room);
      GetSeatTransform(placed, slot, 3, &room);
      for (int i = 0; i < 16; ++i) EXPECT_NEAR(glm::value_ptr(moved)[i], glm::value_ptr(placed)[i], 1e-6f);
    }
  }
}

TEST(Seats, SeatsCountTheOtherUsersInSlotOrder) {
  RoomManager room;
  LayOut(room, 10);
  const std::vector<glm::mat4> chairs = room.GetChairTransforms();
  // Own slot 3: slots 0-2 take seats 0-2 (chairs 2, 8, 6), slot 4 seat 3 (chair
  // 9); seats past the table (slot 11) fall back to chair 2.
  const std::pair<int, int> cases[] = {{0, 2}, {1, 8}, {2, 6}, {4, 9}, {5, 5}, {10, 1}, {11, 2}};
  for (const auto& [slot, chair] : cases) {
    glm::mat4 head(1.0f);
    GetSeatTransform(head, slot, 3, &room);
    // An identity head has no translation of its own, so the result must be exactly the chair
    // raised by 1.1.
    const glm::vec3 expected = glm::vec3(chairs[static_cast<size_t>(chair)][3]) + glm::vec3(0, 0, 1.1f);
    EXPECT_NEAR(glm::distance(glm::vec3(head[3]), expected), 0.0f, 1e-6f) << "slot " << slot;
  }
  // Seat numbers past the table fall back to the first seat's chair.
  EXPECT_EQ(GetSeatPosition(12, &room), GetSeatPosition(0, &room));
  // Without a room the position is the origin.
  EXPECT_EQ(GetSeatPosition(0, nullptr), glm::vec3(0.0f));
}

}  // namespace

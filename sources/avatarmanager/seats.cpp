/*
 * Maps a user slot to one of ten chairs and builds the matrix that places that user there. Both
 * transform functions derive the seat from the two slots, the position from the chair's matrix and
 * the turn from that position, so the position has to be known first. Without a room of exactly
 * ten chairs the position falls back to the origin.
 */
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "avatarmanager/avatarmanager.h"
#include "vrscene/roommanager.h"

namespace {

constexpr int kSeatedChairCount = 10;
constexpr float kSeatedHeadHeight = 1.1f;
constexpr int kSeatChairs[kSeatedChairCount] = {2, 8, 6, 9, 5, 7, 4, 0, 3, 1};

// The local user's own slot is skipped, so the others fill the seats in slot order.
int SeatIndex(int userSlot, int ownSlot) { return userSlot > ownSlot ? userSlot - 1 : userSlot; }

// Turns about z only. s is the x part of the horizontal unit direction to the focus point, so it
// lies in -1..1. Seat 2 with s = 1 gets 3.1416 + 1.1781 = 4.3197 radians; seat 7 with s = 1 gets
// -1.4137.
glm::mat4 SeatTurn(int seat, const glm::vec3& position) {
  const glm::vec3 d = GetRoomFocusPoint() - position;
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  // A seat straight above the focus point has no direction to face; no turn.
  const float s = length > 0.0f ? d.x / length : 0.0f;
  const float factor = seat <= 4 ? 1.1780972f : -1.4137167f;
  const float angle = (seat <= 5 ? 3.14159265f : 0.0f) + s * factor;
  return glm::rotate(glm::mat4(1.0f), angle, glm::vec3(0.0f, 0.0f, 1.0f));
}

}  // namespace

glm::vec3 GetSeatPosition(int seatIndex, RoomManager* room) {
  if (!room || room->GetChairCount() != kSeatedChairCount) return glm::vec3(0.0f);
  const std::vector<glm::mat4> chairs = room->GetChairTransforms();
  // A seat index outside 0..9 takes the first table entry, chair 2.
  const int chair = seatIndex >= 0 && seatIndex < kSeatedChairCount ? kSeatChairs[seatIndex] : kSeatChairs[0];
  if (static_cast<size_t>(chair) >= chairs.size()) return glm::vec3(0.0f);
  return glm::vec3(chairs[static_cast<size_t>(chair)][3]) + glm::vec3(0.0f, 0.0f, kSeatedHeadHeight);
}

void GetSeatTransform(glm::mat4& transform, int userSlot, int ownSlot, RoomManager* room) {
  const int seat = SeatIndex(userSlot, ownSlot);
  const glm::vec3 position = GetSeatPosition(seat, room);
  transform = SeatTurn(seat, position) * transform;
  // The left multiplication also rotated the old translation; it is overwritten here, whereas
  // TransformToSeat keeps it as an offset from the seat.
  transform[3] = glm::vec4(position, 1.0f);
}

void TransformToSeat(glm::mat4& transform, int userSlot, int ownSlot, RoomManager* room) {
  const int seat = SeatIndex(userSlot, ownSlot);
  const glm::vec3 position = GetSeatPosition(seat, room);
  transform = glm::translate(glm::mat4(1.0f), position) * SeatTurn(seat, position) * transform;
}

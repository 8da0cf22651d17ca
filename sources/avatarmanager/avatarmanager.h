// Where the users sit in the meeting room. So far only the room's focus
// point, which the seats face and the mirror mode brings the viewer's eye to.
#pragma once

#include <glm/vec3.hpp>

inline glm::vec3 GetRoomFocusPoint() { return glm::vec3(0.0f, -0.9f, 1.3f); }

// The fixed palette of 231 distinct RGB colours that gives numbered things
// (measurements, trace components, masks, confetti) a colour of their own.
//
// Entry k is picked as n mod 231 with n widened to 64 bits and taken as
// unsigned, so every int is a valid index (231 gives entry 0, -1 entry 15).
// The table is constant after load; any thread may read it.
#pragma once

#include <glm/vec3.hpp>

constexpr int kPaletteSize = 231;

// Red, green and blue of entry n, as floats 0 to 255 (not normalised).
glm::vec3 GetPaletteColor(int n);

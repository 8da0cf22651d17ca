// The colour tables every annotation source shares, and the fixed palette of
// 231 distinct RGB colours that gives numbered things (measurements, trace
// components, masks, confetti) a colour of their own.
//
// Palette entry k is picked as n mod 231 with n widened to 64 bits and taken
// as unsigned, so every int is a valid index (231 gives entry 0, -1 entry 15).
// All tables are constant after load; any thread may read them.
#pragma once

#include <array>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <map>
#include <string>
#include <vector>

constexpr int kPaletteSize = 231;

// Entry k is (PALETTE_RED[k], PALETTE_GREEN[k], PALETTE_BLUE[k]), 0 to 255.
extern const std::array<int, kPaletteSize> PALETTE_RED;
extern const std::array<int, kPaletteSize> PALETTE_GREEN;
extern const std::array<int, kPaletteSize> PALETTE_BLUE;

// Red, green and blue of entry n, as floats 0 to 255 (not normalised).
glm::vec3 GetPaletteColor(int n);
// The same with alpha 255.
glm::vec4 GetPaletteColorRGBA(int n);
glm::ivec3 GetPaletteColorInt(int n);
glm::ivec4 GetPaletteColorIntRGBA(int n);
// Eight lower-case hex digits: red, green, blue, then "ff" (entry 1: "ff00b6ff").
// The index is reduced like the others, so no index reads outside the table.
std::string GetPaletteColorHexString(int n);

// Colour ids of annotations: 0 "Red" to 6 "Violet", 7 "Eraser" (a name only,
// with no colour value).
extern const std::map<std::string, int> COLOR_NAME_TO_ID;
extern const std::map<std::string, int> LOWER_COLOR_NAME_TO_ID;
// "Red" to "Violet" in id order (seven names); the tool palette's own table.
extern const std::vector<std::string>& COLOR_NAMES;
// Seven RGBA colours (0..1, alpha 1) in id order; the tool palette's own table.
extern const std::vector<glm::vec4>& COLOR_VALUES;
// The name of a colour id; "Error" for any id outside 0 to 7.
const char* GetColorName(int id);

// Rotation about x by -30 degrees; the 4x4 form has a zero fourth column.
extern const glm::mat3 ROTATION_X_MINUS_30_MAT3;
extern const glm::mat4 ROTATION_X_MINUS_30_MAT4;

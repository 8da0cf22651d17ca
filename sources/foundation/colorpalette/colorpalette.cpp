/*
 * Turns any number into a palette colour and maps annotation colour ids to names and back. The
 * palette getters all reduce their argument through PaletteIndex and read the three channel tables
 * at that one index; the float, RGBA and hex forms are built on GetPaletteColorInt, so they agree
 * for the same number. The named colours are a separate, smaller set whose ids tie the name array
 * and the two maps together. Nothing here is modified after start-up.
 */
#include "foundation/colorpalette/colorpalette.h"

#include "qxframework/qxcommon/startuptables.h"

#include <cstdint>
#include <cstdio>

// Constant-initialised: the tables are ready before any other file's
// start-up code can read them.
const std::array<int, kPaletteSize> PALETTE_RED = {
    255, 255, 0, 154, 0, 120, 31, 255, 177, 241, 254, 221, 102, 64, 255, 2, 10, 178, 199, 8, 163, 76, 75, 255,
    115, 209, 142, 94, 163, 41, 127, 255, 64, 255, 58, 60, 209, 8, 154, 144, 13, 255, 115, 87, 209, 94, 163,
    96, 73, 255, 64, 216, 207, 52, 209, 26, 63, 163, 13, 255, 206, 10, 209, 94, 88, 163, 73, 255, 125, 115,
    209, 52, 192, 142, 41, 163, 13, 122, 255, 10, 209, 155, 8, 163, 73, 168, 255, 115, 209, 82, 106, 163, 41,
    161, 190, 64, 255, 10, 120, 209, 8, 163, 109, 13, 255, 115, 163, 200, 94, 163, 49, 94, 255, 64, 255, 131,
    52, 209, 8, 110, 163, 13, 255, 153, 15, 209, 94, 147, 140, 73, 255, 64, 165, 209, 52, 209, 82, 41, 163,
    13, 196, 255, 10, 209, 111, 31, 163, 73, 255, 195, 115, 209, 52, 150, 163, 41, 163, 97, 64, 255, 10, 180,
    197, 8, 163, 75, 80, 255, 115, 209, 140, 94, 163, 41, 128, 255, 64, 255, 55, 63, 209, 8, 157, 142, 13,
    255, 115, 91, 209, 94, 163, 93, 73, 255, 64, 218, 203, 52, 209, 23, 65, 163, 13, 255, 204, 10, 209, 94,
    91, 163, 73, 255, 121, 115, 209, 52, 194, 139, 41, 163, 13, 126, 255, 10, 209, 152, 8, 163, 73, 173, 189,
};
// The three channel tables are parallel: entry 1 is 255, 0 and 182 across them. A change that
// shifts one table must shift the others too, and a value left out still compiles, because the
// array fills its end with 0.
const std::array<int, kPaletteSize> PALETTE_GREEN = {
    255, 0, 159, 77, 255, 63, 150, 172, 204, 8, 143, 0, 13, 255, 115, 173, 111, 209, 94, 163, 81, 73, 255, 64,
    233, 183, 52, 209, 8, 78, 163, 13, 255, 189, 10, 209, 94, 107, 163, 73, 255, 102, 128, 209, 52, 206, 123,
    41, 163, 13, 146, 255, 10, 209, 141, 8, 163, 73, 197, 245, 115, 209, 63, 120, 163, 41, 163, 161, 64, 255,
    10, 139, 209, 8, 163, 98, 16, 255, 115, 187, 181, 94, 163, 41, 105, 255, 64, 255, 106, 52, 209, 8, 124,
    163, 13, 255, 136, 39, 209, 94, 163, 125, 73, 255, 64, 182, 209, 52, 209, 63, 41, 163, 13, 219, 241, 10,
    209, 97, 50, 163, 73, 255, 171, 115, 209, 52, 164, 163, 41, 163, 68, 76, 255, 10, 200, 183, 8, 163, 73,
    109, 255, 115, 209, 120, 94, 163, 41, 139, 249, 64, 255, 30, 82, 209, 8, 163, 131, 13, 255, 115, 115, 209,
    94, 163, 78, 73, 255, 64, 235, 179, 52, 209, 8, 80, 163, 13, 255, 187, 10, 209, 94, 109, 163, 73, 255, 98,
    131, 209, 52, 208, 120, 41, 163, 13, 149, 255, 10, 209, 138, 8, 163, 73, 202, 241, 115, 209, 60, 122, 163,
    41, 163, 156, 64, 255, 10, 142, 209, 8, 163, 97, 21, 255, 115, 191, 178, 94, 163, 41, 106, 255, 117,
};
const std::array<int, kPaletteSize> PALETTE_BLUE = {
    255, 182, 255, 66, 190, 193, 152, 253, 113, 92, 66, 255, 255, 78, 145, 36, 209, 52, 209, 104, 41, 163, 13,
    169, 255, 10, 209, 127, 10, 163, 73, 227, 221, 115, 209, 52, 134, 163, 41, 163, 131, 64, 255, 10, 159,
    209, 8, 163, 87, 46, 255, 115, 209, 161, 94, 163, 41, 116, 255, 64, 255, 82, 52, 209, 8, 139, 154, 13,
    255, 119, 63, 209, 94, 163, 110, 73, 255, 64, 199, 209, 52, 209, 44, 48, 163, 13, 242, 223, 10, 209, 94,
    69, 163, 73, 255, 148, 115, 209, 52, 178, 160, 41, 163, 39, 99, 255, 10, 209, 169, 8, 163, 73, 139, 255,
    115, 209, 101, 94, 163, 41, 150, 220, 64, 255, 10, 101, 209, 8, 163, 120, 13, 255, 115, 139, 209, 94, 163,
    64, 83, 255, 64, 252, 155, 52, 209, 8, 95, 163, 13, 255, 170, 10, 209, 94, 128, 155, 73, 255, 75, 148,
    209, 52, 209, 101, 41, 163, 13, 172, 255, 10, 209, 125, 12, 163, 73, 231, 218, 115, 209, 52, 136, 163, 41,
    163, 127, 64, 255, 10, 161, 209, 8, 163, 86, 50, 255, 115, 209, 159, 94, 163, 41, 117, 255, 64, 255, 79,
    52, 209, 8, 142, 153, 13, 255, 116, 67, 209, 94, 163, 108, 73, 255, 64, 201, 209, 52, 209, 42, 50, 163,
    13, 101,
};

namespace {

// Widening to 64 signed bits before going unsigned fixes the result for negative numbers: -1
// becomes 2^64 - 1, whose remainder by 231 is 15, and -2 gives 14. Negative numbers therefore do
// not count back from entry 230. A plain signed remainder would be negative and index outside the
// tables.
size_t PaletteIndex(int n) {
  return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(n)) % kPaletteSize);
}

// The position in this array is the colour id, so its order must match both maps below. As a
// constexpr array of literals it can be read during start-up, before the maps have been
// constructed.
constexpr const char* kColorNames[] = {"Red", "Orange", "Yellow", "Green", "Cyan", "Blue", "Violet", "Eraser"};

}  // namespace

glm::ivec3 GetPaletteColorInt(int n) {
  const size_t k = PaletteIndex(n);
  return glm::ivec3(PALETTE_RED[k], PALETTE_GREEN[k], PALETTE_BLUE[k]);
}

glm::ivec4 GetPaletteColorIntRGBA(int n) { return glm::ivec4(GetPaletteColorInt(n), 255); }

glm::vec3 GetPaletteColor(int n) { return glm::vec3(GetPaletteColorInt(n)); }

// Alpha is 255 to stay on the same scale as the other components; code that expects 0 to 1 has to
// divide all four.
glm::vec4 GetPaletteColorRGBA(int n) { return glm::vec4(GetPaletteColor(n), 255.0f); }

std::string GetPaletteColorHexString(int n) {
  const glm::ivec3 c = GetPaletteColorInt(n);
  // Eight digits and the terminating null. This suffices because every table value fits two hex
  // digits; entry 15, (2, 173, 36), gives "02ad24ff" with its leading zero kept.
  char text[9];
  std::snprintf(text, sizeof(text), "%02x%02x%02xff", c.r, c.g, c.b);
  return text;
}

// Unlike the palette arrays, the maps are constructed at run time during start-up, so another
// file's static initialiser cannot count on finding them filled.
const std::map<std::string, int> COLOR_NAME_TO_ID = {{"Red", 0},  {"Orange", 1}, {"Yellow", 2}, {"Green", 3},
                                                     {"Cyan", 4}, {"Blue", 5},   {"Violet", 6}, {"Eraser", 7}};
// Lookup is case-sensitive: text has to be lowered before it is searched here. The ids must stay
// equal to those of the map above.
const std::map<std::string, int> LOWER_COLOR_NAME_TO_ID = {{"red", 0},  {"orange", 1}, {"yellow", 2},
                                                           {"green", 3}, {"cyan", 4},   {"blue", 5},
                                                           {"violet", 6}, {"eraser", 7}};
// One palette for tools and annotations: references to the start-up table
// (bound at constant initialisation, so no order between files matters).
const std::vector<std::string>& COLOR_NAMES = s_colorNames;
const std::vector<glm::vec4>& COLOR_VALUES = s_colorValues;

// The 8 is the length of kColorNames and has to change with it.
const char* GetColorName(int id) { return id >= 0 && id < 8 ? kColorNames[id] : "Error"; }

// glm takes columns, so the second vector is where the y axis lands: (0, cos 30, -sin 30).
const glm::mat3 ROTATION_X_MINUS_30_MAT3(glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 0.8660254f, -0.5f),
                                         glm::vec3(0.0f, 0.5f, 0.8660254f));
// Reads the 3x3 matrix, which is constructed first because it is defined first in this file; keep
// that order. Every product has w = 0 and ignores the input's w, so this form turns directions and
// carries no translation.
const glm::mat4 ROTATION_X_MINUS_30_MAT4(glm::vec4(ROTATION_X_MINUS_30_MAT3[0], 0.0f),
                                         glm::vec4(ROTATION_X_MINUS_30_MAT3[1], 0.0f),
                                         glm::vec4(ROTATION_X_MINUS_30_MAT3[2], 0.0f), glm::vec4(0.0f));

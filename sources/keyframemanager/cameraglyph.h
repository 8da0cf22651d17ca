// DrawCameraGlyph: the marker both key-frame tracks draw for a key-frame
// camera while key frames are edited: the near face of the current
// project's view frustum as a closed line, four short edges fading away
// from it, and an optional number label beside it.
//
// Threads: the frame thread (the label needs the GL context).
#pragma once

#include <array>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

class Core;

// The corners of the cube [-1, 1]^3 the glyph projects, x fastest.
inline constexpr std::array<glm::vec3, 8> kCameraGlyphCorners = {
    glm::vec3(-1, -1, -1), glm::vec3(1, -1, -1), glm::vec3(-1, 1, -1), glm::vec3(1, 1, -1),
    glm::vec3(-1, -1, 1),  glm::vec3(1, -1, 1),  glm::vec3(-1, 1, 1),  glm::vec3(1, 1, 1)};

// Adds the glyph of a camera at position with rotation to Core's geometry
// renderer, in colour (0-255); nothing without a project or a renderer. A
// label needs Core's label textures and a current GL context, else only the
// lines are drawn.
void DrawCameraGlyph(Core* core, const glm::vec3& position, const glm::quat& rotation, const glm::ivec3& colour,
                     const std::string& label);

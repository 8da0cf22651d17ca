// The three-axis cross that marks a point in the scene (an eraser cursor, a
// crosshair): three separate two-point glow lines through the point, along
// x, y and z in turn, each shared with the other users of a session.
//
// Threads: the frame thread.
#pragma once

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class GeometryRenderer;
class UserGeometrySync;

// halfLength: each line's reach on either side of position; size: the
// vertex size of the lines; rgba 0-255.
void DrawCrossMarker(GeometryRenderer& renderer, UserGeometrySync& sync, glm::vec3 position, float halfLength,
                     float size, glm::ivec4 rgba);

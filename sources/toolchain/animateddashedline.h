// A line of moving dashes (0.03 long, 0.03 apart) scrolling from a toward b.
// The phase is one for the whole process and every call advances it, so a
// frame that draws five lines advances it five times.
//
// Threads: the frame thread.
#pragma once

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class GeometryRenderer;

// step: the phase's time step (the caller's dt, scaled for speed). With fade,
// a vertex's alpha falls toward b.
void DrawAnimatedDashedLine(GeometryRenderer* renderer, glm::vec3 a, glm::vec3 b, float size, glm::ivec4 color,
                            float step, bool fade);

float GetDashedLinePhase();
void SetDashedLinePhase(float phase);

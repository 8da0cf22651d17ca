#version 450 compatibility
// One stroke segment (points 1 and 2, with their neighbours 0 and 3) as a
// brush surface: a flat ribbon across the brush orientation (mode 0) or a
// square tube (mode 1), with flat faces. The ends of a segment lean on the
// mean direction with the neighbouring segment so that segments meet; the
// tube is closed at the first and the last segment of the strip.

layout(lines_adjacency) in;
layout(triangle_strip, max_vertices = 24) out;

in vec3 vg_position[];
in float vg_width[];
in vec3 vg_orientation[];
in vec4 vg_color[];

out vec3 v_normal;
out vec4 v_color;

uniform mat4 u_WVP;
uniform vec4 u_eyePosition;
uniform int u_brushMode;
uniform int u_lastPoint;

vec3 SafeNormalize(vec3 v, vec3 fallback) {
  float length2 = dot(v, v);
  return length2 > 1e-20 ? v * inversesqrt(length2) : fallback;
}

// The brush's width axis at a point: its orientation made square to the
// stroke, or (without one) square to the stroke and the view.
vec3 Across(vec3 tangent, vec3 orientation, vec3 point) {
  vec3 across = orientation - tangent * dot(orientation, tangent);
  vec3 fallback = SafeNormalize(cross(tangent, u_eyePosition.xyz - point), vec3(0.0, 0.0, 1.0));
  return SafeNormalize(across, fallback);
}

void Emit(vec3 p, vec3 normal, vec4 color) {
  v_normal = normal;
  v_color = color;
  gl_Position = u_WVP * vec4(p, 1.0);
  EmitVertex();
}

void main() {
  vec3 p[4] = vec3[4](vg_position[0], vg_position[1], vg_position[2], vg_position[3]);
  vec3 segment = SafeNormalize(p[2] - p[1], vec3(1.0, 0.0, 0.0));
  vec3 t1 = SafeNormalize(p[2] - p[0], segment);
  vec3 t2 = SafeNormalize(p[3] - p[1], segment);
  vec3 a1 = Across(t1, vg_orientation[1], p[1]);
  vec3 a2 = Across(t2, vg_orientation[2], p[2]);
  float h1 = 0.5 * vg_width[1];
  float h2 = 0.5 * vg_width[2];

  if (u_brushMode == 0) {
    vec3 normal = SafeNormalize(cross(segment, 0.5 * (a1 + a2)), vec3(0.0, 0.0, 1.0));
    Emit(p[1] - a1 * h1, normal, vg_color[1]);
    Emit(p[1] + a1 * h1, normal, vg_color[1]);
    Emit(p[2] - a2 * h2, normal, vg_color[2]);
    Emit(p[2] + a2 * h2, normal, vg_color[2]);
    EndPrimitive();
    return;
  }

  // Square tube: corners at +-across +-up around each end.
  vec3 b1 = SafeNormalize(cross(t1, a1), vec3(0.0, 1.0, 0.0));
  vec3 b2 = SafeNormalize(cross(t2, a2), vec3(0.0, 1.0, 0.0));
  vec2 corner[5] = vec2[5](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(1.0, 1.0), vec2(-1.0, 1.0), vec2(-1.0, -1.0));
  for (int side = 0; side < 4; ++side) {
    vec2 c0 = corner[side];
    vec2 c1 = corner[side + 1];
    vec2 mid = 0.5 * (c0 + c1);
    vec3 normal = SafeNormalize(mid.x * a1 + mid.y * b1, a1);
    Emit(p[1] + (c0.x * a1 + c0.y * b1) * h1, normal, vg_color[1]);
    Emit(p[1] + (c1.x * a1 + c1.y * b1) * h1, normal, vg_color[1]);
    Emit(p[2] + (c0.x * a2 + c0.y * b2) * h2, normal, vg_color[2]);
    Emit(p[2] + (c1.x * a2 + c1.y * b2) * h2, normal, vg_color[2]);
    EndPrimitive();
  }
  if (gl_PrimitiveIDIn == 0) {
    Emit(p[1] + (-a1 - b1) * h1, -t1, vg_color[1]);
    Emit(p[1] + (a1 - b1) * h1, -t1, vg_color[1]);
    Emit(p[1] + (-a1 + b1) * h1, -t1, vg_color[1]);
    Emit(p[1] + (a1 + b1) * h1, -t1, vg_color[1]);
    EndPrimitive();
  }
  if (gl_PrimitiveIDIn == u_lastPoint) {
    Emit(p[2] + (-a2 - b2) * h2, t2, vg_color[2]);
    Emit(p[2] + (a2 - b2) * h2, t2, vg_color[2]);
    Emit(p[2] + (-a2 + b2) * h2, t2, vg_color[2]);
    Emit(p[2] + (a2 + b2) * h2, t2, vg_color[2]);
    EndPrimitive();
  }
}

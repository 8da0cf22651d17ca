#version 450 compatibility
// Completes a slice or plane from three corners: the origin, the corner along
// u and the corner along v; the fourth corner is u + v - origin. Texture
// coordinates run 0..1 from the origin; the normal (in the corners' space)
// is for lit planes.

layout(triangles) in;
layout(triangle_strip, max_vertices = 4) out;

in vec3 vg_position[];
in float vg_size[];
in vec4 vg_color[];

out vec2 v_uv;
out float v_frame;  // width of the coloured frame, in texture coordinates
out vec4 v_color;
out vec3 v_normal;

uniform mat4 u_WV;
uniform mat4 u_P;

void Emit(vec3 p, vec2 uv, vec3 normal) {
  v_uv = uv;
  v_normal = normal;
  v_frame = vg_size[0];
  v_color = vg_color[0];
  gl_Position = u_P * (u_WV * vec4(p, 1.0));
  EmitVertex();
}

void main() {
  vec3 origin = vg_position[0];
  vec3 alongU = vg_position[1];
  vec3 alongV = vg_position[2];
  vec3 normal = cross(alongU - origin, alongV - origin);
  Emit(origin, vec2(0.0, 0.0), normal);
  Emit(alongU, vec2(1.0, 0.0), normal);
  Emit(alongV, vec2(0.0, 1.0), normal);
  Emit(alongU + alongV - origin, vec2(1.0, 1.0), normal);
  EndPrimitive();
}

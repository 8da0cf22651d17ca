#version 450 compatibility
// Surface meshes. The normal word holds signed bytes x, y, z and the material
// byte (bit 7 the paint mark); colours are bytes 0-255.

in vec3 a_pos;
in vec4 a_normal;
in vec3 a_color;
in vec2 a_uv;

uniform mat4 u_WVP;
uniform mat4 u_W;
uniform mat4 u_meshSetTransform;
uniform float u_hasColor;

out vec3 v_worldPos;
out vec3 v_normal;
out vec3 v_cutPos;
out vec3 v_vertexColor;
out vec2 v_uv;
flat out float v_material;
flat out float v_painted;

void main() {
  vec4 world = u_W * vec4(a_pos, 1.0);
  v_worldPos = world.xyz;
  v_normal = mat3(u_W) * a_normal.xyz;
  // Cut planes live in the mesh set's own coordinates.
  v_cutPos = (inverse(u_meshSetTransform) * world).xyz;
  v_vertexColor = u_hasColor > 0.5 ? a_color / 255.0 : vec3(1.0);
  v_uv = a_uv;
  int material = int(a_normal.w) & 255;
  v_material = float(material & 127);
  v_painted = float(material >> 7);
  gl_Position = u_WVP * vec4(a_pos, 1.0);
}

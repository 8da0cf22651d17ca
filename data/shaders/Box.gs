#version 450 compatibility
// The six faces of a box: the cube -0.5..0.5 under the box transform, each
// face lit once by the sun and the sky from its normal in the scene.

layout(points) in;
layout(triangle_strip, max_vertices = 24) out;

in mat4 vg_transform[];
in vec4 vg_color[];

out vec4 v_color;

uniform mat4 u_W;
uniform mat4 u_WV;
uniform mat4 u_P;
uniform vec3 u_sunDirection;
uniform vec3 u_sunLuminance;
uniform vec3 u_skyLuminance;

void main() {
  mat4 box = vg_transform[0];
  mat4 toClip = u_P * u_WV * box;
  mat3 normalMatrix = transpose(inverse(mat3(u_W * box)));
  vec3 sunDirection = normalize(u_sunDirection);
  for (int axis = 0; axis < 3; ++axis) {
    for (int sign = 0; sign < 2; ++sign) {
      vec3 n = vec3(0.0);
      n[axis] = sign == 0 ? -1.0 : 1.0;
      vec3 u = vec3(0.0);
      vec3 v = vec3(0.0);
      u[(axis + 1) % 3] = 1.0;
      v[(axis + 2) % 3] = 1.0;
      vec3 normal = normalize(normalMatrix * n);
      float sun = max(dot(normal, sunDirection), 0.0);
      vec4 colour = vec4(vg_color[0].rgb * (0.5 * u_skyLuminance + u_sunLuminance * sun), vg_color[0].a);
      for (int i = 0; i < 4; ++i) {
        vec3 corner = 0.5 * n + ((i & 1) == 0 ? -0.5 : 0.5) * u + ((i & 2) == 0 ? -0.5 : 0.5) * v;
        v_color = colour;
        gl_Position = toClip * vec4(corner, 1.0);
        EmitVertex();
      }
      EndPrimitive();
    }
  }
}

#version 450 compatibility
// A trace sphere impostor: a square across the view ray to the centre, at the
// sphere's near side and as wide as the radius, which covers the sphere's
// outline; the fragment stage intersects the ray with the sphere.

layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

in vec3 vg_position[];
in float vg_size[];
in vec4 vg_color[];

out vec3 v_position;               // view space, on the square
flat out vec3 v_centre;            // view space
flat out float v_radius;
flat out vec4 v_color;

uniform mat4 u_WV;
uniform mat4 u_P;

void main() {
  vec3 centre = (u_WV * vec4(vg_position[0], 1.0)).xyz;
  float radius = vg_size[0];
  float distance = length(centre);
  if (radius <= 0.0 || distance <= radius) return;  // no outline from inside
  vec3 ray = centre / distance;
  vec3 up = abs(ray.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
  vec3 right = normalize(cross(ray, up));
  vec3 above = cross(right, ray);
  vec3 near = centre - ray * radius;
  for (int i = 0; i < 4; ++i) {
    vec2 corner = vec2((i & 1) == 0 ? -1.0 : 1.0, (i & 2) == 0 ? -1.0 : 1.0);
    vec3 p = near + (right * corner.x + above * corner.y) * radius;
    v_position = p;
    v_centre = centre;
    v_radius = radius;
    v_color = vg_color[0];
    gl_Position = u_P * vec4(p, 1.0);
    EmitVertex();
  }
  EndPrimitive();
}

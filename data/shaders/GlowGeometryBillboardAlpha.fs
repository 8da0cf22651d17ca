#version 450 compatibility
// Alpha-blended planes: the texture (its region) times the vertex colour.
// With u_ignoreDepth the plane passes the depth test wherever it lies.

in vec2 v_uv;
in vec4 v_color;
layout(location = 0) out vec4 o_color;

uniform sampler2D u_texture;
uniform vec4 u_textureTransform;
uniform int u_ignoreDepth;

vec2 RegionUV(vec2 uv) {
  vec4 r = u_textureTransform;
  if (r.z <= r.x || r.w <= r.y) return uv;
  return mix(r.xy, r.zw, uv) / vec2(textureSize(u_texture, 0));
}

void main() {
  vec4 colour = texture(u_texture, RegionUV(v_uv)) * v_color;
  if (colour.a < 1.0 / 255.0) discard;
  gl_FragDepth = u_ignoreDepth != 0 ? 0.0 : gl_FragCoord.z;
  o_color = colour;
}

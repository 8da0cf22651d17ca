#version 450 compatibility
// Billboards and planes. Unlit: the texture (its region, see RegionUV) times
// the vertex colour. Lit: the texture and the vertex colour where enabled,
// lit from both sides by the sun and the sky.

in vec2 v_uv;
in vec4 v_color;
in vec3 v_normal;
layout(location = 0) out vec4 o_color;

uniform sampler2D u_texture;
uniform vec4 u_textureTransform;  // texel rectangle (x0, y0, x1, y1); empty: the whole texture
uniform int u_isLit;
uniform int u_hasTexture;
uniform int u_hasColor = 1;
uniform vec3 u_sunDirection;
uniform vec3 u_sunLuminance;
uniform vec3 u_skyLuminance;

vec2 RegionUV(vec2 uv) {
  vec4 r = u_textureTransform;
  if (r.z <= r.x || r.w <= r.y) return uv;
  return mix(r.xy, r.zw, uv) / vec2(textureSize(u_texture, 0));
}

void main() {
  if (u_isLit == 0) {
    vec4 colour = texture(u_texture, RegionUV(v_uv)) * v_color;
    if (colour.a < 1.0 / 255.0) discard;
    o_color = colour;
    return;
  }
  vec4 base = vec4(1.0);
  if (u_hasTexture != 0) base *= texture(u_texture, RegionUV(v_uv));
  if (u_hasColor != 0) base *= v_color;
  float sun = abs(dot(normalize(v_normal), normalize(u_sunDirection)));
  o_color = vec4(base.rgb * (u_skyLuminance + u_sunLuminance * sun), base.a);
}

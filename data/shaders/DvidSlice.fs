#version 450 compatibility
// A remote grey slice. The coordinates are kept within the outer texel
// centres so that linear filtering never wraps to the opposite edge.

in vec2 v_uv;
layout(location = 0) out vec4 o_color;

uniform sampler2D u_texture;      // unit 0: the slice, one byte per pixel
uniform vec4 u_textureTransform;  // width, height, half width, half height

void main() {
  vec2 uv = v_uv;
  if (u_textureTransform.x > 0.0 && u_textureTransform.y > 0.0) {
    vec2 halfTexel = 0.5 / u_textureTransform.xy;
    uv = clamp(uv, halfTexel, vec2(1.0) - halfTexel);
  }
  float grey = texture(u_texture, uv).r;
  o_color = vec4(grey, grey, grey, 1.0);
}

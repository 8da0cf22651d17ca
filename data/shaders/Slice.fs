#version 450 compatibility
// A slice image coloured like the volume: through the colour map (map mode
// 1), as depth colours (2), by the channel mix (rgba mode or plain), or as the
// gradient magnitude (grad mode). A frame of the vertex colour is drawn when
// the corners carry a size.

in vec2 v_uv;
in float v_frame;
in vec4 v_color;
layout(location = 0) out vec4 o_color;

uniform sampler2D u_texture;   // unit 0: the slice image
uniform sampler2D u_colormap;  // unit 5: colour map or transfer function
uniform int u_mapMode;
uniform int u_gradMode;
uniform int u_rgbaMode;
uniform mat4 u_colorMatrix;
uniform vec4 u_intensity_rgba;
uniform float u_intensity = 1.0;

vec4 Value(vec2 uv) {
  if (u_gradMode == 0) return texture(u_texture, uv);
  vec2 h = 1.0 / vec2(textureSize(u_texture, 0));
  vec4 dx = texture(u_texture, uv + vec2(h.x, 0.0)) - texture(u_texture, uv - vec2(h.x, 0.0));
  vec4 dy = texture(u_texture, uv + vec2(0.0, h.y)) - texture(u_texture, uv - vec2(0.0, h.y));
  return vec4(sqrt(dx.rgb * dx.rgb + dy.rgb * dy.rgb), texture(u_texture, uv).a);
}

void main() {
  if (v_frame > 0.0 && (min(v_uv.x, v_uv.y) < v_frame || max(v_uv.x, v_uv.y) > 1.0 - v_frame)) {
    o_color = v_color;
    return;
  }
  vec4 v = Value(v_uv);
  vec3 colour;
  if (u_mapMode == 1) {
    colour = texture(u_colormap, vec2(0.5, 1.0 - clamp(v.r, 0.0, 1.0))).rgb;
  } else if (u_mapMode == 2) {
    colour = mix(vec3(1.0, 0.5, 0.0), vec3(0.0, 0.5, 1.0), clamp(v.r, 0.0, 1.0));
  } else if (u_rgbaMode == 1) {
    colour = (u_colorMatrix * (v * u_intensity_rgba)).rgb;
  } else {
    colour = (u_colorMatrix * v).rgb;
  }
  o_color = vec4(colour * u_intensity, v.a);
}

#version 450 compatibility
// The colour target is premultiplied; the renderer blends it over the view.

in vec2 v_texCoord;
layout(location = 0) out vec4 o_color;

uniform sampler2D u_texture;  // unit 0: the colour target
uniform float u_distortion;   // lens-distortion coefficient of the grid (1: none)

void main() {
  o_color = texture(u_texture, clamp(v_texCoord, 0.0, 1.0));
}

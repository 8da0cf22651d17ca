#version 450 compatibility
// Puts the volume's colour target on the view: each grid vertex is drawn at
// the screen point it stands for (a_uv) and samples the target where the
// block passes drew that point (a_pos, distorted when foveated).

in vec2 a_pos;
in vec2 a_uv;

out vec2 v_texCoord;

void main() {
  v_texCoord = a_pos * 0.5 + 0.5;
  gl_Position = vec4(a_uv, 0.0, 1.0);
}

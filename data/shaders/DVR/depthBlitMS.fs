#version 450 compatibility
// The same for a multisampled scene depth: the nearest sample of the pixel.

in vec2 v_ndc;
layout(location = 0) out float o_depth;

uniform vec2 u_size;  // size of the view the scene depth belongs to
uniform mat4 u_IWV;   // camera space to volume space
uniform mat4 u_IP;    // clip space to camera space

vec3 VolumePoint(float ndcDepth) {
  vec4 p = u_IWV * (u_IP * vec4(v_ndc, ndcDepth, 1.0));
  return p.xyz / p.w;
}

// The scene depth as the parameter along the ray from the near to the far
// plane, which is what the block passes march in; 1 where there is no geometry.
void WriteDepth(float windowDepth) {
  if (windowDepth >= 1.0) {
    o_depth = 1.0;
    return;
  }
  vec3 nearPoint = VolumePoint(-1.0);
  vec3 farPoint = VolumePoint(1.0);
  vec3 scenePoint = VolumePoint(windowDepth * 2.0 - 1.0);
  vec3 ray = farPoint - nearPoint;
  o_depth = clamp(dot(scenePoint - nearPoint, ray) / max(dot(ray, ray), 1e-30), 0.0, 1.0);
}

uniform sampler2DMS u_texture;  // the scene's depth

void main() {
  ivec2 texel = clamp(ivec2((v_ndc * 0.5 + 0.5) * u_size), ivec2(0), ivec2(u_size) - 1);
  float depth = 1.0;
  for (int s = 0; s < textureSamples(u_texture); ++s) depth = min(depth, texelFetch(u_texture, texel, s).r);
  WriteDepth(depth);
}

#version 330
// Fast approximate anti-aliasing. The luma of the four diagonal neighbours
// gives the direction along an edge; the image is averaged along it over at
// most u_fxaaSpanMax texels. Where the wider average leaves the local luma
// range, the narrower one is kept. Flat areas come out unchanged.
in vec2 v_uv;
uniform sampler2D u_filterTexture;
uniform vec3 u_inverseFilterTextureSize;  // texel size in x and y
uniform float u_fxaaSpanMax;
uniform float u_fxaaReduceMin;
uniform float u_fxaaReduceMul;
out vec4 o_color;

const vec3 kLuma = vec3(0.299, 0.587, 0.114);

vec3 Sample(vec2 uv) { return texture(u_filterTexture, uv).rgb; }

void main() {
  vec2 texel = u_inverseFilterTextureSize.xy;
  vec4 centre = texture(u_filterTexture, v_uv);
  float lumaNW = dot(Sample(v_uv + vec2(-1.0, 1.0) * texel), kLuma);
  float lumaNE = dot(Sample(v_uv + vec2(1.0, 1.0) * texel), kLuma);
  float lumaSW = dot(Sample(v_uv + vec2(-1.0, -1.0) * texel), kLuma);
  float lumaSE = dot(Sample(v_uv + vec2(1.0, -1.0) * texel), kLuma);
  float lumaM = dot(centre.rgb, kLuma);
  float lumaMin = min(lumaM, min(min(lumaNW, lumaNE), min(lumaSW, lumaSE)));
  float lumaMax = max(lumaM, max(max(lumaNW, lumaNE), max(lumaSW, lumaSE)));

  vec2 direction = vec2(-((lumaNW + lumaNE) - (lumaSW + lumaSE)), (lumaNW + lumaSW) - (lumaNE + lumaSE));
  float reduce = max((lumaNW + lumaNE + lumaSW + lumaSE) * 0.25 * u_fxaaReduceMul, u_fxaaReduceMin);
  float scale = 1.0 / (min(abs(direction.x), abs(direction.y)) + reduce);
  direction = clamp(direction * scale, vec2(-u_fxaaSpanMax), vec2(u_fxaaSpanMax)) * texel;

  vec3 narrow = 0.5 * (Sample(v_uv + direction * (1.0 / 3.0 - 0.5)) + Sample(v_uv + direction * (2.0 / 3.0 - 0.5)));
  vec3 wide = 0.5 * narrow + 0.25 * (Sample(v_uv - direction * 0.5) + Sample(v_uv + direction * 0.5));
  float lumaWide = dot(wide, kLuma);
  o_color = vec4((lumaWide < lumaMin || lumaWide > lumaMax) ? narrow : wide, centre.a);
}

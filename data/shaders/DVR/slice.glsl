// Section view: the data where the ray enters the visible part of the brick,
// the face a cut plane opens. Colouring as the data slices do: a colour map, a
// depth ramp (ZMAP), the channel mix (COLORRGB) or grey; GRAD shows the
// gradient magnitude instead of the value.

uniform float u_intensity;        // "Brightness"
#ifdef COLORRGB
uniform float u_intensity_alpha;  // "Brightness  Ch. 4"
#endif

vec4 Value(vec3 p) {
#ifdef GRAD
  vec3 h = 1.0 / vec3(textureSize(u_voxels, 0));
  vec4 dx = texture(u_voxels, p + vec3(h.x, 0, 0)) - texture(u_voxels, p - vec3(h.x, 0, 0));
  vec4 dy = texture(u_voxels, p + vec3(0, h.y, 0)) - texture(u_voxels, p - vec3(0, h.y, 0));
  vec4 dz = texture(u_voxels, p + vec3(0, 0, h.z)) - texture(u_voxels, p - vec3(0, 0, h.z));
  return sqrt(dx * dx + dy * dy + dz * dz);
#else
  return texture(u_voxels, p);
#endif
}

void main() {
  if (InFront().a > 0.0) discard;  // a brick in front already shows its surface
  Ray ray = PixelRay();
  if (ray.tNear >= ray.tFar) discard;
  int steps = StepCount(ray);
  float dt = (ray.tFar - ray.tNear) / float(steps);
  for (int i = 0; i < steps; ++i) {
    float t = ray.tNear + (float(i) + 0.5) * dt;
    vec3 p = ray.origin + ray.direction * t;
    if (!Visible(p)) continue;
    vec4 v = Value(p);
#if defined(ZMAP)
    float x = clamp((v.r - u_window.x) / max(u_window.y - u_window.x, 1e-6), 0.0, 1.0);
    o_color = vec4(mix(vec3(1.0, 0.5, 0.0), vec3(0.0, 0.5, 1.0), p.z) * x * u_intensity, 1.0);
#elif defined(COLORRGB)
    vec4 intensity = Intensities(v);
    intensity.a *= u_intensity_alpha;
    o_color = vec4((u_colorMatrix * intensity).rgb * u_intensity, 1.0);
#else
    vec4 intensity = Intensities(v);
    o_color = vec4(SampleColour(v, intensity) * u_intensity, 1.0);
#endif
    return;
  }
  discard;
}

// Direct volume rendering: front-to-back compositing along the ray. With
// COLORMAP the colour map or transfer-function table gives colour and opacity;
// EMISSION adds light emitted by the voxels, IMPROVED_EMISSION_MODEL lets the
// voxels in front absorb it. Painted samples take their mask's colour.

uniform float u_density;  // opacity per voxel of ray length
#ifdef EMISSION
uniform float u_emission;
#endif

void main() {
  vec4 sum = InFront();
  if (sum.a >= 0.995) discard;
  Ray ray = PixelRay();
  if (ray.tNear >= ray.tFar) discard;
  int steps = StepCount(ray);
  float dt = (ray.tFar - ray.tNear) / float(steps);
  float stepVoxels = VoxelLength(ray) / float(steps);
  MaskRay maskRay = MaskRayOf(ray);
#ifndef COLORRGB
  // Cells in an inner loop, one sample per outer turn (see mip.glsl).
  CellWalk walk = CellWalkOf(ray, dt, steps);
  int cellEnd = 0;
  int coarseEnd = 0;
#endif
  for (int i = 0; i < steps && sum.a < 0.995; ++i) {
#ifndef COLORRGB
    while (i >= cellEnd && i < steps) {
      // Nothing in the cell lies inside the threshold range: every sample is 0.
      bool coarse = walk.coarse > 0 && i >= coarseEnd;
      Cell cell = SampleCell(walk, i, coarse);
      if (cell.range.y < u_threshold.x || cell.range.x > u_threshold.y) {
        i = cell.end;
      } else if (coarse) {
        coarseEnd = cell.end;
        cellEnd = i + 1;
      } else {
        cellEnd = cell.end;
      }
    }
    if (i >= steps) break;
#endif
    float t = ray.tNear + (float(i) + 0.5) * dt;
    vec3 p = ray.origin + ray.direction * t;
    if (!Visible(p)) continue;
    vec4 v = textureLod(u_voxels, p, 0.0);
    vec4 intensity = Intensities(v);
    float strength = max(max(intensity.r, intensity.g), max(intensity.b, intensity.a));
    if (strength <= 0.0) continue;
    vec3 colour = SampleColour(v, intensity);
    uint mask = MaskValue(maskRay.origin + maskRay.direction * t);
    if (mask != 0u) colour = MaskTint(colour, strength, mask);
    float opacity = strength;
#ifdef COLORMAP
    float x = clamp((v.r - u_window.x) / max(u_window.y - u_window.x, 1e-6), 0.0, 1.0);
    opacity *= texture(u_colormap, vec2(0.5, 1.0 - x)).a;
#endif
    // Opacity per voxel, corrected to the step length.
    float alpha = 1.0 - pow(max(1.0 - clamp(opacity * u_density, 0.0, 1.0), 0.0), stepVoxels);
#if defined(IMPROVED_EMISSION_MODEL)
    sum.rgb += (1.0 - sum.a) * colour * u_emission * alpha;
    sum.a += (1.0 - sum.a) * alpha;
#elif defined(EMISSION)
    sum.rgb += colour * u_emission * alpha;
    sum.a = max(sum.a, alpha);
#else
    sum.rgb += (1.0 - sum.a) * colour * alpha;
    sum.a += (1.0 - sum.a) * alpha;
#endif
  }
  o_color = vec4(sum.rgb, clamp(sum.a, 0.0, 1.0));
}

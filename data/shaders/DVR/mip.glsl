// Maximum-intensity projection: the brightest sample along the ray per
// channel. ZMAP colours the maximum by its depth along the ray instead.

#ifdef ZMAP
uniform vec3 u_nearColour;
uniform vec3 u_farColour;
#endif

void main() {
  Ray ray = PixelRay();
  if (ray.tNear >= ray.tFar) discard;
  int steps = StepCount(ray);
  float dt = (ray.tFar - ray.tNear) / float(steps);
#ifdef COLORRGB
  vec4 brightest = vec4(0.0);
  vec4 brightestValue = vec4(0.0);
  for (int i = 0; i < steps; ++i) {
    vec3 p = ray.origin + ray.direction * (ray.tNear + (float(i) + 0.5) * dt);
    if (!Visible(p)) continue;
    vec4 v = textureLod(u_voxels, p, 0.0);
    vec4 intensity = Intensities(v);
    if (intensity.r > brightest.r) brightestValue = v;
    brightest = max(brightest, intensity);
  }
#else
  // One channel: the ramp rises with the value, so the brightest sample is
  // the largest value inside the threshold range; the ramp runs once.
  float largest = -1.0;
  float depthOfMax = 0.0;
  // In grey the picture keeps the brighter of this brick and the bricks in
  // front: values whose ramp is no brighter than them change nothing. The
  // highest such value, a little lower for rounding; the ramp inverted once
  // per ray, not once per cell.
  float outshone = -1.0;
#if !defined(COLORMAP) && !defined(ZMAP)
  vec4 front = InFront();
  float dimmest = max(min(min(front.r, front.g), front.b), 0.0);
  if (front.a < 1.0) dimmest = min(dimmest, max(front.a, 0.0));
  float width = max(u_window.y - u_window.x, 1e-6);
  if (dimmest >= u_brightness) {
    outshone = 1e30;  // as bright as the ramp's top: every value is outshone
  } else if (u_brightness > 0.0) {
    float x = pow(dimmest / u_brightness, 1.0 / max(u_contrast, 1e-6));
    outshone = u_window.x + x * width - 1e-4 * width;
  }
#endif
  // Values at or below the window's low end light nothing (the ramp is 0
  // there, and a ray whose largest value is one is not drawn).
  if (u_contrast > 0.0) outshone = max(outshone, u_window.x);
  // Cells are looked at in an inner loop of their own and samples two per
  // turn of the outer loop. Neighbouring rays run in step (vector lanes of a
  // software renderer, a GPU's warps) and both sides of a branch cost: a
  // turn that only steps over cells then costs no filtered sample, the
  // dearest part of a turn. Each cell looked at is a coarse one (16 voxels)
  // where the ray enters it, else the fine one (4 voxels) of the sample;
  // where a coarse cell cannot be stepped over, its first sample is taken
  // next and its fine cells are looked at from the sample after.
  CellWalk walk = CellWalkOf(ray, dt, steps);
  int cellEnd = 0;
  int coarseEnd = 0;
  for (int i = 0; i < steps; ++i) {
    while (i >= cellEnd && i < steps) {
      // A cell whose highest value cannot beat the largest so far, or that
      // has nothing inside the threshold range, changes nothing.
      bool coarse = walk.coarse > 0 && i >= coarseEnd;
      Cell cell = SampleCell(walk, i, coarse);
      if (cell.range.y <= max(largest, outshone) || cell.range.y < u_threshold.x || cell.range.x > u_threshold.y) {
        i = cell.end;
      } else if (coarse) {
        coarseEnd = cell.end;
        cellEnd = i + 1;
      } else {
        cellEnd = cell.end;
      }
    }
    if (i >= steps) break;
    // The next sample as well, wherever it lies: two samples per turn, and
    // the two fetches overlap. One in a cell the walk would step over
    // changes nothing (it cannot beat the largest, lies outside the
    // threshold range, or is no brighter than what lies in front), and the
    // samples are still taken in order.
    bool second = i + 1 < steps;
    float t = ray.tNear + (float(i) + 0.5) * dt;
    float tNext = ray.tNear + (float(i + 1) + 0.5) * dt;
    vec3 p = ray.origin + ray.direction * t;
    vec3 pNext = ray.origin + ray.direction * tNext;
    float v = textureLod(u_voxels, p, 0.0).r;
    float vNext = textureLod(u_voxels, pNext, 0.0).r;
    if (Visible(p) && v > largest && v >= u_threshold.x && v <= u_threshold.y) {
      largest = v;
      depthOfMax = (t - ray.tNear) / max(ray.tFar - ray.tNear, 1e-6);
    }
    if (second) {
      ++i;
      if (Visible(pNext) && vNext > largest && vNext >= u_threshold.x && vNext <= u_threshold.y) {
        largest = vNext;
        depthOfMax = (tNext - ray.tNear) / max(ray.tFar - ray.tNear, 1e-6);
      }
    }
  }
  if (largest < 0.0) discard;
  vec4 brightestValue = vec4(largest);
  vec4 brightest = Intensities(brightestValue);
#endif
  float strength = max(max(brightest.r, brightest.g), max(brightest.b, brightest.a));
  if (strength <= 0.0) discard;
#ifdef ZMAP
  vec3 colour = mix(u_nearColour, u_farColour, depthOfMax) * brightest.r;
#else
  vec3 colour = SampleColour(brightestValue, brightest);
#endif
  o_color = max(InFront(), vec4(colour, clamp(strength, 0.0, 1.0)));
}

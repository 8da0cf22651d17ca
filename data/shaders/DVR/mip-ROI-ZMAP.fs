#version 450 compatibility
// mip-ROI-ZMAP.fs: mip.glsl with ZMAP, ROI.
// Written by tests/oracles/dvr_variants.py; edit common.glsl or mip.glsl instead.
#define ZMAP
#define ROI

// Ray set-up, cut planes and the slider transfer shared by the volume renders.
// Brick space is the unit cube; u_IWVP takes clip space back into it. Bricks
// are drawn front to back without blending: each pass reads what the bricks in
// front left in the colour target and writes the combined result. Where the
// driver lets a pass read its own target, the passes need no barrier between
// them (a software renderer then shades all bricks of a tile on one thread
// and the tiles side by side); else the target is read as u_texture.
#ifdef GL_EXT_shader_framebuffer_fetch
#extension GL_EXT_shader_framebuffer_fetch : require
#endif

in vec2 v_ndc;
in vec2 v_uv;
#ifdef GL_EXT_shader_framebuffer_fetch
layout(location = 0) inout vec4 o_color;
#else
layout(location = 0) out vec4 o_color;
#endif

uniform sampler3D u_voxels;    // unit 0: the brick
uniform sampler2D u_texture;   // unit 3: the colour target so far (without framebuffer fetch)
uniform sampler2D u_depth;     // unit 4: scene depth along the ray, 1 = no geometry
uniform sampler2D u_colormap;  // unit 5: colour map or transfer-function table
uniform sampler3D u_range;     // unit 7: per cell of the brick, the lowest and highest first-channel value
uniform ivec3 u_rangeCells;    // fine cells of u_range; the coarse cells follow them in z
uniform int u_rangeCoarse;     // fine cells per coarse cell: 1 << u_rangeCoarse (0: no coarse cells)
uniform sampler3D u_mask;      // unit 6: the painted mask, 16-bit values
uniform mat4 u_IWVP;
uniform mat4 u_colorMatrix;    // channel colours
uniform float u_maskType;      // 1: u_mask is this brick's own mask block
uniform mat4 u_roiITransform;  // the volume's normalised coordinates into the mask's unit cube
uniform vec3 u_bbMin;          // this brick in the volume's normalised coordinates
uniform vec3 u_bbMax;
uniform int u_overlapMask;     // mask values are sets of the ids 1-16 as bits

uniform vec2 u_threshold;      // data range that can be seen at all
uniform vec2 u_window;         // data range stretched over the intensity ramp
uniform float u_contrast;      // ramp exponent
uniform float u_brightness;
uniform float u_quality;       // samples per voxel along the ray

#ifdef COLORRGB
uniform vec4 u_contrastRGBA;
uniform vec3 u_brightnessRGB;
uniform float u_brightnessA;
uniform vec4 u_thresholdLow;
uniform vec4 u_thresholdHigh;
uniform vec4 u_windowLow;
uniform vec4 u_windowHigh;
#endif

#ifdef CUT_PLANE
uniform vec4 u_planeList[10];  // keep the side where dot(plane, (p, 1)) >= 0
uniform int u_planeSize;       // planes in use: the first u_planeSize of the list
#endif

struct Ray {
  vec3 origin;
  vec3 direction;  // brick units per unit of t
  float tNear;
  float tFar;
};

// The pixel's ray clipped to the brick and to the scene depth; tNear > tFar
// when it misses.
Ray PixelRay() {
  vec4 nearPoint = u_IWVP * vec4(v_ndc, -1.0, 1.0);
  vec4 farPoint = u_IWVP * vec4(v_ndc, 1.0, 1.0);
  Ray ray;
  ray.origin = nearPoint.xyz / nearPoint.w;
  ray.direction = farPoint.xyz / farPoint.w - ray.origin;
  vec3 inverse = 1.0 / ray.direction;
  vec3 t0 = -ray.origin * inverse;
  vec3 t1 = (1.0 - ray.origin) * inverse;
  vec3 tMin = min(t0, t1);
  vec3 tMax = max(t0, t1);
  ray.tNear = max(max(max(tMin.x, tMin.y), tMin.z), 0.0);
  ray.tFar = min(min(min(tMax.x, tMax.y), tMax.z), texelFetch(u_depth, ivec2(gl_FragCoord.xy), 0).r);
  return ray;
}

// What the bricks in front of this one left at this pixel (premultiplied).
vec4 InFront() {
#ifdef GL_EXT_shader_framebuffer_fetch
  return o_color;
#else
  return texelFetch(u_texture, ivec2(gl_FragCoord.xy), 0);
#endif
}

// Length of the ray inside the brick, in voxels.
float VoxelLength(Ray ray) {
  return length(ray.direction * (ray.tFar - ray.tNear) * vec3(textureSize(u_voxels, 0)));
}

// Voxels per fine cell of u_range along each axis; a coarse cell joins
// 2 x 2 x 2 cells u_rangeCoarse times over.
const float kRangeCell = 4.0;

// The coarse level rays step over wide empty space with: 16 voxels a cell,
// or the coarsest the grid has (0 when it has no coarser level).
int CoarseRangeLevel() {
  return clamp(u_rangeCoarse, 0, 2);
}

// A ray's samples in units of fine range cells: sample i of a ray sampled at
// tNear + (i + 0.5) dt lies at q0 + i dq. Set up once per ray, so a turn that
// looks at a cell only multiplies and adds.
struct CellWalk {
  vec3 q0;
  vec3 dq;
  vec3 inverse;  // 1 / dq, huge where the ray is parallel to an axis
  vec3 side;     // 1 where the ray leaves a cell by its upper face
  ivec3 lastFine;   // highest cell index of the fine level
  ivec3 lastCoarse; // and of the coarse level
  int coarse;    // the coarse level (0: none)
  float coarseSize;  // fine cells per coarse cell along each axis
  float coarseInverse;  // and its reciprocal (exact: a power of two)
  int steps;
};

CellWalk CellWalkOf(Ray ray, float dt, int steps) {
  vec3 scale = vec3(textureSize(u_voxels, 0)) / kRangeCell;
  CellWalk walk;
  walk.q0 = (ray.origin + ray.direction * (ray.tNear + 0.5 * dt)) * scale;
  walk.dq = ray.direction * dt * scale;
  walk.inverse = mix(1.0 / walk.dq, vec3(1e30), equal(walk.dq, vec3(0.0)));
  walk.side = step(0.0, walk.dq);
  walk.coarse = CoarseRangeLevel();
  walk.coarseSize = float(1 << walk.coarse);
  walk.coarseInverse = 1.0 / walk.coarseSize;
  ivec3 cells = max(u_rangeCells, ivec3(1));
  walk.lastFine = cells - 1;
  walk.lastCoarse = max(cells >> walk.coarse, ivec3(1)) - 1;
  walk.steps = steps;
  return walk;
}

// The fine or (coarse true) the coarse cell of sample i: its value range,
// and the index of the first sample past it (at least i + 1), so a caller
// can step over a cell none of whose samples can show.
struct Cell {
  vec2 range;
  int end;
};

Cell SampleCell(CellWalk walk, int i, bool coarse) {
  float size = coarse ? walk.coarseSize : 1.0;  // fine cells per cell
  vec3 q = walk.q0 + float(i) * walk.dq;
  vec3 cell = floor(q * (coarse ? walk.coarseInverse : 1.0));
  Cell result;
  // The last coarse cell also covers the cells left over past it. Both kinds
  // are read from level 0, the coarse ones from the slices after the fine.
  ivec3 at = clamp(ivec3(cell), ivec3(0), coarse ? walk.lastCoarse : walk.lastFine);
  at.z += coarse ? walk.lastFine.z + 1 : 0;
  result.range = texelFetch(u_range, at, 0).rg;
  // The sample index where the ray leaves the cell, from sample 0.
  vec3 exits = ((cell + walk.side) * size - walk.q0) * walk.inverse;
  float exit = min(min(exits.x, exits.y), exits.z);
  result.end = max(int(min(ceil(exit), float(walk.steps))), i + 1);
  return result;
}

int StepCount(Ray ray) {
  return clamp(int(ceil(VoxelLength(ray) * max(u_quality, 0.1))), 1, 4096);
}

bool Visible(vec3 p) {
#ifdef ROI
  // Only the region box is drawn: the sample in the volume's normalised
  // coordinates, then in the box's unit cube.
  vec3 inBox = (u_roiITransform * vec4(u_bbMin + p * (u_bbMax - u_bbMin), 1.0)).xyz;
  if (any(lessThan(inBox, vec3(0.0))) || any(greaterThan(inBox, vec3(1.0)))) return false;
#endif
#ifdef CUT_PLANE
  for (int i = 0; i < min(u_planeSize, 10); ++i) {
    if (dot(u_planeList[i], vec4(p, 1.0)) < 0.0) return false;
  }
#endif
  return true;
}

// brightness x ((v - window.low) / window width)^contrast inside the threshold
// range, 0 outside it.
float Ramp(float v, vec2 threshold, vec2 window, float contrast, float brightness) {
  if (v < threshold.x || v > threshold.y) return 0.0;
  float x = clamp((v - window.x) / max(window.y - window.x, 1e-6), 0.0, 1.0);
  return brightness * (contrast == 1.0 ? x : pow(x, contrast));  // pow is dear per sample
}

// Per-channel intensities; channels 1 to 3 only with COLORRGB.
vec4 Intensities(vec4 v) {
#ifdef COLORRGB
  vec4 result;
  for (int c = 0; c < 4; ++c) {
    float high = min(u_threshold.y, u_thresholdHigh[c]);
    vec2 threshold = vec2(min(max(u_threshold.x, u_thresholdLow[c]), high), high);
    float windowHigh = min(u_window.y, u_windowHigh[c]);
    vec2 window = vec2(min(max(u_window.x, u_windowLow[c]), windowHigh), windowHigh);
    float brightness = u_brightness * (c == 3 ? u_brightnessA : u_brightnessRGB[c]);
    result[c] = Ramp(v[c], threshold, window, u_contrast * u_contrastRGBA[c], brightness);
  }
  return result;
#else
  return vec4(Ramp(v.r, u_threshold, u_window, u_contrast, u_brightness), 0.0, 0.0, 0.0);
#endif
}

// Colour of one sample: the channel mix, or a colour-map entry (the table is
// stored from value 1 down to value 0), or grey.
vec3 SampleColour(vec4 v, vec4 intensity) {
#if defined(COLORRGB)
  return (u_colorMatrix * intensity).rgb;
#elif defined(COLORMAP)
  float x = clamp((v.r - u_window.x) / max(u_window.y - u_window.x, 1e-6), 0.0, 1.0);
  return texture(u_colormap, vec2(0.5, 1.0 - x)).rgb * intensity.r;
#else
  return vec3(intensity.r);
#endif
}

// The ray in the painted mask's unit cube: q(t) = origin + t * direction.
struct MaskRay {
  vec3 origin;
  vec3 direction;
};

MaskRay MaskRayOf(Ray ray) {
  mat4 toMask = mat4(1.0);
  if (u_maskType <= 0.5) {
    // The brick's cube in the volume's normalised coordinates, then the mask's.
    vec3 extent = u_bbMax - u_bbMin;
    toMask = u_roiITransform * mat4(vec4(extent.x, 0.0, 0.0, 0.0), vec4(0.0, extent.y, 0.0, 0.0),
                                    vec4(0.0, 0.0, extent.z, 0.0), vec4(u_bbMin, 1.0));
  }
  MaskRay result;
  result.origin = (toMask * vec4(ray.origin, 1.0)).xyz;
  result.direction = mat3(toMask) * ray.direction;
  return result;
}

// The painted mask value at q in the mask's unit cube; 0 outside the mask.
uint MaskValue(vec3 q) {
  if (!(all(greaterThanEqual(q, vec3(0.0))) && all(lessThan(q, vec3(1.0))))) return 0u;
  return uint(texelFetch(u_mask, ivec3(q * vec3(textureSize(u_mask, 0))), 0).r * 65535.0 + 0.5);
}

// A painted sample's colour: a hue per mask id (the lowest id of a set),
// as bright as the sample.
vec3 MaskTint(vec3 colour, float strength, uint mask) {
  float id = float(u_overlapMask != 0 ? findLSB(mask) + 1 : int(mask));
  vec3 hue = clamp(abs(fract(id * 0.618034 + vec3(0.0, 2.0, 1.0) / 3.0) * 6.0 - 3.0) - 1.0, 0.0, 1.0);
  return mix(colour, hue * strength, 0.6);
}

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

// The tracing tool's assisted placement, apart from GL: where the bright
// structure in a 512 x 512 byte image of the patch in front of the
// controller is, and how wide it is.
//
// The centre is the intensity centroid with weights v^4 (so the brightest
// structure dominates faint background); the width is the radius D of the
// disc whose radial profile matches: every ring j around the centre gets the
// median of its non-zero values (rings too sparse for a median get none),
// and D = sqrt(2 * sum(j^3 q_j) / sum(j q_j)) with q_j the median's fourth
// power. A uniform disc of radius r gives sqrt(r (r - 1)).
//
// Threads: the working storage (2 MiB of rings) is allocated once per
// thread and reused, so a call allocates nothing after the first.
#pragma once

#include <cstddef>
#include <cstdint>

struct TracingPatch {
  static constexpr int kSize = 512;
  int cx = kSize / 2;  // centroid column, truncated
  int cy = kSize / 2;  // centroid row, truncated
  // Disc radius in pixels; not finite when no ring holds a median (a few
  // faint pixels only): such a patch must place nothing.
  float d = 5.0f;
};

// pixels: rows of `stride` bytes; only the first kSize x kSize are read (a
// smaller image is read as it is). An image without any non-zero pixel
// answers the patch centre and 5 pixels.
TracingPatch AnalyseTracingPatch(const uint8_t* pixels, int width, int height, size_t stride);

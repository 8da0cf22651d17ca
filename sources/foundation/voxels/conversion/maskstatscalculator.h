// MaskStatsCalculator: per-label statistics of a mask over a project's
// voxels: count, volume, centroid and, per channel, minimum, maximum, sum,
// mean and sample variance. Either the whole volume (time point 0, finest
// level, the source's size without the pyramid's padding) with the
// project's painted mask octree, or the box of one stored
// region of interest with that region's mask raster. Label 0 (unpainted) is
// measured like any other.
//
// One pass over the box; each voxel updates its label's entry in a dense
// table of every 16-bit label, so neither a run of one label nor a new label
// costs a search. Pieces (one per data block) are folded into the records
// when they end; means and variances combine exactly (integer sums for 8-
// and 16-bit data, pairwise Welford otherwise), so partial results are
// consistent while the measurement runs and after a stop.
//
// A calculator measures once. Status: 0 not started, 1 calculating, 2
// finished, 3 stopped, 4 failed (unreadable blocks, an unsupported data
// type or a back end without synchronous reads); a failed or stopped
// measurement never stays at 1.
//
// Threads: Calculate on one thread; Stop, the status, the counters and
// GetResults from any other thread while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "projectfileio/projectio.h"

enum MaskStatsStatus : int32_t {
  MSS_NOT_STARTED = 0,
  MSS_CALCULATING = 1,
  MSS_FINISHED = 2,
  MSS_STOPPED = 3,
  MSS_FAILED = 4,
};

struct MaskStat {
  int32_t maskId = 0;
  uint64_t voxelCount = 0;
  double voxelVolumes = 0.0;
  // Per channel (R, G, B, A): sumSqrs is the sum of squared deviations from
  // the mean (Welford's M2), variance = M2 / (n - 1).
  double minR = 0.0, maxR = 0.0, sumR = 0.0, meanR = 0.0, sumSqrsR = 0.0, varianceR = 0.0;
  double minG = 0.0, maxG = 0.0, sumG = 0.0, meanG = 0.0, sumSqrsG = 0.0, varianceG = 0.0;
  double minB = 0.0, maxB = 0.0, sumB = 0.0, meanB = 0.0, sumSqrsB = 0.0, varianceB = 0.0;
  double minA = 0.0, maxA = 0.0, sumA = 0.0, meanA = 0.0, sumSqrsA = 0.0, varianceA = 0.0;
  // Mean position relative to the centre of the measured box, in voxels.
  double centroidX = 0.0, centroidY = 0.0, centroidZ = 0.0;
  int32_t numChannels = 0;  // 0 for half-float data
  glm::dvec3 voxelPositionsFromCenterSum{0.0};
};

class MaskStatsCalculator {
 public:
  explicit MaskStatsCalculator(ProjectIO::Project project);
  MaskStatsCalculator(const MaskStatsCalculator& other);
  MaskStatsCalculator(MaskStatsCalculator&& other) noexcept;
  MaskStatsCalculator& operator=(const MaskStatsCalculator& other);
  MaskStatsCalculator& operator=(MaskStatsCalculator&& other) noexcept;
  ~MaskStatsCalculator();

  // Measures on the calling thread. useMaskOctree: the whole volume with the
  // mask octree file (experiment unused); else the region regionIndex of the
  // experiment with its stored mask. False when refused (not new), stopped
  // or failed.
  bool Calculate(const std::string& experiment, bool useMaskOctree, int regionIndex = 0);
  // Ends a running measurement at the next row of voxels (status 3); before
  // Calculate it makes Calculate refuse.
  void Stop();
  MaskStatsStatus GetMaskStatisticsStatus() const { return MaskStatsStatus(m_status.load()); }
  uint64_t GetNumVoxelsProcessed() const { return m_numVoxelsProcessed.load(); }
  uint64_t GetTotalVoxelCount() const { return m_totalVoxelCount.load(); }
  // The records so far, one per label in the order first met.
  std::vector<MaskStat> GetResults() const;

  // Writes the records sorted by label as CSV (header, then one line per
  // record, "\n" between lines, numbers as "%g"); no records: an empty file.
  // The file is replaced whole. False when it cannot be written.
  bool ExportResultsToCSV(const std::string& path);

 private:
  struct Measurement;
  template <typename Sample, int K>
  bool MeasurePiece(Measurement& m, const Raster& piece, const Raster& mask, glm::ivec3 maskStart, glm::ivec3 q);
  void Fold(Measurement& m);
  // Takes over another calculator's project, status, counters and results.
  void Assign(ProjectIO::Project project, const MaskStatsCalculator& counters, std::vector<MaskStat> results);

  ProjectIO::Project m_project;
  std::atomic<int32_t> m_status{MSS_NOT_STARTED};
  std::atomic<uint64_t> m_numVoxelsProcessed{0};
  std::atomic<uint64_t> m_totalVoxelCount{0};
  mutable std::mutex m_resultsMutex;
  std::vector<MaskStat> m_results;  // guarded by m_resultsMutex
};

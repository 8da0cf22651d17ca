// ConversionDriver: turns a volume served by a DataProvider into the block
// pyramid of a project.
//
// The finest level is read block by block (or through slabs of whole planes
// when the source cannot read boxes), every coarser level is built by halving
// its eight children, and each block goes to the project's AddBlock. Hosts
// poll GetPercentage (0..100) and the elapsed and remaining time from any
// thread while the work runs.
//
// A handle shares one implementation; the last handle to go waits for a
// running asynchronous conversion before the implementation ends.
//
// Failure: a source that cannot be read, a block the project refuses or
// cannot write, a cancellation, end the operation early. It still ends with
// the percentage at 100 (so progress loops stop), but HasFailed() is true,
// GetLastError() says why, and a new project is not finalised: its block file
// is removed so that no half project opens as valid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"

// The pyramid a whole conversion builds for a source size.
struct ConversionGeometry {
  glm::ivec3 blockSize{0};
  glm::ivec3 paddedSize{0};
  int pyramidHeight = 0;
  int blockCountPerFrame = 0;
  // Work units of one frame: one per leaf, eight per coarser block.
  int workTotalPerFrame = 0;

  static ConversionGeometry ForSourceSize(glm::ivec3 sourceSize);
  // The same tree over an existing block size and height.
  static ConversionGeometry ForProject(glm::ivec3 blockSize, int pyramidHeight);
};

class ConversionDriver {
 public:
  explicit ConversionDriver(bool modeDownsampling = false);
  // Shares the implementation of other and sets its flag for every sharer.
  ConversionDriver(const ConversionDriver& other, bool modeDownsampling = false);
  ConversionDriver& operator=(const ConversionDriver& other);
  ~ConversionDriver();

  void SetInput(DataProvider input);
  void SetOutput(ProjectIO::Project output);

  // A whole conversion on the calling thread; returns when it is finalised
  // (or has failed).
  void Start();
  // Start on the driver's own thread; a previous one is waited for first.
  void StartAsynchronous();
  // Appends the input as one more frame of the output project.
  void AddTimepoint();
  // Writes a piece of image data into an existing frame and rebuilds the
  // coarser blocks above it. transform maps fragment voxels to project voxels.
  void AddImageFragment(Raster fragment, glm::mat4 transform, int frame);

  // Asks a running operation to stop; it then ends as failed.
  void Cancel();
  bool HasFailed() const;
  std::string GetLastError() const;

  float GetPercentage() const;
  float GetElapsedTime() const;
  float GetRemainingTime() const;
  uint64_t GetMinimalNeededRAM() const;
  uint64_t GetFreeRAM() const;
  uint64_t GetRAMLimit() const;
  void SetRAMLimit(uint64_t limit);
  // The most voxels of one leaf block before widths are rounded to 4.
  static uint64_t GetMaxBlockSize() { return 67108864ull; }

  // Geometry of the last Start or AddTimepoint (for hosts and tests).
  ConversionGeometry GetGeometry() const;
  // The empty margin recorded for a block: voxels at the high end of each
  // axis that hold no source data.
  glm::ivec3 GetMargin(int blockId) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

// IFilter: a GPU image filter of automatic counting. Inputs are set through
// the filter's own setters; Process runs it and returns the result raster.
#pragma once

#include <memory>

#include "foundation/voxels/raster.h"
#include "qxframework/qxassert.h"

class IFilter {
 public:
  virtual ~IFilter() = default;
  virtual std::shared_ptr<Raster> Process() = 0;
  // No filter runs asynchronously yet: these only report the misuse.
  virtual void ProcessAsync() { VXASSERT(false, "No async implemented"); }
  virtual bool IsAsyncDone() { VXASSERT(false, "No asyc implemented"); return false; }
  virtual void WaitAsync() { VXASSERT(false, "No async implemented"); }
};

// Hand-written helpers for Python users, beside the generated module: the
// bridge between Raster blocks and numpy arrays, the "python" folder on the
// module search list, a few placeholders, and the module `logger` that takes
// over Python's standard output and error streams.
//
// The array functions need a running interpreter (the embedding host's or the
// one that imported the module) and the caller must hold its lock; without
// one they throw std::runtime_error, since an array cannot outlive the
// interpreter that made it. Bad arrays throw std::invalid_argument.
#pragma once

#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"

// CPython's object type, without its header.
struct _object;
typedef _object PyObject;

namespace Pyvoxenta {

// A new array (z, y, x, channels), or (z, y, x) without channels, of the
// raster's element type, holding a packed copy of its voxels.
PyObject* GetRasterAsNumpyArray(const Raster& raster, bool withChannels = true);
// Runs nothing; "".
std::string RunPythonScript(const std::string& script, const std::vector<std::string>& arguments);

}  // namespace Pyvoxenta

// A raster holding a copy of a C-contiguous array of shape (z, y, x) or
// (z, y, x, channels) with 1 to 4 channels of uint8, uint16, uint32, float32
// or float16 elements.
Raster GetRasterFromNumpyArray(PyObject* array);
// Appends the program's "python" folder to sys.path.
void InitSkimage();
// Computes nothing: an empty raster.
Raster SLIC(const Raster& image, const Raster& mask, const glm::vec3& spacing, float compactness, int segments);
// "".
std::string GetPackageVersionString(std::string package);

// The initialisation entry of the module `logger`: makes the module and
// installs it as sys.stdout and sys.stderr.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_logger();

// A sheet-like sample for the ray caster: a 64^3 volume (z, y, x) that is
// zero but for the slab rows y 24..39, whose voxels hold random values with
// about a fifth of them zero (holes). numpy writes it as a TIFF and as .npy;
// the TIFF is converted into a project of voxel size 1 with a sample weight
// of 2 and a sample gray-level total of 5,000,000.
#pragma once

#include <cstdint>
#include <string>

namespace vxtest {

struct SlabProject {
  std::string path;  // the project's folder
  std::string npy;   // the volume as numpy saved it
};

// Builds the slab of that numpy type ("uint8", "uint16") in folder under
// name, with the unit and the median filter size (0 keeps the project's
// default); fails the test on error.
// Converts a TIFF stack into a new project folder/name (closed again);
// returns the project's folder. Fails the test on error.
std::string ConvertTiffToProject(const std::string& tiff, const std::string& folder, const std::string& name);

SlabProject MakeSlabProject(const std::string& folder, const std::string& name, const std::string& dtype,
                            const std::string& unit, uint16_t median = 0);

}  // namespace vxtest

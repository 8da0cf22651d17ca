/*
 * Creates a reader for one file format, opens it and wraps it in a DataProvider. The factories
 * differ only in the reader type and the open call, which they pass as a lambda to one shared
 * template that decides between a filled and an empty provider.
 */
#include "foundation/voxels/readerfactories.h"

#include "foundation/voxels/czireader.h"
#include "foundation/voxels/dicomreader.h"
#include "foundation/voxels/hdf5reader.h"
#include "foundation/voxels/jpegreader.h"
#include "foundation/voxels/lifreader.h"
#include "foundation/voxels/olympusreader.h"
#include "foundation/voxels/pngreader.h"
#include "foundation/voxels/tiffreader.h"

namespace {

// The provider over the reader when its open succeeded, else an empty one.
template <typename Reader, typename Open>
DataProvider Provide(Open open) {
  // The reader is held by a shared_ptr from the start, so it is freed both when open returns false
  // and when it throws.
  auto reader = std::make_shared<Reader>();
  if (!open(*reader)) return DataProvider();
  return DataProvider(std::move(reader));
}

}  // namespace

DataProvider OpenTIFF(std::string path) {
  // The comma operator drops the result of OpenFile and reports success, so an exception is the
  // only way this open can fail; it leaves through Provide before a provider is built.
  return Provide<TIFFReader>([&](TIFFReader& r) { return r.OpenFile(path), true; });
}

DataProvider OpenTIFFs(std::vector<std::string> files, bool multiPage) {
  return Provide<TIFFReader>([&](TIFFReader& r) { return r.OpenFiles(files, multiPage), true; });
}

DataProvider OpenPNGs(std::vector<std::string> files) {
  // The lambda captures files by reference, which holds because Provide calls it before this
  // function returns.
  return Provide<PNGReader>([&](PNGReader& r) { return r.OpenFiles(files); });
}

DataProvider OpenJPEGs(std::vector<std::string> files) {
  return Provide<JPEGReader>([&](JPEGReader& r) { return r.OpenFiles(files); });
}

DataProvider OpenHDF5(std::string path) {
  return Provide<HDF5Reader>([&](HDF5Reader& r) { return r.OpenFile(path); });
}

DataProvider OpenOlympus(std::string path) {
  return Provide<OlympusReader>([&](OlympusReader& r) { return r.OpenFile(path); });
}

DataProvider OpenDICOMs(std::vector<std::string> files) {
  return Provide<DICOMReader>([&](DICOMReader& r) { return r.OpenFiles(files); });
}

DataProvider OpenLIF(std::string path) {
  return Provide<LIFReader>([&](LIFReader& r) { return r.OpenFile(path); });
}

DataProvider OpenCZI(std::string path) {
  return Provide<CZIReader>([&](CZIReader& r) { return r.OpenFile(path); });
}

// Reader factories: each makes one reader, opens it with the file or file
// list given and returns it inside a DataProvider.
//
// A reader whose open failed is not handed out: the factory returns an empty
// provider (Valid() false) and the reader's own log lines say why. The TIFF
// reader reports failures by exception, which passes to the caller.
// Factories may run on any thread; each makes its own reader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/nd2reader.h"

DataProvider OpenTIFF(std::string path);
DataProvider OpenTIFFs(std::vector<std::string> files, bool multiPage);
DataProvider OpenPNGs(std::vector<std::string> files);
DataProvider OpenJPEGs(std::vector<std::string> files);
DataProvider OpenHDF5(std::string path);
DataProvider OpenOlympus(std::string path);
DataProvider OpenDICOMs(std::vector<std::string> files);
DataProvider OpenLIF(std::string path);
DataProvider OpenCZI(std::string path);

inline DataProvider OpenNd2(std::string path) {
  auto reader = std::make_shared<Nd2Reader>();
  reader->OpenFile(path);
  if (!reader->LastOpenFileSucceeded()) return DataProvider();
  return DataProvider(std::move(reader));
}

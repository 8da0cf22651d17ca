// A scripted stand-in for the ND2 library layer: files are described by
// attributes, metadata and loops set by the test; plane i of the sequence has
// every byte of row y equal to (i * 16 + y) & 0xFF. Records the calls made.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/nd2/nd2sdk.h"

namespace vxtest {

class FakeNd2Sdk : public Nd2::Sdk {
 public:
  std::string attributes;  // JSON text
  std::string metadata;    // JSON text; empty gives null
  std::vector<std::pair<std::string, uint32_t>> loops;
  std::vector<uint32_t> fetched;  // sequence indices asked for
  uint32_t failingIndex = 0xFFFFFFFF;
  int openFiles = 0;
  int strings = 0;  // texts handed out and not yet freed

  bool RuntimePresent() const override { return true; }
  std::string MissingRuntimeMessage() const override { return std::string(); }
  Nd2::FileHandle Lim_FileOpenForReadUtf8(const std::string& path) override {
    if (path.find("missing") != std::string::npos) return 0;
    ++openFiles;
    return 42;
  }
  void Lim_FileClose(Nd2::FileHandle) override { --openFiles; }
  char* Lim_FileGetAttributes(Nd2::FileHandle) override { return Text(attributes); }
  char* Lim_FileGetMetadata(Nd2::FileHandle) override { return metadata.empty() ? nullptr : Text(metadata); }
  void Lim_FileFreeString(char* text) override {
    --strings;
    std::free(text);
  }
  uint32_t Lim_FileGetCoordSize(Nd2::FileHandle) override { return static_cast<uint32_t>(loops.size()); }
  uint32_t Lim_FileGetCoordInfo(Nd2::FileHandle, uint32_t d, char* type, size_t size) override {
    std::snprintf(type, size, "%s", loops[d].first.c_str());
    return loops[d].second;
  }
  size_t Lim_InitPicture(Nd2::Picture* p, uint32_t w, uint32_t h, uint32_t bits, uint32_t comps) override {
    p->width = w;
    p->height = h;
    p->bitsPerComponent = bits;
    p->components = comps;
    const size_t bytes = (bits + 7) / 8 * comps;
    p->widthBytes = (bytes * w + 3) / 4 * 4;
    p->size = p->widthBytes * h;
    p->imageData = std::calloc(p->size, 1);
    return p->size;
  }
  Nd2::Result Lim_FileGetImageData(Nd2::FileHandle, uint32_t index, Nd2::Picture* p) override {
    fetched.push_back(index);
    if (index == failingIndex) return Nd2::LIM_ERR_UNEXPECTED;
    for (uint32_t y = 0; y < p->height; ++y) {
      std::memset(static_cast<char*>(p->imageData) + y * p->widthBytes, static_cast<int>((index * 16 + y) & 0xFF),
                  p->widthBytes);
    }
    return Nd2::LIM_OK;
  }
  void Lim_DestroyPicture(Nd2::Picture* p) override {
    std::free(p->imageData);
    *p = Nd2::Picture();
  }

 private:
  char* Text(const std::string& s) {
    ++strings;
    char* t = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
  }
};

}  // namespace vxtest

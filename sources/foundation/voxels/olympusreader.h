// OlympusReader: Olympus image files (".oir", ".vsi") through the Olympus
// image-access library (platform/olympus). Nothing is cached: every getter
// and block read asks the library again.
//
// A file holds groups, each with resolution levels, each with areas; the
// reader serves one area (group 0, level 0, area 0 unless another is
// chosen), so lower levels and overview areas never overwrite the image.
//
// Readers share the library: the first one initialises it, the last one
// terminates it. Create, open and destroy readers on one thread; block reads
// hold no lock of their own.
#pragma once

#include <string>
#include <vector>

#include "foundation/voxels/ireader.h"
#include "platform/olympus/imageaccess.h"

class OlympusReader : public IReader {
 public:
  OlympusReader();
  ~OlympusReader() override;
  // Copies would share the library handles.
  OlympusReader(const OlympusReader&) = delete;
  OlympusReader& operator=(const OlympusReader&) = delete;

  // Opens the file (UTF-8 path). False when the library gives no accessor or
  // no file (always so without the library's runtime).
  bool OpenFile(const std::string& path);
  // The area served by the getters and block reads.
  void SelectArea(int group, int level, int area);

  using IReader::ReadBlock;
  // The box of the frame, one slot per included channel (all enabled
  // channels when none are included). The part outside the image stays zero.
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  // (width, height, "ZSTACK" positions or 1); (0, 0, 1) when nothing answers.
  glm::ivec3 GetSize() const override;
  // "TIMELAPSE" positions, or 1.
  int GetFrameCount() const override;
  ProjectIO::DataType GetDataType() const override;
  // The included count when set, else the enabled channels of the area.
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return true; }
  // UTF-8 names of the enabled channels.
  std::vector<std::string> GetChannelNames() override;
  void SetIncludedChannels(const std::vector<int>& channels) override;
  bool HasWindow() const override { return false; }

  static int s_instanceCount;

 private:
  // The selected area, opened; released on destruction.
  class Area;

  void CloseAccessor();

  int m_channelCount = 0;
  Olympus::Handle m_accessor = 0;
  Olympus::Handle m_file = 0;
  int m_group = 0;
  int m_level = 0;
  int m_area = 0;
};

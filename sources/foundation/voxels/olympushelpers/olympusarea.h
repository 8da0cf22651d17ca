// Queries of one area of an Olympus file through the image-access library:
// image size, axes, channels, regions of interest, one fetched image, and
// the axis positions of a frame. Each object is built for one area and
// dropped after use; texts are copied out before their property is released.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/olympus/imageaccess.h"

struct OlympusImageSize {
  OlympusImageSize() = default;
  OlympusImageSize(Olympus::Handle accessor, Olympus::Handle area);
  int width = 0;
  int height = 0;
};

struct OlympusAxisInfo {
  int32_t maxSize = 0;  // positions along the axis
};

class OlympusAxisMap {
 public:
  OlympusAxisMap() = default;
  OlympusAxisMap(Olympus::Handle accessor, Olympus::Handle area);
  explicit OlympusAxisMap(std::map<std::u16string, OlympusAxisInfo> axes) : m_axes(std::move(axes)) {}

  bool Has(const std::u16string& name) const { return m_axes.count(name) != 0; }
  // 0 when the axis is absent.
  int MaxSize(const std::u16string& name) const;

 private:
  std::map<std::u16string, OlympusAxisInfo> m_axes;
};

struct OlympusChannelInfo {
  OlympusChannelInfo() = default;
  OlympusChannelInfo(Olympus::Handle accessor, Olympus::Handle area);
  std::vector<std::u16string> enabledIds;                   // one per channel
  std::vector<std::vector<std::u16string>> imageChannelIds;  // per enabled channel
  std::vector<std::u16string> names;                        // per image channel id read
  std::vector<int> depths;                                  // bytes per sample, same order
  std::vector<int> firstName;  // per enabled channel: index of its first name, -1 for none
};

class OlympusRoiList {
 public:
  OlympusRoiList() = default;
  OlympusRoiList(Olympus::Handle accessor, Olympus::Handle area);
  explicit OlympusRoiList(std::vector<std::u16string> types) : m_types(std::move(types)) {}

  bool HasLineRoi() const { return Has(u"LineROI") || Has(u"FreeLineROI"); }
  bool HasMappingRoi() const { return Has(u"MappingROI"); }
  bool HasMultiPointRoi() const { return Has(u"MultiPointROI"); }
  bool HasPointRoi() const { return Has(u"PointROI"); }

 private:
  bool Has(const std::u16string& type) const;
  std::vector<std::u16string> m_types;
};

// One image of an area at given axis positions, and its pixels.
class FrameManager {
 public:
  FrameManager(Olympus::Handle accessor, Olympus::Handle area, const std::u16string& imageChannelId,
               const Olympus::AxisPosition* positions, int count);
  ~FrameManager();
  FrameManager(const FrameManager&) = delete;
  FrameManager& operator=(const FrameManager&) = delete;

  bool HasImage() const { return m_hImage != 0; }
  // The pixels of the rectangle, rows unpadded; empty when there are none.
  const std::vector<unsigned char>& GetImageBody(const Olympus::Rect& rect);

 private:
  Olympus::Handle m_accessor = 0;
  Olympus::Handle m_area = 0;
  std::u16string m_imageChannelId;
  std::vector<Olympus::AxisPosition> m_positions;
  Olympus::Handle m_hImage = 0;
  Olympus::Rect m_rect;
  std::vector<unsigned char> m_body;
};

// The axis positions of one image of a frame (at most three); returns their count.
int SelectFrameAxes(const OlympusRoiList& rois, const OlympusAxisMap& axes, int lambdaIndex, int zIndex, int frame,
                    Olympus::AxisPosition positions[3]);

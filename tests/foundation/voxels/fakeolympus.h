// A scripted Olympus image-access library for the reader tests: files made
// of groups, levels and areas held in memory, every image call logged, and
// every handle counted so that leaks show.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/olympus/imageaccess.h"

namespace vxtest {

// One area as the test scripts it. GetAreaProperty answers from these fields, and the sizes and
// depths here are all that describe its images, as the pixels are computed on request.
struct FakeOlympusArea {
  int tag = 0;  // goes into every pixel, so tests see which area was read
  int width = 0;
  int height = 0;
  std::vector<std::pair<std::u16string, int>> axes;  // name, maxSize
  struct Channel {
    std::u16string id;
    std::vector<std::u16string> imageIds;  // empty: the channel is its own image channel
  };
  std::vector<Channel> channels;
  // Also decides which images exist: GetImage fails for an id without an entry here. The depth is
  // in bytes per sample.
  std::map<std::u16string, std::pair<std::u16string, int>> channelInfo;  // image id -> name, depth
  std::vector<std::u16string> roiTypes;
};

// One GetImage request. It is logged before the id is checked, so refused requests appear too. The
// image object keeps a copy, from which GetImageBody computes the pixels.
struct FakeImageCall {
  int areaTag;
  std::u16string imageId;
  std::vector<Olympus::AxisPosition> positions;
};

// Handles are keys into m_objects: a getter that succeeds adds an entry and the matching release
// removes it. Where a call needs the object behind a handle it uses at(), so a released or unknown
// handle throws std::out_of_range instead of returning a status.
class FakeOlympusLibrary : public Olympus::ImageAccess {
 public:
  // groups[g][level][area]
  std::vector<std::vector<std::vector<FakeOlympusArea>>> groups;
  std::vector<FakeImageCall> imageCalls;
  // Rectangles asked for with a buffer. Calls that only ask for the size are left out, while one
  // whose buffer is too small is logged before it fails.
  std::vector<Olympus::Rect> bodyRects;
  int initializeCalls = 0;
  int terminateCalls = 0;

  // The fake installs itself as the library while it lives. The destructor sets a null pointer and
  // does not bring back an earlier library, so fakes must not overlap in time, and readers must be
  // done with the library before the fake goes.
  FakeOlympusLibrary() { Olympus::SetImageAccess(this); }
  ~FakeOlympusLibrary() override { Olympus::SetImageAccess(nullptr); }

  // Counts live handles of every kind together, so it returns to 0 only when each accessor, file,
  // group, area, property and image has been released.
  int Outstanding() const { return static_cast<int>(m_objects.size()); }

  // The value of sample (x, y) of an image; depth bytes, little-endian.
  static uint32_t Sample(int areaTag, const std::u16string& imageId, const std::vector<Olympus::AxisPosition>& axes,
                         int64_t x, int64_t y) {
    // Unsigned arithmetic wraps by definition, so large tags and coordinates are fine. With a
    // depth of 1 only the low byte is kept; it moves by 177 modulo 256 for a step in x and by 55
    // for a step in y, so neighbouring pixels still differ.
    uint32_t h = static_cast<uint32_t>(areaTag) * 1000003u;
    for (char16_t c : imageId) h = h * 31u + c;
    // Multiplying before each addition makes the order of the positions count, so a test must list
    // the axes in the order in which the reader passes them.
    for (const auto& a : axes) h = h * 131u + static_cast<uint32_t>(a.axis * 97 + a.index);
    return h + static_cast<uint32_t>(x) * 2654435761u + static_cast<uint32_t>(y) * 40503u;
  }

  int32_t Initialize(int32_t) override { return ++initializeCalls, Olympus::STATUS_OK; }
  int32_t Terminate() override { return ++terminateCalls, Olympus::STATUS_OK; }
  int32_t GetAccessor(const char16_t* path, Olympus::Handle* accessor) override {
    *accessor = New(Object{Object::ACCESSOR});
    m_paths[*accessor] = path;
    return Olympus::STATUS_OK;
  }
  // Zeroing the caller's handle makes a second release through the same variable harmless, since 0
  // is not a key of the table.
  int32_t ReleaseAccessor(Olympus::Handle* accessor) override { return Free(*accessor), *accessor = 0, 0; }
  int32_t Connect(Olympus::Handle) override { return Olympus::STATUS_OK; }
  int32_t Disconnect(Olympus::Handle) override { return Olympus::STATUS_OK; }
  int32_t Open(Olympus::Handle accessor, const char16_t* path, int32_t, Olympus::Handle* file) override {
    *file = 0;
    // A path with "missing" anywhere in it, folder names included, plays the file that cannot be
    // opened. Any other path opens, and its content comes from groups whatever the path says.
    if (std::u16string(path).find(u"missing") != std::u16string::npos) return Olympus::STATUS_FAILED;
    *file = New(Object{Object::FILE});
    return Olympus::STATUS_OK;
  }
  int32_t Close(Olympus::Handle, Olympus::Handle file) override { return Free(file), 0; }
  int32_t GetNumOfGroups(Olympus::Handle, Olympus::Handle, int32_t* count) override {
    *count = static_cast<int32_t>(groups.size());
    return 0;
  }
  int32_t GetGroup(Olympus::Handle, Olympus::Handle, int32_t index, Olympus::Handle* group) override {
    *group = 0;
    if (index < 0 || index >= static_cast<int>(groups.size())) return Olympus::STATUS_FAILED;
    Object o{Object::GROUP};
    // Only the index is kept, so the level and area calls look the group up in groups each time.
    o.group = index;
    *group = New(o);
    return 0;
  }
  int32_t ReleaseGroup(Olympus::Handle, Olympus::Handle group) override { return Free(group), 0; }
  int32_t GetNumOfLevels(Olympus::Handle, Olympus::Handle group, int32_t* count) override {
    *count = static_cast<int32_t>(groups[m_objects.at(group).group].size());
    return 0;
  }
  int32_t GetNumOfArea(Olympus::Handle, Olympus::Handle group, int32_t level, int32_t* count) override {
    *count = static_cast<int32_t>(groups[m_objects.at(group).group][level].size());
    return 0;
  }
  int32_t GetArea(Olympus::Handle, Olympus::Handle group, int32_t level, int32_t index,
                  Olympus::Handle* area) override {
    *area = 0;
    const auto& levels = groups[m_objects.at(group).group];
    if (level < 0 || level >= static_cast<int>(levels.size()) || index < 0 ||
        index >= static_cast<int>(levels[level].size())) {
      return Olympus::STATUS_FAILED;
    }
    Object o{Object::AREA};
    // Points into groups, so a test must not add or remove groups, levels or areas while an area
    // or image handle is open: a vector that grows would leave the pointer dangling.
    o.area = &levels[level][index];
    *area = New(o);
    return 0;
  }
  int32_t ReleaseArea(Olympus::Handle, Olympus::Handle area) override { return Free(area), 0; }

  // Collects the values under their names in a new property object. Failures return before New is
  // called, so the handle stays 0 and there is nothing to release.
  int32_t GetAreaProperty(Olympus::Handle, Olympus::Handle areaHandle, const char16_t* name,
                          const Olympus::ParameterBlock* parameters, Olympus::Handle* property) override {
    *property = 0;
    const FakeOlympusArea& area = *m_objects.at(areaHandle).area;
    std::u16string argument;
    if (parameters && parameters->count == 1) {
      // The parameter's value is taken as a pointer to a null-terminated UTF-16 string: the axis,
      // channel, image or ROI that is asked about.
      argument = reinterpret_cast<const char16_t*>(parameters->parameters[0].value);
    }
    Object o{Object::PROPERTY};
    auto& values = o.values;
    const std::u16string key = name;
    if (key == u"ImageSize") {
      values[u"size"].push_back(Pair(area.width, area.height));
    } else if (key == u"Axes") {
      for (const auto& a : area.axes) values[u"axisName"].push_back(Text(o, a.first));
    } else if (key == u"AxisInfo") {
      const auto found = std::find_if(area.axes.begin(), area.axes.end(), [&](auto& a) { return a.first == argument; });
      if (found == area.axes.end()) return Olympus::STATUS_FAILED;
      values[u"maxSize"].push_back(Int(found->second));
    } else if (key == u"EnabledChannelIdList") {
      for (const auto& c : area.channels) values[u"id"].push_back(Text(o, c.id));
    } else if (key == u"ImageChannelIdList") {
      // An id that matches no channel leaves the list empty. The call still succeeds and gives a
      // handle that must be released; it is GetPropertyValue that then fails.
      for (const auto& c : area.channels) {
        if (c.id != argument) continue;
        if (c.imageIds.empty()) values[u"id"].push_back(Text(o, c.id));
        for (const auto& id : c.imageIds) values[u"id"].push_back(Text(o, id));
      }
    } else if (key == u"ChannelInfo") {
      const auto found = area.channelInfo.find(argument);
      if (found == area.channelInfo.end()) return Olympus::STATUS_FAILED;
      values[u"name"].push_back(Text(o, found->second.first));
      values[u"depth"].push_back(Int(found->second.second));
    } else if (key == u"ImagingROIList") {
      // The ids are made from the position: roi0, roi1 and so on. ImagingROIInfo builds the same
      // strings to find the type, so the two branches must change together.
      for (size_t i = 0; i < area.roiTypes.size(); ++i) values[u"id"].push_back(Text(o, u"roi" + Digits(i)));
    } else if (key == u"ImagingROIInfo") {
      for (size_t i = 0; i < area.roiTypes.size(); ++i) {
        if (argument == u"roi" + Digits(i)) values[u"type"].push_back(Text(o, area.roiTypes[i]));
      }
    } else {
      return Olympus::STATUS_FAILED;
    }
    *property = New(std::move(o));
    return 0;
  }
  int32_t GetPropertyValue(Olympus::Handle, Olympus::Handle property, const char16_t* name,
                           Olympus::PropertyValue* buffer, int32_t capacity, int32_t* count) override {
    const auto& values = m_objects.at(property).values;
    const auto found = values.find(name);
    const int32_t n = found == values.end() ? 0 : static_cast<int32_t>(found->second.size());
    *count = n;
    // The count is always the full number, even if the buffer is smaller: with 3 values and a
    // capacity of 2, two are copied and 3 is reported. A name without values gives n = 0, which
    // also keeps the loop off the end iterator.
    for (int32_t i = 0; buffer && i < std::min(n, capacity); ++i) buffer[i] = found->second[i];
    return n ? 0 : Olympus::STATUS_FAILED;
  }
  int32_t ReleaseProperty(Olympus::Handle, Olympus::Handle property) override { return Free(property), 0; }

  int32_t GetImage(Olympus::Handle, Olympus::Handle areaHandle, const char16_t* imageId,
                   const Olympus::AxisPosition* positions, int32_t count, Olympus::Handle* image) override {
    *image = 0;
    const FakeOlympusArea& area = *m_objects.at(areaHandle).area;
    imageCalls.push_back({area.tag, imageId, std::vector<Olympus::AxisPosition>(positions, positions + count)});
    if (!area.channelInfo.count(imageId)) return Olympus::STATUS_FAILED;
    Object o{Object::IMAGE};
    o.area = &area;
    o.call = imageCalls.back();
    *image = New(std::move(o));
    return 0;
  }
  int32_t ReleaseImage(Olympus::Handle, Olympus::Handle image) override { return Free(image), 0; }
  int32_t GetImageBody(Olympus::Handle, Olympus::Handle image, const Olympus::Rect* rect, unsigned char* buffer,
                       uint64_t bufferSize, uint64_t* size) override {
    const Object& o = m_objects.at(image);
    // GetImage gives a handle only for ids found in channelInfo, so this lookup succeeds as long
    // as the test leaves the map alone.
    const int depth = o.area->channelInfo.at(o.call.imageId).second;
    *size = static_cast<uint64_t>(rect->width * rect->height * depth);
    // A null buffer asks for the size only: 16 x 8 samples of depth 2 give 256 bytes.
    if (!buffer) return 0;
    bodyRects.push_back(*rect);
    if (bufferSize < *size) return Olympus::STATUS_FAILED;
    for (int64_t y = 0; y < rect->height; ++y) {
      for (int64_t x = 0; x < rect->width; ++x) {
        // Samples are computed at the position in the area, not in the rectangle, so a tile holds
        // the same pixels as that part of a full read.
        const uint32_t v = Sample(o.area->tag, o.call.imageId, o.call.positions, rect->x + x, rect->y + y);
        // Takes the low bytes of the value, for example the low 16 bits at depth 2, and at most
        // the four bytes that v has.
        std::memcpy(buffer + (y * rect->width + x) * depth, &v, std::min(depth, 4));
      }
    }
    return 0;
  }

 private:
  // One table entry for all kinds. Only some fields have meaning for each: group for GROUP, area
  // for AREA and IMAGE, call for IMAGE, values and texts for PROPERTY.
  struct Object {
    enum Kind { ACCESSOR, FILE, GROUP, AREA, PROPERTY, IMAGE } kind;
    int group = 0;
    const FakeOlympusArea* area = nullptr;
    std::map<std::u16string, std::vector<Olympus::PropertyValue>> values;
    // Owns the strings that the property values point to. A deque leaves its elements in place
    // when more are appended, and the shared pointer leaves them in place when New moves the
    // object into the table, so the pointers hold until the property is released.
    std::shared_ptr<std::deque<std::u16string>> texts = std::make_shared<std::deque<std::u16string>>();
    FakeImageCall call{};
  };

  static std::u16string Digits(size_t i) {
    std::u16string s;
    for (char c : std::to_string(i)) s += static_cast<char16_t>(c);
    return s;
  }
  static Olympus::PropertyValue Int(int v) {
    Olympus::PropertyValue p;
    p.pair[1] = 0;
    p.integer = v;
    return p;
  }
  static Olympus::PropertyValue Pair(int a, int b) {
    Olympus::PropertyValue p;
    p.pair[0] = a;
    p.pair[1] = b;
    return p;
  }
  static Olympus::PropertyValue Text(Object& o, const std::u16string& text) {
    o.texts->push_back(text);
    Olympus::PropertyValue p;
    p.text = o.texts->back().c_str();
    return p;
  }
  // Counts up before use, so the first handle is 0x1001. Handles are not reused after a release,
  // and none is 0, the value that failed calls leave behind.
  Olympus::Handle New(Object o) {
    const Olympus::Handle h = ++m_next;
    m_objects.emplace(h, std::move(o));
    return h;
  }
  // Erasing a handle that is not in the table does nothing.
  void Free(Olympus::Handle h) { m_objects.erase(h); }

  Olympus::Handle m_next = 0x1000;
  std::map<Olympus::Handle, Object> m_objects;
  std::map<Olympus::Handle, std::u16string> m_paths;
};

}  // namespace vxtest

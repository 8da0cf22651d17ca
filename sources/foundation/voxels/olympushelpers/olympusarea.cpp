/*
 * Turns the answers of the image-access library about one area into plain values and pixels. The
 * constructors of the size, axis, channel and region types each open short-lived Property objects,
 * often a list first and then one query per entry, and keep only copies. SelectFrameAxes combines
 * the regions and axes into the positions that name one image. FrameManager passes such positions
 * to the library, holds the image handle and fetches the pixels of a rectangle on request.
 */
#include "foundation/voxels/olympushelpers/olympusarea.h"

#include <algorithm>
#include <cstdio>
#include <new>

using Olympus::GetImageAccess;
using Olympus::Handle;

namespace {

// One area property; released on destruction.
class Property {
 public:
  Property(Handle accessor, Handle area, const char16_t* name, const char16_t* parameterName = nullptr,
           const std::u16string& parameterValue = {})
      : m_accessor(accessor) {
    Olympus::Parameter parameter;
    Olympus::ParameterBlock block;
    if (parameterName) {
      parameter.name = parameterName;
      // The library gets the address of the text as an integer. The text, the parameter and the
      // block need to live only until GetAreaProperty returns.
      parameter.value = reinterpret_cast<uintptr_t>(parameterValue.c_str());
      block.count = 1;
      block.parameters = &parameter;
    }
    // Found needs both a good status and a handle, while the destructor looks at the handle alone,
    // so one that came with an error status is released too.
    m_found = GetImageAccess().GetAreaProperty(accessor, area, name, &block, &m_property) == Olympus::STATUS_OK &&
              m_property != 0;
  }
  ~Property() {
    if (m_property) GetImageAccess().ReleaseProperty(m_accessor, m_property);
  }
  // A copy would release the same handle a second time.
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  bool Found() const { return m_found; }

  // Asks twice: without a buffer for the count, then with a buffer for the values. The final size
  // is clamped to the buffer, so with room for 4 a reported 6 gives 4 and a reported -1 gives
  // none. Text pointers inside the values should be used only while this property lives.
  std::vector<Olympus::PropertyValue> Values(const char16_t* name) const {
    std::vector<Olympus::PropertyValue> values;
    if (!m_found) return values;
    int32_t count = 0;
    GetImageAccess().GetPropertyValue(m_accessor, m_property, name, nullptr, 0, &count);
    if (count <= 0) return values;
    values.resize(static_cast<size_t>(count));
    int32_t filled = 0;
    GetImageAccess().GetPropertyValue(m_accessor, m_property, name, values.data(), count, &filled);
    values.resize(static_cast<size_t>(std::max(0, std::min(filled, count))));
    return values;
  }

  std::vector<std::u16string> Texts(const char16_t* name) const {
    std::vector<std::u16string> texts;
    // A null text becomes an empty string instead of being dropped, so positions in the list stay
    // the same.
    for (const auto& value : Values(name)) texts.emplace_back(value.text ? value.text : u"");
    return texts;
  }

 private:
  Handle m_accessor = 0;
  Handle m_property = 0;
  bool m_found = false;
};

}  // namespace

OlympusImageSize::OlympusImageSize(Handle accessor, Handle area) {
  const Property property(accessor, area, u"ImageSize");
  const auto values = property.Values(u"size");
  // Without an answer both sides keep their default of 0.
  if (!values.empty()) {
    width = values[0].pair[0];
    height = values[0].pair[1];
  }
}

OlympusAxisMap::OlympusAxisMap(Handle accessor, Handle area) {
  std::vector<std::u16string> names;
  {
    const Property axes(accessor, area, u"Axes");
    names = axes.Texts(u"axisName");
  }
  for (const auto& name : names) {
    const Property info(accessor, area, u"AxisInfo", u"axisName", name);
    // An axis without info is left out, so Has is false for it. One with info but no maxSize is
    // kept with size 0: Has is then true while MaxSize gives 0, a difference that SelectFrameAxes
    // depends on.
    if (!info.Found()) continue;
    const auto values = info.Values(u"maxSize");
    m_axes[name] = OlympusAxisInfo{values.empty() ? 0 : values[0].integer};
  }
}

int OlympusAxisMap::MaxSize(const std::u16string& name) const {
  const auto found = m_axes.find(name);
  return found == m_axes.end() ? 0 : found->second.maxSize;
}

// Builds lists that are linked by index. If the first channel has two image channels and the
// second has one, all with info, names holds three entries and firstName is 0, 2.
OlympusChannelInfo::OlympusChannelInfo(Handle accessor, Handle area) {
  {
    const Property list(accessor, area, u"EnabledChannelIdList");
    enabledIds = list.Texts(u"id");
  }
  for (const auto& id : enabledIds) {
    std::vector<std::u16string> ids;
    {
      const Property images(accessor, area, u"ImageChannelIdList", u"channelId", id);
      ids = images.Texts(u"id");
    }
    // A single answer: the channel has no list of its own.
    if (ids.size() <= 1) ids = {id};
    firstName.push_back(-1);
    for (const auto& imageId : ids) {
      const Property info(accessor, area, u"ChannelInfo", u"channelId", imageId);
      // An id without info adds no name or depth but stays in imageChannelIds, so positions there
      // need not match those in names.
      if (!info.Found()) continue;
      const auto name = info.Texts(u"name");
      const auto depth = info.Values(u"depth");
      if (firstName.back() < 0) firstName.back() = static_cast<int>(names.size());
      names.push_back(name.empty() ? std::u16string() : name[0]);
      depths.push_back(depth.empty() ? 0 : depth[0].integer);
    }
    imageChannelIds.push_back(std::move(ids));
  }
}

OlympusRoiList::OlympusRoiList(Handle accessor, Handle area) {
  std::vector<std::u16string> ids;
  {
    const Property list(accessor, area, u"ImagingROIList");
    ids = list.Texts(u"id");
  }
  for (const auto& id : ids) {
    const Property info(accessor, area, u"ImagingROIInfo", u"roiId", id);
    const auto type = info.Texts(u"type");
    // A region without a type is left out of the list.
    if (!type.empty()) m_types.push_back(type[0]);
  }
}

bool OlympusRoiList::Has(const std::u16string& type) const {
  for (const auto& t : m_types) {
    if (t == type) return true;
  }
  return false;
}

// Keeps its own copy of the positions and at most 256 units of the channel id. A negative count is
// taken as none. Failure shows as a zero handle, so callers ask HasImage before reading.
FrameManager::FrameManager(Handle accessor, Handle area, const std::u16string& imageChannelId,
                           const Olympus::AxisPosition* positions, int count)
    : m_accessor(accessor), m_area(area), m_imageChannelId(imageChannelId.substr(0, 256)),
      m_positions(positions, positions + std::max(0, count)) {
  GetImageAccess().GetImage(accessor, area, m_imageChannelId.c_str(), m_positions.data(),
                            static_cast<int32_t>(m_positions.size()), &m_hImage);
}

FrameManager::~FrameManager() {
  if (m_hImage) GetImageAccess().ReleaseImage(m_accessor, m_hImage);
}

// The first call asks for the size, the second fills the buffer; each failure leaves the body
// empty. The returned reference is to a member, valid until the next call or the end of this
// object.
const std::vector<unsigned char>& FrameManager::GetImageBody(const Olympus::Rect& rect) {
  m_rect = rect;
  m_body.clear();
  uint64_t size = 0;
  const int32_t status = GetImageAccess().GetImageBody(m_accessor, m_hImage, &m_rect, nullptr, 0, &size);
  if (status != Olympus::STATUS_OK) {
    std::printf("Error:GetImageBody: error code: %d\n", status);
    return m_body;
  }
  if (size == 0) return m_body;
  try {
    m_body.resize(static_cast<size_t>(size));
  } catch (const std::exception& failure) {
    std::printf("exception %s\n", failure.what());
    m_body.clear();
    return m_body;
  }
  uint64_t filled = 0;
  if (GetImageAccess().GetImageBody(m_accessor, m_hImage, &m_rect, m_body.data(), size, &filled) !=
      Olympus::STATUS_OK) {
    // Cleared so that a failed read cannot pass for an image of zeros.
    m_body.clear();
  }
  return m_body;
}

// The region type decides first, in the order point, mapping, line; the axis sizes count only when
// none of these is present. With no regions, 10 Z positions, 5 times and no lambda, the result is
// Z then time, count 2. No branch puts more than three entries, the size of the array.
int SelectFrameAxes(const OlympusRoiList& rois, const OlympusAxisMap& axes, int lambdaIndex, int zIndex, int frame,
                    Olympus::AxisPosition positions[3]) {
  const int L = axes.MaxSize(u"LAMBDA");
  const int Z = axes.MaxSize(u"ZSTACK");
  const int T = axes.MaxSize(u"TIMELAPSE");
  const bool hasL = axes.Has(u"LAMBDA");
  const bool hasZ = axes.Has(u"ZSTACK");
  const bool hasT = axes.Has(u"TIMELAPSE");
  int count = 0;
  const auto put = [&](Olympus::AxisCode code, int index) {
    positions[count].axis = code;
    positions[count].unused = 0;
    positions[count].index = index;
    ++count;
  };
  if (rois.HasPointRoi() || rois.HasMultiPointRoi()) {
    put(Olympus::AXIS_TIME, frame);
  } else if (rois.HasMappingRoi()) {
    if (hasZ) put(Olympus::AXIS_Z, zIndex);
    put(Olympus::AXIS_TIME, frame);
  } else if (rois.HasLineRoi()) {
    // A line region in an area with a lambda axis yields no positions, so the count is 0.
    if (!hasL) {
      if (hasZ) put(Olympus::AXIS_Z, zIndex);
      if (hasT) put(Olympus::AXIS_TIME, frame);
    }
  } else {
    if (L != 0) put(Olympus::AXIS_LAMBDA, lambdaIndex);
    if (Z != 0) put(Olympus::AXIS_Z, zIndex);
    if (T != 0) put(Olympus::AXIS_TIME, frame);
    // With no axis to name, the image is still addressed by one time position.
    if (L == 0 && Z == 0 && T == 0) put(Olympus::AXIS_TIME, frame);
  }
  return count;
}

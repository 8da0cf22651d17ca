/*
 * Builds lazy filters over voxel readers: a filter is itself a reader that keeps its inputs by
 * shared pointer and computes nothing until a block is asked for. Both ReadBlock overloads lead to
 * the filter's Read, which fetches the same box, frame and layer from the inputs through ReadInput
 * and passes the rasters to a Raster operation. Questions about size, type or layers go to the
 * first input unless a filter overrides them. Filters can be chained, since the factories at the
 * end take and return a DataProvider. They check for a reader first, because the filters
 * dereference their inputs without a null test.
 */
#include "foundation/voxels/imageprocessing/filters/readerfilters.h"

#include <algorithm>
#include <utility>

#include "qxframework/qxassert.h"

// ---- Operator ----

Operator::Operator(std::shared_ptr<IReader> input) : m_input(std::move(input)) {}
Operator::~Operator() = default;

// Layer 0 goes through the overload without a layer argument, so an input asked only for full
// resolution never sees the layered call. Operator's own short overload puts the 0 back, so a
// chain of filters keeps the layer unchanged from end to end.
Raster Operator::ReadInput(IReader& input, glm::ivec3 offset, glm::ivec3 size, int frame,
                           int resolutionLayer) {
  return resolutionLayer == 0 ? input.ReadBlock(offset, size, frame)
                              : input.ReadBlock(offset, size, frame, resolutionLayer);
}

// Both overloads end in Read, so a filter implements its work once. An override of Read has to
// handle layer 0 as well as the coarser ones.
Raster Operator::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) {
  return Read(offset, size, frame, resolutionLayer);
}

Raster Operator::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  return Read(offset, size, frame, 0);
}

// These answers come from the first input alone. A filter whose Read changes one of them, such as
// the data type or channel count, must override the matching getter, or callers will interpret the
// raster by the wrong description.
glm::ivec3 Operator::GetSize() const { return m_input->GetSize(); }
int Operator::GetFrameCount() const { return m_input->GetFrameCount(); }
glm::vec3 Operator::GetVoxelDimensions(std::string unit) {
  return m_input->GetVoxelDimensions(std::move(unit));
}
glm::vec3 Operator::GetVoxelDimensions() { return m_input->GetVoxelDimensions(); }
ProjectIO::DataType Operator::GetDataType() const { return m_input->GetDataType(); }
ProjectIO::Channels Operator::GetChannelsCount() const { return m_input->GetChannelsCount(); }
bool Operator::HasSupportOfArbitraryReads() const { return m_input->HasSupportOfArbitraryReads(); }
int Operator::GetResolutionLayersCount() const { return m_input->GetResolutionLayersCount(); }
bool Operator::HasWindow() const { return m_input->HasWindow(); }
std::string Operator::GetWindowString() const { return m_input->GetWindowString(); }

// ---- Channel combiners ----

namespace {

// Adds up what the inputs report at the time of the call, so nothing is cached: inputs of 1 and 2
// channels give 3. The cast is needed because the sum is an int and the interface returns the
// enum.
ProjectIO::Channels SumChannels(std::initializer_list<const IReader*> inputs) {
  int sum = 0;
  for (const IReader* input : inputs) sum += static_cast<int>(input->GetChannelsCount());
  return static_cast<ProjectIO::Channels>(sum);
}

// A layer exists only when every input has it.
int MinLayers(std::initializer_list<const IReader*> inputs) {
  // -1 marks that no input has been looked at yet; starting from 0 would make the minimum 0 for
  // ordinary counts. With counts 5, 3 and 4 the value goes 5, 3, 3.
  int layers = -1;
  for (const IReader* input : inputs) {
    const int count = input->GetResolutionLayersCount();
    layers = layers < 0 ? count : std::min(layers, count);
  }
  return layers;
}

}  // namespace

ChannelCombiner2::ChannelCombiner2(std::shared_ptr<IReader> a, std::shared_ptr<IReader> b)
    : Operator(std::move(a)), m_input2(std::move(b)) {}

// The first input is shared as by a copy; the further inputs move over.
ChannelCombiner2::ChannelCombiner2(ChannelCombiner2&& other) noexcept
    : Operator(other), m_input2(std::move(other.m_input2)) {}

// Inside the function, other is an lvalue, so the base assignment copies and leaves other its
// first input. Its m_input2 is then null, and since the count and read methods dereference that
// pointer, a moved-from combiner may only be assigned to or destroyed.
ChannelCombiner2& ChannelCombiner2::operator=(ChannelCombiner2&& other) noexcept {
  Operator::operator=(other);
  m_input2 = std::move(other.m_input2);
  return *this;
}

ProjectIO::Channels ChannelCombiner2::GetChannelsCount() const {
  return SumChannels({m_input.get(), m_input2.get()});
}

// Overrides the forwarded count because Read passes the layer to both inputs. With 5 and 3 layers
// it reports 3, which keeps callers to layers 0 to 2.
int ChannelCombiner2::GetResolutionLayersCount() const {
  return MinLayers({m_input.get(), m_input2.get()});
}

// Both inputs get the same box and frame, while size, frame count and data type are reported from
// the first one, so the second must match it in these. The rasters go to Combine in constructor
// order, whichever is read first.
Raster ChannelCombiner2::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  Raster b = ReadInput(*m_input2, offset, size, frame, layer);
  Raster a = ReadInput(*m_input, offset, size, frame, layer);
  return Raster::Combine(std::move(a), std::move(b));
}

ChannelCombiner3::ChannelCombiner3(std::shared_ptr<IReader> a, std::shared_ptr<IReader> b,
                                   std::shared_ptr<IReader> c)
    : Operator(std::move(a)), m_input2(std::move(b)), m_input3(std::move(c)) {}

ChannelCombiner3::ChannelCombiner3(ChannelCombiner3&& other) noexcept
    : Operator(other), m_input2(std::move(other.m_input2)), m_input3(std::move(other.m_input3)) {}

ChannelCombiner3& ChannelCombiner3::operator=(ChannelCombiner3&& other) noexcept {
  Operator::operator=(other);
  m_input2 = std::move(other.m_input2);
  m_input3 = std::move(other.m_input3);
  return *this;
}

ProjectIO::Channels ChannelCombiner3::GetChannelsCount() const {
  return SumChannels({m_input.get(), m_input2.get(), m_input3.get()});
}

int ChannelCombiner3::GetResolutionLayersCount() const {
  return MinLayers({m_input.get(), m_input2.get(), m_input3.get()});
}

// All three blocks are in memory together before Combine runs, so a large box costs the sum of the
// inputs.
Raster ChannelCombiner3::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  Raster c = ReadInput(*m_input3, offset, size, frame, layer);
  Raster b = ReadInput(*m_input2, offset, size, frame, layer);
  Raster a = ReadInput(*m_input, offset, size, frame, layer);
  return Raster::Combine(std::move(a), std::move(b), std::move(c));
}

ChannelCombiner4::ChannelCombiner4(std::shared_ptr<IReader> a, std::shared_ptr<IReader> b,
                                   std::shared_ptr<IReader> c, std::shared_ptr<IReader> d)
    : Operator(std::move(a)),
      m_input2(std::move(b)),
      m_input3(std::move(c)),
      m_input4(std::move(d)) {}

ChannelCombiner4::ChannelCombiner4(ChannelCombiner4&& other) noexcept
    : Operator(other),
      m_input2(std::move(other.m_input2)),
      m_input3(std::move(other.m_input3)),
      m_input4(std::move(other.m_input4)) {}

// Must list each further input: one left out would keep pointing at the old reader while the
// others change, mixing channels of different sources.
ChannelCombiner4& ChannelCombiner4::operator=(ChannelCombiner4&& other) noexcept {
  Operator::operator=(other);
  m_input2 = std::move(other.m_input2);
  m_input3 = std::move(other.m_input3);
  m_input4 = std::move(other.m_input4);
  return *this;
}

ProjectIO::Channels ChannelCombiner4::GetChannelsCount() const {
  return SumChannels({m_input.get(), m_input2.get(), m_input3.get(), m_input4.get()});
}

int ChannelCombiner4::GetResolutionLayersCount() const {
  return MinLayers({m_input.get(), m_input2.get(), m_input3.get(), m_input4.get()});
}

// As in the smaller combiners, the reads run one after another on the calling thread, and moving
// the rasters into Combine spares a copy of each block.
Raster ChannelCombiner4::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  Raster d = ReadInput(*m_input4, offset, size, frame, layer);
  Raster c = ReadInput(*m_input3, offset, size, frame, layer);
  Raster b = ReadInput(*m_input2, offset, size, frame, layer);
  Raster a = ReadInput(*m_input, offset, size, frame, layer);
  return Raster::Combine(std::move(a), std::move(b), std::move(c), std::move(d));
}

// ---- Single-input filters ----

ChannelExtracter::ChannelExtracter(std::shared_ptr<IReader> input, int channel)
    : Operator(std::move(input)), m_channel(channel) {}

// Fixed at one channel whatever the input holds, matching the raster that Read returns.
ProjectIO::Channels ChannelExtracter::GetChannelsCount() const { return ProjectIO::SingleChannel; }

// The input is read with all its channels and the rest are dropped afterwards, so extracting one
// channel costs as much reading as the full block. Several extracters over one input each read it
// again.
Raster ChannelExtracter::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  return ReadInput(*m_input, offset, size, frame, layer).ExtractChannel(m_channel);
}

ColorInverse::ColorInverse(std::shared_ptr<IReader> input) : Operator(std::move(input)) {}

// Keeps the input's type and channel count, so no getter is overridden.
Raster ColorInverse::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  return ReadInput(*m_input, offset, size, frame, layer).Inverse();
}

ConverterTo16Bit::ConverterTo16Bit(std::shared_ptr<IReader> input) : Operator(std::move(input)) {}

// Has to agree with the conversion in Read, as callers learn the voxel type from here without
// reading a block. The other two converters follow the same rule.
ProjectIO::DataType ConverterTo16Bit::GetDataType() const { return ProjectIO::UINT16; }

Raster ConverterTo16Bit::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  return ReadInput(*m_input, offset, size, frame, layer).ConvertTo16Bit();
}

ConverterToFloat::ConverterToFloat(std::shared_ptr<IReader> input) : Operator(std::move(input)) {}

ProjectIO::DataType ConverterToFloat::GetDataType() const { return ProjectIO::FLOAT; }

Raster ConverterToFloat::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  return ReadInput(*m_input, offset, size, frame, layer).ConvertToFloat();
}

ConvertorTo8Bit::ConvertorTo8Bit(std::shared_ptr<IReader> input) : Operator(std::move(input)) {}

ProjectIO::DataType ConvertorTo8Bit::GetDataType() const { return ProjectIO::UINT8; }

Raster ConvertorTo8Bit::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  return ReadInput(*m_input, offset, size, frame, layer).ConvertTo8Bit();
}

LinearTransform::LinearTransform(std::shared_ptr<IReader> input, float scale, float offset)
    : Operator(std::move(input)), m_scale(scale), m_offset(offset) {}

// Scale and offset are fixed at construction and applied anew to each block. The reported data
// type stays that of the input; for a different one, chain a converter.
Raster LinearTransform::Read(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) {
  return ReadInput(*m_input, offset, size, frame, layer).LinearTransform(m_scale, m_offset);
}

// ---- Factories ----

namespace {

// Asserts once for the whole list, not per provider, and also returns the result, so the factories
// can still back out where the assertion does not stop the program.
bool AllValid(std::initializer_list<const DataProvider*> providers) {
  bool valid = true;
  for (const DataProvider* p : providers) valid = valid && p->Valid();
  VXASSERT(valid, "Filter input has no reader");
  return valid;
}

}  // namespace

// An invalid input yields an empty DataProvider, which the next factory in a chain rejects in
// turn, so callers need only test the final result. The order of the arguments becomes the order
// handed to Combine.
DataProvider Combine2(DataProvider a, DataProvider b) {
  if (!AllValid({&a, &b})) return DataProvider();
  return DataProvider(std::make_shared<ChannelCombiner2>(a.GetReader(), b.GetReader()));
}

DataProvider Combine3(DataProvider a, DataProvider b, DataProvider c) {
  if (!AllValid({&a, &b, &c})) return DataProvider();
  return DataProvider(
      std::make_shared<ChannelCombiner3>(a.GetReader(), b.GetReader(), c.GetReader()));
}

DataProvider Combine4(DataProvider a, DataProvider b, DataProvider c, DataProvider d) {
  if (!AllValid({&a, &b, &c, &d})) return DataProvider();
  return DataProvider(std::make_shared<ChannelCombiner4>(a.GetReader(), b.GetReader(),
                                                         c.GetReader(), d.GetReader()));
}

// The factory reads no voxels; the channel number is only stored and first used when a block is
// read.
DataProvider ExtractChannel(DataProvider p, int channel) {
  if (!AllValid({&p})) return DataProvider();
  return DataProvider(std::make_shared<ChannelExtracter>(p.GetReader(), channel));
}

DataProvider Invert(DataProvider p) {
  if (!AllValid({&p})) return DataProvider();
  return DataProvider(std::make_shared<ColorInverse>(p.GetReader()));
}

DataProvider ConvertTo16Bit(DataProvider p) {
  if (!AllValid({&p})) return DataProvider();
  return DataProvider(std::make_shared<ConverterTo16Bit>(p.GetReader()));
}

DataProvider ConvertToFloat(DataProvider p) {
  if (!AllValid({&p})) return DataProvider();
  return DataProvider(std::make_shared<ConverterToFloat>(p.GetReader()));
}

DataProvider ConvertTo8Bit(DataProvider p) {
  if (!AllValid({&p})) return DataProvider();
  return DataProvider(std::make_shared<ConvertorTo8Bit>(p.GetReader()));
}

// Each call wraps the reader once more, so two calls in a row apply both transforms one after the
// other, the inner one first.
DataProvider ApplyTransform(DataProvider p, float scale, float offset) {
  if (!AllValid({&p})) return DataProvider();
  return DataProvider(std::make_shared<LinearTransform>(p.GetReader(), scale, offset));
}

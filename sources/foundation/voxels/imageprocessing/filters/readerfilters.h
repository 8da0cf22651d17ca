// Reader filters: readers that wrap other readers and change what they deliver
// block by block (combine channels, pick one, invert, convert the component
// kind, scale and shift). Each read reads the same block from the inputs and
// applies one Raster operation; nothing is cached.
//
// A filter passes on its first input's voxel size and resolution layers: a
// layer read reads that layer from every input. Filters hold no lock and no
// mutable state; they are as thread-safe as their inputs.
#pragma once

#include <memory>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/ireader.h"

// Base of all filters: forwards the description of the first input.
class Operator : public IReader {
 public:
  explicit Operator(std::shared_ptr<IReader> input);
  Operator(const Operator&) = default;
  Operator& operator=(const Operator&) = default;
  ~Operator() override;

  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override;
  glm::vec3 GetVoxelDimensions(std::string unit) override;
  glm::vec3 GetVoxelDimensions() override;
  ProjectIO::DataType GetDataType() const override;
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override;
  int GetResolutionLayersCount() const override;
  bool HasWindow() const override;
  std::string GetWindowString() const override;

 protected:
  // The filtered block of the given layer.
  virtual Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) = 0;
  // Reads one input; layer 0 through the plain read.
  static Raster ReadInput(IReader& input, glm::ivec3 offset, glm::ivec3 size, int frame,
                          int resolutionLayer);

  std::shared_ptr<IReader> m_input;
};

// Channels of the first input, then of the second. The sum is not capped at 4:
// more than four channels are reported by every read.
class ChannelCombiner2 : public Operator {
 public:
  ChannelCombiner2(std::shared_ptr<IReader> a, std::shared_ptr<IReader> b);
  ChannelCombiner2(const ChannelCombiner2&) = default;
  ChannelCombiner2& operator=(const ChannelCombiner2&) = default;
  ChannelCombiner2(ChannelCombiner2&& other) noexcept;
  ChannelCombiner2& operator=(ChannelCombiner2&& other) noexcept;

  ProjectIO::Channels GetChannelsCount() const override;
  int GetResolutionLayersCount() const override;

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;

 private:
  std::shared_ptr<IReader> m_input2;
};

class ChannelCombiner3 : public Operator {
 public:
  ChannelCombiner3(std::shared_ptr<IReader> a, std::shared_ptr<IReader> b,
                   std::shared_ptr<IReader> c);
  ChannelCombiner3(const ChannelCombiner3&) = default;
  ChannelCombiner3& operator=(const ChannelCombiner3&) = default;
  ChannelCombiner3(ChannelCombiner3&& other) noexcept;
  ChannelCombiner3& operator=(ChannelCombiner3&& other) noexcept;

  ProjectIO::Channels GetChannelsCount() const override;
  int GetResolutionLayersCount() const override;

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;

 private:
  std::shared_ptr<IReader> m_input2;
  std::shared_ptr<IReader> m_input3;
};

class ChannelCombiner4 : public Operator {
 public:
  ChannelCombiner4(std::shared_ptr<IReader> a, std::shared_ptr<IReader> b,
                   std::shared_ptr<IReader> c, std::shared_ptr<IReader> d);
  ChannelCombiner4(const ChannelCombiner4&) = default;
  ChannelCombiner4& operator=(const ChannelCombiner4&) = default;
  ChannelCombiner4(ChannelCombiner4&& other) noexcept;
  ChannelCombiner4& operator=(ChannelCombiner4&& other) noexcept;

  ProjectIO::Channels GetChannelsCount() const override;
  int GetResolutionLayersCount() const override;

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;

 private:
  std::shared_ptr<IReader> m_input2;
  std::shared_ptr<IReader> m_input3;
  std::shared_ptr<IReader> m_input4;
};

// One channel of the input.
class ChannelExtracter : public Operator {
 public:
  ChannelExtracter(std::shared_ptr<IReader> input, int channel);
  ProjectIO::Channels GetChannelsCount() const override;

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;

 private:
  int m_channel;
};

// The largest value of the kind minus the value (1 - v for FLOAT).
class ColorInverse : public Operator {
 public:
  explicit ColorInverse(std::shared_ptr<IReader> input);

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;
};

class ConverterTo16Bit : public Operator {
 public:
  explicit ConverterTo16Bit(std::shared_ptr<IReader> input);
  ProjectIO::DataType GetDataType() const override;

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;
};

class ConverterToFloat : public Operator {
 public:
  explicit ConverterToFloat(std::shared_ptr<IReader> input);
  ProjectIO::DataType GetDataType() const override;

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;
};

class ConvertorTo8Bit : public Operator {
 public:
  explicit ConvertorTo8Bit(std::shared_ptr<IReader> input);
  ProjectIO::DataType GetDataType() const override;

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;
};

// v * scale + offset, clamped to the range of 8- and 16-bit kinds.
class LinearTransform : public Operator {
 public:
  LinearTransform(std::shared_ptr<IReader> input, float scale, float offset);

 protected:
  Raster Read(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;

 private:
  float m_scale;
  float m_offset;
};

// Each factory wraps the providers' readers in a new filter. A provider
// without a reader is reported and gives a provider without a reader.
DataProvider Combine2(DataProvider a, DataProvider b);
DataProvider Combine3(DataProvider a, DataProvider b, DataProvider c);
DataProvider Combine4(DataProvider a, DataProvider b, DataProvider c, DataProvider d);
DataProvider ExtractChannel(DataProvider p, int channel);
DataProvider Invert(DataProvider p);
DataProvider ConvertTo16Bit(DataProvider p);
DataProvider ConvertToFloat(DataProvider p);
DataProvider ConvertTo8Bit(DataProvider p);
DataProvider ApplyTransform(DataProvider p, float scale, float offset);

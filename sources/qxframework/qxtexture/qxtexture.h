// QX::Texture: the owner of one OpenGL texture name, always held by
// std::shared_ptr; the name is deleted with the last holder (when a GL context
// is still current). QX::Texture3D is the same object bound on the 3-D target.
//
// Owners upload images themselves; the PVR reader (qxpvrreader.h) fills a
// texture from a file. OpenGL thread only.
#pragma once

#include <cstdint>
#include <memory>

namespace QX {

class FileHandle;

class Texture {
 public:
  static constexpr uint32_t kNoName = 0xFFFFFFFFu;

  static std::shared_ptr<Texture> Create();

  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  virtual ~Texture();

  // Makes unit active and binds the texture on it: the cube-map target for a
  // cube map, else 2-D. The unit is remembered for Unbind.
  virtual void Bind(int unit);
  // Binds 0 on the remembered unit (which stays the active one).
  virtual void Unbind();
  void BindMultisample(int unit);
  void UnbindMultisample();

  uint32_t GetName() const { return m_name; }
  int32_t GetWidth() const { return m_width; }
  int32_t GetHeight() const { return m_height; }
  // Levels uploaded from a file; 0 when the file was rejected.
  int32_t GetMipLevelCount() const { return m_mipLevelCount; }
  bool IsCubeMap() const { return m_cubeMap; }
  // PVR pixel format: low word (7 DXT1, 11 DXT5) and high word (non-zero:
  // uncompressed RGBA8); 0 for textures not read from a file.
  uint32_t GetPixelFormat() const { return m_pixelFormat; }
  uint32_t GetPixelFormatHigh() const { return m_pixelFormatHigh; }
  uint32_t GetColourSpace() const { return m_colourSpace; }

 protected:
  Texture() = default;
  void GenerateName();

 private:
  friend void ReadPVRTexture(Texture& texture, const FileHandle& file, bool sRGB);

  uint32_t m_pixelFormat = 0;
  uint32_t m_pixelFormatHigh = 0;
  uint32_t m_colourSpace = 0;
  int32_t m_height = 0;
  int32_t m_width = 0;
  int32_t m_mipLevelCount = 0;
  bool m_cubeMap = false;
  uint32_t m_name = kNoName;

 protected:
  int32_t m_unit = 0;
};

class Texture3D : public Texture {
 public:
  static std::shared_ptr<Texture3D> Create();

  void Bind(int unit) override;
  void Unbind() override;

 private:
  Texture3D() = default;
};

}  // namespace QX

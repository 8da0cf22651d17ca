#include "foundation/voxels/renderschemes/voxelblocktexture.h"

#include <epoxy/gl.h>

#include "configsettings/configmanager.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace {

constexpr GLenum R = GL_RED, G = GL_GREEN, B = GL_BLUE, A = GL_ALPHA, Z = GL_ZERO;

// The 32-bit unsigned types are stored as 16-bit normalised: the shaders read
// them through float samplers, and the driver converts on upload.
const VoxelBlockTexture::Format kFormats[] = {
    {GL_R8, GL_RED, GL_UNSIGNED_BYTE, {R, R, R, Z}},          // R8
    {GL_R16, GL_RED, GL_UNSIGNED_SHORT, {R, R, R, Z}},        // R16
    {GL_R16, GL_RED, GL_UNSIGNED_INT, {R, R, R, Z}},          // R32
    {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, {R, G, Z, Z}},          // RG8
    {GL_RG16, GL_RG, GL_UNSIGNED_SHORT, {R, G, Z, Z}},        // RG16
    {GL_RG16, GL_RG, GL_UNSIGNED_INT, {R, G, Z, Z}},          // RG32
    {GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, {R, G, B, Z}},        // RGB8
    {GL_RGB16, GL_RGB, GL_UNSIGNED_SHORT, {R, G, B, Z}},      // RGB16
    {GL_RGB16, GL_RGB, GL_UNSIGNED_INT, {R, G, B, Z}},        // RGB32
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, {R, G, B, A}},      // RGBA8
    {GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, {R, G, B, A}},    // RGBA16
    {GL_RGBA16, GL_RGBA, GL_UNSIGNED_INT, {R, G, B, A}},      // RGBA32
    {GL_R32F, GL_RED, GL_FLOAT, {R, R, R, Z}},                // RF
    {GL_RG32F, GL_RG, GL_FLOAT, {R, G, Z, Z}},                // RGF
    {GL_RGB32F, GL_RGB, GL_FLOAT, {R, G, B, Z}},              // RGBF
    {GL_RGBA32F, GL_RGBA, GL_FLOAT, {R, G, B, A}},            // RGBAF
    {GL_R16F, GL_RED, GL_HALF_FLOAT, {R, R, R, Z}},           // RHF
    {GL_RG16F, GL_RG, GL_HALF_FLOAT, {R, G, Z, Z}},           // RGHF
    {GL_RGB16F, GL_RGB, GL_HALF_FLOAT, {R, G, B, Z}},         // RGBHF
    {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, {R, G, B, A}},       // RGBAHF
};

const Raster& Placeholder() {
  static const Raster placeholder = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(4, 4, 4));
  return placeholder;
}

// Uploads with the rows' 4-byte padding and restores the unpack alignment.
void TexImage(const VoxelBlockTexture::Format& format, glm::ivec3 size, const void* data) {
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage3D(GL_TEXTURE_3D, 0, static_cast<GLint>(format.internalFormat), size.x, size.y, size.z, 0,
               format.format, format.type, data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

void SetSampling(GLenum filter, const uint32_t swizzle[4]) {
  const GLint values[4] = {static_cast<GLint>(swizzle[0]), static_cast<GLint>(swizzle[1]),
                           static_cast<GLint>(swizzle[2]), static_cast<GLint>(swizzle[3])};
  glTexParameteriv(GL_TEXTURE_3D, GL_TEXTURE_SWIZZLE_RGBA, values);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

}  // namespace

VoxelBlockTexture::Format VoxelBlockTexture::FormatOf(Raster::DataType type) {
  if (type < Raster::R8 || type > Raster::RGBAHF) return kFormats[Raster::R8];
  return kFormats[type];
}

void VoxelBlockTexture::Create() {
  m_texture = QX::Texture3D::Create();
  UploadPlaceholder();
}

void VoxelBlockTexture::UploadPlaceholder() {
  if (!m_texture) return;
  const Raster& placeholder = Placeholder();
  m_size = placeholder.GetSize();
  m_allocated = false;
  m_texture->Bind(0);
  const Format& format = kFormats[Raster::RGBA8];
  SetSampling(GL_NEAREST, format.swizzle);
  TexImage(format, m_size, placeholder.GetScanLinePtr(0, 0));
  m_texture->Unbind();
}

void VoxelBlockTexture::Upload(Raster raster) {
  if (!m_texture) return;
  const Raster::DataType type = raster.GetDataType();
  if (Raster::GetBytesPerVoxel(type) == 0 || !raster.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Voxel block not uploaded: type %d, size %dx%dx%d, %zu bytes",
                      static_cast<int>(type), raster.GetSize().x, raster.GetSize().y, raster.GetSize().z,
                      raster.GetDataSize());
    UploadPlaceholder();
    return;
  }
  m_size = raster.GetSize();
  m_allocated = true;
  m_texture->Bind(0);
  const Format& format = FormatOf(type);
  const GLenum filter = ConfigManager::GetVariable<bool>("interpolateVoxels") ? GL_LINEAR : GL_NEAREST;
  TexImage(format, m_size, raster.GetScanLinePtr(0, 0));
  SetSampling(filter, format.swizzle);
  m_texture->Unbind();
}

void VoxelBlockTexture::UploadBytes(Raster raster) {
  if (!m_texture) return;
  const size_t bytesPerVoxel = raster.GetBytesPerVoxel();
  if (bytesPerVoxel == 0 || !raster.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Voxel block bytes not uploaded: type %d, %zu bytes",
                      static_cast<int>(raster.GetDataType()), raster.GetDataSize());
    UploadPlaceholder();
    return;
  }
  const glm::ivec3 size = raster.GetSize();
  m_size = glm::ivec3(size.x * static_cast<int>(bytesPerVoxel), size.y, size.z);
  m_allocated = true;
  m_texture->Bind(0);
  const Format& format = kFormats[Raster::R8];
  // The byte rows keep the raster's own 4-byte padding.
  TexImage(format, m_size, raster.GetScanLinePtr(0, 0));
  SetSampling(GL_NEAREST, format.swizzle);
  m_texture->Unbind();
}

void VoxelBlockTexture::Release() { UploadPlaceholder(); }

void VoxelBlockTexture::Bind(int unit) {
  if (m_texture) m_texture->Bind(unit);
}

void VoxelBlockTexture::Unbind() {
  if (m_texture) m_texture->Unbind();
}

uint32_t VoxelBlockTexture::GetTextureID() const { return m_texture ? m_texture->GetName() : 0; }

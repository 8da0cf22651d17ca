// Off-screen renders and screen grabs: the scene drawn into the capture
// framebuffer (multisampled when configured, then resolved) and read back.
#include <epoxy/gl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "keyframemanager/keyframemanager.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvrworldtransform.h"
#include "vxapplication/panoramaconverter.h"
#include "vxapplication/vxapplication.h"

namespace {

// Safe for every pixel count, zero included, and writes exactly 3 * pixels bytes, so it also
// serves as the tail of the vector version. The buffers must not overlap in a way that lets a
// write reach a source pixel still unread.
void DropFourthBytesScalar(const unsigned char* from, unsigned char* to, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    to[3 * x] = from[4 * x];
    to[3 * x + 1] = from[4 * x + 1];
    to[3 * x + 2] = from[4 * x + 2];
  }
}

#if defined(__x86_64__)
// Sixteen pixels per round: four shuffles of four pixels each.
__attribute__((target("ssse3"))) void DropFourthBytesSSSE3(const unsigned char* from, unsigned char* to, int pixels) {
  // The indices pick bytes 0-2 of each of four pixels and skip bytes 3, 7, 11 and 15; a -1 index
  // yields a zero byte, so the upper four bytes of each result are filler.
  const __m128i keep = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  // Each store writes 16 bytes of which 12 count: the last one of a row must
  // still end inside the row.
  for (; x + 22 <= pixels; x += 16) {
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * x)), keep);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * x + 16)), keep);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * x + 32)), keep);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * x + 48)), keep);
    // The stores must run in ascending order: each begins 12 bytes after the last and overwrites
    // its four filler bytes. The filler of the fourth store is overwritten by the next round or by
    // the scalar tail.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x + 12), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x + 24), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x + 36), d);
  }
  // The loop bound always leaves pixels for this call. For a row of 512 pixels the last round
  // starts at x = 480 (480 + 22 <= 512), x ends at 496 and 16 pixels are copied here.
  DropFourthBytesScalar(from + 4 * x, to + 3 * x, pixels - x);
}
#endif

// Four-byte pixels to three-byte ones (RGBA to RGB).
void DropFourthBytes(const unsigned char* from, unsigned char* to, int pixels) {
#if defined(__x86_64__)
  // Only the one function is compiled for SSSE3, so the processor must be asked before it is
  // called; the answer is kept in a static, since this runs once per image row.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return DropFourthBytesSSSE3(from, to, pixels);
#endif
  DropFourthBytesScalar(from, to, pixels);
}

}  // namespace

// Like the two narration queries below, this answers false while there is no Core or the Core has
// no such object, so callers need no check of their own.
bool vxApplication::IsCapturing() const {
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  return keyFrames && keyFrames->GetIsCapturing();
}

bool vxApplication::IsNarrationPlaying() const {
  const NarrationPlayer* player = m_core ? m_core->GetNarrationPlayer() : nullptr;
  return player && player->GetState() == NarrationPlayer::Playing;
}

bool vxApplication::IsNarrationRestoringState() const {
  const NarrationPlayer* player = m_core ? m_core->GetNarrationPlayer() : nullptr;
  return player && player->GetIsRestoringState();
}

// Renders with the camera where it stands, but replaces its perspective, its pixel density and
// m_vrSizes and does not put them back; whoever draws next has to set its own view.
Raster vxApplication::OffScreenRender(glm::ivec2 size, bool alpha, float fov) {
  if (size.x <= 0 || size.y <= 0) {
    LOG_WITH_POSITION(LOG_WARNING, "No off-screen picture of %d x %d pixels.", size.x, size.y);
    return Raster();
  }
  if (!m_core || !m_cameraController || !m_hasGL) {
    LOG_WITH_POSITION(LOG_ERROR, "An off-screen picture needs an initialised application with a GL context.");
    return Raster();
  }
  const bool msaa = ConfigManager::GetVariable<bool>("useMSAA");
  // The single-sample buffer is sized in both cases because the read-back takes its texture; the
  // multisampled one is touched only when the setting asks for it. A non-zero result means the
  // size could not be made.
  if (m_captureFBO.Resize(size.x, size.y) != 0 ||
      (msaa && m_captureFBOMultisample.ResizeMultisample(size.x, size.y) != 0)) {
    LOG_WITH_POSITION(LOG_ERROR, "No off-screen picture of %d x %d pixels can be made here.", size.x, size.y);
    QX::FBO::BindDefault();
    return Raster();
  }
  QX::FBO& target = msaa ? m_captureFBOMultisample : m_captureFBO;
  target.Bind();

  QX::Camera* camera = m_core->GetCamera();
  // The aspect ratio comes from the picture, not from the window: 1920 x 1080 gives about 1.78, a
  // panorama face of f x f gives 1.
  camera->SetPerspective(fov, static_cast<float>(size.x) / static_cast<float>(size.y));
  camera->SetPixelsPerRadian(PixelsPerRadian(size.y, fov));
  m_vrSizes = QX::ScreenBufferSizes{size.x, size.y, size.x, size.y};

  NonGUIDraw(static_cast<int>(target.GetDepthTextureName()), msaa, false, true, IsCapturing(), fov);

  if (msaa) {
    // The resolve covers the capture, whatever the window's size (a
    // minimised window has none).
    m_captureFBO.BindForDrawing();
    m_captureFBOMultisample.BindForReading();
    // A multisampled texture cannot be read with glGetTexImage, so its samples are first resolved
    // into m_captureFBO. A resolving blit needs source and destination rectangles of the same
    // size; only colour is copied, as depth is not read back.
    glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  QX::FBO::BindDefault();
  // GrabScreen reads whatever 2D texture is bound, so this binding has to come directly before it.
  m_captureFBO.BindColorTexture(0);
  return GrabScreen(size, alpha);
}

Raster vxApplication::GrabScreen(glm::ivec2 size, bool alpha) {
  if (size.x <= 0 || size.y <= 0) return Raster();
  // The whole texture is read: a smaller image would be written past its end.
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  if (width != size.x || height != size.y) {
    LOG_WITH_POSITION(LOG_ERROR, "The bound texture has %d x %d pixels, not the %d x %d asked for.", width, height,
                      size.x, size.y);
    return Raster();
  }
  // Every byte is written below, the rows' padding included.
  Raster image = Raster::ConstructUninitialised(alpha ? Raster::RGBA8 : Raster::RGB8, glm::ivec3(size.x, size.y, 1));
  // Makes the GL pad rows to four bytes as the image does. It matters only for rows whose length
  // is not a multiple of four; RGBA rows always are.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  if (alpha) {
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.GetScanLinePtr(0, 0));
    return image;
  }
  // The capture's texels have four bytes: read as they are stored, the GL
  // copies them whole, where three-byte pixels go through its slow per-pixel
  // conversion. The fourth byte is dropped here.
  const size_t rowBytes = static_cast<size_t>(size.x) * 4;
  const size_t packed = static_cast<size_t>(size.x) * 3;
  // Rounds the packed row up to the next multiple of four: 5 pixels give 15 bytes packed and a
  // stride of 16, leaving one padding byte to clear. This must agree with the row layout of
  // Raster, or the memset in dropRows would write beyond the row.
  const size_t stride = (packed + 3) & ~size_t(3);
  auto dropRows = [&](const unsigned char* from, int firstRow, int rows) {
    for (int y = 0; y < rows; ++y) {
      unsigned char* row = image.GetScanLinePtr(firstRow + y, 0);
      DropFourthBytes(from + static_cast<size_t>(y) * rowBytes, row, size.x);
      std::memset(row + packed, 0, stride - packed);
    }
  };
  GLint texture = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
  // The sub-image call takes a texture by name and arrived in the core with GL 4.5. The default
  // texture has the name 0, which that call does not accept, so it goes through the whole-image
  // path below.
  if (texture != 0 && (epoxy_gl_version() >= 45 || epoxy_has_gl_extension("GL_ARB_get_texture_sub_image"))) {
    // Bands small enough to stay in the cache between the GL's copy and ours.
    const int bandRows = std::max(1, static_cast<int>((256u << 10) / rowBytes));
    m_grabPixels.resize(rowBytes * static_cast<size_t>(std::min(bandRows, size.y)));
    for (int y = 0; y < size.y; y += bandRows) {
      // The last band may be shorter. At 1920 x 1080 a row has 7680 bytes, so a band holds 262144
      // / 7680 = 34 rows; 31 full bands cover 1054 rows and the last one reads 26.
      const int rows = std::min(bandRows, size.y - y);
      glGetTextureSubImage(static_cast<GLuint>(texture), 0, 0, y, 0, size.x, rows, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                           static_cast<GLsizei>(rowBytes * static_cast<size_t>(rows)), m_grabPixels.data());
      dropRows(m_grabPixels.data(), y, rows);
    }
    return image;
  }
  // Without the sub-image call the texture can only be read whole, so the buffer grows to all
  // rows; for 1920 x 1080 that is about 8 MB, which the member keeps.
  m_grabPixels.resize(rowBytes * static_cast<size_t>(size.y));
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, m_grabPixels.data());
  dropRows(m_grabPixels.data(), 0, size.y);
  return image;
}

Raster vxApplication::OffScreenRenderStereoVR(glm::ivec2 size, bool /*alpha*/) {
  if (!m_core) return Raster();
  const bool phone = ConfigManager::GetVariable<std::string>("videoCaptureMode") == "Stereo for Phone";
  // Only size.x counts. A width of 4096 gives faces of 1024 pixels, or 2048 for the phone; a width
  // that does not divide evenly is rounded down, and a negative one becomes 0.
  const int f = std::max(size.x, 0) / (phone ? 2 : 4);
  const std::shared_ptr<const PanoramaConverter> table = PanoramaConverter::Shared(f, phone);
  const PanoramaConverter& converter = *table;
  const int width = converter.GetWidth();
  const int eyeHeight = phone ? converter.GetHeight() / 2 : converter.GetHeight();
  Raster result = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(width, 2 * eyeHeight, 1));
  if (converter.Empty()) return result;

  QX::Camera* camera = m_core->GetCamera();
  VoxelProject* projects[2] = {BaseProject::ToVoxelProject(m_core->GetProject()),
                               BaseProject::ToVoxelProject(m_core->GetAttachedProject())};
  const glm::vec3 p = camera->GetPosition();
  const glm::vec3 d = camera->GetDirection();
  const float w = m_core->GetVRWorldTransform()->GetRotation();
  // A tiny horizontal offset along the world's heading for the up and down views. Without it their
  // direction would be exactly vertical and would carry no heading to orient the picture by.
  const glm::vec2 t(-std::sin(w) * 0.00001f, std::cos(w) * 0.00001f);
  glm::vec2 forward(d.x, d.y);
  // Looking straight up or down has no heading: keep the world's.
  if (glm::length(forward) < 1e-6f) forward = glm::vec2(-std::sin(w), std::cos(w));
  const glm::vec3 F(glm::normalize(forward), 0.0f);
  // The heading turned a quarter clockwise seen from above: F = (0, 1) gives R = (1, 0), the
  // viewer's right.
  const glm::vec3 R(glm::normalize(glm::vec2(F.y, -F.x)), 0.0f);

  for (int eye = 0; eye < 2; ++eye) {
    // Eye 0 moves to the right and eye 1 to the left, 0.032 apart in total.
    const glm::vec3 q = p + (eye == 0 ? 0.016f : -0.016f) * R;
    camera->SetPosition(q);
    for (VoxelProject* project : projects) {
      // The octrees hold a head position of their own, so it has to follow the camera to each eye;
      // an absent project, or one that is not a voxel project, is null here.
      if (project) project->GetOctree()->SetFakeHeadPosition(q);
    }
    const struct {
      glm::vec3 target;
      int face;
    } views[6] = {{q - R, 1}, {q + R, 3}, {q + F, 2}, {q - F, 4},
                  {q + glm::vec3(t.x, t.y, 1.0f), 5}, {q + glm::vec3(t.x, t.y, -1.0f), 0}};
    std::array<Raster, 6> faces;
    // Six square views of 90 degrees enclose the eye completely. The face number, not the order of
    // the list, decides the slot, and must match the numbering in the converter's table.
    for (const auto& view : views) {
      camera->LookAt(view.target);
      // Requested without alpha, because the copy below steps through the faces three bytes per
      // pixel.
      faces[size_t(view.face)] = OffScreenRender(glm::ivec2(f, f), false, 90.0f);
    }
    bool complete = true;
    for (const Raster& face : faces) complete = complete && face.Valid();
    if (!complete) continue;  // reported by the render; the eye stays black
    Raster image = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(width, eyeHeight, 1));
    for (int y = 0; y < eyeHeight; ++y) {
      unsigned char* row = image.GetScanLinePtr(y, 0);
      for (int x = 0; x < width; ++x) {
        // The phone picture has half the table's rows, so it takes every second one: output row 10
        // reads table row 20.
        const PanoramaConverter::Entry& e = converter.At(x, phone ? 2 * y : y);
        // The fractions of u and v are cut off, so one face pixel is copied without blending.
        const unsigned char* source = faces[size_t(e.face)].GetScanLinePtr(static_cast<int>(e.v), 0) +
                                      static_cast<size_t>(static_cast<int>(e.u)) * 3;
        std::memcpy(row + size_t(x) * 3, source, 3);
      }
    }
    result.Place(image, glm::ivec3(0, eye * eyeHeight, 0));
  }
  // The camera ends in a fixed pose, not in the one it had on entry (p and d), and keeps the 90
  // degree perspective of the last face.
  camera->SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
  camera->SetPosition(glm::vec3(0.0f, 1.0f, 2.0f));
  return result;
}

void vxApplication::GenerateCubeMap() {
  if (!m_core || !m_cameraController || !m_hasGL) {
    LOG_WITH_POSITION(LOG_ERROR, "A cube map needs an initialised application with a GL context.");
    return;
  }
  constexpr int kFace = 512;
  QX::FBO target;
  // Depth too: the scene pass tests against it.
  if (target.Init(kFace, kFace, true, false, false, true) != 0) {
    LOG_WITH_POSITION(LOG_ERROR, "No %d x %d cube map face can be made here.", kFace, kFace);
    QX::FBO::BindDefault();
    return;
  }
  const struct {
    const char* file;
    glm::vec3 up, direction;
  } faces[] = {{"xp.tga", {0, 1, 0}, {1, 0, 0}},  {"xn.tga", {0, 1, 0}, {-1, 0, 0}}, {"yp.tga", {0, 0, -1}, {0, -1, 0}},
               {"yn.tga", {0, 0, 1}, {0, 1, 0}},  {"zp.tga", {0, 1, 0}, {0, 0, 1}},  {"zn.tga", {0, 1, 0}, {0, 0, -1}}};
  QX::Camera* camera = m_core->GetCamera();
  camera->SetPosition(glm::vec3(0.0f, 0.0f, 1.5f));
  m_vrSizes = QX::ScreenBufferSizes{kFace, kFace, kFace, kFace};
  constexpr size_t kPixels = size_t(kFace) * kFace;
  // One buffer serves all six files: 18 header bytes plus 786432 pixel bytes. The header is
  // written once and each face overwrites only what follows it.
  std::string tga(18 + kPixels * 3, '\0');
  // Uncompressed true colour, origin bottom left, 24 bits per pixel.
  const unsigned char header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, kFace & 255, kFace >> 8, kFace & 255, kFace >> 8,
                                    24, 0};
  // Width and height are stored low byte first: 512 becomes 0 and 2.
  std::memcpy(tga.data(), header, sizeof header);
  for (const auto& face : faces) {
    // The up vector changes with the face because the two views along the y axis would be parallel
    // to the (0, 1, 0) that the others use.
    camera->SetUpVector(face.up);
    camera->SetDirection(face.direction);
    target.Bind();
    NonGUIDraw(static_cast<int>(target.GetDepthTextureName()), false, false, true, false, 90.0f);
    QX::FBO::BindDefault();
    target.BindColorTexture(0);
    unsigned char* pixels = reinterpret_cast<unsigned char*>(tga.data()) + 18;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // BGR is the byte order of an uncompressed TGA, and the GL's bottom row first matches the
    // origin in the header, so the pixels need no rearranging.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_BGR, GL_UNSIGNED_BYTE, pixels);
    if (SWCP::detail::ReplaceFileContent(face.file, tga) != SWCP::detail::WriteResult::Written) {
      LOG_WITH_POSITION(LOG_ERROR, "The cube map face %s could not be written.", face.file);
    }
  }
  // Back to the GL's default packing, for later reads that rely on it.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
}

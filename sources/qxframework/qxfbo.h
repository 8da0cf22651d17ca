// Off-screen render targets. OpenGL thread only; no bind sets the viewport.
//
// QX::FBO: one framebuffer with a colour texture (RGB or RGBA, linear or sRGB)
// and an optional depth texture, plain or multisampled. It keeps its
// framebuffer name and textures across initialisations; only Recreate makes
// new ones. QX::FloatFBO: one single-channel 32-bit float colour texture,
// re-created from scratch on every Init.
//
// The GL context must still exist when a target holding GL objects is
// destroyed; without a current context the GL objects are left alone.
#pragma once

#include <cstdint>
#include <memory>

namespace QX {

class Texture;

class FBO {
 public:
  static constexpr uint32_t kNoName = 0xFFFFFFFFu;
  // Samples asked for by the multisample set-up; fewer when the driver offers
  // fewer.
  static constexpr int kRequestedSamples = 16;

  FBO();
  FBO(const FBO&) = delete;
  FBO& operator=(const FBO&) = delete;
  virtual ~FBO();

  // Binds the window's own framebuffer for drawing and reading.
  static void BindDefault();

  // (Re)creates the target; 0 when complete, -1 when incomplete (logged; the
  // framebuffer is left bound). A size the driver cannot hold (at most
  // MaxTargetSize per side) is refused with a log line and no GL call.
  int Init(int width, int height, bool depth, bool linear, bool alpha, bool sRGB);
  int InitMultisample(int width, int height, bool depth, bool linear, bool alpha, bool sRGB);
  // Init again with the stored flags when the size changed, keeping the
  // caller's framebuffer binding and viewport. 0 when the target is complete,
  // else -1 (an unchanged size answers for the last initialisation).
  int Resize(int width, int height);
  // The same around InitMultisample, always with depth.
  int ResizeMultisample(int width, int height);
  bool IsComplete() const { return m_complete; }

  // The largest width and height a target may have: the least of the
  // driver's texture, renderbuffer and viewport limits.
  static int MaxTargetSize();
  // New framebuffer and textures with the stored size and flags.
  void Recreate(bool multisample);

  void Bind();
  void BindForReading();
  void BindForDrawing();
  void BindColorTexture(int unit);
  // The GL name of the depth texture; 0 without one.
  uint32_t GetDepthTextureName() const;
  void AttachColorTexture(std::shared_ptr<Texture> texture);
  std::shared_ptr<Texture> GetColorTexture() const { return m_colorTexture; }
  void GetSize(int& width, int& height) const {
    width = m_width;
    height = m_height;
  }
  // Used by the next initialisation or resize.
  void SetSRGB(bool sRGB) { m_sRGB = sRGB; }

  // Samples a multisample target gets: the request clamped to what the
  // driver offers for colour (and depth) textures.
  static int SupportedSamples(bool depth);

 protected:
  uint32_t m_name = kNoName;
  std::shared_ptr<Texture> m_colorTexture;
  std::shared_ptr<Texture> m_depthTexture;
  int32_t m_width = 0;
  int32_t m_height = 0;
  bool m_depth = false;
  bool m_linear = false;
  bool m_alpha = false;
  bool m_sRGB = false;
  bool m_complete = false;  // the last initialisation made a complete target

  // Logs and answers false for a size outside 0 .. MaxTargetSize.
  static bool SizeSupported(int width, int height);

 private:
  // Prepares name and textures for an initialisation of the given kind.
  void PrepareObjects(bool multisample);
  // Whether the textures hold multisample storage (a texture cannot change
  // between the 2-D and the multisample target).
  bool m_multisampleTextures = false;
};

class FloatFBO : public FBO {
 public:
  FloatFBO() = default;
  ~FloatFBO() override;

  // (Re)creates framebuffer and texture; 0 when complete, 1 when incomplete.
  int Init(int width, int height);
  // Re-creates when the size changed, keeping the caller's framebuffer binding
  // and viewport; 0 when complete, else 1.
  int Resize(int width, int height);
  void BindTexture(int unit);

 private:
  int Create(int width, int height);

  uint32_t m_floatTexture = 0;
};

}  // namespace QX

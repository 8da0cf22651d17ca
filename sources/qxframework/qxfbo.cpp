/*
 * Builds off-screen framebuffers with their textures and rebuilds them when the size or kind
 * changes. Init and InitMultisample store the size and flags, refuse a size the driver cannot
 * hold, let PrepareObjects supply the name and textures, then allocate storage, attach it and
 * check the result. Resize, ResizeMultisample and Recreate repeat that path with stored values
 * inside a BindingGuard, because a set-up changes the framebuffer binding. FloatFBO shares the
 * name, size and completeness fields but deletes and remakes its objects in Create.
 */
#include "qxframework/qxfbo.h"

#include <epoxy/gl.h>

#include <algorithm>

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace QX {

namespace {

struct ColorFormat {
  GLenum internalFormat;
  GLenum pixelFormat;
};

// The sRGB flag changes only the stored format, while alpha changes both: alpha with sRGB gives
// GL_SRGB8_ALPHA8 and GL_RGBA.
ColorFormat ColorFormatFor(bool alpha, bool sRGB) {
  if (alpha) return {static_cast<GLenum>(sRGB ? GL_SRGB8_ALPHA8 : GL_RGBA8), GL_RGBA};
  return {static_cast<GLenum>(sRGB ? GL_SRGB8 : GL_RGB8), GL_RGB};
}

// Saves the caller's framebuffer binding and viewport; restores them when it goes.
// Read and draw bindings are kept apart: a caller may resize its copy target
// between binding a source for reading and blitting from it.
class BindingGuard {
 public:
  BindingGuard() {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_drawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_readFramebuffer);
    glGetIntegerv(GL_VIEWPORT, m_viewport);
  }
  // Runs on success and failure alike, which matters because a set-up ends with framebuffer 0
  // bound when complete and with its own framebuffer bound when not.
  ~BindingGuard() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_drawFramebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_readFramebuffer));
    glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
  }

 private:
  GLint m_drawFramebuffer = 0;
  GLint m_readFramebuffer = 0;
  GLint m_viewport[4] = {};
};

// The name becomes kNoName even when nothing could be deleted, so a second call does nothing; the
// FloatFBO and FBO destructors both rely on that. The context test comes first because
// glIsFramebuffer is itself a GL call.
void DeleteFramebuffer(uint32_t& name) {
  if (name != FBO::kNoName && Platform::HasCurrentGLContext() && glIsFramebuffer(name)) {
    const GLuint framebuffer = name;
    glDeleteFramebuffers(1, &framebuffer);
  }
  name = FBO::kNoName;
}

}  // namespace

FBO::FBO() = default;

FBO::~FBO() {
  DeleteFramebuffer(m_name);
  m_depthTexture.reset();
  m_colorTexture.reset();
}

void FBO::BindDefault() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

int FBO::MaxTargetSize() {
  GLint texture = 0, renderbuffer = 0, viewport[2] = {0, 0};
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  // The other limits can only lower the texture limit, and one that reads 0 is ignored. Limits of
  // 16384 for textures, 8192 for renderbuffers and 32768 x 32768 for the viewport give 8192.
  int limit = static_cast<int>(texture);
  for (GLint other : {renderbuffer, viewport[0], viewport[1]})
    if (other > 0) limit = std::min(limit, static_cast<int>(other));
  return std::max(limit, 0);
}

bool FBO::SizeSupported(int width, int height) {
  const int limit = MaxTargetSize();
  // An empty size is GL's to answer for (an incomplete target).
  if (width >= 0 && height >= 0 && width <= limit && height <= limit) return true;
  LOG_WITH_POSITION(LOG_ERROR, "Framebuffer of %d x %d not made: the graphics driver allows at most %d per side",
                    width, height, limit);
  return false;
}

int FBO::SupportedSamples(bool depth) {
  // Preset to the request, so a query that writes nothing leaves 16. With driver limits of 8 for
  // colour and 4 for depth the result is 4 with depth and 8 without.
  GLint colorSamples = kRequestedSamples;
  glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &colorSamples);
  int samples = std::min(kRequestedSamples, static_cast<int>(colorSamples));
  if (depth) {
    GLint depthSamples = kRequestedSamples;
    glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &depthSamples);
    samples = std::min(samples, static_cast<int>(depthSamples));
  }
  return std::max(1, samples);
}

void FBO::PrepareObjects(bool multisample) {
  if (m_name == kNoName) {
    GLuint name = 0;
    glGenFramebuffers(1, &name);
    m_name = name;
  }
  // Storage of the other kind cannot be re-specified on the same texture.
  if (multisample != m_multisampleTextures) {
    if (m_colorTexture || m_depthTexture) {
      // Nothing of the other kind may stay attached.
      glBindFramebuffer(GL_FRAMEBUFFER, m_name);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    }
    m_colorTexture.reset();
    m_depthTexture.reset();
    m_multisampleTextures = multisample;
  }
  // Textures of the same kind are kept and only get new storage, so a pointer handed out by
  // GetColorTexture still refers to the target's texture after a resize.
  if (!m_colorTexture) m_colorTexture = Texture::Create();
  if (m_depth && !m_depthTexture) m_depthTexture = Texture::Create();
}

int FBO::Init(int width, int height, bool depth, bool linear, bool alpha, bool sRGB) {
  m_width = width;
  m_height = height;
  m_depth = depth;
  m_linear = linear;
  m_alpha = alpha;
  m_sRGB = sRGB;
  m_complete = false;
  if (!SizeSupported(width, height)) return -1;
  PrepareObjects(false);

  const ColorFormat format = ColorFormatFor(alpha, sRGB);
  const GLint filter = linear ? GL_LINEAR : GL_NEAREST;
  // The texture calls below act on whatever is bound, so this must come first. The null pixel
  // pointer allocates storage with undefined contents: clear or draw before reading it.
  m_colorTexture->Bind(0);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format.internalFormat), width, height, 0,
               format.pixelFormat, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  // Only level 0 exists. GL's default minifying filter expects mipmaps and would make the texture
  // incomplete for sampling, so a filter without mipmaps must be set.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  if (depth) {
    m_depthTexture->Bind(0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, width, height, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT,
                 nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  }

  glBindFramebuffer(GL_FRAMEBUFFER, m_name);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_colorTexture->GetName(), 0);
  if (depth) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, m_depthTexture->GetName(), 0);
  }

  // Only the complete case goes back to the default framebuffer; the others log, leave the switch
  // and return -1 with m_name still bound.
  switch (glCheckFramebufferStatus(GL_FRAMEBUFFER)) {
    case GL_FRAMEBUFFER_COMPLETE:
      m_colorTexture->Unbind();
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      m_complete = true;
      return 0;
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
      LOG_WITH_POSITION(LOG_ERROR, "INCOMPLETE_ATTACHMENT");
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
      LOG_WITH_POSITION(LOG_ERROR, "MISSING_ATTACHMENT");
      break;
    case GL_FRAMEBUFFER_UNSUPPORTED:
      LOG_WITH_POSITION(LOG_ERROR, "UNSUPPORTED");
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE:
      LOG_WITH_POSITION(LOG_ERROR, "INCOMPLETE_MULTISAMPLE");
      break;
    default:
      LOG_WITH_POSITION(LOG_ERROR, "UKNOWN");
      break;
  }
  return -1;
}

int FBO::InitMultisample(int width, int height, bool depth, bool linear, bool alpha, bool sRGB) {
  m_width = width;
  m_height = height;
  m_depth = depth;
  // Stored but not applied, since multisample textures have no filter state; a later
  // Recreate(false) uses it.
  m_linear = linear;
  m_alpha = alpha;
  m_sRGB = sRGB;
  m_complete = false;
  if (!SizeSupported(width, height)) return -1;
  PrepareObjects(true);

  // One count serves both attachments, because GL calls a framebuffer incomplete when the sample
  // counts of its attachments differ. The GL_TRUE arguments ask for fixed sample locations, which
  // must agree between the attachments too.
  const GLsizei samples = SupportedSamples(depth);
  const ColorFormat format = ColorFormatFor(alpha, sRGB);
  m_colorTexture->BindMultisample(0);
  glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples, format.internalFormat, width, height, GL_TRUE);
  if (depth) {
    m_depthTexture->BindMultisample(0);
    glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples, GL_DEPTH_COMPONENT, width, height, GL_TRUE);
  }

  glBindFramebuffer(GL_FRAMEBUFFER, m_name);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE,
                         m_colorTexture->GetName(), 0);
  if (depth) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D_MULTISAMPLE,
                           m_depthTexture->GetName(), 0);
  }

  switch (glCheckFramebufferStatus(GL_FRAMEBUFFER)) {
    case GL_FRAMEBUFFER_COMPLETE:
      m_colorTexture->UnbindMultisample();
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      m_complete = true;
      return 0;
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
      LOG_WITH_POSITION(LOG_ERROR, "INCOMPLETE_ATTACHMENT");
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
      LOG_WITH_POSITION(LOG_ERROR, "MISSING_ATTACHMENT");
      break;
    case GL_FRAMEBUFFER_UNSUPPORTED:
      LOG_WITH_POSITION(LOG_ERROR, "UNSUPPORTED");
      break;
    default:
      LOG_WITH_POSITION(LOG_ERROR, "UKNOWN");
      break;
  }
  return -1;
}

int FBO::Resize(int width, int height) {
  // The stored size is that of the last attempt, even a refused one: asking again for the same
  // refused size gives -1 without another try or log line.
  if (width == m_width && height == m_height) return m_complete ? 0 : -1;
  glFlush();
  glFinish();
  BindingGuard guard;
  return Init(width, height, m_depth, m_linear, m_alpha, m_sRGB);
}

int FBO::ResizeMultisample(int width, int height) {
  if (width == m_width && height == m_height) return m_complete ? 0 : -1;
  glFlush();
  glFinish();
  BindingGuard guard;
  // Passes true instead of m_depth, and InitMultisample stores it, so later Resize or Recreate
  // calls include depth as well.
  return InitMultisample(width, height, true, m_linear, m_alpha, m_sRGB);
}

// Clearing the name and both textures makes PrepareObjects create new ones. The result code is
// dropped; IsComplete tells the outcome.
void FBO::Recreate(bool multisample) {
  glFlush();
  glFinish();
  BindingGuard guard;
  // The old framebuffer is not used by anyone else: free it with its textures.
  DeleteFramebuffer(m_name);
  m_colorTexture.reset();
  m_depthTexture.reset();
  if (multisample) {
    InitMultisample(m_width, m_height, m_depth, m_linear, m_alpha, m_sRGB);
  } else {
    Init(m_width, m_height, m_depth, m_linear, m_alpha, m_sRGB);
  }
}

uint32_t FBO::GetDepthTextureName() const { return m_depthTexture ? m_depthTexture->GetName() : 0; }

void FBO::Bind() {
  glBindFramebuffer(GL_FRAMEBUFFER, m_name);
}

void FBO::BindForReading() {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, m_name);
}

void FBO::BindForDrawing() {
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_name);
}

void FBO::BindColorTexture(int unit) {
  if (m_colorTexture) m_colorTexture->Bind(unit);
}

// The target shares ownership of the texture, and null detaches the colour attachment. On a target
// that is not multisampled, a following Init keeps this texture and replaces its storage, which
// other holders will see.
void FBO::AttachColorTexture(std::shared_ptr<Texture> texture) {
  m_colorTexture = std::move(texture);
  if (m_name == kNoName) {
    GLuint name = 0;
    glGenFramebuffers(1, &name);
    m_name = name;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, m_name);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         m_colorTexture ? m_colorTexture->GetName() : 0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

FloatFBO::~FloatFBO() {
  DeleteFramebuffer(m_name);
  // 0 means that Create has not made a texture yet, kNoName that it deleted the last one and then
  // refused the new size.
  if (m_floatTexture != 0 && m_floatTexture != kNoName && Platform::HasCurrentGLContext() &&
      glIsTexture(m_floatTexture)) {
    const GLuint texture = m_floatTexture;
    glDeleteTextures(1, &texture);
  }
}

int FloatFBO::Create(int width, int height) {
  // The old objects go before the size check, so a refused size leaves the target without a
  // framebuffer or float texture.
  DeleteFramebuffer(m_name);
  if (m_floatTexture != kNoName && glIsTexture(m_floatTexture)) {
    const GLuint texture = m_floatTexture;
    glDeleteTextures(1, &texture);
    m_floatTexture = kNoName;
  }
  m_width = width;
  m_height = height;
  m_complete = false;
  if (!SizeSupported(width, height)) return 1;
  GLuint framebuffer = 0;
  GLuint texture = 0;
  glGenFramebuffers(1, &framebuffer);
  glGenTextures(1, &texture);
  m_name = framebuffer;
  m_floatTexture = texture;

  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, width, height, 0, GL_RED, GL_FLOAT, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);

  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glBindTexture(GL_TEXTURE_2D, 0);

  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    m_complete = true;
    return 0;
  }
  LOG_WITH_POSITION(LOG_ERROR, "FAILED to init float point buffer");
  return 1;
}

int FloatFBO::Init(int width, int height) {
  return Create(width, height);
}

int FloatFBO::Resize(int width, int height) {
  if (width == m_width && height == m_height) return m_complete ? 0 : 1;
  glFlush();
  glFinish();
  BindingGuard guard;
  return Create(width, height);
}

// Leaves the given unit active, so later texture calls act on it. The float texture is kept apart
// from m_colorTexture, so BindColorTexture does not bind it.
void FloatFBO::BindTexture(int unit) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, m_floatTexture);
}

}  // namespace QX

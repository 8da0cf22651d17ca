/*
 * Runs QX::FBO and QX::FloatFBO on a real GL context and judges them by what GL reports
 * afterwards: bindings, attachment names, texture levels, pixels and log lines. A successful Init
 * leaves the window framebuffer bound, so a test has to call Bind before it asks for attachments
 * or reads pixels. Texture names saved early are compared later to tell a kept object from a new
 * one. Bindings, viewport and enable flags are global GL state, so tests set them on purpose,
 * check that a call preserved them, and put them back.
 */
#include "qxframework/qxfbo.h"

#include <epoxy/gl.h>

#include <cmath>
#include <string>
#include <vector>

#include "qxframework/qxtexture/qxtexture.h"
#include "support/glcontext.h"
#include "support/logcapture.h"

namespace {

class FBOTest : public vxtest::GLTest {
 protected:
  void TearDown() override {
    // GL calls need a current context, which a skipped test may not have. The reset comes before
    // the base class's TearDown, while the fixture is still set up.
    if (!IsSkipped()) {
      glDisable(GL_FRAMEBUFFER_SRGB);
      QX::FBO::BindDefault();
    }
    vxtest::GLTest::TearDown();
  }
};

// GL answers this query with the draw binding; 0 is the window framebuffer. The read binding can
// differ and has its own query.
GLint Binding() {
  GLint name = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &name);
  return name;
}

// Asks the framebuffer bound for drawing, so a framebuffer object must be bound: the window
// framebuffer has no such attachment points, and the query would raise a GL error and leave the
// result 0.
GLint AttachmentName(GLenum attachment) {
  GLint name = 0;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                        &name);
  return name;
}

// Reads level 0 by texture name, without binding it. That keeps the bindings under test untouched
// and works for multisample textures as well.
GLint TextureLevelParameter(GLint texture, GLenum parameter) {
  GLint value = 0;
  glGetTextureLevelParameteriv(static_cast<GLuint>(texture), 0, parameter, &value);
  return value;
}

std::vector<unsigned char> ReadRGBA(int width, int height) {
  // Four bytes per pixel, bottom row first. A row length is a multiple of 4, so GL's default row
  // alignment adds no padding and pixel i starts at 4 * i.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

TEST_F(FBOTest, EveryColourFormatClearsAndEncodesSRGB) {
  struct Case {
    bool alpha, sRGB;
    GLenum internalFormat;
  };
  const Case cases[] = {
      {true, true, GL_SRGB8_ALPHA8},
      {true, false, GL_RGBA8},
      {false, true, GL_SRGB8},
      {false, false, GL_RGB8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("alpha ") + (c.alpha ? "1" : "0") + " sRGB " + (c.sRGB ? "1" : "0"));
    QX::FBO fbo;
    // The flags are depth, linear filtering, alpha and sRGB, in this order.
    ASSERT_EQ(fbo.Init(8, 4, true, true, c.alpha, c.sRGB), 0);
    EXPECT_EQ(Binding(), 0);  // a complete init binds the window framebuffer again
    fbo.Bind();
    const GLint color = AttachmentName(GL_COLOR_ATTACHMENT0);
    EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_INTERNAL_FORMAT), static_cast<GLint>(c.internalFormat));
    EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_WIDTH), 8);
    EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_HEIGHT), 4);
    GLint filter = 0;
    glGetTextureParameteriv(static_cast<GLuint>(color), GL_TEXTURE_MIN_FILTER, &filter);
    EXPECT_EQ(filter, GL_LINEAR);
    const GLint depth = AttachmentName(GL_DEPTH_ATTACHMENT);
    EXPECT_NE(depth, 0);
    EXPECT_EQ(TextureLevelParameter(depth, GL_TEXTURE_INTERNAL_FORMAT), GL_DEPTH_COMPONENT);

    // Without sRGB writes the value is stored as given.
    glViewport(0, 0, 8, 4);
    // Stored as 8 bits, 0.5 becomes 127.5 and may round either way, hence the tolerance of 1; 0.25
    // becomes 63.75, so 64. A format without alpha reads back as opaque, 255.
    glClearColor(0.5f, 0.25f, 1.0f, 0.5f);
    glClear(GL_COLOR_BUFFER_BIT);
    std::vector<unsigned char> pixels = ReadRGBA(8, 4);
    EXPECT_NEAR(pixels[0], 128, 1);
    EXPECT_NEAR(pixels[1], 64, 1);
    EXPECT_EQ(pixels[2], 255);
    EXPECT_NEAR(pixels[3], c.alpha ? 128 : 255, 1);

    // With sRGB writes on, sRGB targets encode linear 0.5 as 188 (0.25 as 137);
    // linear targets keep the value.
    glEnable(GL_FRAMEBUFFER_SRGB);
    glClear(GL_COLOR_BUFFER_BIT);
    // Off again before the next case, whose first clear expects its values to be stored unencoded.
    glDisable(GL_FRAMEBUFFER_SRGB);
    pixels = ReadRGBA(8, 4);
    // Pixel 31 is the last of the 8 * 4 = 32, so the clear is seen to reach the far corner. Alpha
    // stays at 128 in both kinds of target, since sRGB encoding applies to the colour channels
    // only.
    EXPECT_NEAR(pixels[4 * 31 + 0], c.sRGB ? 188 : 128, 1);
    EXPECT_NEAR(pixels[4 * 31 + 1], c.sRGB ? 137 : 64, 1);
    EXPECT_NEAR(pixels[4 * 31 + 3], c.alpha ? 128 : 255, 1);
    QX::FBO::BindDefault();
  }
}

TEST_F(FBOTest, ReinitKeepsObjectsAndResizeKeepsCallerState) {
  QX::FBO fbo;
  ASSERT_EQ(fbo.Init(16, 16, true, false, true, false), 0);
  fbo.Bind();
  // The names are kept for comparison: an equal name after a later call means that the object was
  // reused.
  const GLint framebuffer = Binding();
  const GLint color = AttachmentName(GL_COLOR_ATTACHMENT0);
  const GLint depth = AttachmentName(GL_DEPTH_ATTACHMENT);
  GLint filter = 0;
  glGetTextureParameteriv(static_cast<GLuint>(color), GL_TEXTURE_MAG_FILTER, &filter);
  EXPECT_EQ(filter, GL_NEAREST);

  // A second Init without depth keeps the framebuffer and both textures; the
  // depth texture keeps its old storage.
  ASSERT_EQ(fbo.Init(32, 8, false, false, true, false), 0);
  fbo.Bind();
  EXPECT_EQ(Binding(), framebuffer);
  EXPECT_EQ(AttachmentName(GL_COLOR_ATTACHMENT0), color);
  EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_WIDTH), 32);
  // Asked by the name saved above, so the answer does not depend on whether the texture is still
  // attached.
  EXPECT_EQ(TextureLevelParameter(depth, GL_TEXTURE_WIDTH), 16);

  // SetSRGB waits for the next initialisation or resize.
  fbo.SetSRGB(true);
  EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA8);

  // Resize keeps the caller's binding and viewport.
  QX::FBO other;
  ASSERT_EQ(other.Init(4, 4, false, false, true, false), 0);
  other.Bind();
  const GLint callerBinding = Binding();
  // Four different numbers, so a value that is reset or swapped on restoring shows up.
  glViewport(1, 2, 3, 4);
  fbo.Resize(64, 48);
  EXPECT_EQ(Binding(), callerBinding);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[0], 1);
  EXPECT_EQ(viewport[1], 2);
  EXPECT_EQ(viewport[2], 3);
  EXPECT_EQ(viewport[3], 4);
  int width = 0, height = 0;
  fbo.GetSize(width, height);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  // Still the name from the first Init: the resize gives the same texture new storage, and the
  // pending sRGB flag takes effect with it.
  EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_WIDTH), 64);
  EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_INTERNAL_FORMAT), GL_SRGB8_ALPHA8);

  // Same size: nothing happens, not even to the binding.
  fbo.Resize(64, 48);
  EXPECT_EQ(Binding(), callerBinding);

  // Recreate: new framebuffer and textures, same size and flags.
  fbo.Recreate(false);
  EXPECT_EQ(Binding(), callerBinding);
  fbo.Bind();
  EXPECT_NE(AttachmentName(GL_COLOR_ATTACHMENT0), color);
  EXPECT_EQ(TextureLevelParameter(AttachmentName(GL_COLOR_ATTACHMENT0), GL_TEXTURE_WIDTH), 64);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
}

// A copy target resized after the source was bound for reading: the copy
// must still read the source, not the target itself.
TEST_F(FBOTest, ResizeKeepsSeparateReadAndDrawBindings) {
  QX::FBO source, target;
  ASSERT_EQ(source.Init(4, 4, false, false, true, false), 0);
  ASSERT_EQ(target.Init(2, 2, false, false, true, false), 0);
  // Bind sets both the read and the draw binding; BindForDrawing below moves only the draw one.
  // The caller's state is then two different names, and restoring both from a single saved name
  // would lose the source.
  source.Bind();
  const GLint sourceName = Binding();
  target.BindForDrawing();
  GLint targetName = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &targetName);
  ASSERT_EQ(target.Resize(4, 4), 0);
  GLint read = 0, draw = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  EXPECT_EQ(read, sourceName);
  EXPECT_EQ(draw, targetName);
  QX::FBO::BindDefault();
}

TEST_F(FBOTest, AttachAndBindColorTexture) {
  QX::FBO fbo;
  ASSERT_EQ(fbo.Init(4, 4, false, false, true, false), 0);
  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  texture->Bind(0);
  // The texture needs storage of its own, or the framebuffer would be incomplete with it attached.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  texture->Unbind();
  fbo.AttachColorTexture(texture);
  EXPECT_EQ(Binding(), 0);
  fbo.BindForDrawing();
  GLint draw = 0, read = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  EXPECT_NE(draw, 0);
  // Binding for drawing must leave the read binding where it was, here at the window framebuffer.
  EXPECT_EQ(read, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(draw));
  EXPECT_EQ(static_cast<unsigned>(AttachmentName(GL_COLOR_ATTACHMENT0)), texture->GetName());
  fbo.BindForReading();
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  EXPECT_EQ(read, draw);
  fbo.BindColorTexture(5);
  GLint bound = 0;
  // GL answers for the active texture unit, so the match also shows that the call leaves its unit
  // active.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(static_cast<unsigned>(bound), texture->GetName());
  // Clears the unit that is still active, then makes unit 0 active again for later code.
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
}

TEST_F(FBOTest, MultisampleIsClampedToTheDriver) {
  GLint maxSamples = 0;
  glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxSamples);
  QX::FBO fbo;
  ASSERT_EQ(fbo.InitMultisample(32, 32, true, false, true, true), 0);
  fbo.Bind();
  const GLint color = AttachmentName(GL_COLOR_ATTACHMENT0);
  // The request is for 16 samples, cut to the driver's limit: a limit of 8 gives 8, a limit of 32
  // gives 16. Asking GL for more than the limit is an error.
  EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_SAMPLES), std::min(16, static_cast<int>(maxSamples)));
  EXPECT_EQ(TextureLevelParameter(color, GL_TEXTURE_INTERNAL_FORMAT), GL_SRGB8_ALPHA8);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  QX::FBO::BindDefault();

  // Switching kinds gives new textures (a texture keeps its target) and stays complete.
  ASSERT_EQ(fbo.Init(32, 32, false, false, true, false), 0);
  // Depth is switched off here, yet the attachment checked after the resize is there.
  ASSERT_EQ(fbo.InitMultisample(16, 16, false, false, false, false), 0);
  fbo.ResizeMultisample(24, 24);
  fbo.Bind();
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  EXPECT_EQ(TextureLevelParameter(AttachmentName(GL_COLOR_ATTACHMENT0), GL_TEXTURE_WIDTH), 24);
  EXPECT_NE(AttachmentName(GL_DEPTH_ATTACHMENT), 0);  // the multisample resize always has depth
  fbo.Recreate(true);
  fbo.Bind();
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
}

TEST_F(FBOTest, IncompleteFramebuffersAreLoggedByStatus) {
  // Zero-sized attachments.
  {
    vxtest::LogCapture log;
    QX::FBO fbo;
    // An image of size zero makes its attachment incomplete. Unlike a successful Init, the failed
    // one leaves its framebuffer bound, so the block binds the window framebuffer itself.
    EXPECT_EQ(fbo.Init(0, 0, false, false, true, false), -1);
    EXPECT_NE(Binding(), 0);  // left bound
    EXPECT_TRUE(log.Contains("E: ")) << log.Text();
    EXPECT_TRUE(log.Contains("INCOMPLETE_ATTACHMENT")) << log.Text();
    EXPECT_TRUE(log.Contains("File:")) << log.Text();
    QX::FBO::BindDefault();
  }
  // A multisample attachment beside single-sample ones.
  GLint samples = 0;
  glGetIntegerv(GL_MAX_SAMPLES, &samples);
  GLuint renderbuffer = 0;
  glGenRenderbuffers(1, &renderbuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
  // The same 8 by 8 size as the targets below, so the sample count is what makes the attachments
  // disagree.
  glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24, 8, 8);
  {
    vxtest::LogCapture log;
    QX::FBO fbo;
    // Set up without depth, so the depth point can take the foreign renderbuffer.
    ASSERT_EQ(fbo.Init(8, 8, false, false, true, false), 0);
    fbo.Bind();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffer);
    // A second Init keeps the framebuffer object, so the renderbuffer attached by hand is still
    // there when completeness is checked.
    EXPECT_EQ(fbo.Init(8, 8, false, false, true, false), -1);
    EXPECT_TRUE(log.Contains("INCOMPLETE_MULTISAMPLE")) << log.Text();
    QX::FBO::BindDefault();
  }
  // The multisample set-up names fewer statuses: the same fault is "UKNOWN".
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, 8, 8);
  {
    vxtest::LogCapture log;
    QX::FBO fbo;
    ASSERT_EQ(fbo.InitMultisample(8, 8, false, false, true, false), 0);
    fbo.Bind();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffer);
    // The disagreement is now the other way round: multisample colour beside the single-sample
    // renderbuffer.
    EXPECT_EQ(fbo.InitMultisample(8, 8, false, false, true, false), -1);
    EXPECT_TRUE(log.Contains("UKNOWN")) << log.Text();
    EXPECT_FALSE(log.Contains("INCOMPLETE_MULTISAMPLE")) << log.Text();
    QX::FBO::BindDefault();
  }
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glDeleteRenderbuffers(1, &renderbuffer);
}

TEST_F(FBOTest, FloatTargetHoldsFloatsAndResizeKeepsCallerState) {
  QX::FloatFBO fbo;
  ASSERT_EQ(fbo.Init(4, 2), 0);
  EXPECT_EQ(Binding(), 0);
  fbo.Bind();
  const GLint texture = AttachmentName(GL_COLOR_ATTACHMENT0);
  EXPECT_EQ(TextureLevelParameter(texture, GL_TEXTURE_INTERNAL_FORMAT), GL_R32F);
  glViewport(0, 0, 4, 2);
  // A float target does not clamp, so a value below 0 and one above 1 both survive. Both have an
  // exact binary form, which allows comparing for equality.
  glClearColor(-2.5f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glClearColor(1234.75f, 0.0f, 0.0f, 0.0f);
  glEnable(GL_SCISSOR_TEST);
  // Limits the second clear to columns 2 and 3 of both rows. In the read-back, i % 4 is the
  // column, so the first two values of a row keep -2.5.
  glScissor(2, 0, 2, 2);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  float values[8] = {};
  glReadPixels(0, 0, 4, 2, GL_RED, GL_FLOAT, values);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(values[i], (i % 4) < 2 ? -2.5f : 1234.75f) << i;

  QX::FBO other;
  ASSERT_EQ(other.Init(4, 4, false, false, true, false), 0);
  other.Bind();
  const GLint caller = Binding();
  glViewport(5, 6, 7, 8);
  fbo.Resize(16, 8);
  EXPECT_EQ(Binding(), caller);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[0], 5);
  EXPECT_EQ(viewport[3], 8);
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(texture)));  // re-created from scratch
  fbo.BindTexture(6);
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  // The query above answered for the unit that BindTexture made active; the new width confirms
  // that this is the resized texture.
  EXPECT_EQ(TextureLevelParameter(bound, GL_TEXTURE_WIDTH), 16);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
}

// A size past what the driver's framebuffers hold is refused with a log line
// and no GL error, and Resize tells its caller; a size that fits works again.
TEST_F(FBOTest, OversizedTargetsAreRefusedAndResizeReportsIt) {
  const int limit = QX::FBO::MaxTargetSize();
  ASSERT_GT(limit, 0);
  // Empties the error flags left from earlier calls, so the check at the end speaks for this test
  // alone. GL can hold several flags, hence the loop.
  while (glGetError() != GL_NO_ERROR) {
  }
  QX::FBO fbo;
  QX::FloatFBO depth;
  {
    vxtest::LogCapture log;
    // One pixel over the limit, in width here and in height for the float target, so both
    // directions are covered.
    EXPECT_EQ(fbo.Init(limit + 1, 8, false, false, true, false), -1);
    EXPECT_FALSE(fbo.IsComplete());
    EXPECT_NE(depth.Init(8, limit + 1), 0);
    EXPECT_TRUE(log.Contains("allows at most")) << log.Text();
  }
  // A refused Init does not spoil the object: the resize alone makes it complete.
  ASSERT_EQ(fbo.Resize(16, 8), 0);
  ASSERT_EQ(depth.Resize(16, 8), 0);
  EXPECT_TRUE(fbo.IsComplete());
  {
    vxtest::LogCapture log;
    EXPECT_EQ(fbo.Resize(8, limit + 1), -1);
    // A repeated size must not take the "same size, nothing to do" path and report success for a
    // target that was refused.
    EXPECT_EQ(fbo.Resize(8, limit + 1), -1);  // the same size answers again
    EXPECT_NE(depth.Resize(limit + 1, 8), 0);
  }
  // Had an oversized texture reached GL, an error would be waiting here; the refusal has to come
  // before the GL call.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_EQ(fbo.Resize(16, 8), 0);
}

}  // namespace

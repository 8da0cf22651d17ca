// A scripted Oculus runtime: a session, tracking and input states set by the
// test, swap-chain and mirror images that are real GL textures (a current
// context is needed once render targets are made), a clock that advances by
// a fixed step on every reading, and a record of submissions and vibrations.
// Installed for its lifetime.
#pragma once

#include <epoxy/gl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "platform/oculus/ovr.h"

namespace vxtest {

// Objects under test reach this class through Oculus::SetRuntime, so a test makes it before
// calling Init and lets it live longer than they do. Public fields set before a call script the
// answers; the counters and lists are read afterwards. Swap chains and mirrors are handed out as
// made-up handles that the maps turn back into GL textures.
class FakeOculus : public Oculus::Runtime {
 public:
  // The images belong to the fake. current is the index the client draws into next and moves on
  // with each commit.
  struct Chain {
    std::vector<GLuint> images;
    int current = 0;
    int commits = 0;
  };
  struct Vibration {
    Oculus::ControllerType controller;
    float amplitude;
  };

  // Read when Create is called, so it has to be set before Init.
  bool createFails = false;
  Oculus::HmdDesc desc;
  // Returned for both eyes, whatever field of view and pixel density are asked for.
  Oculus::Sizei eyeSize{40, 30};
  int chainLength = 3;
  bool chainFails = false;
  bool mirrorFails = false;
  Oculus::TrackingState tracking;
  Oculus::InputState input[2];  // left, right Touch
  bool mounted = true;
  double clock = 100.0;
  // Time moves only when it is read. A caller that waits by polling the clock therefore gets ahead
  // by this step on each turn and its loop ends.
  double clockStep = 0.001;
  int clockReads = 0;
  // A mirror image: red over its bottom quarter, blue above (texture rows bottom first).
  bool paintMirror = true;

  int initializations = 0, shutdowns = 0, destroyed = 0;
  // Holds refused requests too, because a request is recorded before mirrorFails is looked at.
  std::vector<Oculus::MirrorTextureDesc> mirrors;
  int mirrorsDestroyed = 0;
  // The clock value at each submission. Taking it does not advance the clock, so gaps between
  // entries come from the client's own readings.
  std::vector<double> submitTimes;
  std::vector<Vibration> vibrations;
  // Only chains that still exist; destroying one removes its entry.
  std::map<Oculus::TextureSwapChain, Chain> chains;

  FakeOculus() {
    desc.type = Oculus::HMD_ANY;
    std::snprintf(desc.productName, sizeof(desc.productName), "Fake Rift");
    std::snprintf(desc.manufacturer, sizeof(desc.manufacturer), "Nobody");
    // The two eyes are mirror images: the third and fourth tangents swap between them, so a mix-up
    // of the eyes or of left and right shows.
    desc.defaultEyeFov[0] = Oculus::FovPort{1.1f, 1.2f, 1.3f, 0.9f};
    desc.defaultEyeFov[1] = Oculus::FovPort{1.1f, 1.2f, 0.9f, 1.3f};
    desc.displayRefreshRate = 90.0f;
    // Comes last, when the description is already filled in.
    Oculus::SetRuntime(this);
  }
  // Withdraws the runtime first, then deletes the textures the client did not destroy. With both
  // maps empty no GL function is called, so tests that make no render targets need no context.
  ~FakeOculus() override {
    Oculus::SetRuntime(nullptr);
    for (auto& [handle, chain] : chains) glDeleteTextures(static_cast<GLsizei>(chain.images.size()), chain.images.data());
    for (auto& [handle, texture] : m_mirrorTextures) glDeleteTextures(1, &texture);
  }

  // A hand has both its orientation and position flags or neither; partial tracking has to be set
  // in the field directly.
  void Track(bool left, bool right) {
    tracking.handStatusFlags[0] = left ? Oculus::STATUS_ORIENTATION_TRACKED | Oculus::STATUS_POSITION_TRACKED : 0;
    tracking.handStatusFlags[1] = right ? Oculus::STATUS_ORIENTATION_TRACKED | Oculus::STATUS_POSITION_TRACKED : 0;
  }

  Oculus::Result Initialize() override {
    ++initializations;
    return Oculus::RESULT_SUCCESS;
  }
  void Shutdown() override { ++shutdowns; }
  // A fixed text, which the test of a refused mirror looks for in the log.
  void GetLastErrorInfo(Oculus::ErrorInfo* info) override {
    info->result = Oculus::RESULT_FAILED;
    std::snprintf(info->errorString, sizeof(info->errorString), "mirror refused");
  }
  // On failure the session is left untouched. On success the handle is the address of a member,
  // which serves as a value that is not null.
  Oculus::Result Create(Oculus::Session* session) override {
    if (createFails) return Oculus::RESULT_FAILED;
    *session = reinterpret_cast<Oculus::Session>(&m_session);
    return Oculus::RESULT_SUCCESS;
  }
  void Destroy(Oculus::Session) override { ++destroyed; }
  Oculus::Result GetSessionStatus(Oculus::Session, Oculus::SessionStatus* status) override {
    status->hmdMounted = mounted;
    return Oculus::RESULT_SUCCESS;
  }
  Oculus::HmdDesc GetHmdDesc(Oculus::Session) override { return desc; }
  Oculus::Sizei GetFovTextureSize(Oculus::Session, Oculus::Eye, Oculus::FovPort, float) override { return eyeSize; }
  Oculus::EyeRenderDesc GetRenderDesc2(Oculus::Session, Oculus::Eye eye, Oculus::FovPort fov) override {
    Oculus::EyeRenderDesc render;
    render.eye = eye;
    render.fov = fov;
    // The eyes sit 3 cm to either side of the head, 6 cm apart.
    render.hmdToEyePose.position.x = eye == Oculus::EYE_LEFT ? -0.03f : 0.03f;
    return render;
  }
  // Looks 11 ms ahead, about one frame at 90 Hz, and does not advance the clock.
  double GetPredictedDisplayTime(Oculus::Session, int64_t) override { return clock + 0.011; }
  double GetTimeInSeconds() override {
    ++clockReads;
    clock += clockStep;
    return clock;
  }
  Oculus::TrackingState GetTrackingState(Oculus::Session, double, bool) override { return tracking; }
  // A controller type other than the right Touch gets the left state.
  Oculus::Result GetInputState(Oculus::Session, Oculus::ControllerType controller, Oculus::InputState* state) override {
    *state = input[controller == Oculus::CONTROLLER_RIGHT_TOUCH ? 1 : 0];
    state->controllerType = controller;
    return Oculus::RESULT_SUCCESS;
  }
  // The frequency is dropped; the tests compare hand and amplitude.
  Oculus::Result SetControllerVibration(Oculus::Session, Oculus::ControllerType controller, float,
                                        float amplitude) override {
    vibrations.push_back(Vibration{controller, amplitude});
    return Oculus::RESULT_SUCCESS;
  }
  Oculus::Result CreateTextureSwapChainGL(Oculus::Session, const Oculus::TextureSwapChainDesc* chainDesc,
                                          Oculus::TextureSwapChain* chain) override {
    if (chainFails) return Oculus::RESULT_FAILED;
    Chain made;
    made.images.resize(static_cast<size_t>(chainLength));
    glGenTextures(chainLength, made.images.data());
    for (GLuint image : made.images) {
      glBindTexture(GL_TEXTURE_2D, image);
      // Allocates storage of the requested size without filling it, which is enough to make a
      // framebuffer complete.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, chainDesc->width, chainDesc->height, 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    *chain = reinterpret_cast<Oculus::TextureSwapChain>(++m_nextHandle);
    chains[*chain] = std::move(made);
    return Oculus::RESULT_SUCCESS;
  }
  Oculus::Result GetTextureSwapChainLength(Oculus::Session, Oculus::TextureSwapChain chain, int32_t* length) override {
    *length = static_cast<int32_t>(chains.at(chain).images.size());
    return Oculus::RESULT_SUCCESS;
  }
  Oculus::Result GetTextureSwapChainCurrentIndex(Oculus::Session, Oculus::TextureSwapChain chain,
                                                 int32_t* index) override {
    *index = chains.at(chain).current;
    return Oculus::RESULT_SUCCESS;
  }
  Oculus::Result GetTextureSwapChainBufferGL(Oculus::Session, Oculus::TextureSwapChain chain, int32_t index,
                                             uint32_t* texture) override {
    *texture = chains.at(chain).images.at(static_cast<size_t>(index));
    return Oculus::RESULT_SUCCESS;
  }
  // Moves on to the next image and wraps round: with three images the index goes 0, 1, 2, 0.
  Oculus::Result CommitTextureSwapChain(Oculus::Session, Oculus::TextureSwapChain chain) override {
    Chain& c = chains.at(chain);
    ++c.commits;
    c.current = (c.current + 1) % static_cast<int>(c.images.size());
    return Oculus::RESULT_SUCCESS;
  }
  // at() throws for an unknown handle, so destroying a chain twice makes the test fail.
  void DestroyTextureSwapChain(Oculus::Session, Oculus::TextureSwapChain chain) override {
    Chain& c = chains.at(chain);
    glDeleteTextures(static_cast<GLsizei>(c.images.size()), c.images.data());
    chains.erase(chain);
  }
  Oculus::Result CreateMirrorTextureWithOptionsGL(Oculus::Session, const Oculus::MirrorTextureDesc* mirrorDesc,
                                                  Oculus::MirrorTexture* mirror) override {
    mirrors.push_back(*mirrorDesc);
    if (mirrorFails) return Oculus::RESULT_FAILED;
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const int w = mirrorDesc->width, h = mirrorDesc->height;
    // Everything starts at 255, which leaves alpha opaque; the loop sets the other three channels.
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 4, 255);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned char* p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
        // Integer division: a mirror 100 rows high is red in rows 0 to 24. The unequal split makes
        // a flipped copy visible.
        const bool red = y < h / 4;
        p[0] = red ? 255 : 0;
        p[1] = 0;
        p[2] = red ? 0 : 255;
      }
    // Without painting, the texture has its size but undefined contents.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, paintMirror ? pixels.data() : nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    *mirror = reinterpret_cast<Oculus::MirrorTexture>(++m_nextHandle);
    m_mirrorTextures[*mirror] = texture;
    return Oculus::RESULT_SUCCESS;
  }
  Oculus::Result GetMirrorTextureBufferGL(Oculus::Session, Oculus::MirrorTexture mirror, uint32_t* texture) override {
    *texture = m_mirrorTextures.at(mirror);
    return Oculus::RESULT_SUCCESS;
  }
  void DestroyMirrorTexture(Oculus::Session, Oculus::MirrorTexture mirror) override {
    ++mirrorsDestroyed;
    glDeleteTextures(1, &m_mirrorTextures.at(mirror));
    m_mirrorTextures.erase(mirror);
  }
  // Keeps a copy of the view scale and the layer, since the pointers belong to the caller. The
  // layer is copied only when exactly one is submitted.
  Oculus::Result SubmitFrame2(Oculus::Session, int64_t, const Oculus::ViewScaleDesc* viewScale,
                              const Oculus::LayerEyeFov* const* layers, uint32_t count) override {
    submitTimes.push_back(clock);
    lastViewScale = *viewScale;
    if (count == 1) lastLayer = *layers[0];
    return Oculus::RESULT_SUCCESS;
  }

  Oculus::ViewScaleDesc lastViewScale;
  Oculus::LayerEyeFov lastLayer;

 private:
  int m_session = 0;
  // Shared by chains and mirrors and raised before use, so the first handle is 0x1001, none is
  // null and no two are equal.
  uintptr_t m_nextHandle = 0x1000;
  std::map<Oculus::MirrorTexture, GLuint> m_mirrorTextures;
};

}  // namespace vxtest

/*
 * Keeps the process-wide choice of runtime, with a stateless fallback whose calls fail or return
 * default records. GetRuntime looks the choice up afresh on each call and yields the fallback
 * while nothing is installed; SetRuntime replaces it. Fallback calls that take an output pointer
 * accept null and otherwise fill the target before returning, so callers never read stale handles
 * or counts.
 */
#include "platform/oculus/ovr.h"

#include <atomic>
#include <cstdio>

namespace Oculus {
namespace {

// No Oculus runtime exists on this platform: nothing starts, nothing is made.
class NoRuntime final : public Runtime {
 public:
  Result Initialize() override { return RESULT_NO_RUNTIME; }
  void Shutdown() override {}
  void GetLastErrorInfo(ErrorInfo* info) override {
    if (!info) return;
    info->result = RESULT_NO_RUNTIME;
    std::snprintf(info->errorString, sizeof(info->errorString), "No Oculus runtime is available on this platform");
  }
  Result Create(Session* session) override {
    if (session) *session = nullptr;
    return RESULT_NO_RUNTIME;
  }
  void Destroy(Session) override {}
  Result GetSessionStatus(Session, SessionStatus* status) override {
    if (status) *status = SessionStatus();
    return RESULT_NO_RUNTIME;
  }
  // There is no Result here: the default type, HMD_NONE, is what tells the caller that no headset
  // is connected.
  HmdDesc GetHmdDesc(Session) override { return HmdDesc(); }
  Sizei GetFovTextureSize(Session, Eye, FovPort, float) override { return Sizei(); }
  // Echoes the eye and field of view; the viewport stays empty and the eye pose is the identity.
  EyeRenderDesc GetRenderDesc2(Session, Eye eye, FovPort fov) override {
    EyeRenderDesc desc;
    desc.eye = eye;
    desc.fov = fov;
    return desc;
  }
  // Both clocks stand still at 0, so a difference between two readings is 0 and must not be
  // divided by.
  double GetPredictedDisplayTime(Session, int64_t) override { return 0.0; }
  double GetTimeInSeconds() override { return 0.0; }
  // Status words of 0 mark head and hands as untracked, though the poses hold valid identity
  // rotations (w = 1).
  TrackingState GetTrackingState(Session, double, bool) override { return TrackingState(); }
  Result GetInputState(Session, ControllerType, InputState* state) override {
    if (state) *state = InputState();
    return RESULT_NO_RUNTIME;
  }
  Result SetControllerVibration(Session, ControllerType, float, float) override { return RESULT_NO_RUNTIME; }
  Result CreateTextureSwapChainGL(Session, const TextureSwapChainDesc*, TextureSwapChain* chain) override {
    if (chain) *chain = nullptr;
    return RESULT_NO_RUNTIME;
  }
  Result GetTextureSwapChainLength(Session, TextureSwapChain, int32_t* length) override { return Zero(length); }
  Result GetTextureSwapChainCurrentIndex(Session, TextureSwapChain, int32_t* index) override { return Zero(index); }
  Result GetTextureSwapChainBufferGL(Session, TextureSwapChain, int32_t, uint32_t* texture) override {
    if (texture) *texture = 0;
    return RESULT_NO_RUNTIME;
  }
  Result CommitTextureSwapChain(Session, TextureSwapChain) override { return RESULT_NO_RUNTIME; }
  void DestroyTextureSwapChain(Session, TextureSwapChain) override {}
  Result CreateMirrorTextureWithOptionsGL(Session, const MirrorTextureDesc*, MirrorTexture* mirror) override {
    if (mirror) *mirror = nullptr;
    return RESULT_NO_RUNTIME;
  }
  Result GetMirrorTextureBufferGL(Session, MirrorTexture, uint32_t* texture) override {
    if (texture) *texture = 0;
    return RESULT_NO_RUNTIME;
  }
  void DestroyMirrorTexture(Session, MirrorTexture) override {}
  Result SubmitFrame2(Session, int64_t, const ViewScaleDesc*, const LayerEyeFov* const*, uint32_t) override {
    return RESULT_NO_RUNTIME;
  }

 private:
  // Shared by the length and index queries: with a length of 0, a loop over the chain's textures
  // does not run.
  static Result Zero(int32_t* value) {
    if (value) *value = 0;
    return RESULT_NO_RUNTIME;
  }
};

NoRuntime s_none;
// Not owned, and null selects s_none. The atomic covers the pointer only, not the object behind
// it.
std::atomic<Runtime*> s_installed{nullptr};

}  // namespace

Runtime& GetRuntime() {
  // Loaded once, so the null test and the dereference see the same pointer even if SetRuntime runs
  // in between.
  Runtime* runtime = s_installed.load();
  return runtime ? *runtime : s_none;
}

// References handed out earlier still point to the previous runtime, which must outlive their use.
void SetRuntime(Runtime* runtime) { s_installed.store(runtime); }

}  // namespace Oculus

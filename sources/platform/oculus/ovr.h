// The Oculus PC runtime: the calls the Oculus back end makes, behind one
// interface, with the records it exchanges written for this system.
//
// The runtime exists for Windows only. The installed implementation reports
// that none is present: Initialize fails with RESULT_NO_RUNTIME and no
// session is created. Tests install their own runtime with SetRuntime.
//
// Poses are in the runtime's Y-up tracking space, metres and seconds.
// Thread safety: as the implementation's; the installed pointer is set before
// back ends exist.
#pragma once

#include <cstdint>

namespace Oculus {

// Results: 0 and above success, negative failure.
using Result = int32_t;
constexpr Result RESULT_SUCCESS = 0;
constexpr Result RESULT_NO_RUNTIME = -3001;
constexpr Result RESULT_FAILED = -1000;
inline bool Succeeded(Result result) { return result >= 0; }

// Opaque handles; null is none.
struct SessionRecord;
using Session = SessionRecord*;
struct SwapChainRecord;
using TextureSwapChain = SwapChainRecord*;
struct MirrorRecord;
using MirrorTexture = MirrorRecord*;

enum HmdType : int32_t { HMD_NONE = 0, HMD_ANY = 1 };
enum Eye : int32_t { EYE_LEFT = 0, EYE_RIGHT = 1 };
enum ControllerType : uint32_t { CONTROLLER_LEFT_TOUCH = 1, CONTROLLER_RIGHT_TOUCH = 2 };
enum HandType : int32_t { HAND_LEFT = 0, HAND_RIGHT = 1 };

// Bits of a hand's status word.
enum StatusBits : uint32_t { STATUS_ORIENTATION_TRACKED = 0x1, STATUS_POSITION_TRACKED = 0x2 };

// Bits of InputState::buttons.
enum ButtonBits : uint32_t {
  BUTTON_A = 0x1,
  BUTTON_B = 0x2,
  BUTTON_RIGHT_THUMB = 0x4,
  BUTTON_X = 0x100,
  BUTTON_Y = 0x200,
  BUTTON_LEFT_THUMB = 0x400,
};
// Bits of InputState::touches.
enum TouchBits : uint32_t {
  TOUCH_A = 0x1,
  TOUCH_B = 0x2,
  TOUCH_RIGHT_THUMB = 0x4,
  TOUCH_RIGHT_INDEX_TRIGGER = 0x10,
  TOUCH_X = 0x100,
  TOUCH_Y = 0x200,
  TOUCH_LEFT_THUMB = 0x400,
  TOUCH_LEFT_INDEX_TRIGGER = 0x1000,
};

enum TextureFormat : int32_t { FORMAT_R8G8B8A8_UNORM_SRGB = 5 };
enum TextureType : int32_t { TEXTURE_2D = 0 };
// Mirror options: both eyes, or the left eye only.
enum MirrorOptions : uint32_t { MIRROR_DEFAULT = 0, MIRROR_LEFT_EYE_ONLY = 2 };
enum LayerType : int32_t { LAYER_EYE_FOV = 1 };
enum LayerFlags : uint32_t { LAYER_HIGH_QUALITY = 0x1, LAYER_TEXTURE_ORIGIN_AT_BOTTOM_LEFT = 0x2 };

struct Vector2f {
  float x = 0.0f, y = 0.0f;
};
struct Vector3f {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
struct Quatf {
  float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
};
struct Posef {
  Quatf orientation;
  Vector3f position;
};
struct Sizei {
  int32_t w = 0, h = 0;
};
struct Recti {
  int32_t x = 0, y = 0;
  Sizei size;
};
// Tangents of the four half-angles.
struct FovPort {
  float upTan = 0.0f, downTan = 0.0f, leftTan = 0.0f, rightTan = 0.0f;
};

struct HmdDesc {
  HmdType type = HMD_NONE;
  char productName[64]{};
  char manufacturer[64]{};
  Sizei resolution;
  FovPort defaultEyeFov[2];
  float displayRefreshRate = 0.0f;
};

struct PoseState {
  Posef pose;
  Vector3f angularVelocity, linearVelocity;
  double timeInSeconds = 0.0;
};

struct TrackingState {
  PoseState headPose;
  uint32_t statusFlags = 0;
  PoseState handPoses[2];
  uint32_t handStatusFlags[2]{};
};

struct InputState {
  double timeInSeconds = 0.0;
  uint32_t buttons = 0;
  uint32_t touches = 0;
  float indexTrigger[2]{};
  float handTrigger[2]{};
  Vector2f thumbstick[2];
  ControllerType controllerType = CONTROLLER_LEFT_TOUCH;
};

struct EyeRenderDesc {
  Eye eye = EYE_LEFT;
  FovPort fov;
  Recti distortedViewport;
  Vector2f pixelsPerTanAngleAtCenter;
  Posef hmdToEyePose;
};

struct TextureSwapChainDesc {
  TextureType type = TEXTURE_2D;
  TextureFormat format = FORMAT_R8G8B8A8_UNORM_SRGB;
  int32_t arraySize = 1;
  int32_t width = 0, height = 0;
  int32_t mipLevels = 1;
  int32_t sampleCount = 1;
  bool staticImage = false;
};

struct MirrorTextureDesc {
  TextureFormat format = FORMAT_R8G8B8A8_UNORM_SRGB;
  int32_t width = 0, height = 0;
  uint32_t miscFlags = 0;
  uint32_t mirrorOptions = MIRROR_DEFAULT;
};

struct LayerEyeFov {
  LayerType type = LAYER_EYE_FOV;
  uint32_t flags = 0;
  TextureSwapChain colorTexture[2]{};
  Recti viewport[2];
  FovPort fov[2];
  Posef renderPose[2];
  double sensorSampleTime = 0.0;
};

struct ViewScaleDesc {
  Posef hmdToEyePose[2];
  float hmdSpaceToWorldScaleInMeters = 1.0f;
};

struct SessionStatus {
  bool isVisible = false;
  bool hmdPresent = false;
  bool hmdMounted = false;
};

struct ErrorInfo {
  Result result = RESULT_SUCCESS;
  char errorString[512]{};
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Result Initialize() = 0;
  virtual void Shutdown() = 0;
  virtual void GetLastErrorInfo(ErrorInfo* info) = 0;
  virtual Result Create(Session* session) = 0;
  virtual void Destroy(Session session) = 0;
  virtual Result GetSessionStatus(Session session, SessionStatus* status) = 0;
  // With a null session: whether a headset is connected at all.
  virtual HmdDesc GetHmdDesc(Session session) = 0;
  virtual Sizei GetFovTextureSize(Session session, Eye eye, FovPort fov, float pixelsPerDisplayPixel) = 0;
  virtual EyeRenderDesc GetRenderDesc2(Session session, Eye eye, FovPort fov) = 0;
  virtual double GetPredictedDisplayTime(Session session, int64_t frameIndex) = 0;
  virtual double GetTimeInSeconds() = 0;
  virtual TrackingState GetTrackingState(Session session, double absTime, bool latencyMarker) = 0;
  virtual Result GetInputState(Session session, ControllerType controller, InputState* state) = 0;
  virtual Result SetControllerVibration(Session session, ControllerType controller, float frequency,
                                        float amplitude) = 0;
  virtual Result CreateTextureSwapChainGL(Session session, const TextureSwapChainDesc* desc,
                                          TextureSwapChain* chain) = 0;
  virtual Result GetTextureSwapChainLength(Session session, TextureSwapChain chain, int32_t* length) = 0;
  virtual Result GetTextureSwapChainCurrentIndex(Session session, TextureSwapChain chain, int32_t* index) = 0;
  virtual Result GetTextureSwapChainBufferGL(Session session, TextureSwapChain chain, int32_t index,
                                             uint32_t* texture) = 0;
  virtual Result CommitTextureSwapChain(Session session, TextureSwapChain chain) = 0;
  virtual void DestroyTextureSwapChain(Session session, TextureSwapChain chain) = 0;
  virtual Result CreateMirrorTextureWithOptionsGL(Session session, const MirrorTextureDesc* desc,
                                                  MirrorTexture* mirror) = 0;
  virtual Result GetMirrorTextureBufferGL(Session session, MirrorTexture mirror, uint32_t* texture) = 0;
  virtual void DestroyMirrorTexture(Session session, MirrorTexture mirror) = 0;
  virtual Result SubmitFrame2(Session session, int64_t frameIndex, const ViewScaleDesc* viewScale,
                              const LayerEyeFov* const* layers, uint32_t layerCount) = 0;
};

// The installed runtime (never null).
Runtime& GetRuntime();
// Installs a runtime (null: the platform's own); the caller keeps ownership.
void SetRuntime(Runtime* runtime);

}  // namespace Oculus

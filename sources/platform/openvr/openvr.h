// The OpenVR runtime: the calls the OpenVR back end makes, behind one
// interface, with the records it exchanges written for this system.
//
// No OpenVR client library is available on this platform. The installed
// runtime reports that none is present: InitInternal2 fails with
// INIT_ERROR_NO_RUNTIME, and no interface is handed out. Tests install their
// own runtime with SetRuntime.
//
// Poses are 3 x 4 row-major matrices in the runtime's Y-up tracking space.
// Thread safety: as the implementation's; the installed pointer is set before
// back ends exist.
#pragma once

#include <cstdint>

namespace OpenVR {

constexpr uint32_t kMaxTrackedDeviceCount = 64;
constexpr uint32_t kControllerStateAxisCount = 5;
constexpr uint32_t kTrackedDeviceIndexInvalid = 0xFFFFFFFFu;
constexpr uint32_t kHeadsetIndex = 0;

constexpr const char* kSystemVersion = "IVRSystem_019";
constexpr const char* kCompositorVersion = "IVRCompositor_022";

enum InitError : int32_t {
  INIT_ERROR_NONE = 0,
  INIT_ERROR_NO_RUNTIME = 100,
  INIT_ERROR_INTERFACE_NOT_FOUND = 105,
};

enum ApplicationType : int32_t { APPLICATION_SCENE = 1 };

enum DeviceClass : int32_t {
  DEVICE_CLASS_INVALID = 0,
  DEVICE_CLASS_HEADSET = 1,
  DEVICE_CLASS_CONTROLLER = 2,
  DEVICE_CLASS_TRACKER = 3,
  DEVICE_CLASS_TRACKING_REFERENCE = 4,
};

enum ControllerRole : int32_t { ROLE_LEFT_HAND = 1, ROLE_RIGHT_HAND = 2 };

enum DeviceProperty : int32_t {
  PROP_MODEL_NUMBER = 1001,
  PROP_RENDER_MODEL_NAME = 1003,
  PROP_MANUFACTURER = 1005,
  PROP_ACTIVITY_LEVEL = 10100,  // 3: standby
};

enum PropertyError : int32_t { PROPERTY_SUCCESS = 0, PROPERTY_UNKNOWN = 1, PROPERTY_BUFFER_TOO_SMALL = 2 };

// Runtime button ids; bit (1 << id) of a state's masks.
enum ButtonId : uint32_t {
  BUTTON_APPLICATION_MENU = 1,
  BUTTON_GRIP = 2,
  BUTTON_A = 7,
  BUTTON_PROXIMITY_SENSOR = 31,
  BUTTON_AXIS0 = 32,
  BUTTON_AXIS1 = 33,
  BUTTON_AXIS2 = 34,
};
constexpr uint64_t ButtonMask(uint32_t id) { return uint64_t(1) << id; }

enum EventType : uint32_t {
  EVENT_DEVICE_ACTIVATED = 100,
  EVENT_DEVICE_DEACTIVATED = 101,
  EVENT_DEVICE_UPDATED = 102,
  EVENT_DEVICE_ROLE_CHANGED = 108,
  EVENT_BUTTON_PRESS = 200,
  EVENT_BUTTON_UNPRESS = 201,
  EVENT_BUTTON_TOUCH = 202,
  EVENT_BUTTON_UNTOUCH = 203,
};

enum TrackingUniverse : int32_t { UNIVERSE_SEATED = 0, UNIVERSE_STANDING = 1, UNIVERSE_RAW = 2 };

enum Eye : int32_t { EYE_LEFT = 0, EYE_RIGHT = 1 };

enum TextureType : int32_t { TEXTURE_OPENGL = 1 };
enum ColorSpace : int32_t { COLOR_SPACE_AUTO = 0, COLOR_SPACE_GAMMA = 1, COLOR_SPACE_LINEAR = 2 };

struct Matrix34 {
  float m[3][4];
};

struct TrackedDevicePose {
  Matrix34 deviceToAbsoluteTracking{};
  float velocity[3]{};
  float angularVelocity[3]{};
  int32_t trackingResult = 0;
  bool poseIsValid = false;
  bool deviceIsConnected = false;
};

struct ControllerAxis {
  float x = 0.0f;
  float y = 0.0f;
};

struct ControllerState {
  uint32_t packetNum = 0;
  uint64_t buttonPressed = 0;
  uint64_t buttonTouched = 0;
  ControllerAxis axis[kControllerStateAxisCount];
};
static_assert(sizeof(ControllerState) == 64);

struct Event {
  uint32_t eventType = 0;
  uint32_t trackedDeviceIndex = kTrackedDeviceIndexInvalid;
  float eventAgeSeconds = 0.0f;
  uint32_t button = 0;  // the button id of a button event
  uint8_t data[32]{};
};
static_assert(sizeof(Event) == 48);

struct Texture {
  uint64_t handle = 0;  // the GL texture name
  TextureType type = TEXTURE_OPENGL;
  ColorSpace colorSpace = COLOR_SPACE_AUTO;
};

// The calls made through the system interface ("IVRSystem_019").
class System {
 public:
  virtual ~System() = default;
  virtual void GetRecommendedRenderTargetSize(uint32_t* width, uint32_t* height) = 0;
  virtual void GetProjectionRaw(Eye eye, float* left, float* right, float* top, float* bottom) = 0;
  virtual Matrix34 GetEyeToHeadTransform(Eye eye) = 0;
  virtual DeviceClass GetTrackedDeviceClass(uint32_t index) = 0;
  // Copies the property with its terminating zero when it fits; returns the
  // size it needs (0: no such property).
  virtual uint32_t GetStringTrackedDeviceProperty(uint32_t index, DeviceProperty property, char* buffer,
                                                  uint32_t size, PropertyError* error) = 0;
  virtual int32_t GetInt32TrackedDeviceProperty(uint32_t index, DeviceProperty property, PropertyError* error) = 0;
  // kTrackedDeviceIndexInvalid when no device has the role.
  virtual uint32_t GetTrackedDeviceIndexForControllerRole(ControllerRole role) = 0;
  virtual bool GetControllerState(uint32_t index, ControllerState* state, uint32_t stateSize) = 0;
  virtual void TriggerHapticPulse(uint32_t index, uint32_t axis, uint16_t microseconds) = 0;
  virtual bool PollNextEvent(Event* event, uint32_t eventSize) = 0;
};

// The calls made through the compositor interface ("IVRCompositor_022").
class Compositor {
 public:
  virtual ~Compositor() = default;
  virtual TrackingUniverse GetTrackingSpace() = 0;
  // Blocks until the pose deadline of the next frame.
  virtual int32_t WaitGetPoses(TrackedDevicePose* renderPoses, uint32_t renderCount, TrackedDevicePose* gamePoses,
                               uint32_t gameCount) = 0;
  virtual int32_t Submit(Eye eye, const Texture* texture) = 0;
};

// The loader entry points.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Starts the runtime; returns the init token, error set on failure.
  virtual uint32_t InitInternal2(InitError* error, ApplicationType type, const char* startupInfo) = 0;
  virtual void ShutdownInternal() = 0;
  virtual bool IsInterfaceVersionValid(const char* version) = 0;
  virtual uint32_t GetInitToken() = 0;
  // The interfaces by version; null (error set) when unavailable.
  virtual System* GetSystem(const char* version, InitError* error) = 0;
  virtual Compositor* GetCompositor(const char* version, InitError* error) = 0;
  virtual const char* GetInitErrorAsEnglishDescription(InitError error) = 0;
};

// The installed runtime (never null).
Runtime& GetRuntime();
// Installs a runtime (null: the platform's own); the caller keeps ownership.
void SetRuntime(Runtime* runtime);

}  // namespace OpenVR

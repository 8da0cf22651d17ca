// A scripted OpenVR runtime: devices with classes, properties, poses and
// controller states, hand roles, an event queue, and a record of what the
// back end asked of it. Installed for its lifetime.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/openvr/openvr.h"

namespace vxtest {

// One object plays all three interfaces: GetSystem and GetCompositor hand out this same object.
// Tests edit the public fields between calls, and the next call answers from the new values.
class FakeOpenVR : public OpenVR::Runtime, public OpenVR::System, public OpenVR::Compositor {
 public:
  // Tests fill this by position as class, render model, model number, so reordering the fields
  // changes what those initialisers mean.
  struct Device {
    OpenVR::DeviceClass deviceClass = OpenVR::DEVICE_CLASS_CONTROLLER;
    std::string renderModel;
    std::string modelNumber;
    // Clearing this makes WaitGetPoses report the device as neither connected nor validly posed,
    // while its class, properties and state remain readable.
    bool connected = true;
    OpenVR::ControllerState state;
    OpenVR::Matrix34 pose = Identity();
  };

  OpenVR::InitError initError = OpenVR::INIT_ERROR_NONE;
  std::string initErrorText = "Headset not found";
  bool systemVersionValid = true;
  bool hasCompositor = true;
  std::string manufacturer = "HTC";
  int32_t activityLevel = 1;
  OpenVR::TrackingUniverse universe = OpenVR::UNIVERSE_STANDING;
  uint32_t renderWidth = 64, renderHeight = 48;
  std::map<uint32_t, Device> devices;
  uint32_t leftRole = OpenVR::kTrackedDeviceIndexInvalid;
  uint32_t rightRole = OpenVR::kTrackedDeviceIndexInvalid;
  std::deque<OpenVR::Event> events;
  // (device, axis, microseconds) of every haptic pulse.
  std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> pulses;
  std::vector<uint64_t> submitted;
  int shutdowns = 0;
  // Every call through the system interface.
  int systemCalls = 0;

  FakeOpenVR() { OpenVR::SetRuntime(this); }
  // After this no runtime is installed, so a back end using the fake has to be destroyed first, as
  // its shutdown still calls in here.
  ~FakeOpenVR() override { OpenVR::SetRuntime(nullptr); }

  static OpenVR::Matrix34 Identity() {
    OpenVR::Matrix34 m{};
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.0f;
    return m;
  }
  // Just queues the event; the back end sees it once it polls, in the order pushed.
  void Push(uint32_t type, uint32_t device, uint32_t button = 0) {
    OpenVR::Event event;
    event.eventType = type;
    event.trackedDeviceIndex = device;
    event.button = button;
    events.push_back(event);
  }

  // Runtime
  uint32_t InitInternal2(OpenVR::InitError* error, OpenVR::ApplicationType, const char*) override {
    *error = initError;
    // The token has to stay the same as the one GetInitToken returns; 0 goes with a failed start.
    return initError == OpenVR::INIT_ERROR_NONE ? 7 : 0;
  }
  void ShutdownInternal() override { ++shutdowns; }
  bool IsInterfaceVersionValid(const char* version) override {
    return systemVersionValid && std::strcmp(version, OpenVR::kSystemVersion) == 0;
  }
  uint32_t GetInitToken() override { return 7; }
  OpenVR::System* GetSystem(const char* version, OpenVR::InitError* error) override {
    *error = OpenVR::INIT_ERROR_NONE;
    // A wrong version leaves the error at INIT_ERROR_NONE, so the null pointer is the sole sign of
    // it.
    return std::strcmp(version, OpenVR::kSystemVersion) == 0 ? this : nullptr;
  }
  OpenVR::Compositor* GetCompositor(const char* version, OpenVR::InitError* error) override {
    *error = hasCompositor ? OpenVR::INIT_ERROR_NONE : OpenVR::INIT_ERROR_INTERFACE_NOT_FOUND;
    return hasCompositor && std::strcmp(version, OpenVR::kCompositorVersion) == 0 ? this : nullptr;
  }
  const char* GetInitErrorAsEnglishDescription(OpenVR::InitError) override { return initErrorText.c_str(); }

  // System
  void GetRecommendedRenderTargetSize(uint32_t* width, uint32_t* height) override {
    // Each System method counts itself before anything else, so a test can prove that no call was
    // made. Runtime and Compositor calls are not counted.
    ++systemCalls;
    *width = renderWidth;
    *height = renderHeight;
  }
  void GetProjectionRaw(OpenVR::Eye eye, float* left, float* right, float* top, float* bottom) override {
    // The two eyes mirror each other, and the four sides of one eye differ in size, so mixed-up
    // sides show in a test.
    ++systemCalls;
    *left = eye == OpenVR::EYE_LEFT ? -1.25f : -1.0f;
    *right = eye == OpenVR::EYE_LEFT ? 1.0f : 1.25f;
    *top = -1.5f;
    *bottom = 1.1f;
  }
  OpenVR::Matrix34 GetEyeToHeadTransform(OpenVR::Eye eye) override {
    ++systemCalls;
    OpenVR::Matrix34 m = Identity();
    // The eyes sit 0.032 to either side of the head, which makes them 0.064 apart.
    m.m[0][3] = eye == OpenVR::EYE_LEFT ? -0.032f : 0.032f;
    return m;
  }
  OpenVR::DeviceClass GetTrackedDeviceClass(uint32_t index) override {
    ++systemCalls;
    auto it = devices.find(index);
    return it == devices.end() ? OpenVR::DEVICE_CLASS_INVALID : it->second.deviceClass;
  }
  uint32_t GetStringTrackedDeviceProperty(uint32_t index, OpenVR::DeviceProperty property, char* buffer,
                                          uint32_t size, OpenVR::PropertyError* error) override {
    ++systemCalls;
    std::string text;
    auto it = devices.find(index);
    // The manufacturer belongs to index 0 and is answered even when no device 0 is scripted.
    if (property == OpenVR::PROP_MANUFACTURER && index == 0) text = manufacturer;
    if (it != devices.end() && property == OpenVR::PROP_MODEL_NUMBER) text = it->second.modelNumber;
    if (it != devices.end() && property == OpenVR::PROP_RENDER_MODEL_NAME) text = it->second.renderModel;
    *error = OpenVR::PROPERTY_SUCCESS;
    if (text.empty()) return 0;
    // The length counts the closing zero: "Wand" needs 5. A null or short buffer gets nothing
    // copied, but the caller still learns the needed length; an empty text has already returned 0.
    const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
    if (buffer && size >= needed) std::memcpy(buffer, text.c_str(), needed);
    return needed;
  }
  int32_t GetInt32TrackedDeviceProperty(uint32_t index, OpenVR::DeviceProperty property,
                                        OpenVR::PropertyError* error) override {
    ++systemCalls;
    *error = OpenVR::PROPERTY_SUCCESS;
    return index == 0 && property == OpenVR::PROP_ACTIVITY_LEVEL ? activityLevel : 0;
  }
  uint32_t GetTrackedDeviceIndexForControllerRole(OpenVR::ControllerRole role) override {
    ++systemCalls;
    // Whatever role is not the left hand gets the right one.
    return role == OpenVR::ROLE_LEFT_HAND ? leftRole : rightRole;
  }
  bool GetControllerState(uint32_t index, OpenVR::ControllerState* state, uint32_t size) override {
    ++systemCalls;
    auto it = devices.find(index);
    // A caller that passes another struct size is refused just like one with an unknown index.
    if (it == devices.end() || size != sizeof(OpenVR::ControllerState)) return false;
    *state = it->second.state;
    return true;
  }
  void TriggerHapticPulse(uint32_t index, uint32_t axis, uint16_t microseconds) override {
    ++systemCalls;
    pulses.emplace_back(index, axis, microseconds);
  }
  bool PollNextEvent(OpenVR::Event* event, uint32_t size) override {
    ++systemCalls;
    if (events.empty() || size != sizeof(OpenVR::Event)) return false;
    *event = events.front();
    events.pop_front();
    return true;
  }

  // Compositor
  OpenVR::TrackingUniverse GetTrackingSpace() override { return universe; }
  int32_t WaitGetPoses(OpenVR::TrackedDevicePose* poses, uint32_t count, OpenVR::TrackedDevicePose*,
                       uint32_t) override {
    for (uint32_t i = 0; i < count; ++i) {
      // Resetting the slot first keeps a pose from an earlier frame from surviving for a device
      // that has left the map.
      poses[i] = OpenVR::TrackedDevicePose();
      auto it = devices.find(i);
      if (it == devices.end()) continue;
      poses[i].deviceIsConnected = it->second.connected;
      poses[i].poseIsValid = it->second.connected;
      poses[i].deviceToAbsoluteTracking = it->second.pose;
    }
    return 0;
  }
  int32_t Submit(OpenVR::Eye, const OpenVR::Texture* texture) override {
    // The texture belongs to the caller, so its handle is copied out here; the eye is not
    // recorded, just the order of calls.
    submitted.push_back(texture->handle);
    return 0;
  }
};

}  // namespace vxtest

/*
 * Hands out the installed OpenVR runtime, or a built-in one that refuses to start and offers no
 * interfaces. A null s_installed stands for the built-in one, so SetRuntime(nullptr) restores it
 * without a special case. The pointer is atomic, but that does not keep the installed object
 * alive.
 */
#include "platform/openvr/openvr.h"

#include <atomic>

namespace OpenVR {
namespace {

// No OpenVR runtime exists on this platform.
class NoRuntime final : public Runtime {
 public:
  uint32_t InitInternal2(InitError* error, ApplicationType, const char*) override {
    if (error) *error = INIT_ERROR_NO_RUNTIME;
    return 0;
  }
  void ShutdownInternal() override {}
  bool IsInterfaceVersionValid(const char*) override { return false; }
  uint32_t GetInitToken() override { return 0; }
  System* GetSystem(const char*, InitError* error) override {
    if (error) *error = INIT_ERROR_NO_RUNTIME;
    return nullptr;
  }
  Compositor* GetCompositor(const char*, InitError* error) override {
    if (error) *error = INIT_ERROR_NO_RUNTIME;
    return nullptr;
  }
  const char* GetInitErrorAsEnglishDescription(InitError error) override {
    switch (error) {
      case INIT_ERROR_NONE: return "No error";
      case INIT_ERROR_NO_RUNTIME: return "No OpenVR runtime is available on this platform";
      case INIT_ERROR_INTERFACE_NOT_FOUND: return "Interface not found";
    }
    // Reached by codes outside the three cases, such as 101, so the text is never null.
    return "Unknown error";
  }
};

NoRuntime s_none;
std::atomic<Runtime*> s_installed{nullptr};

}  // namespace

Runtime& GetRuntime() {
  // Loaded once, so the null test and the dereference see the same pointer.
  Runtime* runtime = s_installed.load();
  return runtime ? *runtime : s_none;
}

void SetRuntime(Runtime* runtime) { s_installed.store(runtime); }

}  // namespace OpenVR

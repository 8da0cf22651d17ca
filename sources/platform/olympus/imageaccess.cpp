/*
 * Keeps one process-wide pointer to the image-access implementation in use, starting with a
 * built-in one that fails each call. Callers reach it through GetImageAccess, and SetImageAccess
 * swaps it without a lock or a transfer of ownership, so an installed object must outlive its use.
 * The built-in object resets handle, count and size outputs, so a caller that overlooks the status
 * still finds nothing to iterate or release.
 */
#include "platform/olympus/imageaccess.h"

namespace Olympus {
namespace {

// The vendor runtime does not exist on this platform: every call fails.
class NoRuntime final : public ImageAccess {
 public:
  int32_t Initialize(int32_t) override { return STATUS_NO_RUNTIME; }
  int32_t Terminate() override { return STATUS_NO_RUNTIME; }
  int32_t GetAccessor(const char16_t*, Handle* accessor) override { return Clear(accessor); }
  // Takes the handle by pointer, unlike the other release calls, so the caller's variable becomes
  // 0 too.
  int32_t ReleaseAccessor(Handle* accessor) override { return Clear(accessor); }
  int32_t Connect(Handle) override { return STATUS_NO_RUNTIME; }
  int32_t Disconnect(Handle) override { return STATUS_NO_RUNTIME; }
  int32_t Open(Handle, const char16_t*, int32_t, Handle* file) override { return Clear(file); }
  int32_t Close(Handle, Handle) override { return STATUS_NO_RUNTIME; }
  int32_t GetNumOfGroups(Handle, Handle, int32_t* count) override { return Zero(count); }
  int32_t GetGroup(Handle, Handle, int32_t, Handle* group) override { return Clear(group); }
  int32_t ReleaseGroup(Handle, Handle) override { return STATUS_NO_RUNTIME; }
  int32_t GetNumOfLevels(Handle, Handle, int32_t* count) override { return Zero(count); }
  int32_t GetNumOfArea(Handle, Handle, int32_t, int32_t* count) override { return Zero(count); }
  int32_t GetArea(Handle, Handle, int32_t, int32_t, Handle* area) override { return Clear(area); }
  int32_t ReleaseArea(Handle, Handle) override { return STATUS_NO_RUNTIME; }
  int32_t GetAreaProperty(Handle, Handle, const char16_t*, const ParameterBlock*, Handle* property) override {
    return Clear(property);
  }
  // The value buffer is left untouched; only the count tells the caller that it holds nothing.
  int32_t GetPropertyValue(Handle, Handle, const char16_t*, PropertyValue*, int32_t, int32_t* count) override {
    return Zero(count);
  }
  int32_t ReleaseProperty(Handle, Handle) override { return STATUS_NO_RUNTIME; }
  int32_t GetImage(Handle, Handle, const char16_t*, const AxisPosition*, int32_t, Handle* image) override {
    return Clear(image);
  }
  int32_t ReleaseImage(Handle, Handle) override { return STATUS_NO_RUNTIME; }
  int32_t GetImageBody(Handle, Handle, const Rect*, unsigned char*, uint64_t, uint64_t* size) override {
    // Written out because the size is 64 bits wide and Zero takes an int32_t pointer.
    if (size) *size = 0;
    return STATUS_NO_RUNTIME;
  }

 private:
  static int32_t Clear(Handle* handle) {
    if (handle) *handle = 0;
    return STATUS_NO_RUNTIME;
  }
  static int32_t Zero(int32_t* count) {
    if (count) *count = 0;
    return STATUS_NO_RUNTIME;
  }
};

NoRuntime s_noRuntime;
ImageAccess* s_installed = &s_noRuntime;

}  // namespace

ImageAccess& GetImageAccess() { return *s_installed; }

// Mapping null to the built-in object lets GetImageAccess dereference without a check.
void SetImageAccess(ImageAccess* access) { s_installed = access ? access : &s_noRuntime; }

// Compares addresses and calls nothing, so an installed implementation counts as present even if
// its Initialize fails.
bool IsRuntimePresent() { return s_installed != &s_noRuntime; }

}  // namespace Olympus

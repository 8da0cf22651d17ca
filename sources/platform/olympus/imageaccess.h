// The Olympus image-access library (".oir" and ".vsi" files): the operations
// the Olympus reader uses, behind one interface.
//
// The vendor library exists for Windows only. On this platform the installed
// implementation reports that no runtime is present: every call fails with
// STATUS_NO_RUNTIME and leaves handles 0 and counts 0. Tests (and a future
// port) install their own implementation with SetImageAccess.
//
// Handles (accessor, file, group, area, property, image) are opaque; 0 is
// none. Texts are UTF-16, NUL-terminated. Every call returns a status, 0 on
// success. Thread safety: as the implementation's; the installed pointer is
// set at start-up, before readers exist.
#pragma once

#include <cstdint>

namespace Olympus {

using Handle = uintptr_t;

enum Status : int32_t {
  STATUS_OK = 0,
  STATUS_FAILED = 1,
  STATUS_NO_RUNTIME = -1,
};

// OlympusAxisCode
enum AxisCode : int32_t { AXIS_TIME = 0, AXIS_Z = 1, AXIS_LAMBDA = 2 };

// One named parameter of a property query; the value is a pointer to a UTF-16 text.
struct Parameter {
  const char16_t* name = nullptr;
  uintptr_t value = 0;
};
static_assert(sizeof(Parameter) == 16);

struct ParameterBlock {
  int32_t count = 0;
  Parameter* parameters = nullptr;
};
static_assert(sizeof(ParameterBlock) == 16);

// One value of a property: a text, an integer or two integers.
struct PropertyValue {
  uint64_t reserved = 0;
  union {
    const char16_t* text;
    int32_t integer;
    int32_t pair[2];
  };
  PropertyValue() : text(nullptr) {}
};
static_assert(sizeof(PropertyValue) == 16);

struct AxisPosition {
  int32_t axis = AXIS_TIME;
  int32_t unused = 0;
  int64_t index = 0;
};
static_assert(sizeof(AxisPosition) == 16);

struct Rect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};
static_assert(sizeof(Rect) == 32);

class ImageAccess {
 public:
  virtual ~ImageAccess() = default;

  virtual int32_t Initialize(int32_t flags) = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t GetAccessor(const char16_t* path, Handle* accessor) = 0;
  virtual int32_t ReleaseAccessor(Handle* accessor) = 0;
  virtual int32_t Connect(Handle accessor) = 0;
  virtual int32_t Disconnect(Handle accessor) = 0;
  virtual int32_t Open(Handle accessor, const char16_t* path, int32_t mode, Handle* file) = 0;
  virtual int32_t Close(Handle accessor, Handle file) = 0;
  virtual int32_t GetNumOfGroups(Handle accessor, Handle file, int32_t* count) = 0;
  virtual int32_t GetGroup(Handle accessor, Handle file, int32_t index, Handle* group) = 0;
  virtual int32_t ReleaseGroup(Handle accessor, Handle group) = 0;
  virtual int32_t GetNumOfLevels(Handle accessor, Handle group, int32_t* count) = 0;
  virtual int32_t GetNumOfArea(Handle accessor, Handle group, int32_t level, int32_t* count) = 0;
  virtual int32_t GetArea(Handle accessor, Handle group, int32_t level, int32_t index, Handle* area) = 0;
  virtual int32_t ReleaseArea(Handle accessor, Handle area) = 0;
  // STATUS_OK when the area has the property.
  virtual int32_t GetAreaProperty(Handle accessor, Handle area, const char16_t* name,
                                  const ParameterBlock* parameters, Handle* property) = 0;
  // With a null buffer and capacity 0: the number of values in *count.
  virtual int32_t GetPropertyValue(Handle accessor, Handle property, const char16_t* name, PropertyValue* buffer,
                                   int32_t capacity, int32_t* count) = 0;
  virtual int32_t ReleaseProperty(Handle accessor, Handle property) = 0;
  // *image is 0 when there is no such image.
  virtual int32_t GetImage(Handle accessor, Handle area, const char16_t* imageChannelId,
                           const AxisPosition* positions, int32_t count, Handle* image) = 0;
  virtual int32_t ReleaseImage(Handle accessor, Handle image) = 0;
  // With a null buffer and size 0: the byte size in *size. Then fills the
  // buffer with width x height samples, row after row, unpadded.
  virtual int32_t GetImageBody(Handle accessor, Handle image, const Rect* rect, unsigned char* buffer,
                               uint64_t bufferSize, uint64_t* size) = 0;
};

// The installed implementation; never null.
ImageAccess& GetImageAccess();
// Installs an implementation (not owned); null restores the built-in one.
void SetImageAccess(ImageAccess* access);
// False while the built-in implementation without a runtime is installed.
bool IsRuntimePresent();

}  // namespace Olympus

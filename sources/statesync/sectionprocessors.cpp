/*
 * Turns the payload of one change record into an update of a WorldState: a processor reads the
 * fields in wire order, checks counts and sizes against the bytes left, and then writes to the
 * large-record store, the audio block or the supplemental image. MakeProcessor picks the processor
 * class for a record type at compile time, and SectionProcessor keeps one object per type for the
 * whole run. Those objects hold at most a section number, so what changes lives in the WorldState
 * passed in. ApplyLocalRecord reaches the same objects through the register and turns their
 * exceptions into a false result.
 */
#include "statesync/sectionprocessors.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>
#include <map>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "configsettings/configmanager.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/largerecordstore.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"

namespace StateSync {

namespace {

using Store = LargeRecordStore;
using T = IStateProcessor;

// Unsigned like the slot in a payload, so the one test slot < kSlots also refuses a negative
// number, which arrives here as a very large one.
constexpr uint32_t kSlots = static_cast<uint32_t>(WorldState::kUserSlots);
// Two bytes a sample: the 2708 bytes of one entry are 1354 samples.
constexpr size_t kVoiceBytes = WorldState::kVoiceSamples * 2;

// Throws unless the int32 count at the position is not negative and the
// bytes after it can hold that many elements of at least minBytes each; the
// position stays where it was. Guards every list a peer sizes.
void RequireCount(QX::Serialiser& in, size_t minBytes) {
  // A reference to the serialiser's own handle, so the Seek below moves the position its next read
  // starts from.
  QX::FileHandle& file = in.GetFile();
  const size_t at = file.Tell();
  int32_t count = 0;
  in.Read(count);
  // Measured after the count was read, so the count's own four bytes are not taken for room for
  // elements.
  const size_t left = in.Remaining();
  // Goes back before the test, because the caller's typed read expects to find the count itself.
  file.Seek(at);
  // Dividing the bytes left avoids a product of count and size that could overflow. With 30 bytes
  // left and elements of at least 8, 30 / 8 gives 3: a count of 3 passes and 4 throws. A count of
  // 0 passes even with nothing left, and the max keeps a minimum of 0 from dividing by zero.
  if (count < 0 || static_cast<size_t>(count) > left / std::max<size_t>(minBytes, 1))
    QX::ThrowIOError("ReadInt", __LINE__);
}

// The payload values, each read only after its count or length was checked.
void ReadValue(QX::Serialiser& in, std::string& value) {
  RequireCount(in, 1);
  in.Read(value);
}
// As plain functions, this overload and the vec4 one win over the vector template below, so these
// two lists go through the QXSerialisation readers.
void ReadValue(QX::Serialiser& in, std::vector<glm::vec2>& value) {
  RequireCount(in, sizeof(glm::vec2));
  QXSerialisation::ReadVec2List(in, value);
}
void ReadValue(QX::Serialiser& in, std::vector<glm::vec4>& value) {
  RequireCount(in, sizeof(glm::vec4));
  QXSerialisation::ReadVec4List(in, value);
}
// The fewest bytes of one element of a list a peer sends.
template <typename E>
constexpr size_t MinBytes() {
  // These minimums must follow the wire form of their records. One set too high would refuse valid
  // lists; one set too low would let a count allocate more elements than the payload can fill.
  // Types not named here take the serialiser's own minimum.
  if constexpr (std::is_same_v<E, Annotation::ColorPoint>) return Annotation::kColorPointBytes;
  else if constexpr (std::is_same_v<E, Annotation::Arrow>) return Annotation::kArrowBytes;
  else if constexpr (std::is_same_v<E, Annotation::Box>) return Annotation::kBoxBytes;
  else if constexpr (std::is_same_v<E, Annotation::AngleAnchor>) return Annotation::kAngleAnchorBytes;
  else return QX::detail::EncodedMin<E>::value;
}
template <typename E>
void ReadValue(QX::Serialiser& in, std::vector<E>& value) {
  // This bounds the allocation only. Elements of varying size can still run out of bytes while
  // they are read, and that throws later, inside Read.
  RequireCount(in, MinBytes<E>());
  in.Read(value);
}
void ReadValue(QX::Serialiser& in, std::vector<std::vector<Annotation::Anchor>>& value) {
  // Even an empty inner list takes the four bytes of its own count, so 12 bytes left allow at most
  // 3 lists.
  RequireCount(in, 4);
  int32_t count = 0;
  in.Read(count);
  std::vector<std::vector<Annotation::Anchor>> read(static_cast<size_t>(count));
  for (auto& anchors : read) {
    // The outer check allowed only four bytes for each inner list, so the size of each one has to
    // be checked again before it is read.
    RequireCount(in, Annotation::kAnchorBytes);
    in.Read(anchors);
  }
  // Handed over only when all the inner lists were read; a throw on the way leaves value as it
  // was.
  value = std::move(read);
}
template <typename K, typename V>
void ReadValue(QX::Serialiser& in, std::map<K, V>& value) {
  // An entry is a key followed by its value, so its least size is the sum of both minimums.
  RequireCount(in, QX::detail::EncodedMin<K>::value + QX::detail::EncodedMin<V>::value);
  in.Read(value);
}
void ReadValue(QX::Serialiser& in, Raster& value) { in.Read(value); }

// Sets a whole section (the replacing types).
template <typename V>
class ReplaceProcessor final : public IStateProcessorGlobal {
 public:
  explicit constexpr ReplaceProcessor(int section) : m_section(section) {}
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    // The flags false, true open the serialiser for reading; writers pass true, false. Reading
    // goes on from the handle's position, which ProcessState has already moved past the record
    // type.
    QX::Serialiser in(std::move(payload), false, true);
    // The value is read into a local first, so a payload that throws never reaches the store and
    // the section keeps its old value.
    V value{};
    ReadValue(in, value);
    // V selects the overload of Write: a string has its own, while maps, rasters and lists of
    // records go through the store's template.
    target->GetLargeRecordStore().Write(m_section, value);
  }

 private:
  int m_section;
};

// Sets a whole section from a list whose elements lie in memory exactly as
// in the stream (counting points: a project's whole set travels with every
// edit), copied as one block.
template <typename E>
class PackedReplaceProcessor final : public IStateProcessorGlobal {
 public:
  // Standard layout alone does not rule out padding, so an element type used here must also be
  // packed, with sizeof(E) equal to its size in the stream.
  static_assert(std::is_standard_layout_v<E>);
  explicit constexpr PackedReplaceProcessor(int section) : m_section(section) {}
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    // Uses sizeof(E) and not MinBytes, because exactly count * sizeof(E) bytes are copied below.
    // It must come before ResizePacked, which replaces the old section at once.
    RequireCount(in, sizeof(E));
    int32_t count = 0;
    in.Read(count);
    // The count fits the bytes left (checked above), so the transfer fills
    // the whole section: straight from the payload, no list between.
    char* out = target->GetLargeRecordStore().ResizePacked(m_section, static_cast<size_t>(count), sizeof(E));
    // With a count of 0 there is nothing to copy, but ResizePacked has already written the zero
    // count, so the section holds an empty list and not no value.
    if (out && count > 0) in.TransferBytes(out, static_cast<size_t>(count) * sizeof(E));
  }

 private:
  int m_section;
};

// The 32 strings of a per-user section; a damaged section starts again with
// empty ones, a short one is filled up to 32.
std::vector<std::string> UserList(const Store& store, int section) {
  std::vector<std::string> list;
  try {
    // An empty section leaves the list as it was, which here means with no entries; the resize
    // below then supplies them.
    store.ReadStringList(section, list);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Shared section %d is unreadable (%s); its user entries start again", section,
                      error.what());
    list.clear();
  }
  // Makes list[slot] valid for any slot below 32. A list of 5 strings gains 27 empty ones; a
  // longer list keeps its extra entries.
  if (list.size() < kSlots) list.resize(kSlots);
  return list;
}

// Changes one entry by reading the whole list, replacing the string and writing the list back. The
// caller must have checked slot against kSlots, since the index is not checked here.
void SetUserEntry(Store& store, int section, uint32_t slot, std::string text) {
  std::vector<std::string> list = UserList(store, section);
  list[slot] = std::move(text);
  store.Write(section, list);
}

// One user's string entry (u32 slot, string).
class UserStringProcessor final : public IStateProcessorUser {
 public:
  explicit constexpr UserStringProcessor(int section) : m_section(section) {}
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    uint32_t slot = 0;
    std::string text;
    in.Read(slot);
    ReadValue(in, text);
    // The slot is tested only after the text was read, so a record with a bad slot is still
    // consumed to its end.
    if (slot < kSlots) SetUserEntry(target->GetLargeRecordStore(), m_section, slot, std::move(text));
  }

 private:
  int m_section;
};

// Both hands' tool names of one user (u32 slot, string, string).
class ToolNamesProcessor final : public IStateProcessorUser {
 public:
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    uint32_t slot = 0;
    std::string first;
    std::string second;
    in.Read(slot);
    ReadValue(in, first);
    ReadValue(in, second);
    // Both names are read before either section is written, so a payload cut short in the second
    // one does not leave the hands with names from different records.
    if (slot >= kSlots) return;
    Store& store = target->GetLargeRecordStore();
    SetUserEntry(store, Store::TOOL_NAMES_FIRST, slot, std::move(first));
    SetUserEntry(store, Store::TOOL_NAMES_SECOND, slot, std::move(second));
  }
};

// Adds one packed stroke to the end of a section's list; a damaged list
// starts again.
template <typename Stroke>
void AppendStroke(Store& store, int section, const Stroke& stroke) {
  // Appending reads the whole list, adds one element and writes all of it back, so the cost grows
  // with the list. A third whiteboard stroke takes the section from 4 + 2 * 36 = 76 bytes to 4 + 3
  // * 36 = 112.
  std::vector<Stroke> strokes;
  try {
    store.ReadPacked(section, strokes);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Shared stroke section %d is unreadable (%s); it starts again", section,
                      error.what());
    strokes.clear();
  }
  strokes.push_back(stroke);
  store.WritePacked(section, strokes);
}

class WhiteboardStrokeProcessor final : public IStateProcessorGlobal {
 public:
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    WhiteboardStroke stroke;
    // Read field by field, but stored packed by AppendStroke. Both forms agree because the fields
    // fill the 36 bytes without a gap: 8 + 8 + 16 + 4.
    in.Read(stroke);
    AppendStroke(target->GetLargeRecordStore(), Store::WHITEBOARD_STROKES, stroke);
  }
};

class MaskStrokeProcessor final : public IStateProcessorGlobal {
 public:
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    // The stroke's serial form is its memory image: four f32, u32, sixteen f32.
    StrokeRecord stroke;
    // Copies 4 * 4 + 4 + 16 * 4 = 84 bytes in one piece. The members of StrokeRecord must
    // therefore keep the order WriteMaskStroke writes: position, radius, flags, rotation.
    in.TransferBytes(&stroke, sizeof(stroke));
    AppendStroke(target->GetLargeRecordStore(), Store::MASK_STROKES, stroke);
  }
};

bool IsIdentity(const glm::mat4& matrix) {
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      // The comparison is exact. A matrix that is off by rounding counts as a transform and keeps
      // its entry, -0.0 passes as 0, and a NaN never passes.
      if (matrix[column][row] != (column == row ? 1.0f : 0.0f)) return false;
    }
  }
  return true;
}

// One mesh's transform merged into the map of section 20: the identity
// removes the entry, any other matrix adds or replaces it.
class MeshTransformProcessor final : public IStateProcessorGlobal {
 public:
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    std::string name;
    glm::mat4 matrix(1.0f);
    ReadValue(in, name);
    in.Read(matrix);
    Store& store = target->GetLargeRecordStore();
    std::map<std::string, glm::mat4> transforms;
    try {
      // The store replaces transforms only after a complete read, so after a failure this record
      // starts a new map.
      store.Read(Store::INDEPENDENT_MESH_TRANSFORMS, transforms);
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The shared mesh transforms are unreadable (%s); they start again",
                        error.what());
      transforms.clear();
    }
    if (IsIdentity(matrix)) {
      // Erasing a name that has no entry does nothing, so resetting a mesh twice is harmless.
      transforms.erase(name);
    } else {
      transforms[std::move(name)] = matrix;
    }
    // The whole map is written back even when nothing was erased, which also replaces an
    // unreadable section with a valid one.
    store.Write(Store::INDEPENDENT_MESH_TRANSFORMS, transforms);
  }
};

// One user's voice entry: u32 slot, f64 time, u32 byte count, the bytes.
class UserAudioProcessor final : public IStateProcessorUser {
 public:
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    uint32_t slot = 0;
    double time = 0.0;
    uint32_t count = 0;
    in.Read(slot);
    in.Read(time);
    in.Read(count);
    // Tested before the slot, because both the skip and the copy below move by count and must stay
    // inside the payload.
    if (count > in.Remaining()) QX::ThrowIOError("ReadByte", __LINE__);
    QX::FileHandle& file = in.GetFile();
    uint8_t* audio = target->GetAudioBlock();
    // Without an audio block the voice is dropped silently; only a bad slot is logged.
    if (slot >= kSlots || !audio) {
      if (slot >= kSlots) LOG_WITH_POSITION(LOG_WARNING, "A voice record names user slot %u; it is ignored", slot);
      file.Seek(file.Tell() + count);
      return;
    }
    // An entry holds one block of samples: more would run into the next
    // user's entry, so the rest is consumed and dropped.
    uint8_t* entry = audio + slot * WorldState::kVoiceRecordSize;
    // For a count of 3000, 2708 bytes are stored and the Seek below passes over the other 292.
    const size_t stored = std::min<size_t>(count, kVoiceBytes);
    if (stored < count) {
      LOG_WITH_POSITION(LOG_WARNING, "A voice record of user slot %u carries %u bytes; the first %zu are kept",
                        slot, count, stored);
    }
    in.TransferBytes(entry, stored);
    file.Seek(file.Tell() + (count - stored));
    // Written after the samples, so a transfer that throws leaves the entry's old time. The memcpy
    // needs no alignment of the offset for a double.
    std::memcpy(entry + WorldState::kVoiceTimeOffset, &time, sizeof(time));
  }
};

size_t SupplementalImageLimit() {
  constexpr int kDefaultMiB = 64;
  const int mebibytes = ConfigManager::GetVariable<int>(kSupplementalImageMaxSetting);
  // A setting of 0 or less falls back to 64 MiB, that is 64 << 20 = 67108864 bytes. The cast comes
  // before the shift, because from 2048 MiB on the result no longer fits an int.
  return static_cast<size_t>(mebibytes > 0 ? mebibytes : kDefaultMiB) << 20;
}

// The image on the room's screen: string name, u64 size, the bytes.
class SupplementalImageProcessor final : public IStateProcessorGlobal {
 public:
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    std::string name;
    ReadValue(in, name);
    QX::FileHandle& file = in.GetFile();
    // Remembers where the size starts: it is read once here for the checks and again by the read
    // of the image.
    const size_t at = file.Tell();
    uint64_t size = 0;
    in.Read(size);
    // Compared as 64 bits, before any cast to size_t, so a huge size cannot shrink to a small one
    // and pass.
    if (size > in.Remaining()) QX::ThrowIOError("ReadUInt64", __LINE__);
    const size_t limit = SupplementalImageLimit();
    if (size > limit) {
      file.Seek(file.Tell() + static_cast<size_t>(size));
      LOG_WITH_POSITION(LOG_WARNING, "A shared image of %llu bytes passes the limit of %zu (setting %s); it is ignored",
                        static_cast<unsigned long long>(size), limit, kSupplementalImageMaxSetting);
      return;
    }
    // Back to the size field, since reading into a file handle takes the size and the bytes
    // together.
    file.Seek(at);
    QX::FileHandle image(new MemoryFileAppenable(), name);
    in.Read(image);
    // Reading filled the image and left its position behind the last byte; whoever takes it starts
    // at the first.
    image.Seek(0);
    target->SetSupplementalImage(name, image);
  }
};

// The processor object of one type (a type's processor is built once).
template <IStateProcessor::Types Type>
auto MakeProcessor() {
  using namespace Annotation;
  // The branches return different classes, which works only because if constexpr discards those
  // not taken, leaving auto one type. The last branch is reached only when Type is not
  // UserAudioBuffer, so its assertion then fails; it names Type so that it is checked per
  // instantiation and not for the template as a whole.
  if constexpr (Type == T::UserAudioBuffer) return UserAudioProcessor();
  else if constexpr (Type == T::OpenedProject) return ReplaceProcessor<std::string>(Store::OPENED_PROJECT);
  else if constexpr (Type == T::AttachedProject) return ReplaceProcessor<std::string>(Store::ATTACHED_PROJECT);
  else if constexpr (Type == T::ShaderUniforms) return ReplaceProcessor<std::string>(Store::SHADER_UNIFORMS);
  else if constexpr (Type == T::AttachedShaderUniforms)
    return ReplaceProcessor<std::string>(Store::ATTACHED_SHADER_UNIFORMS);
  else if constexpr (Type == T::ToolNames) return ToolNamesProcessor();
  else if constexpr (Type == T::UserGeometry) return UserStringProcessor(Store::USER_GEOMETRY);
  else if constexpr (Type == T::CountingPoints)
    return PackedReplaceProcessor<ColorPoint>(Store::COUNTING_POINTS);
  else if constexpr (Type == T::CountingPointColorMap)
    return ReplaceProcessor<std::map<int32_t, int32_t>>(Store::COUNTING_POINT_COLOR_MAP);
  else if constexpr (Type == T::ArrowDecorations)
    return ReplaceProcessor<std::vector<Arrow>>(Store::ARROW_DECORATIONS);
  else if constexpr (Type == T::BoxDecorations)
    return ReplaceProcessor<std::vector<Box>>(Store::BOX_DECORATIONS);
  else if constexpr (Type == T::UserNames) return UserStringProcessor(Store::USER_NAMES);
  else if constexpr (Type == T::UserAffiliations) return UserStringProcessor(Store::USER_AFFILIATIONS);
  else if constexpr (Type == T::WhiteboardStrokes) return WhiteboardStrokeProcessor();
  else if constexpr (Type == T::AngleMeasurements)
    return ReplaceProcessor<std::vector<AngleAnchor>>(Store::ANGLE_MEASUREMENTS);
  else if constexpr (Type == T::LengthMeasurements)
    return ReplaceProcessor<std::vector<std::vector<Anchor>>>(Store::LENGTH_MEASUREMENTS);
  else if constexpr (Type == T::SurfaceTagOpacities)
    return ReplaceProcessor<std::map<std::string, float>>(Store::SURFACE_TAG_OPACITIES);
  else if constexpr (Type == T::MaskStrokes) return MaskStrokeProcessor();
  else if constexpr (Type == T::TransferFunctionColors)
    return ReplaceProcessor<std::vector<glm::vec4>>(Store::TRANSFER_FUNCTION_COLORS);
  else if constexpr (Type == T::TransferFunctionOpacity)
    return ReplaceProcessor<std::vector<glm::vec2>>(Store::TRANSFER_FUNCTION_OPACITY);
  else if constexpr (Type == T::IndependentMeshTransforms) return MeshTransformProcessor();
  else if constexpr (Type == T::PaletteRaster) return ReplaceProcessor<Raster>(Store::PALETTE_RASTER);
  else if constexpr (Type == T::AttachedPaletteRaster)
    return ReplaceProcessor<Raster>(Store::ATTACHED_PALETTE_RASTER);
  else if constexpr (Type == T::PaletteHash) return ReplaceProcessor<std::string>(Store::PALETTE_HASH);
  else if constexpr (Type == T::AttachedPaletteHash)
    return ReplaceProcessor<std::string>(Store::ATTACHED_PALETTE_HASH);
  else if constexpr (Type == T::MultiTrackingSeries)
    return ReplaceProcessor<std::map<int32_t, OnionPointSeries>>(Store::MULTI_TRACKING_SERIES);
  else if constexpr (Type == T::UserAvatarURLs) return UserStringProcessor(Store::USER_AVATAR_URLS);
  else if constexpr (Type == T::Labels)
    return ReplaceProcessor<std::vector<PlacedLabelInfo>>(Store::LABELS);
  else if constexpr (Type == T::SupplementalImage) return SupplementalImageProcessor();
  else static_assert(Type == T::UserAudioBuffer, "no section processor for this type");
}

}  // namespace

template <IStateProcessor::Types Type>
IStateProcessor* SectionProcessor() {
  // Each Type has its own static, built on the first call. The pointer stays valid for the rest of
  // the run and belongs to this function, so callers must not delete it.
  static auto processor = MakeProcessor<Type>();
  return &processor;
}

// The template's body is visible only here, so each type the register names has to be instantiated
// here or the program does not link. A new section type needs a branch in MakeProcessor, a line
// below and a row in the register's table.
#define VX_SECTION_PROCESSOR(type) template IStateProcessor* SectionProcessor<IStateProcessor::type>();
VX_SECTION_PROCESSOR(UserAudioBuffer)
VX_SECTION_PROCESSOR(OpenedProject)
VX_SECTION_PROCESSOR(AttachedProject)
VX_SECTION_PROCESSOR(ShaderUniforms)
VX_SECTION_PROCESSOR(AttachedShaderUniforms)
VX_SECTION_PROCESSOR(ToolNames)
VX_SECTION_PROCESSOR(UserGeometry)
VX_SECTION_PROCESSOR(CountingPoints)
VX_SECTION_PROCESSOR(CountingPointColorMap)
VX_SECTION_PROCESSOR(ArrowDecorations)
VX_SECTION_PROCESSOR(BoxDecorations)
VX_SECTION_PROCESSOR(UserNames)
VX_SECTION_PROCESSOR(UserAffiliations)
VX_SECTION_PROCESSOR(WhiteboardStrokes)
VX_SECTION_PROCESSOR(AngleMeasurements)
VX_SECTION_PROCESSOR(LengthMeasurements)
VX_SECTION_PROCESSOR(SurfaceTagOpacities)
VX_SECTION_PROCESSOR(MaskStrokes)
VX_SECTION_PROCESSOR(TransferFunctionColors)
VX_SECTION_PROCESSOR(TransferFunctionOpacity)
VX_SECTION_PROCESSOR(IndependentMeshTransforms)
VX_SECTION_PROCESSOR(PaletteRaster)
VX_SECTION_PROCESSOR(AttachedPaletteRaster)
VX_SECTION_PROCESSOR(PaletteHash)
VX_SECTION_PROCESSOR(AttachedPaletteHash)
VX_SECTION_PROCESSOR(MultiTrackingSeries)
VX_SECTION_PROCESSOR(UserAvatarURLs)
VX_SECTION_PROCESSOR(Labels)
VX_SECTION_PROCESSOR(SupplementalImage)
#undef VX_SECTION_PROCESSOR

bool ApplyLocalRecord(WorldState& world, IStateProcessor::Types type, const std::string& payload) {
  IStateProcessor* processor = StateProcessorRegister::GetProcessor(type);
  if (!processor) {
    LOG_WITH_POSITION(LOG_ERROR, "Record type %u has no processor; the local value is not stored",
                      static_cast<uint32_t>(type));
    return false;
  }
  try {
    // The payload begins directly with the value's fields. The type that leads a record in
    // ProcessState is not part of it, because it comes as an argument.
    processor->UpdateState(&world, QX::FileHandle(new MemoryFileNoCopy(payload.data(), payload.size()), std::string()));
  } catch (const std::exception& error) {
    // A throw from the processor ends here, so local callers see a false result and not an
    // exception.
    LOG_WITH_POSITION(LOG_ERROR, "The local value of record type %u is not stored (%s)",
                      static_cast<uint32_t>(type), error.what());
    return false;
  }
  return true;
}

}  // namespace StateSync

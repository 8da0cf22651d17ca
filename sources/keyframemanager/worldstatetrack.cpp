/*
 * Plays back a track of timed world-state snapshots: for a given time it yields the key frame that
 * holds, or a smoothstep blend of the two neighbours, and copies it into the live world. Evaluate
 * picks the case, InputsAt supplies the parsed shader settings and transfer functions, Interpolate
 * builds the blend, and Draw calls Apply when the time has moved. Key frames come from the project
 * database through InjectDB and go back as one record through Save. Code that changes m_frames
 * must call Edited afterwards, because the parsed inputs and the last drawn time describe the old
 * list.
 */
#include "keyframemanager/worldstatetrack.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <string_view>

#include <json/json.h>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/cameraglyph.h"
#include "keyframemanager/keyframemanager.h"
#include "projects/cutplanemanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxvrworldtransform.h"

using StateSync::LargeRecordStore;
using StateSync::WorldState;
using StateSync::WorldStateKeyFrame;

namespace {

// One shader-uniform member read once: its name and text as the JSON writer
// quotes them, and its first words as numbers.
struct UniformMember {
  std::string name;
  std::string quotedName;
  std::string quotedText;
  int words = 0;  // 5 stands for "more than four"
  // Filled for the first four words at most; entries past the word count stay 0.
  float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

// A shader-uniform object read once, members in the JSON library's order.
struct Uniforms {
  bool present = false;  // not null
  bool object = false;
  std::string text;      // the whole value as compact JSON
  std::vector<UniformMember> members;
};

}  // namespace

// The parts of a key frame that are costly to parse, kept apart from the state so that the track
// can parse them once and reuse them for each time in a transition. Without an attached project,
// attachedUniforms keeps its defaults and so counts as absent in a blend.
struct WorldStateTrack::BlendInputs {
  Uniforms uniforms;
  Uniforms attachedUniforms;
  std::vector<glm::vec4> colors;
  std::vector<glm::vec2> opacities;
  bool hasAttachedProject = false;
};

namespace {

// Each plane is four floats, so the planes take 160 bytes in the fixed block. The finiteness check
// and the blend loop both use this count and must agree.
constexpr size_t kCutplaneCount = 10;
// ShaderVariant up to AttachedColorPalette: fifteen int32 taken from the
// earlier key frame.
constexpr size_t kShaderIntsBytes = WorldState::COUNTING_POINT_UNIQUE_ID - WorldState::SHADER_VARIANT;
// The sections a transition takes unchanged from the earlier key frame.
constexpr std::array<int, 4> kCopiedSections = {LargeRecordStore::SURFACE_TAG_OPACITIES,
                                                LargeRecordStore::ARROW_DECORATIONS,
                                                LargeRecordStore::BOX_DECORATIONS, LargeRecordStore::LABELS};

bool Finite(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// The fields a transition or the key-frame camera reads must hold numbers.
bool FiniteBlendFields(const WorldState& state) {
  struct Field {
    size_t offset;
    size_t floats;
  };
  static constexpr Field kFields[] = {
      {WorldState::PROJECT_TRANSFORMATION, 32},  // and the attached one
      {WorldState::CUTPLANES, 4 * kCutplaneCount},
      {WorldState::HEAD_TRANSFORM, 16},
      {WorldState::ROI, 6},
      {WorldState::ROTATION_DIRECTION, 6},  // and RotationPoint
      {WorldState::MESH_TRANSFORMATION, 32},  // and the attached one
      {WorldState::SURFACE_GLOBAL_OPACITY, 1},
  };
  // The block is plain bytes, so each float is copied out with memcpy instead of being read
  // through a cast pointer.
  const uint8_t* block = state.GetFixedBlock();
  for (const Field& field : kFields) {
    for (size_t i = 0; i < field.floats; ++i) {
      float value = 0.0f;
      std::memcpy(&value, block + field.offset + i * sizeof(float), sizeof(float));
      if (!std::isfinite(value)) return false;
    }
  }
  return true;
}

// A section as JSON: null when it is empty, damaged, too large or no JSON.
Json::Value ReadUniforms(const LargeRecordStore& store, int section) {
  // Tested before the section is read, so an oversized one is never loaded into a string or
  // parsed.
  if (store.GetSectionSize(section) > WorldStateTrack::kMaxUniformBytes + 4) {
    LOG_WITH_POSITION(LOG_WARNING, "A key frame's shader settings (%zu bytes) are too large to blend.",
                      store.GetSectionSize(section));
    return Json::Value();
  }
  std::string text;
  try {
    store.Read(section, text);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "A key frame's shader settings cannot be read: %s", error.what());
    return Json::Value();
  }
  // An empty section counts as absent, not as an error: the null makes the blend take the other
  // key frame's settings.
  if (text.empty()) return Json::Value();
  Json::CharReaderBuilder builder;
  // Bounds how deeply values may nest, and with it the parser's recursion.
  builder["stackLimit"] = 64;
  Json::Value value;
  std::string errors;
  if (!QX::ParseJson(builder, text, value, &errors)) {
    LOG_WITH_POSITION(LOG_WARNING, "A key frame's shader settings are not JSON: %s", errors.c_str());
    return Json::Value();
  }
  return value;
}

template <typename T>
std::vector<T> ReadList(const LargeRecordStore& store, int section) {
  std::vector<T> list;
  try {
    store.ReadPacked(section, list);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "A key frame's transfer function cannot be read: %s", error.what());
    // A read that fails midway may leave some entries behind; dropping them keeps half a list out
    // of the blend.
    list.clear();
  }
  return list;
}

// A uniform's value as text; members that are no text, number or flag are empty.
std::string MemberText(const Json::Value& value) {
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return std::string();
}

// Up to five whitespace-separated words of text (five meaning "more than four").
int SplitWords(const std::string& text, std::array<std::string_view, 5>& words) {
  int count = 0;
  size_t at = 0;
  // Stops at the fifth word, which is enough to tell that there are too many: "1 2 3" gives 3, and
  // six words give 5.
  while (count < 5) {
    at = text.find_first_not_of(" \t\n\r\f\v", at);
    if (at == std::string::npos) break;
    // The last word has no separator after it, so the search returns npos and min turns that into
    // the text's end. The views point into text, which must outlive them.
    const size_t end = std::min(text.find_first_of(" \t\n\r\f\v", at), text.size());
    words[static_cast<size_t>(count++)] = std::string_view(text).substr(at, end - at);
    at = end;
  }
  return count;
}

// A word as a float: 0 when it does not start with a finite number.
float WordValue(std::string_view word) {
  // strtof needs a terminating zero, which a view into the middle of a text does not have.
  const std::string text(word);
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  // "1.5abc" gives 1.5, while "abc" and "inf" give 0, so the blend starts from finite numbers.
  return end != text.c_str() && std::isfinite(value) ? value : 0.0f;
}

// Does the JSON work of a blend in advance, so that BlendUniformsText only has to join strings and
// mix floats. The text is set even for a null value, where it reads null; only a default-made
// Uniforms has empty text.
Uniforms ParseUniforms(const Json::Value& value) {
  Uniforms uniforms;
  uniforms.present = !value.isNull();
  uniforms.object = value.isObject();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  // Texts and names quoted the way the writer quotes them in the whole text.
  const auto write = [&](const Json::Value& v) {
    // The stream is shared by all writes, so it is emptied first; otherwise each result would also
    // hold the earlier ones.
    out.str(std::string());
    writer->write(v, &out);
    return out.str();
  };
  uniforms.text = write(value);
  if (!uniforms.object) return uniforms;
  uniforms.members.reserve(value.size());
  // The library iterates an object in sorted key order. FindMember's binary search relies on that
  // order being kept here.
  for (auto it = value.begin(); it != value.end(); ++it) {
    UniformMember member;
    member.name = it.name();
    member.quotedName = write(Json::Value(member.name));
    const std::string text = MemberText(*it);
    member.quotedText = write(Json::Value(text));
    std::array<std::string_view, 5> words;
    member.words = SplitWords(text, words);
    for (size_t i = 0; i < 4 && i < static_cast<size_t>(member.words); ++i) member.values[i] = WordValue(words[i]);
    uniforms.members.push_back(std::move(member));
  }
  return uniforms;
}

// Binary search by name, null when there is no such member. The pointer leads into
// uniforms.members and holds only while that vector is unchanged.
const UniformMember* FindMember(const Uniforms& uniforms, const std::string& name) {
  const auto it = std::lower_bound(uniforms.members.begin(), uniforms.members.end(), name,
                                   [](const UniformMember& m, const std::string& n) { return m.name < n; });
  return it != uniforms.members.end() && it->name == name ? &*it : nullptr;
}

// The blend of two uniform objects as compact JSON text: from's members,
// each blended with to's member of the same name.
std::string BlendUniformsText(const Uniforms& from, const Uniforms& to, float s) {
  // A missing side yields to the other one. If both are missing, the result is the later side's
  // text, which may be null or empty.
  if (!from.present) return to.text;
  // An earlier value that is no object has no members to blend and is passed on whole. A later
  // value that is no object is not caught here: it has no members, so each lookup fails and the
  // earlier texts stay.
  if (!to.present || !from.object) return from.text;
  std::string out = "{";
  char number[32];
  for (const UniformMember& member : from.members) {
    if (out.size() > 1) out += ',';
    out += member.quotedName;
    out += ':';
    if (member.words < 1 || member.words > 4) {
      out += "\"\"";
      continue;
    }
    // With "0 1" here, "1 3 5" in the later key frame and s = 0.5, the result is "0.5 2": the
    // earlier side sets how many numbers are written, and surplus later ones are ignored.
    const UniformMember* other = FindMember(to, member.name);
    // The later key frame must give as many numbers; else the earlier text stays.
    if (!other || other->words < member.words) {
      out += member.quotedText;
      continue;
    }
    out += '"';
    for (int i = 0; i < member.words; ++i) {
      if (i) out += ' ';
      const float v = (1.0f - s) * member.values[i] + s * other->values[i];
      // Six significant digits, as a standard stream writes them.
      const auto written = std::to_chars(number, number + sizeof(number), v, std::chars_format::general, 6);
      // Six digits with sign and exponent, as in -1.23457e-05, take 12 of the 32 characters, so
      // the conversion cannot run out of room.
      out.append(number, written.ptr);
    }
    // Results are written as JSON strings even where the source held a bare number, so 3 comes
    // back as "3".
    out += '"';
  }
  out += '}';
  return out;
}

// Gathers what Interpolate needs from the record store. Sections that cannot be read come back
// empty or null, so one damaged section does not stop the transition.
WorldStateTrack::BlendInputs ReadInputs(const WorldState& state) {
  WorldStateTrack::BlendInputs inputs;
  const LargeRecordStore& store = state.GetLargeRecordStore();
  inputs.uniforms = ParseUniforms(ReadUniforms(store, LargeRecordStore::SHADER_UNIFORMS));
  inputs.colors = ReadList<glm::vec4>(store, LargeRecordStore::TRANSFER_FUNCTION_COLORS);
  inputs.opacities = ReadList<glm::vec2>(store, LargeRecordStore::TRANSFER_FUNCTION_OPACITY);
  std::string attached;
  try {
    store.Read(LargeRecordStore::ATTACHED_PROJECT, attached);
  } catch (const std::exception&) {
    attached.clear();
  }
  inputs.hasAttachedProject = !attached.empty();
  // Attached settings are parsed only when there is an attached project; otherwise they stay
  // absent and the blend falls back to the other side.
  if (inputs.hasAttachedProject) {
    inputs.attachedUniforms = ParseUniforms(ReadUniforms(store, LargeRecordStore::ATTACHED_SHADER_UNIFORMS));
  }
  return inputs;
}

// A transform as translation, uniform scale (the length of column 0) and
// the rotation left when the columns are divided by that scale.
struct Split {
  glm::vec3 translation{0.0f};
  float scale = 1.0f;
  // glm::quat takes w first, so this is the identity rotation.
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// Slerp needs unit quaternions. A length below about 1e-6, or one that is not finite, cannot be
// normalised usefully and becomes no rotation.
glm::quat UnitOrIdentity(const glm::quat& q) {
  const float length2 = glm::dot(q, q);
  if (!std::isfinite(length2) || length2 < 1e-12f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return q / std::sqrt(length2);
}

// Only column 0 is measured for the scale, so Compose gives the matrix back only if it is made of
// a rotation, one uniform scale and a translation. A non-uniform scale or a shear does not survive
// the split.
Split SplitTransform(const glm::mat4& m) {
  Split split;
  split.translation = glm::vec3(m[3]);
  split.scale = glm::length(m[0]);
  glm::mat3 rotation(m);
  // A zero scale would turn the division into NaN, so the matrix is then left undivided.
  if (split.scale > 0.0f) rotation /= split.scale;
  split.rotation = UnitOrIdentity(glm::quat_cast(rotation));
  return split;
}

// The parts are mixed separately because mixing matrices entry by entry would shrink and skew the
// scene midway through a turn. Slerp takes the shorter way round.
Split BlendSplit(const Split& a, const Split& b, float s) {
  return {glm::mix(a.translation, b.translation, s), glm::mix(a.scale, b.scale, s),
          glm::slerp(a.rotation, b.rotation, s)};
}

// Leaves the scale out, which is what the head transform needs; Compose adds it for the scene
// transforms.
glm::mat4 TranslateRotate(const Split& split) {
  return glm::translate(glm::mat4(1.0f), split.translation) * glm::mat4_cast(split.rotation);
}

glm::mat4 Compose(const Split& split) { return glm::scale(TranslateRotate(split), glm::vec3(split.scale)); }

// Values near the float range can overflow in a blend: the earlier value
// then holds, so that no NaN reaches the scene.
template <typename T>
T FiniteOr(const T& blended, const T& earlier) {
  // Looks at T as a run of floats, so T must consist of floats only, as glm::mat4 and glm::vec4
  // do. One bad component replaces the whole value, which keeps a matrix from mixing old and new
  // entries.
  return Finite(reinterpret_cast<const float*>(&blended), sizeof(T) / sizeof(float)) ? blended : earlier;
}

glm::mat4 BlendTransform(const WorldState& from, const WorldState& to, size_t offset, float s) {
  const glm::mat4 earlier = from.Read<glm::mat4>(offset);
  return FiniteOr(Compose(BlendSplit(SplitTransform(earlier), SplitTransform(to.Read<glm::mat4>(offset)), s)),
                  earlier);
}

// Separates cut planes and regions that hold something from all-zero ones, which are not blended.
bool AnyNonZero(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (values[i] != 0.0f) return true;
  }
  return false;
}

// A cut plane as a frame: the point normal * distance, and the rotation
// that turns +Z onto the normal.
Split PlaneFrame(const glm::vec4& plane) {
  const glm::vec3 normal(plane);
  Split frame;
  frame.translation = normal * plane.w;
  // For +Z the axis below would have length zero, and the identity already fits. For a normal of
  // (1, 0, 0) the angle is 90 degrees and the axis (0, 1, 0), which carries +Z to +X.
  if (normal != glm::vec3(0.0f, 0.0f, 1.0f)) {
    // Rounding can push the component just past 1, where acos returns NaN; the clamp prevents
    // that.
    const float angle = std::acos(glm::clamp(normal.z, -1.0f, 1.0f));
    frame.rotation = glm::angleAxis(angle, glm::normalize(glm::vec3(-normal.y, normal.x, 0.0f)));
  }
  return frame;
}

glm::vec4 BlendPlane(const glm::vec4& from, const glm::vec4& to, float s) {
  // If either plane is all zeros, the earlier one stands for the whole transition.
  if (!AnyNonZero(&from.x, 4) || !AnyNonZero(&to.x, 4)) return from;
  const Split a = PlaneFrame(from);
  const Split b = PlaneFrame(to);
  const glm::vec3 point = glm::mix(a.translation, b.translation, s);
  const glm::quat rotation = glm::slerp(a.rotation, b.rotation, s);
  glm::vec3 normal;
  if (std::isnan(rotation.x) || std::isnan(rotation.y) || std::isnan(rotation.z) || std::isnan(rotation.w)) {
    // A normal of exactly (0, 0, -1) has no axis to turn about.
    normal = glm::vec3(0.0f, 0.0f, from.z > 0.0f ? 1.0f : (from.z < 0.0f ? -1.0f : 0.0f));
  } else {
    normal = rotation * glm::vec3(0.0f, 0.0f, 1.0f);
  }
  // The distance is measured anew along the blended normal. Halfway from (0, 0, 1, 2) to (1, 0, 0,
  // 2) the point is (1, 0, 1) and the normal about (0.707, 0, 0.707), so the distance is 1.414 and
  // not 2.
  return glm::vec4(normal, glm::dot(normal, point));
}

template <typename T>
std::vector<T> BlendList(const std::vector<T>& from, const std::vector<T>& to, float s) {
  // Lists of unequal length blend over their common part, and the rest comes unblended from the
  // longer one. With two and three entries the result has three, the last one unchanged at every
  // weight.
  const std::vector<T>& longer = from.size() >= to.size() ? from : to;
  const size_t common = std::min(from.size(), to.size());
  std::vector<T> result(longer.begin(), longer.end());
  for (size_t i = 0; i < common; ++i) result[i] = (1.0f - s) * from[i] + s * to[i];
  return result;
}

// The view borrows the store's bytes, so it must be used before that store changes.
std::string_view SectionBytes(const LargeRecordStore& store, int section) {
  return std::string_view(store.GetBytes()).substr(store.GetOffset(section), store.GetSectionSize(section));
}

// The same blend for callers that hold JSON values. The null and non-object cases repeat the rules
// of BlendUniformsText, so that those values are returned as they are, without a trip through
// text.
Json::Value BlendUniforms(const Json::Value& from, const Json::Value& to, float s) {
  if (from.isNull()) return to;
  if (to.isNull() || !from.isObject()) return from;
  Json::Value blended;
  std::string errors;
  QX::ParseJson(Json::CharReaderBuilder(), BlendUniformsText(ParseUniforms(from), ParseUniforms(to), s), blended,
                &errors);
  return blended;
}

WorldState Interpolate(int32_t t0, const WorldState& from, const WorldStateTrack::BlendInputs& fromInputs,
                       int32_t t1, const WorldState& to, const WorldStateTrack::BlendInputs& toInputs, int32_t t) {
  using W = WorldState;
  const float s = SmoothstepWeight(t0, t1, t);
  WorldState result;
  // Fields that are not written below keep what Reset gives them.
  result.Reset();

  glm::mat4 spin(1.0f);
  // The spin belongs to the key frame being approached. With 2 turns and s = 0.25 the angle is
  // half a turn; at s = 1 the turns are whole, so the spin cancels out and the motion ends on the
  // later transform.
  const int32_t turns = to.Read<int32_t>(W::ROTATION_COUNT);
  const glm::vec3 axis = to.Read<glm::vec3>(W::ROTATION_DIRECTION);
  // A zero axis cannot be normalised by glm::rotate and would fill the matrix with NaN.
  if (turns > 0 && glm::dot(axis, axis) > 0.0f) {
    const glm::vec3 point = to.Read<glm::vec3>(W::ROTATION_POINT);
    const float angle = 2.0f * std::numbers::pi_v<float> * static_cast<float>(turns) * s;
    // Moving the point to the origin, turning and moving back leaves that point fixed.
    spin = glm::translate(glm::mat4(1.0f), point) * glm::rotate(glm::mat4(1.0f), angle, axis) *
           glm::translate(glm::mat4(1.0f), -point);
  }
  // Spin stands on the right, so it acts in the project's own coordinates before the blended
  // transform is applied.
  result.Write(W::PROJECT_TRANSFORMATION, FiniteOr(BlendTransform(from, to, W::PROJECT_TRANSFORMATION, s) * spin,
                                                   from.Read<glm::mat4>(W::PROJECT_TRANSFORMATION)));
  // These three are blended without the spin.
  for (size_t offset : {W::ATTACHED_PROJECT_TRANSFORMATION, W::MESH_TRANSFORMATION, W::ATTACHED_MESH_TRANSFORMATION}) {
    result.Write(offset, BlendTransform(from, to, offset, s));
  }
  const glm::mat4 head = from.Read<glm::mat4>(W::HEAD_TRANSFORM);
  result.Write(W::HEAD_TRANSFORM,
               FiniteOr(TranslateRotate(BlendSplit(SplitTransform(head),
                                                   SplitTransform(to.Read<glm::mat4>(W::HEAD_TRANSFORM)), s)),
                        head));

  // At the first instant of the transition the earlier key frame's rotation fields still apply;
  // after that the later one's do, which is what HasRotationAt reports.
  const WorldState& spinning = t == t0 ? from : to;
  result.Write(W::ROTATION_COUNT, spinning.Read<int32_t>(W::ROTATION_COUNT));
  result.Write(W::ROTATION_DIRECTION, spinning.Read<glm::vec3>(W::ROTATION_DIRECTION));
  result.Write(W::ROTATION_POINT, spinning.Read<glm::vec3>(W::ROTATION_POINT));

  for (size_t i = 0; i < kCutplaneCount; ++i) {
    // One plane is 16 bytes, so plane 3 starts 48 bytes into the section.
    const size_t offset = W::CUTPLANES + 16 * i;
    const glm::vec4 earlier = from.Read<glm::vec4>(offset);
    result.Write(offset, FiniteOr(BlendPlane(earlier, to.Read<glm::vec4>(offset), s), earlier));
  }

  std::array<float, 6> roiFrom = from.Read<std::array<float, 6>>(W::ROI);
  const std::array<float, 6> roiTo = to.Read<std::array<float, 6>>(W::ROI);
  // Blended only when both regions hold something; otherwise the earlier one is written as it is,
  // even if it is all zeros.
  if (AnyNonZero(roiFrom.data(), 6) && AnyNonZero(roiTo.data(), 6)) {
    for (size_t i = 0; i < 6; ++i) roiFrom[i] = (1.0f - s) * roiFrom[i] + s * roiTo[i];
  }
  result.Write(W::ROI, roiFrom);

  std::memcpy(result.GetFixedBlock() + W::SHADER_VARIANT, from.GetFixedBlock() + W::SHADER_VARIANT, kShaderIntsBytes);
  result.Write(W::SURFACE_GLOBAL_OPACITY, (1.0f - s) * from.Read<float>(W::SURFACE_GLOBAL_OPACITY) +
                                              s * to.Read<float>(W::SURFACE_GLOBAL_OPACITY));

  // The store: defaults, the earlier key frame's annotation sections as
  // they lie, then the blended values.
  static const LargeRecordStore kDefaults;
  const LargeRecordStore& fromStore = from.GetLargeRecordStore();
  LargeRecordStore::Offsets offsets{};
  std::string stream;
  for (int section = 0; section < LargeRecordStore::kSectionCount; ++section) {
    bool copied = false;
    for (int c : kCopiedSections) copied = copied || c == section;
    // The offset is noted before the bytes are appended: sections of 5, 3 and 4 bytes start at 0,
    // 5 and 8.
    offsets[static_cast<size_t>(section)] = stream.size();
    stream += SectionBytes(copied ? fromStore : kDefaults, section);
  }
  LargeRecordStore& store = result.GetLargeRecordStore();
  // Has to come before the writes below, because it puts in place the whole stream that they then
  // change section by section.
  store.Adopt(offsets, std::move(stream));
  store.WritePacked(LargeRecordStore::TRANSFER_FUNCTION_COLORS, BlendList(fromInputs.colors, toInputs.colors, s));
  store.WritePacked(LargeRecordStore::TRANSFER_FUNCTION_OPACITY, BlendList(fromInputs.opacities, toInputs.opacities, s));
  store.Write(LargeRecordStore::SHADER_UNIFORMS, BlendUniformsText(fromInputs.uniforms, toInputs.uniforms, s));
  // The attached project's settings blend when the earlier key frame has one.
  if (fromInputs.hasAttachedProject) {
    store.Write(LargeRecordStore::ATTACHED_SHADER_UNIFORMS,
                BlendUniformsText(fromInputs.attachedUniforms, toInputs.attachedUniforms, s));
  }
  result.SetDirty(true);
  return result;
}

}  // namespace

float SmoothstepWeight(int32_t t0, int32_t t1, int32_t t) {
  // An empty or reversed span would divide by zero or run backwards, so it becomes a step at t1.
  if (t1 <= t0) return t < t1 ? 0.0f : 1.0f;
  // The differences are taken in 64 bits, since two int32 times far apart can overflow 32 bits.
  const float u = static_cast<float>(int64_t{t} - t0) / static_cast<float>(int64_t{t1} - t0);
  return 3.0f * u * u - 2.0f * u * u * u;
}

Json::Value BlendShaderUniforms(int32_t t0, const Json::Value& from, int32_t t1, const Json::Value& to, int32_t t) {
  return BlendUniforms(from, to, SmoothstepWeight(t0, t1, t));
}

// Parses both key frames on each call; the track itself goes through its cache instead. If only
// one state has a fixed block, that one is returned, and if neither has, the later one is.
WorldState InterpolateWorldState(int32_t t0, const WorldState& from, int32_t t1, const WorldState& to, int32_t t) {
  if (!from.HasFixedBlock() || !to.HasFixedBlock()) return from.HasFixedBlock() ? from : to;
  return Interpolate(t0, from, ReadInputs(from), t1, to, ReadInputs(to), t);
}

WorldStateTrack::WorldStateTrack(Core* core) : m_core(core) {}

WorldStateTrack::~WorldStateTrack() {
  m_markers.clear();
  m_frames.clear();
}

// Any scale in the head transform is dropped. A state without a fixed block gives a default pose.
WorldStateTrack::Pose WorldStateTrack::KeyFrameCamera(const WorldState& state) {
  if (!state.HasFixedBlock()) return Pose();
  const Split head = SplitTransform(state.Read<glm::mat4>(WorldState::HEAD_TRANSFORM));
  return {head.translation, head.rotation};
}

void WorldStateTrack::InjectDB(ProjectIO::DBAccessor accessor) {
  m_db = std::move(accessor);
  // Cleared first, so that a refusal from an earlier project does not block saving in this one.
  m_keepStored = false;
  std::map<int32_t, WorldStateKeyFrame> frames;
  std::string bytes;
  if (m_db.Get(m_db.ExperimentKey(kRecord).c_str(), bytes)) {
    std::string problem;
    bool newer = false;
    try {
      // The file reads from bytes without copying, so bytes is declared outside the try block and
      // outlives it.
      QX::FileHandle file(new MemoryFileNoCopy(bytes.data(), bytes.size()));
      QX::Serialiser in(file, false, true);
      if (!WorldState::ReadKeyFrameList(in, frames, &newer)) {
        problem = newer ? "they come from a newer version of Voxenta" : "the list is refused";
      } else if (in.Remaining() != 0) {
        // Leftover bytes mean the list was not understood in full, so the whole of it is refused.
        problem = std::to_string(in.Remaining()) + " bytes follow the list";
      }
    } catch (const std::exception& error) {
      problem = error.what();
    }
    for (auto it = frames.begin(); problem.empty() && it != frames.end(); ++it) {
      // Checked once on loading, so that blending can count on finite numbers. A negative hold
      // must not get in either, since DeleteKeyFrame reads one as "no key frame here".
      if (it->second.hold < 0 || !FiniteBlendFields(it->second.state)) {
        problem = "key frame " + std::to_string(it->first) + " holds a negative hold or values that are no numbers";
      }
    }
    if (!problem.empty()) {
      // Set only for a newer format, and it makes Save and DeleteAllKeyFrames leave the record
      // alone. After any other problem the next Save replaces the record.
      m_keepStored = newer;
      LOG_WITH_POSITION(LOG_ERROR, "The world-state key frames of this project cannot be read (%s); the track starts "
                        "empty%s.", problem.c_str(),
                        newer ? " and the stored key frames are kept as they are" : "");
      // All or nothing: one bad key frame empties the track, so no partial list is played or
      // saved.
      frames.clear();
    }
  }
  m_frames = std::move(frames);
  Edited();
}

// Needed after each change to m_frames. The cached inputs are keyed by start time and would
// otherwise be reused for a different key frame, and -1 makes the next Draw at a time from 0 up
// apply the state again.
void WorldStateTrack::Edited() {
  m_lastDrawnTime = -1;
  m_inputs.clear();
}

void WorldStateTrack::Save() {
  if (!m_db.IsOpen()) return;
  if (m_keepStored) {
    LOG_WITH_POSITION(LOG_WARNING, "The key frames are not saved: the project holds key frames of a newer version "
                      "of Voxenta, which are kept.");
    return;
  }
  try {
    // The list is written to memory first and stored with a single Put, so an exception while
    // writing leaves the stored record as it was.
    QX::FileHandle file(new MemoryFileAppenable());
    QX::Serialiser out(file, true, false);
    WorldState::WriteKeyFrameList(out, m_frames);
    if (m_db.Put(m_db.ExperimentKey(kRecord).c_str(), file.GetPointerConst(), file.GetSize())) return;
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "The world-state key frames could not be written: %s", error.what());
    return;
  }
  LOG_WITH_POSITION(LOG_ERROR, "The world-state key frames could not be saved.");
}

void WorldStateTrack::AddKeyFrame(int time, int hold, bool liveCamera) {
  const WorldState* live = m_core ? m_core->GetWorldState() : nullptr;
  if (!live || !live->HasFixedBlock() || hold < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "No key frame at %d ms: %s.", time,
                      hold < 0 ? "its hold is negative" : "there is no world state");
    return;
  }
  // Cloned so that the key frame is detached from the live state, which goes on changing.
  WorldState snapshot = live->Clone();
  const auto takeCamera = [&](std::map<int32_t, WorldStateKeyFrame>::const_iterator from) {
    const WorldState state = Evaluate(from->first);
    snapshot.Write(WorldState::HEAD_TRANSFORM, state.Read<glm::mat4>(WorldState::HEAD_TRANSFORM));
  };
  if (!liveCamera) {
    // The camera of the key frame at or before time; the live one when none is.
    if (auto after = m_frames.upper_bound(time); after != m_frames.begin()) takeCamera(std::prev(after));
  }
  KeyFrameManager* manager = m_core->GetKeyFrameManager();
  if (manager && manager->GetUsePrevCamera()) {
    // The request counts for one key frame only, so it is cleared as soon as it is seen.
    manager->SetUsePrevCamera(false);
    if (m_frames.empty()) return;
    // lower_bound makes this strictly earlier: with key frames at 0 and 500, a time of 500 takes
    // the camera of the one at 0. It overrides the camera chosen above.
    if (auto at = m_frames.lower_bound(time); at != m_frames.begin()) takeCamera(std::prev(at));
  }
  if (const auto it = FindReplaced(m_frames, time, hold); it != m_frames.end()) {
    // Only the state is replaced; the existing key frame keeps its start and hold.
    it->second.state = std::move(snapshot);
  } else {
    m_frames.emplace(time, WorldStateKeyFrame{std::move(snapshot), hold});
  }
  Edited();
  Save();
}

// Returns false, with nothing changed or saved, when FindMovable finds no key frame it can move.
bool WorldStateTrack::MoveKeyFrame(int oldTime, int newTime, int hold) {
  const auto it = FindMovable(m_frames, oldTime, newTime, hold);
  if (it == m_frames.end()) return false;
  MoveTo(m_frames, it, newTime, hold);
  Edited();
  Save();
  return true;
}

void WorldStateTrack::DeleteAllKeyFrames() {
  // The track in memory is emptied even when there is no open database or the stored record is
  // kept.
  m_frames.clear();
  Edited();
  if (!m_db.IsOpen()) return;
  if (m_keepStored) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored key frames of a newer version of Voxenta are kept.");
    return;
  }
  m_db.Delete(kRecord);
}

void WorldStateTrack::DeleteKeyFrame(int time) {
  const auto [start, hold] = GetKeyFrameAt(time);
  if (hold < 0) return;
  // Erases by the start that was found, not by the time passed in.
  m_frames.erase(start);
  Edited();
  Save();
}

// Parses a key frame's inputs on first use and keeps them until Edited. The time must be the start
// of a key frame, or at() throws. The shared pointer keeps the inputs alive for the caller even if
// the cache is cleared.
std::shared_ptr<const WorldStateTrack::BlendInputs> WorldStateTrack::InputsAt(int32_t time) const {
  auto& inputs = m_inputs[time];
  if (!inputs) inputs = std::make_shared<const BlendInputs>(ReadInputs(m_frames.at(time).state));
  return inputs;
}

// Sets shared when the result is a key frame's own state, which the caller must clone before
// changing it; a blended state is new. An empty track gives a state without key-frame data, so
// callers test for the fixed block.
WorldState WorldStateTrack::Evaluate(int time, bool& shared) const {
  shared = true;
  if (m_frames.empty()) return WorldState();
  const auto next = m_frames.upper_bound(time);
  // Before the first key frame its state already applies, and after the last one that state stays.
  if (next == m_frames.begin()) return next->second.state;
  if (next == m_frames.end()) return m_frames.rbegin()->second.state;
  const auto& [start, frame] = *std::prev(next);
  const int64_t holdEnd = int64_t{start} + frame.hold;
  const int64_t nextStart = next->first;
  // With a key frame at 1000 held for 500 and the next at 3000, times below 1500 return the key
  // frame, and 2250 blends at weight 0.5. When the hold ends within kCutGap of the next start, or
  // beyond it, there is no transition: the state stays until the next key frame cuts in.
  if (holdEnd == nextStart || time < holdEnd || holdEnd + kCutGap >= nextStart) return frame.state;
  shared = false;
  // The cast loses nothing, because holdEnd is not later than time here.
  return Interpolate(static_cast<int32_t>(holdEnd), frame.state, *InputsAt(start), next->first, next->second.state,
                     *InputsAt(next->first), time);
}

WorldState WorldStateTrack::Evaluate(int time) const {
  bool shared = false;
  return Evaluate(time, shared);
}

bool WorldStateTrack::HasRotationAt(int time) const {
  const WorldState state = Evaluate(time);
  return state.HasFixedBlock() && state.Read<int32_t>(WorldState::ROTATION_COUNT) > 0;
}

// Glyphs are drawn on each call, but the poses are rebuilt and the state applied only when the
// time differs from the last one drawn. Edits to the live world therefore survive while the time
// stands still.
void WorldStateTrack::Draw(int time) {
  if (!m_core) return;
  const bool moved = time != m_lastDrawnTime;
  if (moved) {
    m_markers.clear();
    // At its own time a key frame's camera is its own: it holds, or a
    // transition starts from it at weight 0. No transition is built for it.
    for (const auto& [start, frame] : m_frames) m_markers.push_back(KeyFrameCamera(frame.state));
    if (!m_frames.empty()) m_currentCamera = KeyFrameCamera(Evaluate(time));
  }
  for (size_t i = 0; i < m_markers.size(); ++i) {
    // Labels count from 1 in time order, since the map is sorted by start.
    DrawCameraGlyph(m_core, m_markers[i].position, m_markers[i].rotation, glm::ivec3(255), std::to_string(i + 1));
  }
  if (!m_frames.empty()) {
    DrawCameraGlyph(m_core, m_currentCamera.position, m_currentCamera.rotation, glm::ivec3(230, 0, 0), std::string());
  }
  if (moved && !m_frames.empty()) Apply(time);
  m_lastDrawnTime = time;
}

void WorldStateTrack::Apply(int time) {
  WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!world || m_frames.empty()) return;
  bool shared = false;
  // A shared state is cloned so that later changes to the live world do not reach the stored key
  // frame; a blended one is moved.
  WorldState state = Evaluate(time, shared);
  *world = shared ? state.Clone() : std::move(state);
  world->SetDirty(true);

  const Pose camera = KeyFrameCamera(*world);
  // The dot product also catches overflow: a coordinate of 1e20 is finite, but its square is not.
  // The world state has been applied by then; only the camera steps are skipped.
  if (!std::isfinite(glm::dot(camera.position, camera.position))) return;
  const KeyFrameManager* manager = m_core->GetKeyFrameManager();
  QX::Camera* view = m_core->GetCamera();
  // The real view moves only while capturing; otherwise the user's camera is left alone.
  if (manager && manager->GetIsCapturing() && view) {
    // The camera looks along its own -Z axis.
    view->SetDirection(camera.rotation * glm::vec3(0.0f, 0.0f, -1.0f));
    view->SetPosition(camera.position);
    const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
    QX::VRWorldTransform* turn = m_core->GetVRWorldTransform();
    const glm::vec3 d = view->GetDirection();
    // Looking straight up or down gives no heading: the world keeps its turn.
    if (turn && (mode == "Stereo for PC" || mode == "Stereo for Phone") && (d.x != 0.0f || d.y != 0.0f)) {
      // Looking along +Y is the zero heading: (0, 1, 0) gives 0, and (1, 0, 0) gives minus 90
      // degrees.
      turn->SetRotation(std::atan2(d.y, d.x) - std::numbers::pi_v<float> / 2.0f);
    }
  }
  if (VoxelProject* project = m_core->GetCurrentProject()) {
    // Done outside capturing too, so the octree gets the key-frame position even when the view
    // itself has not moved.
    project->GetOctree()->SetFakeHeadPosition(camera.position);
    if (CutPlaneManager* planes = project->GetCutPlaneManager()) planes->SetRefreshFlags({true, true});
  }
}

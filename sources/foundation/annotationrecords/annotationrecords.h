// The records the annotation managers keep in the project's metadata
// database and share with a session, and what the managers share about
// keeping them: full keys, the voxel size, the write guard.
//
// Stored and shared records are little-endian fields with no tag or header
// (QX::Serialiser): a counting point is 20 bytes, an arrow 88, a box 72, a
// measurement anchor 20, an angle 40 and a placed label 20 plus its text
// (three float32, the string, a float32). In memory positions are project
// coordinates; stored records hold voxel positions (divided by
// "voxelSize"), shared ones project coordinates.
//
// Threads: the thread that drives the project.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxframework/qxfilesystem/serialiser.h"

class InteractiveObject;
class MultiplayerClient;
namespace Json {
class Value;
}
namespace ProjectIO {
class DBAccessor;
}

namespace Annotation {

// One counting point; also the element of the shared CountingPoints list.
struct ColorPoint {
  glm::vec3 position{0.0f};
  int32_t color = 0;
  int32_t uniqueID = 0;
};
// Lists of points are copied as whole byte blocks.
static_assert(sizeof(ColorPoint) == 20 && alignof(ColorPoint) == 4, "a counting point is 20 packed bytes");
constexpr size_t kColorPointBytes = 20;

struct Arrow {
  glm::vec4 a{0.0f};  // the tip
  glm::vec4 b{0.0f};  // the tail
  glm::vec2 threshold_along{0.0f, 1.0f};
  glm::ivec4 color{0};
  glm::ivec4 alternativeColor{255};
  float length = 0.0f;
  float aRadius = 0.0f;
  float bRadius = 0.0f;
  bool isSelected = false;  // not stored, not shared
  int32_t id = 0;
};
constexpr size_t kArrowBytes = 88;

struct Box {
  glm::vec4 min{0.0f, 0.0f, 0.0f, 1.0f};
  glm::vec4 max{0.0f, 0.0f, 0.0f, 1.0f};
  glm::ivec4 color{0};
  glm::ivec4 alternativeColor{255};
  float edgeRadius = 0.0f;
  bool isSelected = false;  // not stored, not shared
  int32_t id = 0;
};
constexpr size_t kBoxBytes = 72;

// One point of a distance measurement; the lengths run along the polyline
// from its first point (0 for the first).
struct Anchor {
  glm::vec3 position{0.0f};
  float segmentLength = 0.0f;
  float cumulativeLength = 0.0f;
};
constexpr size_t kAnchorBytes = 20;

// One angle measurement: the angle at the vertex between the two arms, in
// degrees.
struct AngleAnchor {
  glm::vec3 vertex{0.0f};
  glm::vec3 firstReference{0.0f};
  glm::vec3 secondReference{0.0f};
  float angle = 0.0f;
};
constexpr size_t kAngleAnchorBytes = 40;
// A text label placed in the volume; the text is in its prepared form (line
// feeds as "<n>", no carriage returns).
struct PlacedLabelInfo {
  glm::vec3 position{0.0f};
  std::string text;
  float scale = 1.0f;
};

inline void WriteRecord(QX::Serialiser& s, const ColorPoint& p) {
  s.Write(p.position);
  s.Write(p.color);
  s.Write(p.uniqueID);
}
inline void ReadRecord(QX::Serialiser& s, ColorPoint& p) {
  s.Read(p.position);
  s.Read(p.color);
  s.Read(p.uniqueID);
}
inline void WriteRecord(QX::Serialiser& s, const Arrow& r) {
  s.Write(r.a);
  s.Write(r.b);
  s.Write(r.threshold_along.x);
  s.Write(r.threshold_along.y);
  s.Write(r.color);
  s.Write(r.alternativeColor);
  s.Write(r.length);
  s.Write(r.aRadius);
  s.Write(r.bRadius);
  s.Write(r.id);
}
inline void ReadRecord(QX::Serialiser& s, Arrow& r) {
  s.Read(r.a);
  s.Read(r.b);
  s.Read(r.threshold_along.x);
  s.Read(r.threshold_along.y);
  s.Read(r.color);
  s.Read(r.alternativeColor);
  s.Read(r.length);
  s.Read(r.aRadius);
  s.Read(r.bRadius);
  s.Read(r.id);
  r.isSelected = false;
}
inline void WriteRecord(QX::Serialiser& s, const Box& r) {
  s.Write(r.min);
  s.Write(r.max);
  s.Write(r.color);
  s.Write(r.alternativeColor);
  s.Write(r.edgeRadius);
  s.Write(r.id);
}
inline void ReadRecord(QX::Serialiser& s, Box& r) {
  s.Read(r.min);
  s.Read(r.max);
  s.Read(r.color);
  s.Read(r.alternativeColor);
  s.Read(r.edgeRadius);
  s.Read(r.id);
  r.isSelected = false;
}

// One point of a free-hand stroke; also how a point, an erasure or a clear
// travels through a session. Positions and widths are project-local units.
struct DrawingNode {
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};  // brush orientation, not normalised
  glm::vec3 color{0.0f};   // 0 to 255 per component
  float width = 0.0f;
  uint16_t strokeId = 0;
  int32_t action = 0;  // 0 none, 1 add point, 2 erase, 3 clear
  int32_t brushMode = 0;  // 0 plane, 1 cube
};
constexpr size_t kDrawingNodeBytes = 50;

inline void WriteRecord(QX::Serialiser& s, const DrawingNode& n) {
  s.Write(n.position);
  s.Write(n.normal);
  s.Write(n.color);
  s.Write(n.width);
  s.Write(n.strokeId);
  s.Write(n.action);
  s.Write(n.brushMode);
}
inline void ReadRecord(QX::Serialiser& s, DrawingNode& n) {
  s.Read(n.position);
  s.Read(n.normal);
  s.Read(n.color);
  s.Read(n.width);
  s.Read(n.strokeId);
  s.Read(n.action);
  s.Read(n.brushMode);
}
// Finite fields and a known action: what a peer's node must have to be used.
inline bool IsUsableDrawingNode(const DrawingNode& node) {
  const float values[] = {node.position.x, node.position.y, node.position.z, node.normal.x, node.normal.y,
                          node.normal.z,   node.color.x,    node.color.y,    node.color.z,  node.width};
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return node.action >= 0 && node.action <= 3;
}
inline void WriteRecord(QX::Serialiser& s, const Anchor& a) {
  s.Write(a.position);
  s.Write(a.segmentLength);
  s.Write(a.cumulativeLength);
}
inline void ReadRecord(QX::Serialiser& s, Anchor& a) {
  s.Read(a.position);
  s.Read(a.segmentLength);
  s.Read(a.cumulativeLength);
}
inline void WriteRecord(QX::Serialiser& s, const AngleAnchor& a) {
  s.Write(a.vertex);
  s.Write(a.firstReference);
  s.Write(a.secondReference);
  s.Write(a.angle);
}
inline void ReadRecord(QX::Serialiser& s, AngleAnchor& a) {
  s.Read(a.vertex);
  s.Read(a.firstReference);
  s.Read(a.secondReference);
  s.Read(a.angle);
}
inline void WriteRecord(QX::Serialiser& s, const PlacedLabelInfo& r) {
  s.Write(r.position);
  s.Write(r.text);
  s.Write(r.scale);
}
inline void ReadRecord(QX::Serialiser& s, PlacedLabelInfo& r) {
  s.Read(r.position);
  s.Read(r.text);
  s.Read(r.scale);
}

// The results of one proofreading run of a count ("proofSession"): positions
// in project coordinates, not divided by the voxel size. Fields in record
// order; lists and maps carry an int32 count, maps in ascending key order.
struct ProofSession {
  int32_t regionsProofed = 0;
  int32_t regionCount = 0;
  int32_t additions = 0;
  int32_t deletions = 0;
  int32_t currentRegion = 0;
  int32_t step = 0;
  int32_t originalCount = 0;
  int32_t finalCount = 0;
  float predictedTotal = 0.0f;
  float totalSeconds = 0.0f;
  float percentProofed = 0.0f;
  float mean = 0.0f;
  float standardDeviation = 0.0f;
  float samplingError = 0.0f;
  glm::vec3 regionSize{0.0f};
  glm::vec3 boundsMin{0.0f};
  glm::vec3 boundsMax{0.0f};
  std::vector<int32_t> sampledRegions;
  std::vector<glm::vec3> regionCorners;
  std::map<int32_t, float> secondsPerRegion;
  std::map<int32_t, int32_t> countPerRegion;
};

inline void WriteRecord(QX::Serialiser& s, const ProofSession& r) {
  s.Write(r.regionsProofed);
  s.Write(r.regionCount);
  s.Write(r.additions);
  s.Write(r.deletions);
  s.Write(r.currentRegion);
  s.Write(r.step);
  s.Write(r.originalCount);
  s.Write(r.finalCount);
  s.Write(r.predictedTotal);
  s.Write(r.totalSeconds);
  s.Write(r.percentProofed);
  s.Write(r.mean);
  s.Write(r.standardDeviation);
  s.Write(r.samplingError);
  s.Write(r.regionSize);
  s.Write(r.boundsMin);
  s.Write(r.boundsMax);
  s.Write(r.sampledRegions);
  s.Write(r.regionCorners);
  s.Write(r.secondsPerRegion);
  s.Write(r.countPerRegion);
}
inline void ReadRecord(QX::Serialiser& s, ProofSession& r) {
  s.Read(r.regionsProofed);
  s.Read(r.regionCount);
  s.Read(r.additions);
  s.Read(r.deletions);
  s.Read(r.currentRegion);
  s.Read(r.step);
  s.Read(r.originalCount);
  s.Read(r.finalCount);
  s.Read(r.predictedTotal);
  s.Read(r.totalSeconds);
  s.Read(r.percentProofed);
  s.Read(r.mean);
  s.Read(r.standardDeviation);
  s.Read(r.samplingError);
  s.Read(r.regionSize);
  s.Read(r.boundsMin);
  s.Read(r.boundsMax);
  s.Read(r.sampledRegions);
  s.Read(r.regionCorners);
  s.Read(r.secondsPerRegion);
  s.Read(r.countPerRegion);
}
// Onion tracking: one object followed through the time frames, at most one
// position per frame. The handle and the dirty flag live only in memory.
using MultiTrackingPoints = std::map<int32_t, glm::vec3>;
struct OnionPointSeries {
  MultiTrackingPoints m_framePositions;
  std::shared_ptr<InteractiveObject> m_grabHandle;
  glm::ivec3 m_color{0};
  bool m_isGrabHandleDirty = false;
};
constexpr size_t kOnionPointBytes = 16;

// Three int32 of the colour, an int32 count and per point the int32 frame
// and three float32, ascending by frame.
void WriteRecord(QX::Serialiser& s, const OnionPointSeries& series);
// A series without a handle and dirty. A repeated frame keeps its first
// entry; a count past the bytes left throws before anything is read.
void ReadRecord(QX::Serialiser& s, OnionPointSeries& series);

// The longest full key ("<experiment>::<record key>"): longer keys are
// refused rather than cut, so two records never share a cut key.
constexpr size_t kMaxFullKeyLength = 1023;
// The longest record key ("countingPoints::12").
constexpr size_t kMaxRecordKeyLength = 127;

// "<current experiment>::<recordKey>", or nothing (with a log line) when
// either part is longer than its limit.
std::optional<std::string> FullKey(const ProjectIO::DBAccessor& db, const std::string& recordKey);
// "<family>%d" with the id, e.g. RecordKey("countingPoints::", 3).
std::string RecordKey(const char* family, int32_t id);
// The decimal int that ends a key after prefix; false for anything else.
bool ParseKeyId(std::string_view key, size_t prefixLength, int32_t& id);

// "voxelSize" of the project, (1, 1, 1) when absent or unreadable (logged).
glm::vec3 ReadVoxelSize(const ProjectIO::DBAccessor& db);

// Records may be stored and deleted: "demoMode" is off and the client (when
// there is one) is neither connected nor recording.
bool WritesAllowed(const MultiplayerClient* client);

// The whole of a file to import; false with a log line when it cannot be
// opened or read. `what` names the kind of file in that line.
bool ReadImportFile(const std::filesystem::path& path, const char* what, std::string& text);
// The JSON document of an import file's text (comments allowed); false with
// "Error parsing json file" and the parser's errors logged.
bool ParseImportJson(const std::string& text, const std::filesystem::path& path, Json::Value& root);

}  // namespace Annotation

// A shared series map's count is checked against 20 bytes per series.
template <>
struct QX::detail::EncodedMin<Annotation::OnionPointSeries> {
  static constexpr size_t value = 16;
};

// A shared label list's count is checked against 20 bytes per label.
template <>
struct QX::detail::EncodedMin<Annotation::PlacedLabelInfo> {
  static constexpr size_t value = 20;
};

// Measurement files: a CSV file of distance measurements (one line of x, y,
// z values per measurement after a header line) and a JSON document of
// distance and angle measurements.
#include <json/json.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/measuringtoolmanager/detail/measurementkeys.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

using namespace Measurements;

namespace {

using Frame = ProjectIO::CoordinateFrame;

// Carries measurements between the manager and text files in the coordinates of a caller's frame.
// The exports convert each point and build the whole text before writing it. The imports parse and
// convert everything into local lists first and touch the database only once the last entry has
// been accepted, so a refused file leaves nothing half replaced. They differ in units: CSV points
// become physical project coordinates, which StoreMeasurementsAsImported divides by the voxel
// size, while JSON points become voxels at once and go into the records as they are. A CSV import
// leaves the angles alone.
constexpr const char* kCsvHeader = "x1,y1,z1,...,xn,yn,zn\n";

// What a project coordinate reads in the frame.
glm::vec3 ToFrame(const Frame& frame, const glm::vec3& p) {
  // IngestCSV hands the same origin mode and unit to FromCustomFrame. Change one and the other
  // must follow, or an export no longer reads back to the same positions.
  return frame.ToCustomFrame(p, Frame::Center, Frame::PhysicalUnits);
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlank);
  // An all-blank text has to leave here, since substr throws when it is given npos as its start.
  if (first == std::string_view::npos) return {};
  // The last index is inclusive, hence the + 1: "  1.5\r" has first = 2 and last = 4, so 3
  // characters remain. Dropping \r makes files with Windows line ends read the same.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// A whole field as a finite float.
bool ParseFloat(std::string_view field, float& value) {
  // from_chars accepts a minus sign but no plus sign.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  const std::from_chars_result result = std::from_chars(field.data(), field.data() + field.size(), value);
  // Each test refuses something the others let through: ec a number out of float range, the end
  // pointer trailing text such as "1.5x", and isfinite the words "inf" and "nan", which from_chars
  // reads as values.
  return result.ec == std::errc() && result.ptr == field.data() + field.size() && std::isfinite(value);
}

// Stands in for a list that is absent. As a named constant it lets "list ? *list : kNoElements"
// yield a reference, so the loops do not copy the document's array.
const Json::Value kNoElements(Json::arrayValue);

bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  if (SWCP::detail::ReplaceFileContent(path.string(), text) == SWCP::detail::WriteResult::Written) return true;
  LOG_WITH_POSITION(LOG_ERROR, "The measurements could not be written to %s", path.string().c_str());
  return false;
}

Json::Value PointValue(const glm::vec3& p) {
  Json::Value point(Json::objectValue);
  // Widening float to double is exact, so JSON does not lose the digits that the CSV export drops
  // after six decimals.
  point["x"] = static_cast<double>(p.x);
  point["y"] = static_cast<double>(p.y);
  point["z"] = static_cast<double>(p.z);
  return point;
}

// A point object of the document; a missing member, or a missing point,
// reads 0. False for anything that is no point.
bool ReadPoint(const Json::Value& value, glm::vec3& p) {
  // Zeroed first because absent members are skipped below: {"x": 5} reads as (5, 0, 0).
  p = glm::vec3(0.0f);
  if (value.isNull()) return true;
  if (!value.isObject()) return false;
  const char* names[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    const Json::Value& member = value[names[i]];
    if (member.isNull()) continue;
    if (!member.isNumeric()) return false;
    p[i] = member.asFloat();
    if (!std::isfinite(p[i])) return false;
  }
  return true;
}

// A member that must be an array when present.
bool ReadList(const Json::Value& parent, const char* name, const Json::Value*& list) {
  // The result and the pointer say different things: false means a value of the wrong type, true
  // with a null pointer means no list. Resetting it here also lets IngestJSON reuse one variable
  // for both lists.
  list = nullptr;
  if (!parent.isObject()) return parent.isNull();
  const Json::Value& member = parent[name];
  if (member.isNull()) return true;
  if (!member.isArray()) return false;
  list = &member;
  return true;
}

}  // namespace

bool MeasuringToolManager::DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const {
  std::string text = kCsvHeader;
  char value[64];
  for (const Measurement& measurement : m_measurements) {
    for (const Anchor& anchor : measurement) {
      const glm::vec3 p = ToFrame(frame, anchor.position);
      for (int i = 0; i < 3; ++i) {
        // 64 bytes hold any finite float: sign, 39 digits, point, six decimals and comma make 48
        // characters.
        std::snprintf(value, sizeof value, "%f,", static_cast<double>(p[i]));
        text += value;
      }
    }
    text += '\n';
  }
  return WriteWhole(path, text);
}

bool MeasuringToolManager::DumpJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const {
  Json::Value root(Json::objectValue);
  // Both start as null and become arrays with the first append, so an empty list is written as
  // null, which ReadList accepts as no list.
  root["measurements"] = Json::Value();
  root["angles"] = Json::Value();
  for (const Measurement& measurement : m_measurements) {
    Measurement converted = measurement;
    for (Anchor& anchor : converted) anchor.position = ToFrame(frame, anchor.position);
    // Measured after the conversion, so "length" is in the frame's units like the points beside
    // it. The work is done on a copy because this method is const. IngestJSON reads neither
    // "length" nor "angle" back.
    ComputeLengths(converted);
    Json::Value object(Json::objectValue);
    object["anchors"] = Json::Value(Json::arrayValue);
    for (const Anchor& anchor : converted) object["anchors"].append(PointValue(anchor.position));
    object["length"] = static_cast<double>(converted.empty() ? 0.0f : converted.back().cumulativeLength);
    root["measurements"].append(object);
  }
  for (const AngleAnchor& angle : m_angles) {
    const glm::vec3 vertex = ToFrame(frame, angle.vertex);
    const glm::vec3 first = ToFrame(frame, angle.firstReference);
    const glm::vec3 second = ToFrame(frame, angle.secondReference);
    Json::Value object(Json::objectValue);
    object["position"] = PointValue(vertex);
    object["ref1"] = PointValue(first);
    object["ref2"] = PointValue(second);
    object["angle"] = static_cast<double>(ComputeAngle(first, vertex, second));
    root["angles"].append(object);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return WriteWhole(path, Json::writeString(builder, root) + "\n");
}

// Takes positions in physical project coordinates. The new generation makes the hands' older
// selections select nothing, and the old labels go because their numbers belonged to the replaced
// measurements.
void MeasuringToolManager::StoreMeasurementsAsImported(const std::vector<Measurement>& measurements) {
  m_measurements = measurements;
  NewGeneration();
  RemoveLabels();
  m_db.DeleteSection(kDistanceFamily);
  m_db.DeleteSection(kLabelFamily);
  StoreCounter(kMeasurementCounter, 0);
  const glm::vec3 voxelSize = VoxelSize();
  for (size_t n = 0; n < measurements.size(); ++n) {
    for (size_t i = 0; i < measurements[n].size(); ++i) {
      Anchor stored = measurements[n][i];
      // Records hold voxel units: with a voxel size of 0.5, position 3 is stored as 6. Only the
      // copy changes; the list in memory stays physical.
      stored.position /= voxelSize;
      StoreAnchor(static_cast<int>(n + 1), static_cast<int>(i + 1), stored);
    }
    // Raised after the anchors of each measurement, so the counter does not run ahead of what has
    // been written.
    StoreCounter(kMeasurementCounter, static_cast<int>(n + 1));
  }
}

bool MeasuringToolManager::IngestCSV(const std::filesystem::path& path,
                                     const ProjectIO::CoordinateFrame& frame) {
  const QX::FileHandle file = QX::FileSystem::OpenFile(path.string(), QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Path provided to MeasuringToolManager::IngestCSV could not be used to open file.");
    return false;
  }
  const std::string text = file.ReadAll();
  std::vector<Measurement> measurements;
  size_t lineNumber = 1;
  // A file with no line after the header is a valid empty list: the loop adds nothing and the
  // import replaces the stored measurements with none.
  size_t start = text.find('\n');
  // The first line is the header, whatever it holds.
  while (start != std::string::npos) {
    ++start;
    ++lineNumber;
    const size_t end = text.find('\n', start);
    const std::string_view line =
        Trim(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end;
    if (line.empty()) continue;
    std::vector<float> values;
    // The bound includes line.size() so that the empty field after a closing comma is still
    // visited. "1,2,3," has size 6: after the 3, from is 6, the field is empty and last, and the
    // loop ends. An empty field in the middle, as in "1,,3", goes to ParseFloat and refuses the
    // file.
    for (size_t from = 0; from <= line.size();) {
      const size_t comma = std::min(line.find(',', from), line.size());
      const std::string_view field = Trim(line.substr(from, comma - from));
      const bool last = comma == line.size();
      from = comma + 1;
      // Every exported value ends in a comma, so the last field is empty.
      if (field.empty() && last) break;
      float value = 0.0f;
      if (!ParseFloat(field, value)) {
        LOG_WITH_POSITION(LOG_WARNING, "Line %zu of %s holds \"%.*s\", which is no number; nothing was imported",
                          lineNumber, path.string().c_str(), static_cast<int>(std::min<size_t>(field.size(), 64)),
                          field.data());
        return false;
      }
      values.push_back(value);
    }
    if (values.size() % 3 != 0) {
      LOG_WITH_POSITION(LOG_WARNING, "Line %zu of %s ends in %zu values that make no point; they are ignored",
                        lineNumber, path.string().c_str(), values.size() % 3);
    }
    Measurement measurement;
    // Adding on the left avoids unsigned wrap-around for short lines and drops the remainder: 7
    // values give two points.
    for (size_t i = 0; i + 3 <= values.size(); i += 3) {
      // The file holds the frame's coordinates (DumpCSV); project coordinates
      // are origin mode 0 in physical units.
      const glm::vec3 p = frame.FromCustomFrame(glm::vec3(values[i], values[i + 1], values[i + 2]),
                                                Frame::Center, Frame::PhysicalUnits);
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
        LOG_WITH_POSITION(
            LOG_WARNING,
            "Line %zu of %s holds a point the coordinate frame cannot take; nothing was imported", lineNumber,
            path.string().c_str());
        return false;
      }
      measurement.push_back({p, 0.0f, 0.0f});
    }
    // A line of one or two values adds nothing, and the measurements after it move up a number.
    if (measurement.empty()) continue;
    ComputeLengths(measurement);
    measurements.push_back(std::move(measurement));
  }
  StoreMeasurementsAsImported(measurements);
  return true;
}

bool MeasuringToolManager::IngestJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream whole;
    if (in) whole << in.rdbuf();
    text = whole.str();
  }
  Json::Value root;
  if (!Annotation::ParseImportJson(text, path, root)) return false;

  // The whole document is read before anything stored is touched.
  const auto bad = [&](const char* what) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: %s; the stored measurements are unchanged", path.string().c_str(), what);
    return false;
  };
  const auto stored = [&](const Json::Value& value, glm::vec3& p) {
    if (!ReadPoint(value, p)) return false;
    // Voxels rather than physical units, because these positions reach StoreAnchor and StoreAngle
    // without a division. A missing point is the frame's zero, which need not be the project's.
    p = frame.FromCustomFrame(p, Frame::Center, Frame::Voxels);
    return true;
  };
  const Json::Value* list = nullptr;
  if (!ReadList(root, "measurements", list)) return bad("\"measurements\" is no list");
  std::vector<Measurement> measurements;
  for (const Json::Value& element : list ? *list : kNoElements) {
    const Json::Value* anchors = nullptr;
    if (!element.isObject() || !ReadList(element, "anchors", anchors)) return bad("a measurement has no anchor list");
    Measurement measurement;
    for (const Json::Value& point : anchors ? *anchors : kNoElements) {
      Anchor anchor;
      if (!stored(point, anchor.position)) return bad("an anchor is no point");
      measurement.push_back(anchor);
    }
    ComputeLengths(measurement);
    measurements.push_back(std::move(measurement));
  }
  if (!ReadList(root, "angles", list)) return bad("\"angles\" is no list");
  std::vector<AngleAnchor> angles;
  for (const Json::Value& element : list ? *list : kNoElements) {
    if (!element.isObject()) return bad("an angle is no object");
    AngleAnchor angle;
    if (!stored(element["position"], angle.vertex) || !stored(element["ref1"], angle.firstReference) ||
        !stored(element["ref2"], angle.secondReference))
      return bad("an angle point is no point");
    angle.angle = ComputeAngle(angle.firstReference, angle.vertex, angle.secondReference);
    angles.push_back(angle);
  }

  // Records are numbered from 1, so writing two measurements over five would leave numbers 3 to 5
  // behind. The label records go too, being numbered by measurement.
  m_db.DeleteSection(kDistanceFamily);
  m_db.DeleteSection(kLabelFamily);
  for (size_t n = 0; n < measurements.size(); ++n) {
    for (size_t i = 0; i < measurements[n].size(); ++i)
      StoreAnchor(static_cast<int>(n + 1), static_cast<int>(i + 1), measurements[n][i]);
  }
  StoreCounter(kMeasurementCounter, static_cast<int>(measurements.size()));
  m_db.DeleteSection(kAngleFamily);
  for (size_t k = 0; k < angles.size(); ++k) StoreAngle(static_cast<int>(k + 1), angles[k]);
  StoreCounter(kAngleCounter, static_cast<int>(angles.size()));
  return true;
}

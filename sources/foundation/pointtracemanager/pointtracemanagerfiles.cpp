// Point traces as CSV ("series,frame,x,y,z", one line per point) and JSON
// ({"traceList": {name: [{"frame", "x", "y", "z"}]}}) text, coordinates in
// the caller's frame.
#include <json/json.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "projectfileio/coordinateframe.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

using CoordinateFrame = ProjectIO::CoordinateFrame;
using Trace = PointTraceManager::Trace;

constexpr const char* kCsvHeader = "series,frame,x,y,z\n";
// The least a line must have; further fields are ignored.
constexpr size_t kCsvFields = 5;
constexpr std::string_view kBlank = " \t\n\v\f\r";

bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  // Any other result counts as a failure, so the caller's false comes with a log line.
  if (SWCP::detail::ReplaceFileContent(path.string(), text) == SWCP::detail::WriteResult::Written)
    return true;
  LOG_WITH_POSITION(LOG_ERROR, "The point traces could not be written to %s", path.string().c_str());
  return false;
}


// The field after leading white space, where std::stoi and std::stof start.
const char* NumberStart(std::string_view field) {
  // A blank field gives its own end, so the parsers see an empty range and from_chars reports that
  // nothing was read.
  const size_t at = field.find_first_not_of(kBlank);
  return at == std::string_view::npos ? field.data() + field.size() : field.data() + at;
}

// A frame as std::stoi reads it, but only as an unsigned 32-bit value (a
// sign would turn it into another frame); characters after it are ignored.
bool ParseFrame(std::string_view field, PointTraceManager::Frame& frame) {
  const char* first = NumberStart(field);
  const char* last = field.data() + field.size();
  // from_chars accepts no leading '+', and no '-' for an unsigned type. " +12" gives 12, "7.5"
  // gives 7, while "-1" and "4294967296" are refused.
  if (first != last && *first == '+') ++first;
  const std::from_chars_result result = std::from_chars(first, last, frame);
  return result.ptr != first && result.ec == std::errc();
}

// A finite coordinate as std::stof reads it; characters after it (a '\r' of
// a "\r\n" line end) are ignored.
bool ParseCoordinate(std::string_view field, float& value) {
  const char* first = NumberStart(field);
  const char* last = field.data() + field.size();
  // The sign is taken off here because from_chars refuses a '+'; a minus is put back after
  // parsing, so "-2.5\r" is read as 2.5 and becomes -2.5.
  const bool negative = first != last && *first == '-';
  if (first != last && (*first == '-' || *first == '+')) ++first;
  const std::from_chars_result result = std::from_chars(first, last, value);
  // from_chars also reads "inf" and "nan", hence the test for finite values; a number too large
  // for a float arrives as an error code.
  if (result.ptr == first || result.ec != std::errc() || !std::isfinite(value)) return false;
  if (negative) value = -value;
  return true;
}

// The pieces between commas, empty ones included.
std::vector<std::string_view> Fields(std::string_view line) {
  // The pieces are views into the line, so the file's text must outlive them.
  std::vector<std::string_view> fields;
  size_t from = 0;
  for (size_t comma = line.find(','); comma != std::string_view::npos; comma = line.find(',', from)) {
    fields.push_back(line.substr(from, comma - from));
    from = comma + 1;
  }
  // Adds what follows the last comma, so n commas give n + 1 fields. "Red,3,,1,2" gives five, and
  // its empty third one then fails in ParseCoordinate.
  fields.push_back(line.substr(from));
  return fields;
}

// A JSON member as a float or a frame; a missing member reads as 0.
bool ReadJsonCoordinate(const Json::Value& value, float& out) {
  // JsonCpp returns null for a member that is not there, so a missing member and an explicit null
  // are treated alike.
  if (value.isNull()) {
    out = 0.0f;
    return true;
  }
  // A number written in quotes is a string and is refused.
  if (!value.isNumeric()) return false;
  out = value.asFloat();
  return std::isfinite(out);
}

bool ReadJsonFrame(const Json::Value& value, PointTraceManager::Frame& out) {
  if (value.isNull()) {
    out = 0;
    return true;
  }
  // Refuses negative and fractional numbers, which would otherwise end up at another frame.
  if (!value.isUInt()) return false;
  out = value.asUInt();
  return true;
}

// The import direction goes straight to voxel units because the result is written to the store and
// does not pass through memory.
glm::vec3 Stored(const CoordinateFrame& frame, const glm::vec3& p) {
  return frame.FromCustomFrame(p, CoordinateFrame::Center, CoordinateFrame::Voxels);
}

// The export direction starts from physical units, since the traces in memory are not in voxel
// units. Swapping the two helpers would scale the coordinates wrongly.
glm::vec3 Shown(const CoordinateFrame& frame, const glm::vec3& p) {
  return frame.ToCustomFrame(p, CoordinateFrame::Center, CoordinateFrame::PhysicalUnits);
}

}  // namespace

bool PointTraceManager::DumpCSV(const std::filesystem::path& path,
                                const ProjectIO::CoordinateFrame& frame) const {
  std::string text = kCsvHeader;
  // A trace without points leaves no line here. IngestCSV still restores it as empty because it
  // starts from the full set of traces.
  for (const Trace& trace : m_traces) {
    for (const auto& [index, position] : trace.pointMap) {
      const glm::vec3 p = Shown(frame, position);
      // Three "%f" of any float fit: at most 47 characters each.
      char numbers[192];
      // "%f" keeps six decimals, so a coordinate of 0.0000004 is written as 0.000000. The name is
      // appended separately and needs no room in the buffer.
      std::snprintf(numbers, sizeof numbers, ",%u,%f,%f,%f\n", index, double(p.x), double(p.y), double(p.z));
      text += trace.name;
      text += numbers;
    }
  }
  return WriteWhole(path, text);
}

bool PointTraceManager::DumpJSON(const std::filesystem::path& path,
                                 const ProjectIO::CoordinateFrame& frame) const {
  Json::Value list(Json::objectValue);
  for (const Trace& trace : m_traces) {
    // Unlike in the CSV, a trace without points appears, as an empty list, so importing the file
    // again stores it as empty.
    Json::Value& points = list[trace.name] = Json::Value(Json::arrayValue);
    for (const auto& [index, position] : trace.pointMap) {
      const glm::vec3 p = Shown(frame, position);
      Json::Value point(Json::objectValue);
      point["frame"] = index;
      point["x"] = double(p.x);
      point["y"] = double(p.y);
      point["z"] = double(p.z);
      points.append(point);
    }
  }
  Json::Value root(Json::objectValue);
  root["traceList"] = list;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return WriteWhole(path, Json::writeString(builder, root) + "\n");
}

bool PointTraceManager::IngestCSV(const std::filesystem::path& path,
                                  const ProjectIO::CoordinateFrame& frame) {
  std::string text;
  if (!Annotation::ReadImportFile(path, "point trace file", text)) return false;
  // Colours the file does not mention stay in this set without points, so the import empties them
  // in the store.
  std::vector<Trace> traces = EmptyTraces();
  // Counts the header and blank lines as well, so the number in the log matches the line in a text
  // editor.
  size_t number = 0;
  size_t from = 0;
  while (from < text.size()) {
    // A last line without a line break makes find return npos; the minimum turns that into the end
    // of the text, and from then moves past it and ends the loop.
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view line = std::string_view(text).substr(from, end - from);
    from = end + 1;
    // The first line is a header, whatever it holds.
    if (++number == 1 || line.find_first_not_of(kBlank) == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = Fields(line);
    // A line with too few fields gets id -1, and the test below then stops at IsTraceID before it
    // touches fields that do not exist.
    const int id = fields.size() >= kCsvFields ? GetIDNameByColor(std::string(fields[0])) : -1;
    Frame index = 0;
    glm::vec3 p(0.0f);
    if (!IsTraceID(id) || !ParseFrame(fields[1], index) || !ParseCoordinate(fields[2], p.x) ||
        !ParseCoordinate(fields[3], p.y) || !ParseCoordinate(fields[4], p.z)) {
      LOG_WITH_POSITION(
          LOG_ERROR, "Line %zu of %s is not a trace name, a frame and three numbers; no trace was imported",
          number, path.string().c_str());
      return false;
    }
    // A later line for the same name and frame replaces the earlier one.
    traces[static_cast<size_t>(id)].pointMap[index] = Stored(frame, p);
  }
  // Reached once the whole file has been read without a fault, so a bad last line leaves the store
  // as it was.
  return ReplaceStoredTraces(traces);
}

bool PointTraceManager::IngestJSON(const std::filesystem::path& path,
                                   const ProjectIO::CoordinateFrame& frame) {
  std::string text;
  if (!Annotation::ReadImportFile(path, "point trace file", text)) return false;
  Json::Value root;
  if (!Annotation::ParseImportJson(text, path, root)) return false;
  // The object test comes first because JsonCpp allows access by member name just on objects and
  // null. A missing "traceList" passes as null and acts as an empty list.
  if (!root.isObject() || !(root["traceList"].isNull() || root["traceList"].isObject())) {
    LOG_WITH_POSITION(LOG_ERROR, "%s holds no object of traces; no trace was imported",
                      path.string().c_str());
    return false;
  }
  const Json::Value& list = root["traceList"];
  std::vector<Trace> traces;
  // Gives no names for a null list, so the loop is skipped and the stored traces are replaced by
  // nothing.
  for (const std::string& name : list.getMemberNames()) {
    const Json::Value& points = list[name];
    const char* fault = nullptr;
    if (!IsTraceID(GetIDNameByColor(name))) {
      fault = "names no trace";
    } else if (!points.isArray()) {
      fault = "is no list";
    }
    Trace trace{name, {}};
    // Stops at the first fault, which also keeps the loop away from a member that is no array.
    for (Json::ArrayIndex i = 0; !fault && i < points.size(); ++i) {
      const Json::Value& point = points[i];
      Frame index = 0;
      glm::vec3 p(0.0f);
      if (!point.isObject() || !ReadJsonFrame(point["frame"], index) ||
          !ReadJsonCoordinate(point["x"], p.x) || !ReadJsonCoordinate(point["y"], p.y) ||
          !ReadJsonCoordinate(point["z"], p.z)) {
        fault = "holds a point that is not a frame and three numbers";
      } else {
        // A frame listed twice keeps its last point, as in IngestCSV.
        trace.pointMap[index] = Stored(frame, p);
      }
    }
    if (fault) {
      LOG_WITH_POSITION(LOG_ERROR, "The member \"%.64s\" of %s %s; no trace was imported", name.c_str(),
                        path.string().c_str(), fault);
      return false;
    }
    traces.push_back(std::move(trace));
  }
  return ReplaceStoredTraces(traces);
}

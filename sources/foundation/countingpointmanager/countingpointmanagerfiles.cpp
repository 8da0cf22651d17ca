// Count files: a CSV file (colour name and x, y, z per point) and a JSON
// document (the count per colour and the points), each opened by the
// statistics of the last proofreading run when there is one; and the imports
// of such files and of another viewer's marker rows.
#include <json/json.h>

#include <cctype>
#include <cstdarg>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/countingpointmanager/detail/countingkeys.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "projectfileio/coordinateframe.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

using Frame = ProjectIO::CoordinateFrame;
using ColorPoint = CountingPointManager::ColorPoint;

using Counting::kFamily;
using Counting::kUniqueIDKey;
// Shared by the writer and the reader: DumpCSV puts this row above the points and IngestCSV skips
// rows that begin with it. Both must keep using the same text.
constexpr const char* kCsvHeader = "color,x,y,z";

// The attribute lets the compiler check each call's arguments against its format string, which a
// plain variadic function would not get.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf stops at the buffer size and always ends the text with a null, so a line longer than
  // 1023 characters is cut rather than overrunning.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// The statistics lines, each opened by `lead` ("# " or "* ").
std::string StatisticsLines(const Annotation::ProofSession& s, const char* lead) {
  // The lead makes one set of lines fit both files: with "# " they are rows that IngestCSV skips,
  // with "* " they are the body of the comment block above the JSON document.
  std::string text;
  text += Format("%s%d of %d Regions Proofed\n", lead, s.regionsProofed, s.regionCount);
  text += Format("%sPercent of Volume Proofed: %f\n", lead, double(s.percentProofed));
  text += Format("%sFalse Positives (Deletions): %d\n", lead, s.deletions);
  text += Format("%sFalse Negatives (Additions): %d\n", lead, s.additions);
  text += Format("%sSample Mean: %f\n", lead, double(s.mean));
  text += Format("%sSample Standard Deviation: %f\n", lead, double(s.standardDeviation));
  text += Format("%sSampling Error: %f\n", lead, 2.0 * double(s.samplingError));
  text += Format("%sOriginal Count: %d\n", lead, s.originalCount);
  text += Format("%sFinal Count: %d\n", lead, s.finalCount);
  text += Format("%s%f +/- %f points predicted at a 95 percent confidence level\n", lead, double(s.predictedTotal),
                 double(s.regionCount) * double(s.samplingError));
  text += Format("%sProofread Time (s): %f\n", lead, double(s.totalSeconds));
  return text;
}

// Both exports build their whole text in memory and end here. Any result other than Written is
// logged with the path and becomes the caller's false.
bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  if (SWCP::detail::ReplaceFileContent(path.string(), text) == SWCP::detail::WriteResult::Written) return true;
  LOG_WITH_POSITION(LOG_ERROR, "The counting points could not be written to %s", path.string().c_str());
  return false;
}


std::string_view Trim(std::string_view text) {
  // Line ends are missing from the set because Lines has already split the text at them.
  constexpr std::string_view kBlank = " \t\v\f";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // The last search must find something, since a non-blank character was found above. For "  7 "
  // first is 2 and last is 2, which gives a length of 1.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Non-empty pieces between separators: runs of separators count as one.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  // The pieces are views into the given text, so that text has to outlive them.
  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (from < text.size()) {
    // Without a further separator the search gives npos, which min turns into the end of the text,
    // so the last piece needs no case of its own.
    const size_t end = std::min(text.find_first_of(separators, from), text.size());
    // An empty field leaves no piece: "red,1,,3" gives three pieces, not four, so callers that
    // count pieces see a shorter row.
    if (end > from) pieces.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return pieces;
}

// A line of the file with its number (1 for the first), for log lines.
struct Line {
  // A view into the text given to Lines. The imports keep that text in a local string for as long
  // as they use the lines.
  std::string_view text;
  size_t number = 0;
};

// Lines split at "\r" or "\n"; empty lines vanish but keep the numbering of
// a reader that counts a CR LF pair as one end.
std::vector<Line> Lines(std::string_view text) {
  std::vector<Line> lines;
  size_t number = 1;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find_first_of("\r\n", from);
    if (end == std::string_view::npos) end = text.size();
    // The number is stored with the line because empty lines are dropped, so an index into the
    // list would not match the file. For "a", an empty line and "b", the entries carry the numbers
    // 1 and 3.
    if (end > from) lines.push_back({text.substr(from, end - from), number});
    if (end < text.size()) {
      ++number;
      // Steps over the LF of a CR LF pair after the number has gone up once, so that the pair does
      // not count as two line ends.
      if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    }
    from = end + 1;
  }
  return lines;
}

// Thrown by the field parsers and caught in the import loops, which add the line or point number
// and stop. It is not a std::exception, so a handler must name this type. The message owns its
// text instead of viewing the file's.
struct ParseError {
  std::string what;
};

float ParseCoordinate(std::string_view field) {
  const std::string_view text = Trim(field);
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so a plus is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  float value = 0.0f;
  const std::from_chars_result result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end pointer must reach the end of the field, otherwise "12abc" would pass as 12. A number
  // too large for a float, such as 1e99, is still consumed whole, so it gets past this test and is
  // reported by the next one.
  if (digits.empty() || result.ec == std::errc::invalid_argument || result.ptr != digits.data() + digits.size())
    throw ParseError{"\"" + std::string(text.substr(0, 64)) + "\" is no number"};
  // The finite test is needed as well because std::from_chars reads "inf" and "nan" as valid
  // values.
  if (result.ec == std::errc::result_out_of_range || !std::isfinite(value))
    throw ParseError{"\"" + std::string(text.substr(0, 64)) + "\" is out of range"};
  return value;
}

// A decimal number when the field begins with a digit, else a colour name.
int ParseColor(std::string_view field) {
  const std::string_view text = Trim(field);
  // The cast matters: std::isdigit is undefined for negative values, which a plain char can hold
  // for bytes outside ASCII. A field such as "-1" does not begin with a digit and is therefore
  // looked up as a name.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) {
    int value = 0;
    const std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range)
      throw ParseError{"the colour \"" + std::string(text.substr(0, 64)) + "\" is out of range"};
    // Refuses a field that begins as a number and goes on as something else, such as "3x".
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
      throw ParseError{"the colour \"" + std::string(text.substr(0, 64)) + "\" is no number"};
    return value;
  }
  const auto found = COLOR_NAME_TO_ID.find(std::string(text));
  if (found == COLOR_NAME_TO_ID.end()) throw ParseError{"\"" + std::string(text.substr(0, 64)) + "\" is no colour"};
  return found->second;
}

// What an import stores: a position in the file's frame as centred voxels.
glm::vec3 StoredFromFrame(const Frame& frame, const glm::vec3& p) {
  return frame.FromCustomFrame(p, Frame::Center, Frame::Voxels);
}

void LogBadLine(const std::filesystem::path& path, size_t line, const std::string& why) {
  LOG_WITH_POSITION(LOG_WARNING, "Line %zu of %s: %s; nothing was imported", line, path.string().c_str(),
                    why.c_str());
}

}  // namespace

Annotation::ProofSession CountingPointManager::StoredSession() const {
  // A closed database or an unreadable record gives an empty session instead of an error, so the
  // exports still write the points, just without statistics.
  if (!m_db.IsOpen()) return {};
  try {
    return m_db.GetProofSession(m_db.ExperimentKey(CountProofreader::kSessionKey), {});
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored proofreading session is unreadable (%s); it is left out",
                      error.what());
    return {};
  }
}

bool CountingPointManager::DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const {
  const Annotation::ProofSession session = StoredSession();
  std::string text;
  // The statistics block depends on recorded proofreading time. With none, the column header is
  // the first line of the file.
  if (session.totalSeconds > 0.0f) {
    // This first line begins with a slash, so the "#" test in IngestCSV would not catch it. It is
    // passed over on import because it is the first line of the file, so nothing may be written
    // before it.
    text += "/###\n# Proofreading Statistics\n";
    text += StatisticsLines(session, "# ");
    text += "###\n";
  }
  text += kCsvHeader;
  text += '\n';
  for (const ColorPoint& point : m_points) {
    const glm::vec3 p = frame.ToCustomFrame(point.position, Frame::Center, Frame::PhysicalUnits);
    text += Format("%s,%f,%f,%f\n", GetColorNameByID(point.color), double(p.x), double(p.y), double(p.z));
  }
  return WriteWhole(path, text);
}

bool CountingPointManager::DumpJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const {
  const Annotation::ProofSession session = StoredSession();
  std::string text;
  if (session.totalSeconds > 0.0f) {
    // The statistics go in as a block comment, which standard JSON does not have, so a reader of
    // this file must accept comments.
    text += "/**\n* Proofreading Statistics\n";
    text += StatisticsLines(session, "* ");
    text += "**/\n";
  }
  Json::Value root(Json::objectValue);
  // The counts come from the count map, not from the list of points. IngestJSON does not read them
  // back; an import counts the points anew.
  Json::Value& list = root["countingList"] = Json::Value(Json::arrayValue);
  for (const auto& [color, count] : m_countMap) {
    Json::Value entry(Json::objectValue);
    entry["color"] = GetColorNameByID(color);
    entry["count"] = count;
    list.append(entry);
  }
  Json::Value& points = root["countingPoints"] = Json::Value(Json::arrayValue);
  for (const ColorPoint& point : m_points) {
    const glm::vec3 p = frame.ToCustomFrame(point.position, Frame::Center, Frame::PhysicalUnits);
    Json::Value entry(Json::objectValue);
    entry["color"] = GetColorNameByID(point.color);
    entry["x"] = double(p.x);
    entry["y"] = double(p.y);
    entry["z"] = double(p.z);
    points.append(entry);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  text += Json::writeString(builder, root);
  text += '\n';
  return WriteWhole(path, text);
}

bool CountingPointManager::ReplaceStoredPoints(const std::vector<ColorPoint>& points) {
  if (!m_db.IsOpen()) {
    LOG_WITH_POSITION(LOG_WARNING, "The counting points cannot be imported without a project database");
    return false;
  }
  // The old points, the counter and the session go in the same write as the
  // new points: a failure keeps the old count whole.
  ProjectIO::DBWriteBatch batch(m_db);
  // Queued ahead of the new records because both share the key family: the new identifiers start
  // at 0 again and can equal old ones, so a later delete would remove what was just put.
  batch.DeleteKeysWithPrefix(m_db.ExperimentKey(kFamily));
  for (const ColorPoint& point : points) {
    const std::optional<std::string> key = Annotation::FullKey(m_db, Annotation::RecordKey(kFamily, point.uniqueID));
    if (key) batch.PutColorPoint(*key, point);
  }
  // The imports number their points from 0 without gaps, so the list size is the first free
  // identifier: three points take 0, 1 and 2, and 3 is stored as the next.
  batch.PutExperimentInt(kUniqueIDKey, static_cast<int32_t>(points.size()));
  batch.Delete(m_db.ExperimentKey(CountProofreader::kSessionKey));
  if (!batch.Write()) {
    LOG_WITH_POSITION(LOG_ERROR, "The imported counting points could not be stored; the old ones stay");
    return false;
  }
  // The counts in memory change after the write has succeeded, so a failed import leaves them
  // matching the records that stay.
  ResetCountMap();
  for (const ColorPoint& point : points) ++m_countMap[point.color];
  m_totalCount = static_cast<int>(points.size());
  // The batch has removed the stored session, so the proofreader is told to clear its own too.
  // There may be no proofreader, hence the test.
  if (CountProofreader* proof = Proofreader()) proof->ClearSession();
  MarkChanged();
  return true;
}

bool CountingPointManager::IngestCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) {
  std::string text;
  if (!Annotation::ReadImportFile(path, "count file", text)) return false;
  const std::vector<Line> lines = Lines(text);
  // A file holding nothing but line ends also gives no lines and is treated as empty.
  if (lines.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "The count file %s is empty; nothing was imported", path.string().c_str());
    return false;
  }
  std::vector<ColorPoint> points;
  // The first line is a header, whatever it holds.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view row = lines[i].text;
    // Skips the statistics rows and the column header that follows them. In a file with statistics
    // that header is not the first line, and without this test its "color" field would be refused
    // as no colour. substr shortens itself for rows shorter than the header.
    if (row.substr(0, 1) == "#" || row.substr(0, std::string_view(kCsvHeader).size()) == kCsvHeader) continue;
    const std::vector<std::string_view> fields = Split(row, ",");
    // Rows with any other number of pieces are passed over without a log line; a bad value in a
    // row of four ends the import.
    if (fields.size() != 4) continue;
    try {
      const int color = ParseColor(fields[0]);
      const glm::vec3 p(ParseCoordinate(fields[1]), ParseCoordinate(fields[2]), ParseCoordinate(fields[3]));
      // The identifier is the list size before the point is added, so skipped rows leave no gaps,
      // which ReplaceStoredPoints relies on for the next identifier.
      points.push_back({StoredFromFrame(frame, p), color, static_cast<int32_t>(points.size())});
    } catch (const ParseError& error) {
      LogBadLine(path, lines[i].number, error.what);
      return false;
    }
  }
  // Reached after every row has been read, so a bad row has already returned with the store
  // untouched. A file with just a header arrives here with an empty list, which clears the stored
  // points.
  return ReplaceStoredPoints(points);
}

bool CountingPointManager::IngestCSVFromVaa3D(const std::filesystem::path& path, const glm::vec3& dimensions) {
  std::string text;
  if (!Annotation::ReadImportFile(path, "count file", text)) return false;
  const std::vector<Line> lines = Lines(text);
  if (lines.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "The marker file %s is empty; nothing was imported", path.string().c_str());
    return false;
  }
  std::vector<ColorPoint> points;
  // Unlike in IngestCSV, the first line is read as data unless it begins with "#".
  for (const Line& line : lines) {
    if (line.text.substr(0, 1) == "#") continue;
    const std::vector<std::string_view> fields = Split(line.text, ",");
    // Three fields are used, but a row needs at least four pieces to be taken as a marker.
    if (fields.size() <= 3) continue;
    try {
      const glm::vec3 p(ParseCoordinate(fields[0]), ParseCoordinate(fields[1]), ParseCoordinate(fields[2]));
      // Moves the origin from the corner to the centre and turns y upwards. With dimensions of
      // 100, 200 and 50, the marker 10, 20, 30 becomes -40, 80, 5.
      const glm::vec3 stored(p.x - dimensions.x / 2.0f, dimensions.y / 2.0f - p.y, p.z - dimensions.z / 2.0f);
      points.push_back({stored, 0, static_cast<int32_t>(points.size())});
    } catch (const ParseError& error) {
      LogBadLine(path, line.number, error.what);
      return false;
    }
  }
  return ReplaceStoredPoints(points);
}

bool CountingPointManager::IngestJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) {
  std::string text;
  if (!Annotation::ReadImportFile(path, "count file", text)) return false;
  Json::Value root;
  if (!Annotation::ParseImportJson(text, path, root)) return false;
  std::vector<ColorPoint> points;
  // The object test comes first because isMember may not be called on other kinds of value, such
  // as an array at the top level.
  const Json::Value* list = root.isObject() && root.isMember("countingPoints") ? &root["countingPoints"] : nullptr;
  // A missing or null list passes this test and counts as an empty one, so such a document
  // replaces the stored points with none. A list of another kind is refused.
  if (!root.isObject() || (list && !list->isNull() && !list->isArray())) {
    LOG_WITH_POSITION(LOG_WARNING, "%s holds no list of counting points; nothing was imported", path.string().c_str());
    return false;
  }
  if (list && list->isArray() && !list->empty()) {
    LOG_WITH_POSITION(LOG_INFO, "loading: countingPoints");
    const char* names[3] = {"x", "y", "z"};
    for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
      const Json::Value& element = (*list)[i];
      try {
        // Tested before any member is looked up, because JsonCpp raises its own error for a lookup
        // by name in a number or a text, and the handler below catches ParseError alone.
        if (!element.isObject()) throw ParseError{"it is no object"};
        const Json::Value& colorValue = element["color"];
        if (!colorValue.isString()) throw ParseError{"its colour is no text"};
        // The temporary string lives until the call returns, which is long enough for the view
        // that ParseColor takes. A number written as text, such as "2", is accepted here too.
        const int color = ParseColor(colorValue.asString());
        glm::vec3 p(0.0f);
        for (int axis = 0; axis < 3; ++axis) {
          const Json::Value& value = element[names[axis]];
          // Looking up an absent member of a const value gives null, so a missing coordinate and
          // an explicit null both stay at 0.
          if (value.isNull()) continue;
          if (!value.isNumeric()) throw ParseError{std::string("its ") + names[axis] + " is no number"};
          p[axis] = value.asFloat();
          // JSON numbers are read as doubles, so a value such as 1e300 is valid in the file yet
          // does not fit the float.
          if (!std::isfinite(p[axis])) throw ParseError{std::string("its ") + names[axis] + " is out of range"};
        }
        points.push_back({StoredFromFrame(frame, p), color, static_cast<int32_t>(points.size())});
      } catch (const ParseError& error) {
        // The index counts from 0, so the first point of the list is reported as point 0.
        LOG_WITH_POSITION(LOG_WARNING, "Counting point %u of %s: %s; nothing was imported", i, path.string().c_str(),
                          error.what.c_str());
        return false;
      }
    }
  }
  return ReplaceStoredPoints(points);
}

// Onion series as CSV text: "SERIES,COLOR,FRAME,X,Y,Z", then one line per
// point (series by id, points by frame), coordinates in the caller's frame.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "foundation/oniontrackingmanager/detail/onionrecords.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "projectfileio/coordinateframe.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

using namespace Onion::detail;

namespace {

using Frame = ProjectIO::CoordinateFrame;

constexpr const char* kHeader = "SERIES,COLOR,FRAME,X,Y,Z\n";
constexpr size_t kFieldCount = 6;

// Pieces of text between separators; runs of separators count as one and
// no piece is empty.
std::vector<std::string_view> SplitNonEmpty(std::string_view text, std::string_view separators) {
  // The pieces are views into text, so the caller's string must outlive them unchanged. An empty
  // CSV field vanishes instead of yielding an empty piece: "1,Red,,4,5,6" splits into five, which
  // IngestCSV refuses by its field count.
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    // Without a further separator the search gives npos, which min turns into the end of the text.
    const size_t end = std::min(text.find_first_of(separators, start), text.size());
    pieces.push_back(text.substr(start, end - start));
    at = end;
  }
  return pieces;
}

bool IsBlank(std::string_view line) {
  for (const char c : line) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A number at the start of the field after white space and a sign, as the
// standard string conversions read it; false without one or out of range.
template <typename T>
bool ParseLeadingFloat(std::string_view field, T& value) {
  // Characters after the number are ignored, so "1.5mm" reads as 1.5. On failure value is left
  // untouched.
  size_t at = 0;
  while (at < field.size() && std::isspace(static_cast<unsigned char>(field[at]))) ++at;
  bool negative = false;
  if (at < field.size() && (field[at] == '+' || field[at] == '-')) negative = field[at++] == '-';
  // from_chars accepts a minus sign itself, so without this check "--5" would pass as 5.
  if (at < field.size() && (field[at] == '+' || field[at] == '-')) return false;
  T magnitude{};
  const char* first = field.data() + at;
  const std::from_chars_result result = std::from_chars(first, field.data() + field.size(), magnitude);
  if (result.ptr == first || result.ec != std::errc()) return false;
  value = negative ? -magnitude : magnitude;
  return true;
}

std::string FormatLine(int id, const std::string& color, int frame, const glm::vec3& p) {
  // Three "%f" of any float fit: at most 47 characters each.
  char buffer[256];
  // The buffer suffices for names from the colour table, the longest having 7 characters: two ints
  // of 11, the name, three numbers of 47, five commas, the newline and the terminating zero come
  // to 177.
  std::snprintf(buffer, sizeof(buffer), "%d,%s,%d,%f,%f,%f\n", id, color.c_str(), frame, double(p.x), double(p.y),
                double(p.z));
  return buffer;
}

}  // namespace

bool OnionTrackingManager::DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) {
  std::string text = kHeader;
  for (const auto& [id, series] : m_series) {
    // The file holds names, not channel values: a colour outside the table is written as
    // "Unknown", and reading that name back gives black.
    const std::string color = GetOnionColorName(GetOnionColorByValue(series.m_color));
    for (const auto& [index, position] : series.m_framePositions) {
      text += FormatLine(id, color, index, frame.ToCustomFrame(position, Frame::Center, Frame::PhysicalUnits));
    }
  }
  // The text is complete before the file is touched, so the content is replaced in a single call.
  if (SWCP::detail::ReplaceFileContent(path.string(), text) == SWCP::detail::WriteResult::Written) return true;
  LOG_WITH_POSITION(LOG_ERROR, "The onion tracking series could not be written to %s", path.string().c_str());
  return false;
}

bool OnionTrackingManager::IngestCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) {
  if (!m_db.IsOpen()) {
    LOG_WITH_POSITION(LOG_ERROR, "No project store to import the onion tracking series of %s into",
                      path.string().c_str());
    return false;
  }
  std::string text;
  try {
    QX::FileHandle file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::WorkingDir);
    if (!file.Valid()) {
      LOG_WITH_POSITION(LOG_ERROR, "The onion tracking CSV %s could not be opened", path.string().c_str());
      return false;
    }
    text = file.ReadAll();
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "The onion tracking CSV %s could not be read: %s", path.string().c_str(),
                      error.what());
    return false;
  }

  // Everything is collected here before the store is changed, so a bad line anywhere can still
  // return with the stored series intact.
  std::map<int, OnionPointSeries> parsed;
  const std::vector<std::string_view> lines = SplitNonEmpty(text, "\r\n");
  // The number used in the log lines counts from 1 and covers non-empty lines only, since the
  // split drops empty ones.
  for (size_t number = 1; number <= lines.size(); ++number) {
    const std::string_view line = lines[number - 1];
    // Any line starting with "SERIES" is passed over, not just the first, so files joined together
    // with their headers can be read.
    if (line.starts_with("SERIES") || IsBlank(line)) continue;
    const std::vector<std::string_view> fields = SplitNonEmpty(line, ",");
    if (fields.size() != kFieldCount) {
      LOG_WITH_POSITION(LOG_ERROR, "Invalid number of fields in line %d of imported onion tracking CSV.",
                        static_cast<int>(number));
      return false;
    }
    int id = 0;
    int index = 0;
    float x = 0.0f;
    float y = 0.0f;
    double z = 0.0;
    if (!ParseLeadingInt(fields[0], id) || !ParseLeadingInt(fields[2], index) || !ParseLeadingFloat(fields[3], x) ||
        !ParseLeadingFloat(fields[4], y) || !ParseLeadingFloat(fields[5], z)) {
      LOG_WITH_POSITION(LOG_ERROR, "Line %d of the imported onion tracking CSV holds a field that is no number",
                        static_cast<int>(number));
      return false;
    }
    auto [entry, added] = parsed.try_emplace(id);
    // The first line of a series decides its colour; the colour field of later lines with the same
    // id is not looked at. A name that is not in the table gives black.
    if (added) {
      entry->second.m_color = GetOnionColorValue(GetOnionColorByName(std::string(fields[1])));
      entry->second.m_isGrabHandleDirty = true;
    }
    // A repeated frame within a series keeps the later line. The result is asked for in voxels
    // because it goes straight into the store, without the division that SaveSeries does.
    entry->second.m_framePositions[index] =
        frame.FromCustomFrame(glm::vec3(x, y, static_cast<float>(z)), Frame::Center, Frame::Voxels);
  }

  // Clears the family first so that series absent from the file disappear: with 1, 2 and 3 stored
  // and only 2 in the file, just 2 remains. It comes after all parsing, as nothing here could
  // bring the old records back.
  m_db.DeleteSection(kSeriesFamily);
  for (const auto& [id, series] : parsed) {
    if (const auto key = Annotation::FullKey(m_db, Annotation::RecordKey(kSeriesFamily, id))) {
      m_db.PutOnionPointSeries(key->c_str(), series);
    }
  }
  return true;
}

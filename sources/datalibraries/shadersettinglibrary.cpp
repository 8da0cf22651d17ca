/*
 * Keeps an ordered list of named render settings in memory and in one binary record file, and
 * copies them from and to a project's database. A reload parses the file into a fresh vector and
 * swaps it in at the end. Every change builds an altered copy of the list and hands it to Commit,
 * which adopts it only once the file is written. Lookups by name go through Find and so reach the
 * first of equal names. Find, Move and Commit expect the caller to hold the mutex, because a
 * std::mutex must not be locked twice by one thread.
 */
#include "datalibraries/shadersettinglibrary.h"

#include <exception>

#include "datalibraries/detail/recordfile.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace fs = std::filesystem;
using datalibraries::detail::RecordReader;
using datalibraries::detail::RecordWriter;

namespace {

// The fewest bytes of one record: version, two empty texts, palette, count.
constexpr size_t kMinRecordBytes = 20;

// The layout has no field names or offsets, so the reads must follow the order of the writes in
// WriteSetting exactly.
ShaderSettingRecord ReadSetting(RecordReader& reader) {
  ShaderSettingRecord record;
  record.version = reader.UInt();
  // Only these two layouts exist; another version cannot be read on.
  if (record.version != 1 && record.version != 2) QX::ThrowIOError("ReadUInt", 199);
  record.name = reader.Text();
  record.activeRenderer = reader.Text();
  record.palette = reader.Int();
  // A pair takes at least 8 bytes: two empty texts of four bytes each.
  const size_t pairs = reader.Count(8);
  for (size_t i = 0; i < pairs; ++i) {
    std::string key = reader.Text();
    std::string value = reader.Text();
    record.renders.emplace_back(std::move(key), std::move(value));
  }
  // A version 1 record ends after its pairs; reading a list here would eat into the next record.
  // Its colorSwitch stays empty.
  if (record.version > 1) {
    const size_t count = reader.Count(4);
    record.colorSwitch.reserve(count);
    for (size_t i = 0; i < count; ++i) record.colorSwitch.push_back(reader.Int());
  }
  return record;
}

void WriteSetting(RecordWriter& writer, const ShaderSettingRecord& record) {
  // A record keeps the version it was read with, so a version 1 record is saved again in the
  // version 1 layout.
  writer.UInt(record.version);
  writer.Text(record.name);
  writer.Text(record.activeRenderer);
  writer.Int(record.palette);
  writer.Count(record.renders.size());
  for (const auto& [key, value] : record.renders) {
    writer.Text(key);
    writer.Text(value);
  }
  if (record.version > 1) {
    writer.Count(record.colorSwitch.size());
    for (const int32_t value : record.colorSwitch) writer.Int(value);
  }
}

template <typename T>
std::string Encoded(const T& value) {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  ProjectIO::detail::Encode(file, value);
  // Passing the size keeps zero bytes inside the encoding, where a plain C string would end.
  return std::string(file.GetPointerConst(), file.GetSize());
}

}  // namespace

fs::path ShaderSettingLibrary::Folder() { return QX::Location::GetFolder(QX::Location::ProgramData) / kFolder; }

fs::path ShaderSettingLibrary::RecordFile() { return Folder() / kRecordFile; }

bool ShaderSettingLibrary::ReloadLibrary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::error_code error;
  // With the error_code overload a failed query counts as a missing folder instead of throwing.
  if (!fs::is_directory(Folder(), error)) {
    m_records.clear();
    if (!QX::FileSystem::MkDirs(Folder()))
      LOG_WITH_POSITION(LOG_ERROR, "The folder %s could not be made.", Folder().c_str());
    return true;
  }
  std::vector<ShaderSettingRecord> records;
  try {
    std::string bytes;
    // Without a record file the vector stays empty and replaces the list, and the call still
    // succeeds.
    if (datalibraries::detail::ReadWholeFile(RecordFile(), bytes)) {
      RecordReader reader(bytes);
      const size_t count = reader.Count(kMinRecordBytes);
      for (size_t i = 0; i < count; ++i) records.push_back(ReadSetting(reader));
    }
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "The shader settings %s cannot be read: %s", RecordFile().c_str(), e.what());
    // Only the local vector was filled, so m_records is untouched. The flag makes the next Commit
    // move the unreadable file away before it writes.
    m_unreadableFile = true;
    return false;
  }
  m_unreadableFile = false;
  m_records = std::move(records);
  return true;
}

bool ShaderSettingLibrary::AddShaderSetting(const std::string& name, ProjectIO::Project& project) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  if (!db.IsOpen()) {
    LogMessage(LOG_WARNING, "The shader setting \"%s\" was not taken: the project has no metadata.", name.c_str());
    return false;
  }
  const std::string& experiment = db.GetCurrentExperiment();
  // The default version is 2, so the colour switches taken below are stored as well.
  ShaderSettingRecord record;
  record.name = name;
  try {
    record.activeRenderer = db.GetString(ProjectIO::DBAccessor::MakeKey(experiment, "activeRenderer"), "");
    record.palette = db.GetExperimentInt("palette", 0);
    db.GetStringsWithPrefix(ProjectIO::DBAccessor::MakeKey(experiment, "renders::"), record.renders);
    record.colorSwitch = db.GetIntList(ProjectIO::DBAccessor::MakeKey(experiment, "colorSwitch::"), {});
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "The shader setting \"%s\" was not taken: %s", name.c_str(), e.what());
    return false;
  }
  std::vector<ShaderSettingRecord> records = m_records;
  records.push_back(std::move(record));
  return Commit(std::move(records));
}

bool ShaderSettingLibrary::LoadShaderSetting(const std::string& name, ProjectIO::Project& project) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int at = Find(name);
  if (at < 0) return false;
  const ShaderSettingRecord& record = m_records[at];
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  const std::string& experiment = db.GetCurrentExperiment();
  // Values only gather in the batch until Write, so the early return on a bad key leaves the
  // project unchanged.
  ProjectIO::DBWriteBatch batch(db);
  batch.Put(ProjectIO::DBAccessor::MakeKey(experiment, "activeRenderer"), Encoded(record.activeRenderer));
  batch.PutExperimentInt("palette", record.palette);
  for (const auto& [key, value] : record.renders) {
    // Stored keys carry the experiment they were taken from, which is replaced by the current one.
    // For "A::renders::x" the tail starts at 3, leaving "renders::x" to be joined to the new
    // experiment.
    const size_t tail = key.find("renders");
    if (tail == std::string::npos) {
      LOG_WITH_POSITION(LOG_ERROR,
                        "The shader setting \"%s\" holds the key \"%s\" outside \"renders\"; nothing was loaded.",
                        name.c_str(), key.c_str());
      return false;
    }
    batch.Put(ProjectIO::DBAccessor::MakeKey(experiment, key.substr(tail)), Encoded(value));
  }
  // A version 1 record knows nothing of this list, so the project's own value is left alone.
  if (record.version > 1)
    batch.Put(ProjectIO::DBAccessor::MakeKey(experiment, "colorSwitch::"), Encoded(record.colorSwitch));
  if (!batch.Write()) {
    LOG_WITH_POSITION(LOG_ERROR, "The shader setting \"%s\" could not be written to the project.", name.c_str());
    return false;
  }
  return true;
}

bool ShaderSettingLibrary::RemoveShaderSetting(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int at = Find(name);
  if (at < 0) return false;
  std::vector<ShaderSettingRecord> records = m_records;
  records.erase(records.begin() + at);
  return Commit(std::move(records));
}

bool ShaderSettingLibrary::HasShaderSetting(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Find(name) >= 0;
}

std::vector<std::string> ShaderSettingLibrary::GetShaderSettingNames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> names;
  for (const ShaderSettingRecord& record : m_records) names.push_back(record.name);
  return names;
}

bool ShaderSettingLibrary::IncreasePosition(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Move(name, 1);
}

bool ShaderSettingLibrary::DecreasePosition(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Move(name, -1);
}

bool ShaderSettingLibrary::Move(const std::string& name, int step) {
  const int at = Find(name);
  const int other = at + step;
  // An unknown name gives at = -1, and a step of 1 then makes other = 0, so at needs its own test.
  // In a list of three, moving the last entry up gives other = 3 and is refused.
  if (at < 0 || other < 0 || other >= static_cast<int>(m_records.size())) return false;
  std::vector<ShaderSettingRecord> records = m_records;
  std::swap(records[at], records[other]);
  return Commit(std::move(records));
}

int ShaderSettingLibrary::Find(const std::string& name) const {
  for (size_t i = 0; i < m_records.size(); ++i) {
    if (m_records[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

bool ShaderSettingLibrary::Commit(std::vector<ShaderSettingRecord> records) {
  // The whole list is encoded before the disk is touched, as the file is replaced in one piece and
  // not patched.
  RecordWriter writer;
  writer.Count(records.size());
  for (const ShaderSettingRecord& record : records) WriteSetting(writer, record);
  QX::FileSystem::MkDirs(Folder());
  if (m_unreadableFile) {
    datalibraries::detail::SetDamagedFileAside(RecordFile());
    m_unreadableFile = false;
  }
  if (!datalibraries::detail::ReplaceFile(RecordFile(), writer.Bytes())) return false;
  // Reached only after a successful write, so memory never holds a change that the file lacks.
  m_records = std::move(records);
  return true;
}

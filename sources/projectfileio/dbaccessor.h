// ProjectIO::DBAccessor: the one way to a project's metadata database.
//
// An accessor is a cheap handle; all copies made from one accessor share one
// state: the open LevelDB database, its folder, the open options and the
// current experiment name (initially "default"). The last copy closes the
// database. Keys are byte strings in bytewise order:
//   project value          "voxelSize", "currentExp", ...
//   experiment             "::dirs::<name>" -> the name as a string value
//   experiment value       "<experiment>::<name>" (name may contain "::")
// Typed values are little-endian with no tag (detail/binaryio.h).
//
// Threads: LevelDB serialises reads and writes, so copies may be used from
// several threads. The current experiment name has no lock: change it only
// while no other thread builds keys from it. Every operation that needs the
// database answers false or the default when none is open.
#pragma once

#include <json/forwards.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "projectfileio/detail/binaryio.h"
#include "qxframework/qxfilesystem/filehandle.h"

struct MeshRecord;
struct Molecule;
struct MeshMaterialRecord;
namespace Annotation {
struct ColorPoint;
struct Arrow;
struct Box;
struct Anchor;
struct AngleAnchor;
struct ProofSession;
struct OnionPointSeries;
}  // namespace Annotation
namespace MVD {
class DataTable;
}  // namespace MVD

namespace leveldb {
class DB;
class Iterator;
class WriteBatch;
struct Options;
}  // namespace leveldb

namespace ProjectIO {

struct DBAccessorState;

class DBAccessor {
 public:
  DBAccessor();

  bool IsOpen() const;
  const std::filesystem::path& GetPath() const;
  void SetPath(const std::filesystem::path& folder);
  // Copies options into the state and opens the database in the folder. On
  // failure returns false and the LevelDB status text in error (when given).
  bool Open(const leveldb::Options& options, std::string* error = nullptr);
  // The LevelDB status text of the last failed Open; empty after a success.
  const std::string& GetLastOpenError() const;
  // Closes the database (LevelDB releases its "LOCK" file).
  void CloseDB();
  // Moves the writes of a log holding half a write buffer or more into a
  // table, so that the next opening does not replay it into a new table
  // (written and synced while the project opens). Before packing.
  void FlushLargeLog();

  // Raw values.
  bool Get(const char* key, std::string& value) const;
  bool Put(const char* key, const std::string& value);
  bool Put(const char* key, const char* data, size_t size);
  // Deletes "<current experiment>::<name>".
  bool Delete(const char* name);
  // Deletes every key under "<current experiment>::<name>".
  bool DeleteSection(const char* name);
  // Deletes every key that begins with prefix, in one write.
  bool DeleteKeysWithPrefix(const char* prefix);

  // Experiments.
  std::string& GetCurrentExperiment();
  // The stored "currentExp", "default" when absent.
  std::string ReadCurrentExperiment() const;
  // Only for a registered experiment: becomes current here and in "currentExp".
  void SetCurrentExperiment(const std::string& name);
  std::vector<std::string> GetDirectories() const;
  void AddDirectory(const std::string& name);
  bool HasDirectory(const std::string& name) const;
  // Removes the registration and every key under "<name>::".
  bool DeleteDirectory(const std::string& name);

  // Copies (each one atomic write: the destination is cleared and refilled in
  // the same batch, from a snapshot of the source).
  bool CopySection(const std::string& section, const std::string& fromExperiment, const std::string& toExperiment);
  bool CopySectionFrom(const std::string& section, const std::string& experiment, const DBAccessor& other);
  bool CopyKeysWithPrefix(const std::string& fromPrefix, const std::string& toPrefix);

  // "<current experiment>::<name>", and "<experiment>::<name>".
  std::string ExperimentKey(const std::string& name) const;
  static std::string MakeKey(const std::string& experiment, const std::string& name);

  // Typed values: the default when the key is absent; a stored value too short
  // for its type throws the IO error.
  template <typename T>
  T GetValue(const std::string& key, const T& defaultValue) const;
  // The same for reads that must not stop a project from opening: a damaged
  // value gives the default too, with a warning that names the key.
  template <typename T>
  T GetValueOrDefault(const std::string& key, const T& defaultValue) const;
  // True when the database took the value.
  template <typename T>
  bool PutValue(const std::string& key, const T& value);
  template <typename T>
  T GetExperimentValue(const std::string& name, const T& defaultValue) const {
    return GetValue(ExperimentKey(name), defaultValue);
  }
  // True when the database took the value.
  template <typename T>
  bool PutExperimentValue(const std::string& name, const T& value) {
    return PutValue(ExperimentKey(name), value);
  }

  std::string GetString(const std::string& key, const std::string& defaultValue) const {
    return GetValue(key, defaultValue);
  }
  bool PutString(const std::string& key, const std::string& value) { return PutValue(key, value); }
  // A JSON document as one string (compact text ending in a line feed) under
  // a full key. GetJson gives the default when the key is absent; a value
  // shorter than its length or text that does not parse throws
  // std::runtime_error.
  Json::Value GetJson(const std::string& key, const Json::Value& defaultValue) const;
  bool PutJson(const std::string& key, const Json::Value& document);
  glm::vec3 GetVec3(const std::string& key, const glm::vec3& defaultValue) const { return GetValue(key, defaultValue); }
  void PutVec3(const std::string& key, const glm::vec3& value) { PutValue(key, value); }
  float GetFloat(const std::string& key, float defaultValue) const { return GetValue(key, defaultValue); }
  void PutFloat(const std::string& key, float value) { PutValue(key, value); }
  glm::ivec2 GetIVec2(const std::string& key, const glm::ivec2& defaultValue) const {
    return GetValue(key, defaultValue);
  }
  void PutIVec2(const std::string& key, const glm::ivec2& value) { PutValue(key, value); }
  // Four int32 (a multivariate data view's axis index).
  glm::ivec4 GetIVec4(const std::string& key, const glm::ivec4& defaultValue) const {
    return GetValue(key, defaultValue);
  }
  // Minimum corner, then maximum corner.
  void PutBounds(const std::string& key, const std::pair<glm::vec3, glm::vec3>& bounds) { PutValue(key, bounds); }
  glm::mat4 GetMat4(const std::string& key, const glm::mat4& defaultValue) const { return GetValue(key, defaultValue); }
  void PutMat4(const std::string& key, const glm::mat4& value) { PutValue(key, value); }
  std::vector<std::string> GetStringList(const std::string& key, const std::vector<std::string>& defaultValue) const {
    return GetValue(key, defaultValue);
  }
  void PutStringList(const std::string& key, const std::vector<std::string>& value) { PutValue(key, value); }
  // Surface mesh records (full keys); a damaged value throws the IO error.
  void PutMeshRecord(const std::string& key, const MeshRecord& record);
  MeshRecord GetMeshRecord(const std::string& key, const MeshRecord& defaultValue) const;
  void PutMeshMaterialRecord(const std::string& key, const MeshMaterialRecord& record);
  MeshMaterialRecord GetMeshMaterialRecord(const std::string& key, const MeshMaterialRecord& defaultValue) const;
  std::vector<int32_t> GetIntList(const std::string& key, const std::vector<int32_t>& defaultValue) const {
    return GetValue(key, defaultValue);
  }
  bool PutIntList(const std::string& key, const std::vector<int32_t>& value) { return PutValue(key, value); }
  std::string GetExperimentString(const std::string& name, const std::string& defaultValue) const {
    return GetExperimentValue(name, defaultValue);
  }
  void PutExperimentString(const std::string& name, const std::string& value) { PutExperimentValue(name, value); }
  // Four raw bytes of an int32 (no serialiser). Put: true when the database
  // took the value.
  int32_t GetExperimentInt(const std::string& name, int32_t defaultValue) const;
  bool PutExperimentInt(const std::string& name, int32_t value);

  // Counting points, arrows and boxes under full keys (20, 88 and 72 bytes).
  // The family reads clear pairs and give (key, record) of every key under
  // the full prefix, in key order; empty values are passed over, and a value
  // shorter than its record or a key that does not end in an int after the
  // prefix is skipped with a log line, so one bad record never hides the
  // rest. False when no database is open.
  void PutColorPoint(const std::string& key, const Annotation::ColorPoint& point);
  bool GetColorPointsWithPrefix(const std::string& prefix,
                                std::vector<std::pair<std::string, Annotation::ColorPoint>>& pairs) const;
  // The same without the keys: a project's points load without a string per key.
  bool GetColorPointsWithPrefix(const std::string& prefix, std::vector<Annotation::ColorPoint>& points) const;
  void PutArrowDecoration(const std::string& key, const Annotation::Arrow& arrow);
  bool GetArrowDecorationsWithPrefix(const std::string& prefix,
                                     std::vector<std::pair<std::string, Annotation::Arrow>>& pairs) const;
  void PutBoxDecoration(const std::string& key, const Annotation::Box& box);
  bool GetBoxDecorationsWithPrefix(const std::string& prefix,
                                   std::vector<std::pair<std::string, Annotation::Box>>& pairs) const;
  // Converts an older family once. Every record under "<current
  // experiment>::<section>" whose value reads as a Record is handed to
  // convert with its full key; convert gives the full key and the record of
  // its current form, or nothing. In one write each converted record is
  // stored under its new key and then its old key is deleted, so an old
  // record goes only with its new one written. A record is kept under its old
  // key, never deleted, when its value does not read (empty or short), when
  // convert gives it no form, or when its new key already holds a record or
  // is taken by another record of the same conversion (a stored record is
  // never overwritten); every kept key is named in one log line. False when
  // no database is open or the write fails (then nothing changed).
  template <typename Record>
  using ConvertRecord = std::function<std::optional<std::pair<std::string, Record>>(std::string_view key,
                                                                                    const Record& record)>;
  bool ConvertSection(const char* section, const ConvertRecord<Annotation::ColorPoint>& convert);
  bool ConvertSection(const char* section, const ConvertRecord<Annotation::Arrow>& convert);
  bool ConvertSection(const char* section, const ConvertRecord<Annotation::Box>& convert);
  bool ConvertSection(const char* section, const ConvertRecord<Annotation::Anchor>& convert);
  bool ConvertSection(const char* section, const ConvertRecord<Annotation::AngleAnchor>& convert);
  // A record of a layout of its manager's own is handed over as its stored
  // (non-empty) bytes, and convert gives the bytes of its current form;
  // convert reads the record itself and catches what its reading throws.
  bool ConvertSection(const char* section, const ConvertRecord<std::string>& convert);
  // A list of positions: an int32 count, then three float32 each.
  void PutVec3List(const std::string& key, const std::vector<glm::vec3>& list) { PutValue(key, list); }
  std::vector<glm::vec3> GetVec3List(const std::string& key, const std::vector<glm::vec3>& defaultValue) const {
    return GetValue(key, defaultValue);
  }

  // A count's proofreading results (full key); a damaged value throws the
  // IO error.
  void PutProofSession(const std::string& key, const Annotation::ProofSession& session);
  Annotation::ProofSession GetProofSession(const std::string& key, const Annotation::ProofSession& defaultValue) const;

  // Onion point series records under raw keys. Put: true when the database
  // took the record. ReadAllWithPrefix empties pairs, then gives (full key,
  // series) of every key under prefix in key order, passing over empty
  // values; a damaged record throws the serialiser's error with the pairs
  // read before it kept. True otherwise, also when no database is open.
  bool PutOnionPointSeries(const char* key, const Annotation::OnionPointSeries& series);
  bool ReadAllWithPrefix(const char* prefix,
                         std::vector<std::pair<std::string, Annotation::OnionPointSeries>>& pairs) const;

  // Molecules under raw keys. GetMolecule reads the value as a molecule
  // record into a fresh molecule, or gives a copy of the default when the key
  // is absent; a damaged record throws the serialiser's IO error.
  // GetMat4sWithPrefix replaces mats with (full key, matrix) of every key
  // under prefix, passing over empty values; a value shorter than a matrix
  // throws the IO error. True.
  Molecule GetMolecule(const std::string& key, const Molecule& defaultValue) const;
  bool GetMat4sWithPrefix(const std::string& prefix, std::map<std::string, glm::mat4>& mats) const;

  // Multivariate data table records under raw keys (MVD::DataTable::Encode).
  // Put: true when the database took the record. Get: the fallback when the
  // key is absent; a damaged record throws the IO error.
  bool PutDataTable(const char* key, const MVD::DataTable& table);
  MVD::DataTable GetDataTable(const char* key, const MVD::DataTable& fallback) const;

  // Replaces out with (key, string value) of every key under prefix, in key
  // order, skipping empty values and (with a warning) damaged ones. False
  // when no database is open.
  bool GetStringsWithPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& out) const;

  leveldb::DB* GetDB() const;

 private:
  static void LogDamagedValue(const std::string& key, size_t size, const char* error);
  std::shared_ptr<DBAccessorState> m_state;
  friend class DBIterator;
};

// Changes gathered and written to the database in one atomic write: all of
// them land or none. Applied in the order given, so a put after a prefix
// delete survives it.
class DBWriteBatch {
 public:
  explicit DBWriteBatch(const DBAccessor& db);
  ~DBWriteBatch();
  DBWriteBatch(const DBWriteBatch&) = delete;
  DBWriteBatch& operator=(const DBWriteBatch&) = delete;

  void Put(std::string_view key, std::string_view value);
  void PutColorPoint(std::string_view key, const Annotation::ColorPoint& point);
  // Four raw bytes of an int32 under "<current experiment>::<name>".
  void PutExperimentInt(const std::string& name, int32_t value);
  void Delete(std::string_view key);
  // Every key that begins with prefix now.
  void DeleteKeysWithPrefix(const std::string& prefix);
  size_t GetOperationCount() const { return m_operations; }
  // False without an open database or when the write fails.
  bool Write();

 private:
  DBAccessor m_db;
  std::unique_ptr<leveldb::WriteBatch> m_batch;
  size_t m_operations = 0;
};

// Walks the keys that begin with a prefix, in key order:
//   for (DBIterator it(accessor, "exp::points::"); it.IsValid(); it.Next()) ...
// It sees the database as it was when made. It keeps the accessor's state
// alive, but must still end before an explicit CloseDB.
class DBIterator {
 public:
  DBIterator(const DBAccessor& accessor, const char* prefix);
  ~DBIterator();

  bool IsValid() const;
  void Next();
  std::string GetKey() const;
  bool IsValueEmpty() const;
  // A read-only view of the current value, valid until the iterator moves.
  QX::FileHandle GetValueFile() const;
  std::string GetValue() const;
  // The current key and value without a copy, valid until the iterator moves.
  std::string_view GetKeyView() const;
  std::string_view GetValueView() const;

 private:
  std::shared_ptr<DBAccessorState> m_state;
  std::shared_ptr<leveldb::Iterator> m_iterator;
  std::string m_prefix;
};

template <typename T>
T DBAccessor::GetValue(const std::string& key, const T& defaultValue) const {
  std::string bytes;
  if (!Get(key.c_str(), bytes)) return defaultValue;
  QX::FileHandle file = detail::ViewOf(bytes);
  T value{};
  detail::Decode(file, value);
  return value;
}

template <typename T>
T DBAccessor::GetValueOrDefault(const std::string& key, const T& defaultValue) const {
  std::string bytes;
  if (!Get(key.c_str(), bytes)) return defaultValue;
  QX::FileHandle file = detail::ViewOf(bytes);
  T value{};
  try {
    detail::Decode(file, value);
  } catch (const std::exception& error) {
    LogDamagedValue(key, bytes.size(), error.what());
    return defaultValue;
  }
  return value;
}

template <typename T>
bool DBAccessor::PutValue(const std::string& key, const T& value) {
  QX::FileHandle file = detail::NewMemoryFile();
  detail::Encode(file, value);
  return Put(key.c_str(), std::string(file.GetPointerConst(), file.GetSize()));
}

}  // namespace ProjectIO

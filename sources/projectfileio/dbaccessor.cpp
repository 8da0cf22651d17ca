/*
 * Stores a project in one flat LevelDB key space, where an experiment's values lie under
 * "experiment::name". Since keys are sorted, sections and record families are read, copied,
 * converted and deleted as prefix ranges: seek to the prefix and walk until a key no longer starts
 * with it. Changes to many keys are gathered in a WriteBatch and land together. The accessor and
 * its iterators share one state object; SetPath must come before Open, and while no database is
 * open reads give defaults or empty results and writes do nothing.
 */
#include "projectfileio/dbaccessor.h"

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/meshset/meshrecord.h"
#include "foundation/multivariatedata/datatable.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/serialiser.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

namespace ProjectIO {

namespace {

constexpr const char* kDirsPrefix = "::dirs::";
constexpr const char* kCurrentExperimentKey = "currentExp";
constexpr const char* kDefaultExperiment = "default";

// Compares raw bytes, so keys may contain zero bytes. An empty prefix matches every key.
bool StartsWith(const leveldb::Slice& key, const std::string& prefix) {
  return key.size() >= prefix.size() && std::memcmp(key.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Held by shared pointer, also from each DBIterator, so it outlives the accessor while an iterator
// still uses it.
struct DBAccessorState {
  std::unique_ptr<leveldb::DB> db;
  // Kept after opening because FlushLargeLog needs the write buffer size. LevelDB does not own the
  // objects these options point to, such as a cache or filter policy; they must outlive the
  // database.
  leveldb::Options options;
  std::string currentExperiment = kDefaultExperiment;
  std::filesystem::path folder;
  std::string lastOpenError;
};

DBAccessor::DBAccessor() : m_state(std::make_shared<DBAccessorState>()) {}

bool DBAccessor::IsOpen() const { return m_state->db != nullptr; }
const std::filesystem::path& DBAccessor::GetPath() const { return m_state->folder; }
void DBAccessor::SetPath(const std::filesystem::path& folder) { m_state->folder = folder; }
// The pointer is null while closed, stays owned by the state, and dangles after the next Open or
// CloseDB.
leveldb::DB* DBAccessor::GetDB() const { return m_state->db.get(); }

bool DBAccessor::Open(const leveldb::Options& options, std::string* error) {
  m_state->options = options;
  // The old database goes first: LevelDB locks its folder, so opening the same one again while it
  // is held would fail. A failed Open therefore leaves the accessor closed.
  m_state->db.reset();
  leveldb::DB* db = nullptr;
  const leveldb::Status status = leveldb::DB::Open(m_state->options, m_state->folder.string(), &db);
  m_state->lastOpenError = status.ok() ? std::string() : status.ToString();
  if (!status.ok()) {
    if (error) *error = m_state->lastOpenError;
    return false;
  }
  m_state->db.reset(db);
  return true;
}

const std::string& DBAccessor::GetLastOpenError() const { return m_state->lastOpenError; }

// LevelDB requires its iterators to be gone before the database is deleted, so no DBIterator may
// still be in use here.
void DBAccessor::CloseDB() { m_state->db.reset(); }

void DBAccessor::FlushLargeLog() {
  if (!m_state->db) return;
  // With an error code, a folder that cannot be opened gives an empty walk instead of an
  // exception.
  std::error_code ec;
  uintmax_t largest = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_state->folder, ec)) {
    if (entry.path().extension() == ".log") largest = std::max(largest, entry.file_size(ec));
  }
  // LevelDB replays its log on the next open, so a large one slows that down. With a 4 MB write
  // buffer, a log below 2 MB is left alone.
  if (largest < m_state->options.write_buffer_size / 2) return;
  // A range past every key: only the write buffer is compacted, no level.
  const std::string past(16, '\xff');
  const leveldb::Slice end(past);
  m_state->db->CompactRange(&end, &end);
}

// Takes the full key, experiment included. False covers a closed database, an absent key and a
// read error alike.
bool DBAccessor::Get(const char* key, std::string& value) const {
  if (!m_state->db) return false;
  return m_state->db->Get(leveldb::ReadOptions(), key, &value).ok();
}

bool DBAccessor::Put(const char* key, const std::string& value) {
  // Default write options do not sync: the write survives a crash of the process, but a crash of
  // the machine may lose the latest ones.
  if (!m_state->db) return false;
  return m_state->db->Put(leveldb::WriteOptions(), key, value).ok();
}

bool DBAccessor::Put(const char* key, const char* data, size_t size) {
  if (!m_state->db) return false;
  return m_state->db->Put(leveldb::WriteOptions(), key, leveldb::Slice(data, size)).ok();
}

// Unlike Put and Get, takes a name and adds the current experiment itself. Deleting an absent key
// counts as success.
bool DBAccessor::Delete(const char* name) {
  if (!m_state->db) return false;
  return m_state->db->Delete(leveldb::WriteOptions(), ExperimentKey(name)).ok();
}

// `name` is matched as the start of a key, so "mesh" also takes "mesh1" and "meshes" of the
// current experiment.
bool DBAccessor::DeleteSection(const char* name) { return DeleteKeysWithPrefix(ExperimentKey(name).c_str()); }

bool DBAccessor::DeleteKeysWithPrefix(const char* prefix) {
  if (!m_state->db) return false;
  const std::string p = prefix;
  leveldb::WriteBatch batch;
  std::unique_ptr<leveldb::Iterator> it(m_state->db->NewIterator(leveldb::ReadOptions()));
  // The iterator sees the database as it was when created, and nothing is deleted until the batch
  // is written, so all matching keys go or none. An empty prefix clears the database.
  for (it->Seek(p); it->Valid() && StartsWith(it->key(), p); it->Next()) batch.Delete(it->key());
  return m_state->db->Write(leveldb::WriteOptions(), &batch).ok();
}

// Assigning through this reference changes the experiment in memory alone; SetCurrentExperiment
// also checks and stores the name.
std::string& DBAccessor::GetCurrentExperiment() { return m_state->currentExperiment; }

// Reads the stored name and leaves the one in memory as it is. Open does not call this, so
// applying the stored name is up to the caller.
std::string DBAccessor::ReadCurrentExperiment() const {
  return GetValueOrDefault(kCurrentExperimentKey, std::string(kDefaultExperiment));
}

void DBAccessor::SetCurrentExperiment(const std::string& name) {
  // An unknown name changes neither the experiment in memory nor the stored one.
  if (!HasDirectory(name)) return;
  m_state->currentExperiment = name;
  PutString(kCurrentExperimentKey, name);
}

std::vector<std::string> DBAccessor::GetDirectories() const {
  std::vector<std::string> names;
  for (DBIterator it(*this, kDirsPrefix); it.IsValid(); it.Next()) {
    std::string name;
    // The name comes from the value, not from the key. Decode throws on a damaged value, which
    // ends the listing.
    detail::Decode(it.GetValueFile(), name);
    names.push_back(std::move(name));
  }
  return names;
}

// The name is both the end of the key and the value, so adding it twice still leaves one record.
void DBAccessor::AddDirectory(const std::string& name) { PutString(kDirsPrefix + name, name); }

bool DBAccessor::HasDirectory(const std::string& name) const {
  std::string value;
  return Get((kDirsPrefix + name).c_str(), value);
}

bool DBAccessor::DeleteDirectory(const std::string& name) {
  if (!m_state->db) return false;
  m_state->db->Delete(leveldb::WriteOptions(), kDirsPrefix + name);
  // The separator keeps "default2" and plain project values when deleting "default".
  return DeleteKeysWithPrefix((name + "::").c_str());
}

namespace {

// Clears every key under `to` and copies the keys of `source` under `from`
// there, with `from` replaced by `to` at the start of each key: one batch,
// read from a snapshot, so a failure leaves the destination as it was and
// overlapping prefixes never lose the source.
bool CopyPrefix(leveldb::DB* destination, leveldb::DB* source, const std::string& from, const std::string& to) {
  if (!destination || !source) return false;
  leveldb::WriteBatch batch;
  // Taken before anything is read, so a write made during the copy cannot mix old and new keys.
  const leveldb::Snapshot* snapshot = destination->GetSnapshot();
  leveldb::ReadOptions readDestination;
  readDestination.snapshot = snapshot;
  {
    std::unique_ptr<leveldb::Iterator> it(destination->NewIterator(readDestination));
    // The deletions enter the batch before the copies. Operations apply in order, so a key that is
    // cleared and also copied ends up with the copied value.
    for (it->Seek(to); it->Valid() && StartsWith(it->key(), to); it->Next()) batch.Delete(it->key());
  }
  leveldb::ReadOptions readSource;
  // A snapshot is valid just for the database that made it; another source is read in its current
  // state.
  if (source == destination) readSource.snapshot = snapshot;
  {
    std::unique_ptr<leveldb::Iterator> it(source->NewIterator(readSource));
    for (it->Seek(from); it->Valid() && StartsWith(it->key(), from); it->Next()) {
      std::string key = it->key().ToString();
      // Copying "a::mesh" to "b::mesh" turns "a::mesh7" into "b::mesh7"; a later match inside the
      // key is untouched.
      key.replace(0, from.size(), to);
      batch.Put(key, it->value());
    }
  }
  // Both iterators are already destroyed by their scopes, and the batch holds its own copies, so
  // the snapshot can go before the write.
  destination->ReleaseSnapshot(snapshot);
  return destination->Write(leveldb::WriteOptions(), &batch).ok();
}

}  // namespace

bool DBAccessor::CopySection(const std::string& section, const std::string& fromExperiment,
                             const std::string& toExperiment) {
  return CopyPrefix(GetDB(), GetDB(), MakeKey(fromExperiment, section), MakeKey(toExperiment, section));
}

// Both databases use the same experiment name. What this one had in the section is cleared even
// where `other` has nothing.
bool DBAccessor::CopySectionFrom(const std::string& section, const std::string& experiment, const DBAccessor& other) {
  const std::string prefix = MakeKey(experiment, section);
  return CopyPrefix(GetDB(), other.GetDB(), prefix, prefix);
}

// Takes full prefixes as they stand; no experiment is added.
bool DBAccessor::CopyKeysWithPrefix(const std::string& fromPrefix, const std::string& toPrefix) {
  return CopyPrefix(GetDB(), GetDB(), fromPrefix, toPrefix);
}

std::string DBAccessor::ExperimentKey(const std::string& name) const {
  // Depends on the experiment at the time of the call: a key built before a switch still names the
  // old one.
  return MakeKey(m_state->currentExperiment, name);
}

std::string DBAccessor::MakeKey(const std::string& experiment, const std::string& name) {
  // Built whole: cutting long keys would let two names share one key.
  return experiment + "::" + name;
}

int32_t DBAccessor::GetExperimentInt(const std::string& name, int32_t defaultValue) const {
  std::string bytes;
  if (!Get(ExperimentKey(name).c_str(), bytes)) return defaultValue;
  // An absent value gives the default, but one shorter than 4 bytes throws. Of a longer value the
  // first 4 bytes count.
  if (bytes.size() < 4) detail::ThrowIOError("ReadInt", __LINE__);
  int32_t value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

bool DBAccessor::PutExperimentInt(const std::string& name, int32_t value) {
  // The same four host-order bytes that detail::WriteInt produces.
  return Put(ExperimentKey(name).c_str(), std::string(reinterpret_cast<const char*>(&value), 4));
}

bool DBAccessor::GetStringsWithPrefix(const std::string& prefix,
                                      std::vector<std::pair<std::string, std::string>>& out) const {
  out.clear();
  if (!m_state->db) return false;
  for (DBIterator it(*this, prefix.c_str()); it.IsValid(); it.Next()) {
    // An empty value lacks even the 4-byte length of an encoded string, so it is passed over
    // without a warning.
    if (it.IsValueEmpty()) continue;
    std::string value;
    // One damaged value is logged and skipped, so the rest of the range is still returned.
    try {
      detail::Decode(it.GetValueFile(), value);
    } catch (const std::exception& error) {
      LogDamagedValue(it.GetKey(), it.GetValueView().size(), error.what());
      continue;
    }
    out.emplace_back(it.GetKey(), std::move(value));
  }
  return true;
}

DBIterator::DBIterator(const DBAccessor& accessor, const char* prefix)
    : m_state(accessor.m_state), m_prefix(prefix ? prefix : "") {
  // With no database the iterator stays null and IsValid is false, so a loop over it ends at once.
  // A null prefix walks every key.
  if (!m_state->db) return;
  m_iterator.reset(m_state->db->NewIterator(leveldb::ReadOptions()));
  m_iterator->Seek(m_prefix);
}

// Released by hand before the members go: m_state may be the last owner of the database, which
// must outlive its iterators.
DBIterator::~DBIterator() { m_iterator.reset(); }

bool DBIterator::IsValid() const {
  // Sorted keys keep the matching ones together, so the first mismatch ends the range.
  return m_iterator && m_iterator->Valid() && StartsWith(m_iterator->key(), m_prefix);
}

void DBIterator::Next() {
  if (m_iterator) m_iterator->Next();
}

// This and the value getters below dereference the iterator, so IsValid must have returned true
// since the last move.
std::string DBIterator::GetKey() const { return m_iterator->key().ToString(); }

bool DBIterator::IsValueEmpty() const { return m_iterator->value().size() == 0; }

QX::FileHandle DBIterator::GetValueFile() const {
  const leveldb::Slice value = m_iterator->value();
  // A view into the iterator's current value, usable until Next or the iterator's destruction. The
  // string views below have the same lifetime.
  return detail::ViewOf(value.data(), value.size());
}

std::string DBIterator::GetValue() const { return m_iterator->value().ToString(); }

std::string_view DBIterator::GetKeyView() const {
  const leveldb::Slice key = m_iterator->key();
  return std::string_view(key.data(), key.size());
}

std::string_view DBIterator::GetValueView() const {
  const leveldb::Slice value = m_iterator->value();
  return std::string_view(value.data(), value.size());
}

namespace {

template <typename Record>
void PutRecord(DBAccessor& db, const std::string& key, const Record& record) {
  QX::FileHandle file = detail::NewMemoryFile();
  QX::Serialise(file, record);
  // Copies the bytes out, since the memory file lives just until this function returns.
  db.Put(key.c_str(), std::string(file.GetPointerConst(), file.GetSize()));
}

template <typename Record>
Record GetRecord(const DBAccessor& db, const std::string& key, const Record& defaultValue) {
  std::string bytes;
  if (!db.Get(key.c_str(), bytes)) return defaultValue;
  Record record;
  // An absent record gives the default, but an exception from reading a damaged one goes on to the
  // caller, unlike in DecodeRecord.
  QX::Deserialise(detail::ViewOf(bytes), record);
  return record;
}

}  // namespace

void DBAccessor::PutMeshRecord(const std::string& key, const MeshRecord& record) { PutRecord(*this, key, record); }

MeshRecord DBAccessor::GetMeshRecord(const std::string& key, const MeshRecord& defaultValue) const {
  return GetRecord(*this, key, defaultValue);
}

void DBAccessor::PutMeshMaterialRecord(const std::string& key, const MeshMaterialRecord& record) {
  PutRecord(*this, key, record);
}

MeshMaterialRecord DBAccessor::GetMeshMaterialRecord(const std::string& key,
                                                     const MeshMaterialRecord& defaultValue) const {
  return GetRecord(*this, key, defaultValue);
}

namespace {

// Counting points are copied as they lie in memory (little-endian hosts).
std::string ColorPointBytes(const Annotation::ColorPoint& point) {
  // The first kColorPointBytes bytes of the struct are the stored format, so reordering fields
  // there would change what existing projects mean.
  return std::string(reinterpret_cast<const char*>(&point), Annotation::kColorPointBytes);
}

// Plain functions win over the template below for an exact match, so points and ready-made bytes
// bypass the serialiser.
std::string RecordBytes(const Annotation::ColorPoint& point) { return ColorPointBytes(point); }
// A record of its manager's own layout is already its bytes.
std::string RecordBytes(const std::string& bytes) { return bytes; }

template <typename Record>
std::string RecordBytes(const Record& record) {
  QX::FileHandle file = detail::NewMemoryFile();
  QX::Serialise(file, record);
  return std::string(file.GetPointerConst(), file.GetSize());
}

bool DecodeRecord(std::string_view bytes, Annotation::ColorPoint& point) {
  // A shorter value is refused; of a longer one the extra bytes are ignored.
  if (bytes.size() < Annotation::kColorPointBytes) return false;
  std::memcpy(static_cast<void*>(&point), bytes.data(), Annotation::kColorPointBytes);
  return true;
}

bool DecodeRecord(std::string_view bytes, std::string& record) {
  record.assign(bytes);
  return true;
}

template <typename Record>
bool DecodeRecord(std::string_view bytes, Record& record) {
  // Turns an exception into false, so a walk over many records can skip the unreadable one and go
  // on.
  try {
    QX::Deserialise(detail::ViewOf(bytes.data(), bytes.size()), record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The element type of `out` chooses the overload: pairs keep the key, the plain vector below drops
// it. ReadFamily can thus fill either.
template <typename Record>
void Append(std::vector<std::pair<std::string, Record>>& out, std::string_view key, const Record& record) {
  out.emplace_back(std::string(key), record);
}

template <typename Record>
void Append(std::vector<Record>& out, std::string_view, const Record& record) {
  out.push_back(record);
}

// Walks the records under a prefix into pairs or plain records. Those without a number in the key
// or with unreadable bytes are logged and skipped, so true means the walk ran, not that each
// record was read.
template <typename Record, typename Out>
bool ReadFamily(const DBAccessor& db, const std::string& prefix, Out& pairs) {
  pairs.clear();
  if (!db.IsOpen()) return false;
  for (DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next()) {
    // Both views are valid until Next; Append and DecodeRecord copy what they keep.
    const std::string_view key = it.GetKeyView();
    const std::string_view value = it.GetValueView();
    if (value.empty()) continue;
    int32_t id = 0;
    // The number is parsed just to check the key; `id` itself is not used further.
    if (!Annotation::ParseKeyId(key, prefix.size(), id)) {
      LOG_WITH_POSITION(LOG_WARNING, "The record %.*s has no number in its key; it is skipped",
                        static_cast<int>(key.size()), key.data());
      continue;
    }
    Record record;
    if (!DecodeRecord(value, record)) {
      LOG_WITH_POSITION(LOG_WARNING, "The record %.*s is unreadable (%zu bytes); it is skipped",
                        static_cast<int>(key.size()), key.data(), value.size());
      continue;
    }
    Append(pairs, key, record);
  }
  return true;
}

// A key as it can stand in a log line: bytes outside printable ASCII as \xNN.
std::string Printable(std::string_view key) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    // Made unsigned because a negative char would give a negative index into kHex after the shift.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so "\x" in the output always starts an escape. A newline,
    // 0x0a, becomes "\x0a".
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The keys an older family keeps, in one line (the first few named).
void LogKept(const std::string& prefix, const std::vector<std::string>& kept) {
  if (kept.empty()) return;
  constexpr size_t kNamed = 32;
  std::string names;
  for (size_t i = 0; i < kept.size() && i < kNamed; ++i) {
    if (i > 0) names += ", ";
    names += Printable(kept[i]);
  }
  // 40 kept keys give 32 names and "and 8 more", which bounds the line for large families.
  if (kept.size() > kNamed) names += ", and " + std::to_string(kept.size() - kNamed) + " more";
  LOG_WITH_POSITION(LOG_WARNING,
                    "%zu older records under %s could not be converted and are kept as they are: %s",
                    kept.size(), Printable(prefix).c_str(), names.c_str());
}

}  // namespace

void DBAccessor::LogDamagedValue(const std::string& key, size_t size, const char* error) {
  // Keys can hold arbitrary bytes, so the key is made printable before it reaches the log.
  LOG_WITH_POSITION(LOG_WARNING, "The project record %s is damaged (%zu bytes: %s); its default is used",
                    Printable(key).c_str(), size, error);
}

namespace {

// Moves the records of an old section to the keys and layout that `convert` returns. A record
// moves when it decodes, `convert` accepts it and its new key is free; otherwise it stays
// untouched and is named in the log. Running it again is harmless: moved records are no longer
// under the prefix.
template <typename Record>
bool Convert(DBAccessor& db, const char* section, const DBAccessor::ConvertRecord<Record>& convert) {
  leveldb::DB* database = db.GetDB();
  if (!database || !section) return false;
  const std::string prefix = db.ExperimentKey(section);
  leveldb::WriteBatch batch;
  std::vector<std::string> kept;
  size_t converted = 0;
  {
    // Everything is read from one snapshot: the walk and the checks of the
    // new keys see the database as it was before this write.
    const leveldb::Snapshot* snapshot = database->GetSnapshot();
    leveldb::ReadOptions read;
    read.snapshot = snapshot;
    // The snapshot does not show keys queued in this batch. Without this set, two old records with
    // the same new key would overwrite each other; now the first moves and the second is kept.
    std::set<std::string, std::less<>> taken;  // new keys of this conversion
    std::unique_ptr<leveldb::Iterator> it(database->NewIterator(read));
    for (it->Seek(prefix); it->Valid() && StartsWith(it->key(), prefix); it->Next()) {
      const std::string_view key(it->key().data(), it->key().size());
      const std::string_view value(it->value().data(), it->value().size());
      Record record;
      std::optional<std::pair<std::string, Record>> current;
      if (!value.empty() && DecodeRecord(value, record)) current = convert(key, record);
      // A new key under the old prefix would be walked as an old record by the next conversion, so
      // it is refused.
      bool free = current.has_value() && !current->first.empty() && !StartsWith(current->first, prefix) &&
                  taken.count(current->first) == 0;
      if (free) {
        std::string existing;
        // Just a definite "not found" frees the key; an existing value or a read error both keep
        // the old record.
        free = database->Get(read, current->first, &existing).IsNotFound();
      }
      if (!free) {
        kept.emplace_back(key);
        continue;
      }
      batch.Put(current->first, RecordBytes(current->second));
      // In the same batch as the Put, so a failed write can neither lose the record nor leave it
      // twice.
      batch.Delete(leveldb::Slice(key.data(), key.size()));
      taken.insert(current->first);
      ++converted;
    }
    // The iterator reads through the snapshot and must be gone before that is released.
    it.reset();
    database->ReleaseSnapshot(snapshot);
  }
  // A section with nothing to move writes nothing and still succeeds. The kept keys are logged
  // after a successful write.
  if (converted > 0 && !database->Write(leveldb::WriteOptions(), &batch).ok()) return false;
  LogKept(prefix, kept);
  return true;
}

}  // namespace

void DBAccessor::PutColorPoint(const std::string& key, const Annotation::ColorPoint& point) {
  Put(key.c_str(), ColorPointBytes(point));
}

bool DBAccessor::GetColorPointsWithPrefix(const std::string& prefix,
                                          std::vector<std::pair<std::string, Annotation::ColorPoint>>& pairs) const {
  // The vector of pairs makes ReadFamily return each full key, prefix included; the overload below
  // gets the points alone.
  return ReadFamily<Annotation::ColorPoint>(*this, prefix, pairs);
}

bool DBAccessor::GetColorPointsWithPrefix(const std::string& prefix,
                                          std::vector<Annotation::ColorPoint>& points) const {
  return ReadFamily<Annotation::ColorPoint>(*this, prefix, points);
}

bool DBAccessor::PutOnionPointSeries(const char* key, const Annotation::OnionPointSeries& series) {
  return Put(key, RecordBytes(series));
}

bool DBAccessor::PutDataTable(const char* key, const MVD::DataTable& table) { return Put(key, table.Encode()); }

MVD::DataTable DBAccessor::GetDataTable(const char* key, const MVD::DataTable& fallback) const {
  std::string record;
  // The fallback is for an absent table; bytes that are present go to DataTable's own decoder.
  if (!Get(key, record)) return fallback;
  return MVD::DataTable::Decode(record);
}

bool DBAccessor::ReadAllWithPrefix(const char* prefix,
                                   std::vector<std::pair<std::string, Annotation::OnionPointSeries>>& pairs) const {
  pairs.clear();
  // A closed accessor counts as having no series: the list is empty and the result true, where
  // ReadFamily returns false.
  if (!IsOpen()) return true;
  for (DBIterator it(*this, prefix); it.IsValid(); it.Next()) {
    if (it.IsValueEmpty()) continue;
    const std::string_view value = it.GetValueView();
    Annotation::OnionPointSeries series;
    // Not caught here: an exception from an unreadable series ends the walk and reaches the
    // caller.
    QX::Deserialise(detail::ViewOf(value.data(), value.size()), series);
    pairs.emplace_back(it.GetKey(), std::move(series));
  }
  return true;
}

void DBAccessor::PutArrowDecoration(const std::string& key, const Annotation::Arrow& arrow) {
  Put(key.c_str(), RecordBytes(arrow));
}

bool DBAccessor::GetArrowDecorationsWithPrefix(const std::string& prefix,
                                               std::vector<std::pair<std::string, Annotation::Arrow>>& pairs) const {
  return ReadFamily<Annotation::Arrow>(*this, prefix, pairs);
}

void DBAccessor::PutBoxDecoration(const std::string& key, const Annotation::Box& box) {
  Put(key.c_str(), RecordBytes(box));
}

bool DBAccessor::GetBoxDecorationsWithPrefix(const std::string& prefix,
                                             std::vector<std::pair<std::string, Annotation::Box>>& pairs) const {
  return ReadFamily<Annotation::Box>(*this, prefix, pairs);
}

// One overload per record type, so the Convert template can stay private to this file. A new type
// needs an overload here and must work with DecodeRecord and RecordBytes.
bool DBAccessor::ConvertSection(const char* section, const ConvertRecord<Annotation::ColorPoint>& convert) {
  return Convert(*this, section, convert);
}

bool DBAccessor::ConvertSection(const char* section, const ConvertRecord<Annotation::Arrow>& convert) {
  return Convert(*this, section, convert);
}

bool DBAccessor::ConvertSection(const char* section, const ConvertRecord<Annotation::Box>& convert) {
  return Convert(*this, section, convert);
}

bool DBAccessor::ConvertSection(const char* section, const ConvertRecord<Annotation::Anchor>& convert) {
  return Convert(*this, section, convert);
}

bool DBAccessor::ConvertSection(const char* section, const ConvertRecord<Annotation::AngleAnchor>& convert) {
  return Convert(*this, section, convert);
}

// The callback gets the raw bytes and returns raw bytes. Decoding cannot fail for strings, so the
// callback alone judges whether a non-empty record is readable.
bool DBAccessor::ConvertSection(const char* section, const ConvertRecord<std::string>& convert) {
  return Convert(*this, section, convert);
}

void DBAccessor::PutProofSession(const std::string& key, const Annotation::ProofSession& session) {
  PutRecord(*this, key, session);
}

Annotation::ProofSession DBAccessor::GetProofSession(const std::string& key,
                                                     const Annotation::ProofSession& defaultValue) const {
  return GetRecord(*this, key, defaultValue);
}

// Starts empty and does not touch the database; that is looked up when a method needs it.
DBWriteBatch::DBWriteBatch(const DBAccessor& db) : m_db(db), m_batch(std::make_unique<leveldb::WriteBatch>()) {}

// Defined here because deleting the batch through unique_ptr needs the complete
// leveldb::WriteBatch type.
DBWriteBatch::~DBWriteBatch() = default;

void DBWriteBatch::Put(std::string_view key, std::string_view value) {
  // LevelDB copies both slices into the batch, so the views need to last just for this call. Of
  // several operations on one key, the last one wins.
  m_batch->Put(leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size()));
  ++m_operations;
}

void DBWriteBatch::PutColorPoint(std::string_view key, const Annotation::ColorPoint& point) {
  // The same bytes that DBAccessor::PutColorPoint stores, without a temporary string.
  Put(key, std::string_view(reinterpret_cast<const char*>(&point), Annotation::kColorPointBytes));
}

void DBWriteBatch::PutExperimentInt(const std::string& name, int32_t value) {
  // The key is fixed when queued: switching experiments before Write does not redirect the value.
  Put(m_db.ExperimentKey(name), std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

void DBWriteBatch::Delete(std::string_view key) {
  m_batch->Delete(leveldb::Slice(key.data(), key.size()));
  ++m_operations;
}

void DBWriteBatch::DeleteKeysWithPrefix(const std::string& prefix) {
  leveldb::DB* database = m_db.GetDB();
  if (!database) return;
  // Finds the keys that are in the database now, not those queued in this batch. Call it before
  // queuing new values under the prefix: a later deletion would win over an earlier Put of an
  // existing key.
  std::unique_ptr<leveldb::Iterator> it(database->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(prefix); it->Valid() && StartsWith(it->key(), prefix); it->Next()) {
    m_batch->Delete(it->key());
    ++m_operations;
  }
}

bool DBWriteBatch::Write() {
  leveldb::DB* database = m_db.GetDB();
  // Applies all operations or none. The batch is not cleared, so writing again repeats them; with
  // no open database the result is false and the queue is kept.
  return database && database->Write(leveldb::WriteOptions(), m_batch.get()).ok();
}

}  // namespace ProjectIO

// MeshManager: the model import job and the OBJ export job, each on the
// manager's one job thread, and the job fields hosts poll.
#include "foundation/meshset/meshmanager.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "foundation/meshset/meshrecord.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "platform/thread.h"
#include "qxframework/qxassert.h"

namespace {

// The longest mesh name whose longest record key still fits 255 bytes.
constexpr size_t kMaxMeshNameBytes = 236;
// Progress while a job runs stays below 100: 100 tells the host it ended.
constexpr float kRunningProgressCap = 99.9f;
// Export progress is published every this many lines.
constexpr int64_t kProgressLines = 4096;

// std::tolower is undefined for negative values, which bytes above 127 become where char is
// signed, hence the cast. A path without an extension gives an empty string, which matches no
// reader.
std::string LowerExtension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

void AppendNumber(std::string& text, float value) {
  char digits[64];
  const auto result =
      std::to_chars(digits, digits + sizeof(digits), static_cast<double>(value), std::chars_format::fixed, 6);
  text.append(digits, result.ptr);
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The folder an output path is written into exists (the job creates none).
bool HasFolder(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path folder = path.parent_path();
  return std::filesystem::is_directory(folder.empty() ? std::filesystem::path(".") : folder, error);
}

void AppendIndex(std::string& text, uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  text.append(digits, result.ptr);
}

}  // namespace

// Resets the polled fields in one locked step, so that no getter sees a half-reset job. It zeroes
// m_ioTotalLines too, so an export must set its total after this call.
void MeshManager::BeginIO(int32_t fileCount) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  m_ioName.clear();
  m_ioProgress = 0.0f;
  m_ioFileCount = fileCount;
  m_ioFilesStarted = 0;
  m_ioTotalLines = 0;
  m_ioLinesWritten = 0;
  m_ioState = IOState::Running;
  m_ioFailures.clear();
}

void MeshManager::BeginIOFile(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  m_ioName = name;
  ++m_ioFilesStarted;
}

// Import calls this after a file: one of four gives 25, and the last gives 100, which the clamp
// holds at 99.9 until EndIO.
void MeshManager::SetIOProgress(float percent) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  m_ioProgress = std::clamp(percent, 0.0f, kRunningProgressCap);
}

// State and percentage change under one lock, so a host that reads 100 finds the end state when it
// asks next. Failed and cancelled jobs end at 100 too; only the state tells success.
void MeshManager::EndIO(IOState state) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  m_ioState = state;
  m_ioProgress = 100.0f;
}

void MeshManager::AddIOFailure(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  m_ioFailures.push_back(name);
}

float MeshManager::GetIOPercentage() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return m_ioProgress;
}

std::string MeshManager::GetIOName() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return m_ioName;
}

std::pair<int32_t, int32_t> MeshManager::GetIOItemizedProgress() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return {m_ioFilesStarted, m_ioFileCount};
}

MeshManager::IOState MeshManager::GetIOState() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return m_ioState;
}

std::vector<std::string> MeshManager::GetIOFailures() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return m_ioFailures;
}

// The join blocks the caller until the former job has ended. Without it, assigning to a
// std::thread that is still joinable would terminate the program.
bool MeshManager::StartJob(std::function<void()> body) {
  if (m_ioThread.joinable()) m_ioThread.join();
  {
    // The job is running from the moment the host gets control back.
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_ioState = IOState::Running;
    m_ioProgress = 0.0f;
  }
  // The body clears the other fields through BeginIO, so the former job's name, counts and
  // failures stay readable until the thread gets that far.
  m_ioThread = Platform::StartThread("vx-meshio", std::move(body));
  if (m_ioThread.joinable()) return true;
  // Refused (logged): the job ends before it began.
  EndIO(IOState::Failed);
  return false;
}

// The paths are checked before the lambda takes them by move; afterwards std::all_of would see an
// empty list and answer true. A missing file makes the result false but does not stop the job,
// which still imports the others.
bool MeshManager::StartImport(std::vector<std::filesystem::path> paths) {
  const bool allFiles = std::all_of(paths.begin(), paths.end(), IsFile);
  const bool started = StartJob([this, paths = std::move(paths)] { ImportMeshFiles(paths); });
  return allFiles && started;
}

// Like StartImport, this starts the job even when it returns false: with unequal counts
// ExportObjFiles lists the failures itself and ends as Failed.
bool MeshManager::StartObjExport(std::vector<std::string> names, std::vector<std::filesystem::path> paths) {
  const bool writable = names.size() == paths.size() && std::all_of(paths.begin(), paths.end(), HasFolder);
  const bool started =
      StartJob([this, names = std::move(names), paths = std::move(paths)] { ExportObjFiles(names, paths); });
  return writable && started;
}

// Goes on past a file that fails, so one bad file costs only itself and the job ends as Failed. A
// file whose extension has no reader is passed over without being listed. An empty list ends as
// Done.
bool MeshManager::ImportMeshFiles(const std::vector<std::filesystem::path>& paths) {
  BeginIO(static_cast<int32_t>(paths.size()));
  bool allRead = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The exchange takes the request and clears it in one step, so one cancel ends one job.
    if (m_ioCancel.exchange(false)) {
      EndIO(IOState::Cancelled);
      return false;
    }
    const std::string name = paths[i].filename().string();
    const std::string path = paths[i].string();
    BeginIOFile(name);
    LogMessage(LOG_INFO, "%s", path.c_str());
    if (!IsFile(paths[i])) {
      // Missing or not a file at all, whatever its extension says.
      LOG_WITH_POSITION(LOG_WARNING, "%s not imported: it is missing or not a file", path.c_str());
      AddIOFailure(name);
      allRead = false;
      SetIOProgress(static_cast<float>(i + 1) / static_cast<float>(paths.size()) * 100.0f);
      continue;
    }
    const std::string ext = LowerExtension(paths[i]);
    using Reader = bool (SurfaceMesh::*)(const std::string&, ProjectIO::DBAccessor&);
    Reader reader = nullptr;
    if (ext == ".fbx")
      reader = &SurfaceMesh::ImportFBX;
    else if (ext == ".obj")
      reader = &SurfaceMesh::ImportOBJ;
    else if (ext == ".ng")
      reader = &SurfaceMesh::ImportNGMesh;
    else if (ext == ".stp" || ext == ".step")
      reader = &SurfaceMesh::ImportSTEP;
    else if (ext == ".glb")
      reader = &SurfaceMesh::ImportGLB;
    if (reader) {
      bool read = false;
      if (name.size() > kMaxMeshNameBytes) {
        LOG_WITH_POSITION(LOG_WARNING, "%s not imported: a mesh name has at most %zu bytes", path.c_str(),
                          kMaxMeshNameBytes);
      } else {
        try {
          SurfaceMesh mesh(0, name, 0);
          // The importer polls with load, which leaves the flag set: the exchange after the read
          // must still find it to end the job as cancelled.
          mesh.SetImportCancel([this] { return m_ioCancel.load(); });
          read = (mesh.*reader)(path, m_db);
        } catch (const std::exception& error) {
          LOG_WITH_POSITION(LOG_WARNING, "%s not imported: %s", path.c_str(), error.what());
        }
      }
      if (!read) {
        AddIOFailure(name);
        allRead = false;
      }
      // A cancel that came during this file ends the job here, not at the
      // next job's first file.
      if (m_ioCancel.exchange(false)) {
        EndIO(IOState::Cancelled);
        return false;
      }
    }
    SetIOProgress(static_cast<float>(i + 1) / static_cast<float>(paths.size()) * 100.0f);
  }
  EndIO(allRead ? IOState::Done : IOState::Failed);
  return allRead;
}

// Builds the whole text in memory, so nothing is written for a mesh that proves bad half way. Each
// step runs only while why is empty. False means a refused mesh or a cancel, which the caller
// tells apart by m_ioCancel; after a cancel text can hold part of a file and must be dropped.
bool MeshManager::FormatObj(const std::string& name, std::string& text) {
  MeshRecord record;
  std::string why;
  try {
    record = m_db.GetMeshRecord(Key("meshes::" + name), MeshRecord());
  } catch (const std::exception& error) {
    why = error.what();
  }
  if (why.empty() && record.m_indexSize < 0) why = "there is no such mesh";
  if (why.empty()) MeshRecords::CheckMeshRecord(record, why);
  std::vector<float> vertices;
  std::vector<uint8_t> indices;
  // The sizes are used only after CheckMeshRecord has passed them. 48 vertex bytes at 4 floats per
  // vertex give 12 floats, so 3 vertices.
  if (why.empty()) {
    vertices.resize(static_cast<size_t>(record.m_vertexDataSize) / 4);
    indices.resize(static_cast<size_t>(record.m_indexDataSize));
    if (!MeshRecords::DecodeBlock(record.m_vertexData.data(), record.m_vertexData.size(),
                                  record.m_vertexDataSize, vertices.data()) ||
        !MeshRecords::DecodeBlock(record.m_indexData.data(), record.m_indexData.size(),
                                  record.m_indexDataSize, indices.data()))
      why = "its record is damaged";
  }
  if (!why.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh %s not exported: %s", name.c_str(), why.c_str());
    return false;
  }
  const size_t stride = static_cast<size_t>(record.m_floatsPerVertex);
  const size_t vertexCount = vertices.size() / stride;
  const size_t indexCount = indices.size() / static_cast<size_t>(record.m_indexSize);
  text.reserve(vertexCount * 36 + indexCount * 8);
  int64_t sincePublished = 0;
  // Counts locally and takes the lock once in 4096 lines rather than for each one. It reads the
  // cancel flag without clearing it, so that ExportObjFiles can still see the request.
  auto lineWritten = [&] {
    if (++sincePublished == kProgressLines) {
      std::lock_guard<std::mutex> lock(m_ioMutex);
      m_ioLinesWritten += sincePublished;
      sincePublished = 0;
      if (m_ioTotalLines > 0)
        m_ioProgress = std::min(kRunningProgressCap, static_cast<float>(m_ioLinesWritten) /
                                                         static_cast<float>(m_ioTotalLines) * 100.0f);
    }
    return !m_ioCancel.load(std::memory_order_relaxed);
  };
  for (size_t v = 0; v < vertexCount; ++v) {
    const float* p = &vertices[v * stride];
    text += "v ";
    AppendNumber(text, p[0]);
    text += ' ';
    AppendNumber(text, p[1]);
    text += ' ';
    AppendNumber(text, p[2]);
    text += '\n';
    if (!lineWritten()) return false;
  }
  // The indices lie in a byte buffer, so memcpy reads them without breaking alignment or aliasing
  // rules.
  auto indexAt = [&](size_t i) -> uint64_t {
    if (record.m_indexSize == 2) {
      uint16_t value;
      std::memcpy(&value, &indices[i * 2], 2);
      return value;
    }
    uint32_t value;
    std::memcpy(&value, &indices[i * 4], 4);
    return value;
  };
  for (size_t t = 0; t + 2 < indexCount; t += 3) {
    text += 'f';
    for (size_t k = 0; k < 3; ++k) {
      // CheckMeshRecord looks only at sizes, so index values are checked here. With 3 vertices, 2
      // is the last index accepted, and it is written as 3 because OBJ counts from 1.
      const uint64_t index = indexAt(t + k);
      if (index >= vertexCount) {
        LOG_WITH_POSITION(LOG_WARNING, "Mesh %s not exported: an index is past its vertices", name.c_str());
        text.clear();
        return false;
      }
      text += ' ';
      AppendIndex(text, index + 1);
    }
    text += '\n';
    if (!lineWritten()) return false;
  }
  // Adds the lines since the last publication: of 5000 lines, 4096 were added in the loop and 904
  // come here, so the next mesh starts from the right sum.
  std::lock_guard<std::mutex> lock(m_ioMutex);
  m_ioLinesWritten += sincePublished;
  return true;
}

bool MeshManager::ExportObjFiles(const std::vector<std::string>& names,
                                 const std::vector<std::filesystem::path>& paths) {
  BeginIO(static_cast<int32_t>(paths.size()));
  if (names.size() != paths.size()) {
    LOG_WITH_POSITION(LOG_WARNING, "Export refused: %zu mesh names for %zu paths", names.size(),
                      paths.size());
    // None of them was exported.
    for (const std::string& name : names) AddIOFailure(name);
    EndIO(IOState::Failed);
    return false;
  }
  // The two counts in a mesh's summary are taken as its expected lines, negative ones as 0. While
  // the total is 0 FormatObj leaves the percentage alone, which avoids a division by zero.
  int64_t total = 0;
  for (const std::string& name : names) {
    try {
      const glm::ivec2 meta = m_db.GetIVec2(Key("meshMeta::" + name), glm::ivec2(0));
      total += std::max(meta.x, 0) + std::max(meta.y, 0);
    } catch (const std::exception&) {
      // A damaged summary only leaves the percentage coarser.
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_ioTotalLines = total;
  }
  bool allWritten = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    BeginIOFile(paths[i].filename().string());
    std::filesystem::path target = paths[i];
    if (target.has_extension()) target.replace_extension(".obj");
    std::string text;
    if (!FormatObj(names[i], text)) {
      if (m_ioCancel.exchange(false)) {
        // Nothing of the cancelled file was written.
        EndIO(IOState::Cancelled);
        return false;
      }
      AddIOFailure(names[i]);
      allWritten = false;
      continue;
    }
    // A mesh that FormatObj refuses is listed and the loop goes on, but a failed write ends the
    // whole job, so later names are neither tried nor listed.
    if (SWCP::detail::ReplaceFileContent(target.string(), text) != SWCP::detail::WriteResult::Written) {
      LOG_WITH_POSITION(LOG_WARNING, "Mesh %s not exported: %s cannot be written", names[i].c_str(),
                        target.string().c_str());
      AddIOFailure(names[i]);
      EndIO(IOState::Failed);
      return false;
    }
  }
  EndIO(allWritten ? IOState::Done : IOState::Failed);
  return allWritten;
}

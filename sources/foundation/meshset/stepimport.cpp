/*
 * Turns a STEP file into a flat list of triangle corners, three positions per triangle with no
 * index list. The reading runs in a child process where possible, so a crash or hang in the
 * modelling library ends that child and not the caller. ReadTriangles starts the helper program
 * and waits for it; RunHelper is the work done on the other side. The two meet through the exit
 * status, the last printed line and a file of raw floats in a temporary folder. Both the helper
 * and the fallback for a missing program go through ReadInProcess, so they apply the same meshing
 * settings and limits.
 */
#include "foundation/meshset/stepimport.h"

#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPControl_Reader.hxx>
#include <Standard_Failure.hxx>
#include <TopExp_Explorer.hxx>
#include <TopLoc_Location.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Builder.hxx>
#include <TopoDS_Compound.hxx>
#include <TopoDS_Face.hxx>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "platform/knownfolders.h"
#include "platform/process.h"
#include "qxframework/qxassert.h"

namespace StepImport {

namespace {

constexpr const char* kProgramName = "voxenta-stepimport";
// The exit statuses are the contract between RunHelper, which returns them, and ReadTriangles,
// which decodes them. Change them on both sides together; another status is reported only by its
// number.
constexpr int kExitWritten = 0;
constexpr int kExitRefused = 3;
constexpr int kExitUnwritable = 4;
// Largest gap allowed between a curved surface and its facets, in the shape's own length units,
// since the mesher is told not to treat it as relative. The angular limit below is in radians,
// about 29 degrees. Smaller values give more triangles and reach kMostVertices sooner.
constexpr double kLinearDeflection = 1.0;
constexpr double kAngularDeflection = 0.5;
// A stored mesh holds at most this many vertices (28 bytes each within an int32 size).
constexpr size_t kMostVertices = size_t(std::numeric_limits<int32_t>::max() / 28);
constexpr size_t kVertexBytes = 3 * sizeof(float);
static_assert(sizeof(glm::vec3) == kVertexBytes, "positions travel as packed float triples");

std::atomic<int> s_timeoutMs{120000};
std::mutex s_mutex;  // guards the members below
std::string s_program;
bool s_warnedMissingProgram = false;

// A path given to SetProgram wins; otherwise the program is expected beside this module. The
// result is empty when the module's folder is unknown, which ReadTriangles treats as a missing
// program.
std::string ProgramPath() {
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_program.empty()) return s_program;
  }
  const std::string folder = Platform::GetOwnModuleFolder();
  return folder.empty() ? std::string() : folder + "/" + kProgramName;
}

// The last line the helper printed: its reason for a refusal.
std::string LastLine(const std::string& output) {
  // For "a\nb\n" end drops from 4 to 3, the search back from index 2 finds the newline at 1, and
  // "b" is returned. At most 512 bytes of the line are kept.
  size_t end = output.size();
  while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r')) --end;
  const size_t start = output.rfind('\n', end == 0 ? 0 : end - 1);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return output.substr(from, std::min<size_t>(end - from, 512));
}

// Fills positions on success; on a false return they are empty and why holds the reason. Library
// failures arrive as Standard_Failure exceptions and are turned into such a refusal.
bool ReadInProcess(const std::string& path, std::vector<glm::vec3>& positions, std::string& why) {
  positions.clear();
  try {
    STEPControl_Reader reader;
    if (reader.ReadFile(path.c_str()) != IFSelect_RetDone) {
      why = "it is not a STEP file the reader accepts";
      return false;
    }
    TopoDS_Compound compound;
    TopoDS_Builder builder;
    builder.MakeCompound(compound);
    const int roots = reader.NbRootsForTransfer();
    for (int i = 1; i <= roots; ++i) reader.TransferRoot(i);
    // Every shape once (the reader keeps the shapes of all roots).
    for (int j = 1; j <= reader.NbShapes(); ++j) {
      const TopoDS_Shape shape = reader.Shape(j);
      // The constructor does the meshing and stores the triangulation on the shape's faces. The
      // compound shares those faces, so the explorers below find it there.
      BRepMesh_IncrementalMesh mesher(shape, kLinearDeflection, false, kAngularDeflection, false);
      builder.Add(compound, shape);
    }
    // The first pass only counts, so an oversized model is refused before its positions are
    // allocated. The limit is 76695844 vertices, hence at most 25565281 triangles.
    size_t triangles = 0;
    for (TopExp_Explorer face(compound, TopAbs_FACE); face.More(); face.Next()) {
      TopLoc_Location location;
      const Handle(Poly_Triangulation) mesh =
          BRep_Tool::Triangulation(TopoDS::Face(face.Current()), location);
      if (!mesh.IsNull()) triangles += static_cast<size_t>(mesh->NbTriangles());
    }
    if (triangles == 0) {
      why = "no triangulation on the shape";
      return false;
    }
    if (triangles * 3 > kMostVertices) {
      why = "too many triangles";
      return false;
    }
    positions.reserve(triangles * 3);
    for (TopExp_Explorer face(compound, TopAbs_FACE); face.More(); face.Next()) {
      const TopoDS_Face& current = TopoDS::Face(face.Current());
      TopLoc_Location location;
      const Handle(Poly_Triangulation) mesh = BRep_Tool::Triangulation(current, location);
      if (mesh.IsNull()) continue;
      // Nodes are stored in the face's local frame; without this transform, parts placed by an
      // assembly would land in the wrong position.
      const gp_Trsf transform = location.Transformation();
      const bool reversed = current.Orientation() == TopAbs_REVERSED;
      for (int t = 1; t <= mesh->NbTriangles(); ++t) {
        int n[3];
        mesh->Triangle(t).Get(n[0], n[1], n[2]);
        // A reversed face uses its surface from the other side, so corners 1, 2, 3 are emitted as
        // 1, 3, 2 to keep the winding consistent with the face's orientation.
        if (reversed) std::swap(n[1], n[2]);
        for (int k : n) {
          const gp_Pnt p = mesh->Node(k).Transformed(transform);
          positions.emplace_back(static_cast<float>(p.X()), static_cast<float>(p.Y()),
                                 static_cast<float>(p.Z()));
        }
      }
    }
  } catch (const Standard_Failure& failure) {
    why = failure.GetMessageString();
    positions.clear();
    return false;
  }
  return true;
}

// The helper's result file, checked against its size before anything is allocated.
bool ReadResult(const std::filesystem::path& file, std::vector<glm::vec3>& positions, std::string& why) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(file, error);
  // A triangle takes 36 bytes, so the size must be a non-zero multiple of that: 72 bytes are two
  // triangles and six positions.
  if (error || size == 0 || size % (3 * kVertexBytes) != 0 || size / kVertexBytes > kMostVertices) {
    why = "the helper's result is damaged";
    return false;
  }
  positions.resize(static_cast<size_t>(size / kVertexBytes));
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(positions.data()), static_cast<std::streamsize>(size))) {
    positions.clear();
    why = "the helper's result cannot be read";
    return false;
  }
  return true;
}

}  // namespace

void SetTimeoutMs(int milliseconds) {
  s_timeoutMs = std::max(milliseconds, 1);
}

void SetProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_program = path;
}

// Only a missing program leads to reading in this process, where neither the timeout nor cancelled
// applies. A helper that crashes, times out or cannot start is a failure and is not retried here,
// since the same file could take this process down.
bool ReadTriangles(const std::string& path, std::vector<glm::vec3>& positions, std::string& why,
                   const std::function<bool()>& cancelled) {
  positions.clear();
  const std::string program = ProgramPath();
  std::error_code error;
  if (program.empty() || !std::filesystem::is_regular_file(program, error)) {
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      if (!s_warnedMissingProgram) {
        s_warnedMissingProgram = true;
        LOG_WITH_POSITION(LOG_WARNING,
                          "The STEP import program %s is missing: STEP files are read in this process",
                          program.empty() ? kProgramName : program.c_str());
      }
    }
    return ReadInProcess(path, positions, why);
  }

  std::string failure;
  const std::string work = Platform::MakeUniqueFolder(
      Platform::GetKnownFolder(Platform::KnownFolder::Temp).string(), "voxenta-step-", &failure);
  if (work.empty()) {
    why = "no work folder: " + failure;
    return false;
  }
  const std::filesystem::path out = std::filesystem::path(work) / "triangles";
  // Read once, so that the message below names the limit that was really applied even if
  // SetTimeoutMs runs meanwhile.
  const int timeoutMs = s_timeoutMs.load();
  const Platform::ChildResult result =
      Platform::RunChildProcess(program, {path, out.string()}, timeoutMs, 65536, cancelled);
  bool read = false;
  char what[160];
  switch (result.kind) {
    case Platform::ChildResult::Exited:
      if (result.code == kExitWritten) {
        read = ReadResult(out, positions, why);
      } else if (result.code == kExitRefused) {
        why = LastLine(result.output);
      } else if (result.code == kExitUnwritable) {
        why = "the helper could not write its result";
      } else {
        std::snprintf(what, sizeof(what), "reading it ended with status %d", result.code);
        why = what;
      }
      break;
    case Platform::ChildResult::Signalled:
      std::snprintf(what, sizeof(what), "reading it crashed the modelling library (signal %d)", result.code);
      why = what;
      break;
    case Platform::ChildResult::TimedOut:
      std::snprintf(what, sizeof(what), "reading it did not finish within %.0f s", timeoutMs / 1000.0);
      why = what;
      break;
    case Platform::ChildResult::Cancelled:
      why = "cancelled";
      break;
    case Platform::ChildResult::NotStarted:
      why = "the STEP import program " + program + " could not be started";
      break;
  }
  // Must come after ReadResult, because the result file lies in this folder. The error code
  // overload keeps a failed removal from throwing or changing the outcome.
  std::filesystem::remove_all(work, error);
  return read;
}

// Calls ReadInProcess directly, as ReadTriangles would look for the helper program again. The
// reason is printed last, where LastLine picks it up.
int RunHelper(const std::string& path, const std::string& out) {
  std::vector<glm::vec3> positions;
  std::string why;
  if (!ReadInProcess(path, positions, why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return kExitRefused;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(positions.data()),
             static_cast<std::streamsize>(positions.size() * kVertexBytes));
  // Closing flushes the buffered bytes, so a full disk may show only here; the stream is therefore
  // tested after it.
  file.close();
  return file ? kExitWritten : kExitUnwritable;
}

}  // namespace StepImport

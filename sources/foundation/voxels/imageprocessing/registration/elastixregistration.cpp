#include "foundation/voxels/imageprocessing/registration/elastixregistration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "configsettings/configmanager.h"
#include "foundation/voxels/imageprocessing/registration/detail/seriesimage.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "taskmanager/taskmanager.h"

namespace fs = std::filesystem;
using Registration::detail::SeriesImagePtr;

namespace {

constexpr size_t kMaxImages = 4;
constexpr const char* kElastixProgram = "elastix";
// The registration stages, run in this order; each refines the one before.
constexpr const char* kStageFiles[] = {"registration/translation.txt", "registration/affine.txt",
                                       "registration/bspline.txt"};
constexpr int kStageCount = static_cast<int>(std::size(kStageFiles));
// How long one run of elastix may take before it is stopped.
constexpr const char* kTimeoutSetting = "registrationTimeoutSeconds";
constexpr int kDefaultTimeoutSeconds = 30 * 60;

int TimeoutSecondsFromSettings() {
  const int seconds = ConfigManager::GetVariable<int>(kTimeoutSetting);
  return seconds > 0 ? seconds : kDefaultTimeoutSeconds;
}

int TimeoutMs(int seconds) {
  return static_cast<int>(std::min<long long>(seconds * 1000LL, std::numeric_limits<int>::max()));
}

// Removes a folder this code made, with everything in it, when it goes.
class FolderRemover {
 public:
  explicit FolderRemover(fs::path folder) : m_folder(std::move(folder)) {}
  ~FolderRemover() {
    std::error_code ec;
    fs::remove_all(m_folder, ec);
    if (ec)
      LOG_WITH_POSITION(LOG_WARNING, "Cannot remove \"%s\": %s", m_folder.c_str(), ec.message().c_str());
  }
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;

 private:
  fs::path m_folder;
};

// One target written inside a fresh private folder beside it and held there
// until Commit moves every file the write made (a header and its data file
// for some formats) into the target's folder, each replacing its old version
// in one rename. Until then, and when the write fails, the old files stay as
// they were; an uncommitted write is removed with its folder.
class StagedWrite {
 public:
  StagedWrite(const std::string& target, const std::function<void(const std::string&)>& write) : m_target(target) {
    const fs::path path(target);
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
      throw std::runtime_error("Cannot write \"" + target + "\": not a file name");
    m_folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw std::runtime_error("Cannot write \"" + target + "\": it is a folder");
    if (fs::exists(path, ec) && ::access(path.c_str(), W_OK) != 0) {
      throw std::runtime_error("Cannot write \"" + target + "\": " + std::strerror(errno));
    }
    std::string why;
    const std::string staging = Platform::MakeUniqueFolder(m_folder.string(), ".voxenta-write-", &why);
    if (staging.empty()) throw std::runtime_error("Cannot write \"" + target + "\": " + why);
    m_remover = std::make_unique<FolderRemover>(fs::path(staging));

    const std::string staged = (fs::path(staging) / name).string();
    try {
      write(staged);
    } catch (const std::exception& e) {
      // Name the target, not the staging folder the user never sees.
      std::string text = e.what();
      for (size_t at; (at = text.find(staged)) != std::string::npos;) text.replace(at, staged.size(), target);
      throw std::runtime_error(text);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(staging)) m_made.push_back(entry.path());
    for (const fs::path& file : m_made) {
      ::chmod(file.c_str(), 0600);
      if (!QX::SyncPathToDisk(file.string(), false)) {
        throw std::runtime_error("Cannot write \"" + target + "\": " + std::strerror(errno));
      }
    }
  }

  void Commit() {
    std::error_code ec;
    for (const fs::path& file : m_made) {
      fs::rename(file, m_folder / file.filename(), ec);
      if (ec) throw std::runtime_error("Cannot write \"" + m_target + "\": " + ec.message());
    }
    QX::SyncPathToDisk(m_folder.string(), true);
  }

 private:
  std::string m_target;
  fs::path m_folder;
  std::unique_ptr<FolderRemover> m_remover;
  std::vector<fs::path> m_made;
};

// Copies the stage files from the program's data into the work folder;
// returns their names there.
std::vector<std::string> WriteStageFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const char* stage : kStageFiles) {
    QX::FileHandle file = QX::FileSystem::OpenFile(stage, QX::IFile::FILE_READ, QX::Location::Resources);
    if (!file.Valid()) {
      throw std::runtime_error(std::string("The registration stage file \"") + stage +
                               "\" is missing from the program's data");
    }
    const std::string text = file.ReadAll();
    const std::string name = fs::path(stage).filename().string();
    std::ofstream out(folder / name, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write \"" + (folder / name).string() + "\"");
    names.push_back(name);
  }
  return names;
}

// The line that says what went wrong: the first error line of the program's
// output, else its last line.
std::string ErrorLine(const fs::path& output) {
  std::ifstream in(output);
  std::string line, last, error;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    last = line;
    if (error.empty() &&
        (line.find("ERROR") != std::string::npos || line.find("Error") != std::string::npos)) {
      error = line;
    }
  }
  return error.empty() ? last : error;
}

// Registers the moving image to the fixed one (both files in the work
// folder); returns the registered image. elastix runs inside the work folder
// and gets names relative to it: it cannot take an output folder whose path
// holds a blank.
std::string RunElastix(const fs::path& folder, const std::string& fixed, const std::string& moving,
                       const std::vector<std::string>& stages, size_t index, int timeoutSeconds) {
  const std::string out = "result-" + std::to_string(index);
  fs::create_directory(folder / out);
  const fs::path output = folder / ("elastix-output-" + std::to_string(index) + ".txt");
  std::vector<std::string> args = {"-f", fixed, "-m", moving, "-out", out};
  for (const std::string& stage : stages) {
    args.push_back("-p");
    args.push_back(stage);
  }
  const Platform::ProgramResult run =
      Platform::RunProgram(kElastixProgram, args, output.string(), folder.string(), TimeoutMs(timeoutSeconds));
  if (!run.started) {
    throw std::runtime_error(std::string("Cannot run the registration program \"") + kElastixProgram +
                             "\" (Debian package elastix): " + run.error);
  }
  if (run.timedOut) {
    throw std::runtime_error(std::string(kElastixProgram) + " did not finish registering series " +
                             std::to_string(index) + " within the time limit of " + std::to_string(timeoutSeconds) +
                             " s (setting \"" + kTimeoutSetting + "\"); it was stopped");
  }
  if (run.exitCode != 0) {
    const std::string how = run.signal ? "was ended by signal " + std::to_string(run.signal)
                                       : "failed with exit status " + std::to_string(run.exitCode);
    throw std::runtime_error(std::string(kElastixProgram) + " " + how + " registering series " +
                             std::to_string(index) + ": " + ErrorLine(output));
  }
  // The last stage's result, in the format its stage file names.
  const std::string prefix = "result." + std::to_string(kStageCount - 1) + ".";
  for (const fs::directory_entry& entry : fs::directory_iterator(folder / out)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path().string();
  }
  throw std::runtime_error(std::string(kElastixProgram) + " wrote no registered image for series " +
                           std::to_string(index));
}

}  // namespace

struct ElastixRegistration::State {
  // False while a write runs.
  bool Start() {
    std::lock_guard<std::mutex> guard(lock);
    if (running) return false;
    progress = 0.0f;
    running = true;
    failure.clear();
    return true;
  }
  // Stays below 1 (the sum of the steps may round up to it): 1 means ended.
  void Advance(float step) {
    std::lock_guard<std::mutex> guard(lock);
    progress = std::min(progress + step, std::nextafter(1.0f, 0.0f));
  }
  void Finish(std::string why) {
    std::lock_guard<std::mutex> guard(lock);
    progress = 1.0f;
    running = false;
    failure = std::move(why);
  }

  mutable std::mutex lock;
  float progress = 0.0f;  // guarded by lock
  bool running = false;   // guarded by lock
  std::string failure;    // guarded by lock
};

namespace {

// Ends a write that the pool dropped unrun (it was stopping), so that the
// progress still reaches 1.
struct RunRecord {
  explicit RunRecord(std::function<void(std::string)> finish) : finish(std::move(finish)) {}
  ~RunRecord() {
    if (!ran) finish("The registration task was dropped before it ran");
  }
  std::function<void(std::string)> finish;
  std::atomic<bool> ran{false};
};

void WriteAll(const std::vector<SeriesImagePtr>& images, const std::vector<std::string>& targets,
              int timeoutSeconds, const std::function<void(float)>& advance) {
  const size_t count = images.size();
  if (count <= 1) {
    LOG_WITH_POSITION(LOG_WARNING,
                      "Registration needs at least two image series; %zu given, nothing was written", count);
    return;
  }
  std::string why;
  const std::string work = Platform::MakeUniqueFolder(
      Platform::GetKnownFolder(Platform::KnownFolder::Temp).string(), "voxenta-registration-", &why);
  if (work.empty()) throw std::runtime_error("Cannot make a work folder for the registration: " + why);
  FolderRemover remover{fs::path(work)};

  const std::vector<std::string> stages = WriteStageFiles(work);
  const std::string fixed = "fixed.mha";
  const std::string moving = "moving.mha";
  Registration::detail::WriteUnchanged(*images[0], (fs::path(work) / fixed).string());
  // The targets replace their old versions only once every series is
  // written: a failure on the way leaves none of them half a set.
  std::vector<std::unique_ptr<StagedWrite>> written;
  for (size_t i = 1; i < count; ++i) {
    if (i == 1) {
      written.push_back(std::make_unique<StagedWrite>(targets[0], [&](const std::string& path) {
        Registration::detail::WriteStretched(*images[0], path);
      }));
      advance(0.1f);
    }
    Registration::detail::WriteUnchanged(*images[i], (fs::path(work) / moving).string());
    const std::string registered = RunElastix(work, fixed, moving, stages, i, timeoutSeconds);
    written.push_back(std::make_unique<StagedWrite>(targets[i], [&](const std::string& path) {
      Registration::detail::WriteStretchedFile(registered, path);
    }));
    advance(0.9f / static_cast<float>(count - 1));
  }
  for (const std::unique_ptr<StagedWrite>& write : written) write->Commit();
}

}  // namespace

ElastixRegistration::ElastixRegistration() : m_state(std::make_shared<State>()) {}

ElastixRegistration::~ElastixRegistration() = default;

bool ElastixRegistration::AddImageSeries(const std::vector<std::string>& fileNames) {
  if (m_images.size() >= kMaxImages) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot register more than four images.");
    return false;
  }
  m_images.push_back(Registration::detail::ReadImageSeries(fileNames));
  return true;
}

bool ElastixRegistration::WriteRegisteredFiles(const std::vector<std::string>& targets) {
  if (targets.size() != m_images.size()) {
    LOG_WITH_POSITION(
        LOG_ERROR,
        "Number of target paths given for registration must match number of images for registration.");
    return false;
  }
  if (!m_state->Start()) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "The registered images are still being written; wait until the progress reaches 1");
    return false;
  }

  std::shared_ptr<State> state = m_state;
  const int timeoutSeconds = TimeoutSecondsFromSettings();
  // The task owns the only reference to the record: dropping the task unrun ends the write.
  auto work = [state, record = std::make_shared<RunRecord>([state](std::string why) {
                        state->Finish(std::move(why));
                      }),
               images = m_images, targets, timeoutSeconds](std::function<void()>&) {
    record->ran = true;
    std::string failure;
    try {
      WriteAll(images, targets, timeoutSeconds, [&state](float step) { state->Advance(step); });
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure.empty())
      LOG_WITH_POSITION(LOG_ERROR, "Writing the registered images failed: %s", failure.c_str());
    state->Finish(std::move(failure));
  };
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(std::move(work)));
  return true;
}

float ElastixRegistration::GetProgress() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->progress;
}

std::string ElastixRegistration::GetFailure() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->failure;
}

/*
 * Plays a presentation as a run of narrations and learning modules, one item at a time. Both
 * PlayPresentation overloads read a file into m_currentPresentation, refuse it when it asks for a
 * newer build, and start an item. Update then waits until the narration player and the
 * learning-module state are done, moves the indexes on and starts the next item or ends the
 * playback. The jump methods stop what runs, place the same indexes and start again through
 * StartCurrentPresentationItem. The three indexes must stay in step: the order gives the kind of
 * an item, the other two say which one of that kind.
 */
#include "presentations/presentationmanager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include <glm/vec2.hpp>

#include "capture/capturemanager.h"
#include "capture/keyframecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/detail/recordfile.h"
#include "datalibraries/narrationlibrary.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/supplementalfilemanager.h"
#include "datalibraries/volumelibrary.h"
#include "keyframemanager/keyframemanager.h"
#include "narration/narrationplayer.h"
#include "presentations/exercises.h"
#include "presentations/learningmodule.h"
#include "presentations/learningmodulestate.h"
#include "presentations/preview.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "vrscene/hud.h"
#include "vrscene/podium.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWarningMs = 3000;
constexpr const char* kInvalidPresentation = "Invalid or Corrupt Presentation File";
constexpr const char* kUpdateRequired = "Update Required";
constexpr const char* kMissingProjects = "You are missing projects \nshown in this presentation";

// A null pointer means that no callback is registered; playback goes on without one.
void FireCallback(CSharpCallback* callback) {
  if (callback) callback->PerformVoidCallback();
}

// One CSV field: quoted when it holds a separator, a quote or a line break;
// a text that a spreadsheet would take for a formula gets an apostrophe first.
std::string ResultsCsvField(const std::string& text) {
  std::string field = text;
  // The apostrophe goes in before the quoting test, so it ends up inside the quotes: -1,5 becomes
  // "'-1,5".
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@'))
    field.insert(field.begin(), '\'');
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (const char c : field) {
    // A quote inside the text is doubled, as CSV readers expect: a"b is written as "a""b".
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

PresentationManager::PresentationManager(Core* core) : m_core(core) {}

// Item count, jumps and the end test in Update branch on this, so m_orderIndex decides nothing in
// an older file, although Update still raises it.
bool PresentationManager::UsesOrder() const { return m_currentPresentation.header.formatVersion >= 3; }

int PresentationManager::CurrentKind() const {
  // The items of an older file are narrations, so the kind is 0 even past the last one;
  // StartCurrentPresentationItem does the range test.
  if (!UsesOrder()) return 0;
  const std::vector<int>& order = m_currentPresentation.presentationOrder;
  // An index outside the order gives -1, which takes the default branch of
  // StartCurrentPresentationItem and leaves the manager Idle.
  if (m_orderIndex < 0 || static_cast<size_t>(m_orderIndex) >= order.size()) return -1;
  return order[static_cast<size_t>(m_orderIndex)];
}

// Compares the whole stem, case included, and returns the first match in the library's own order.
// An empty path stands for no core, no library, an empty name or no match.
fs::path PresentationManager::FindLibraryPresentation(const std::string& name) const {
  const PresentationLibrary* library = m_core ? m_core->GetPresentationLibrary() : nullptr;
  if (!library || name.empty()) return {};
  for (const std::string& file : library->GetFiles()) {
    if (fs::path(file).stem().string() == name) return file;
  }
  return {};
}

bool PresentationManager::BuildTooOld() const {
  const int build = m_core ? m_core->GetBuildNumber() : 0;
  // Build number 0, also used without a core, passes the check: with a minimum of 120, build 119
  // is refused while 120 and 0 are accepted.
  return build != 0 && static_cast<uint32_t>(build) < m_currentPresentation.header.minBuildNumber;
}

// Sets a flag and builds nothing itself; Preview::Update does the work later, once the preview is
// active.
void PresentationManager::MarkPreviewForRebuild() {
  if (Preview* preview = m_core ? m_core->GetPreview() : nullptr) preview->SetNeedsRefresh(true);
}

PresentationFile PresentationManager::ReadPresentationFile(const fs::path& path, QX::Location::Type location) const {
  PresentationFile presentation;
  try {
    const QX::FileHandle file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, location);
    if (!file.Valid()) {
      LOG_WITH_POSITION(LOG_ERROR, "Failed to open selected vxp file");
      return presentation;
    }
    // The record is filled by reference, so whatever was stored before an exception is still there
    // after the catch.
    LoadPresentationFile(file, presentation);
  } catch (const std::exception& failure) {
    LOG_WITH_POSITION(LOG_ERROR, "Failed to open presentation \"%s\" because its file is corrupt: %s",
                      path.filename().string().c_str(), failure.what());
  }
  return presentation;
}

bool PresentationManager::PlayPresentation(const std::string& name, int startIndex) {
  // A running playback is not replaced. Callers that switch presentations call StopPlaying first,
  // as ScenePreview::SelectNarration does.
  if (m_state == Playing) return false;
  if (Podium* podium = m_core ? m_core->GetPodium() : nullptr) podium->SetMode(Podium::Viewer);
  // The flag may be set before the file is read, because the rebuild happens in a later
  // Preview::Update and fetches the current presentation at that time.
  MarkPreviewForRebuild();
  const fs::path path = FindLibraryPresentation(name);
  if (path.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "No presentation named \"%s\" is in the library.", name.c_str());
  } else {
    // Library paths are absolute: the file is read where the library lists it.
    m_currentPresentation = ReadPresentationFile(path, QX::Location::WorkingDir);
    // A record with neither narrations nor modules has nothing to play. m_core needs no null test
    // in this branch: without a core, FindLibraryPresentation gives an empty path.
    if (m_currentPresentation.narrations.empty() && m_currentPresentation.learningModules.empty()) {
      if (HUD* hud = m_core->GetHUD()) hud->ShowWarning(kInvalidPresentation, kWarningMs);
      return false;
    }
    m_currentFilePath = path;
    if (BuildTooOld()) {
      if (HUD* hud = m_core->GetHUD()) hud->ShowWarning(kUpdateRequired, kWarningMs);
      return false;
    }
    m_moduleRan = false;
    if (UsesOrder()) {
      // startIndex counts entries of the order here and narrations in the older branch; out of
      // range, it falls back to 0 in both.
      MoveIndexesForward(startIndex);
    } else {
      const int count = static_cast<int>(m_currentPresentation.narrations.size());
      m_narrationIndex = startIndex >= 0 && startIndex < count ? startIndex : 0;
    }
    StartCurrentPresentationItem();
  }
  m_elapsedSeconds = 0.0f;
  FireCallback(m_playCallback);
  // StartCurrentPresentationItem has set m_state, so the result tells whether the item started,
  // not merely whether the file was read.
  return m_state == Playing;
}

bool PresentationManager::PlayPresentation(const fs::path& path) {
  if (m_state == Playing) return false;
  m_pendingPlay = false;
  bool started = false;
  // Help topics lie among the resources; a host may also name a file of its own.
  std::error_code error;
  // The resources are tried first, so a relative path found there wins over the same path in the
  // working directory.
  const bool resource = !path.empty() && QX::FileSystem::IsFile(path, QX::Location::Resources);
  // The overload with an error code reports a path that cannot be examined as not found instead of
  // throwing.
  const bool found = resource || (!path.empty() && fs::is_regular_file(path, error));
  if (found) {
    const QX::Location::Type location = resource ? QX::Location::Resources : QX::Location::WorkingDir;
    m_currentPresentation = ReadPresentationFile(path, location);
    m_currentFilePath = path;
    if (BuildTooOld()) {
      if (HUD* hud = m_core ? m_core->GetHUD() : nullptr) hud->ShowWarning(kUpdateRequired, kWarningMs);
      return false;
    }
    m_moduleRan = false;
    m_orderIndex = 0;
    m_learningModuleIndex = 0;
    m_narrationIndex = 0;
    NarrationPlayer* player = m_core ? m_core->GetNarrationPlayer() : nullptr;
    // The emptiness test must come before front(), which is undefined on an empty vector. Without
    // a player or a narration the manager ends up Idle.
    started = player && !m_currentPresentation.narrations.empty() &&
              player->PlayPresentation(m_currentPresentation.narrations.front());
    m_state = started ? Playing : Idle;
  } else {
    LOG_WITH_POSITION(LOG_ERROR, "The presentation %s was not found.", path.string().c_str());
  }
  FireCallback(m_playCallback);
  return started;
}

// Starts the item at the current indexes and sets m_state from the outcome. It neither stops a
// running item nor moves an index, so callers do both first.
void PresentationManager::StartCurrentPresentationItem() {
  switch (CurrentKind()) {
    case 0: {
      NarrationPlayer* player = m_core ? m_core->GetNarrationPlayer() : nullptr;
      const std::vector<PresentationFile::Narration>& narrations = m_currentPresentation.narrations;
      // The index can lie past the list, for example when the order names more narrations than the
      // file holds; such an item leaves the manager Idle.
      const bool inside = m_narrationIndex >= 0 && static_cast<size_t>(m_narrationIndex) < narrations.size();
      m_state = inside && player && player->PlayPresentation(narrations[static_cast<size_t>(m_narrationIndex)])
                    ? Playing
                    : Idle;
      break;
    }
    case 1: {
      const std::vector<LearningModule>& modules = m_currentPresentation.learningModules;
      LearningModuleState* learning = m_core ? m_core->GetLearningModuleState() : nullptr;
      if (m_learningModuleIndex < 0 || static_cast<size_t>(m_learningModuleIndex) >= modules.size() || !learning) {
        m_state = Idle;
        break;
      }
      // m_state is set before the module runs, so code reached from RunLearningModule already sees
      // Playing. m_moduleRan lets ExportResults write at the end.
      m_state = Playing;
      m_moduleRan = true;
      learning->RunLearningModule(modules[static_cast<size_t>(m_learningModuleIndex)]);
      break;
    }
    default:
      m_state = Idle;
      break;
  }
}

// Stops both kinds of item without asking which one is current. m_state and the indexes are left
// alone here, so the caller can start another item within the same playback.
void PresentationManager::StopItems() {
  if (NarrationPlayer* player = m_core ? m_core->GetNarrationPlayer() : nullptr) {
    if (player->GetState() == NarrationPlayer::Playing || player->GetState() == NarrationPlayer::Paused)
      player->StopPlaying();
  }
  if (LearningModuleState* learning = m_core ? m_core->GetLearningModuleState() : nullptr) learning->Stop();
}

void PresentationManager::PlayNextPresentationItem() {
  StopItems();
  if (UsesOrder()) {
    const int count = static_cast<int>(m_currentPresentation.presentationOrder.size());
    // On the last item nothing new starts and m_state is not changed here; once player and module
    // are idle, Update steps past the end and finishes the playback. An empty order gives count -
    // 1 = -1 and returns here too.
    if (m_orderIndex >= count - 1) return;
    MoveIndexesForward(m_orderIndex + 1);
  } else {
    const int count = static_cast<int>(m_currentPresentation.narrations.size());
    if (m_narrationIndex >= count - 1) return;
    ++m_narrationIndex;
  }
  StartCurrentPresentationItem();
}

void PresentationManager::PlayPreviousPresentationItem() {
  StopItems();
  if (UsesOrder()) {
    // At the first entry the target is 0 again, so going back restarts that item.
    MoveIndexesForward(m_orderIndex > 0 ? m_orderIndex - 1 : 0);
  } else if (m_narrationIndex > 0) {
    --m_narrationIndex;
  }
  StartCurrentPresentationItem();
}

// An index outside the list selects entry 0 when there is an order, but keeps the current
// narration in an older file; the selected item is then started anew.
void PresentationManager::SetPresentationIndex(int index) {
  StopItems();
  if (UsesOrder()) {
    MoveIndexesForward(index);
  } else if (index >= 0 && static_cast<size_t>(index) < m_currentPresentation.narrations.size()) {
    m_narrationIndex = index;
  }
  StartCurrentPresentationItem();
}

int PresentationManager::MoveIndexesForward(int index) {
  const std::vector<int>& order = m_currentPresentation.presentationOrder;
  const int count = static_cast<int>(order.size());
  m_orderIndex = index >= 0 && index < count ? index : 0;
  m_narrationIndex = 0;
  m_learningModuleIndex = 0;
  // Recounts from the front, so it serves jumps in both directions. With the order 0, 1, 0, 0 and
  // index 3, the entries before it hold two narrations and one module, giving narration index 2
  // and module index 1. Other kinds count for neither.
  for (int i = 0; i < m_orderIndex; ++i) {
    if (order[static_cast<size_t>(i)] == 0) ++m_narrationIndex;
    if (order[static_cast<size_t>(i)] == 1) ++m_learningModuleIndex;
  }
  return count;
}

// Ends the playback early: m_currentPresentation stays loaded and no results are written, unlike
// the end reached in Update. Outside Playing it returns at once, so a second call does not fire
// the stop callback again.
void PresentationManager::StopPlaying(bool pendingPlay) {
  if (m_state != Playing) return;
  m_pendingPlay = pendingPlay;
  m_state = Idle;
  m_orderIndex = 0;
  m_narrationIndex = 0;
  m_learningModuleIndex = 0;
  if (SupplementalFileManager* files = m_core ? m_core->GetSupplementalFileManager() : nullptr)
    files->SetSlideIndex(-1);
  if (LearningModuleState* learning = m_core ? m_core->GetLearningModuleState() : nullptr) learning->Stop();
  FireCallback(m_stopCallback);
}

void PresentationManager::Update() {
  if (m_state != Playing) return;
  const NarrationPlayer* player = m_core ? m_core->GetNarrationPlayer() : nullptr;
  const LearningModuleState* learning = m_core ? m_core->GetLearningModuleState() : nullptr;
  // A paused narration is not Idle either, so the presentation waits with it.
  if (player && player->GetState() != NarrationPlayer::Idle) return;
  if (learning && learning->IsRunning()) return;

  // The kind must be read before m_orderIndex moves, because CurrentKind looks up the entry at
  // that index. With the order 0, 1, 0, the end of the module raises m_learningModuleIndex to 1
  // and m_orderIndex to 2, while m_narrationIndex stays at 1, the second narration.
  const int kind = CurrentKind();
  if (kind == 0) ++m_narrationIndex;
  if (kind == 1) ++m_learningModuleIndex;
  ++m_orderIndex;
  const bool remaining =
      UsesOrder() ? static_cast<size_t>(m_orderIndex) < m_currentPresentation.presentationOrder.size()
                  : static_cast<size_t>(m_narrationIndex) < m_currentPresentation.narrations.size();
  if (remaining) {
    StartCurrentPresentationItem();
  } else {
    ExportResults();
    // After this the item count and the total duration read 0; another play has to load its file
    // again.
    m_currentPresentation = PresentationFile();
    m_state = Idle;
    EndCapture();
  }
  // Fires for the next item and for the end alike, after the indexes and m_state have their new
  // values.
  FireCallback(m_highlightCallback);
}

void PresentationManager::EndCapture() {
  KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  // A playback that is not being filmed leaves here. Past this test m_core is known to be set,
  // because keyFrames came from it.
  if (!keyFrames || !keyFrames->GetIsCapturing()) return;
  if (CaptureManager* capture = m_core->GetCaptureManager()) {
    if (const std::shared_ptr<CaptureReciever> receiver = capture->GetCaptureReceiver()) receiver->SetEndTime(0);
  }
  if (SupplementalFileManager* files = m_core->GetSupplementalFileManager()) files->SetDisplayImage(std::string());
}

std::string PresentationManager::FormatElapsedTime(double seconds) {
  // NaN, infinity and negative times become 0, and the cap below comes before the cast because
  // converting a double beyond the integer's range is undefined. 3725.4 rounds to 3725 and prints
  // as 01:02:05; 360000 prints as 100:00:00, since the hours may take more than two digits.
  const double rounded = std::isfinite(seconds) && seconds > 0.0 ? std::round(seconds) : 0.0;
  // Beyond a century of seconds the figure means nothing; keep it printable.
  const long long total = rounded < 3.0e9 ? static_cast<long long>(rounded) : 3000000000LL;
  char text[64];
  std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
  return text;
}

std::string PresentationManager::FormatResults(const LearningModule& module) {
  std::string csv = kResultsHeader;
  for (const LearningModule::ExerciseInfo& info : module.GetExercises()) {
    if (!info.exercise) continue;
    const IExercise::Results results = info.exercise->GetResults();
    // The line break goes before each row, so the text ends without one, and a module without
    // exercises gives the header alone.
    csv += "\n";
    // The fields must follow the column order of kResultsHeader. The time needs no quoting because
    // it consists of digits and colons.
    csv += ResultsCsvField(results.explanation) + ",";
    csv += std::string(info.exercise->GetIsCompleted() ? "Yes" : "No") + ",";
    csv += FormatElapsedTime(results.elapsedTimeSeconds) + ",";
    csv += ResultsCsvField(results.selectedAnswer) + ",";
    csv += ResultsCsvField(results.correctAnswer) + ",";
    csv += std::to_string(results.earnedPoints) + ",";
    csv += std::to_string(results.possiblePoints);
  }
  return csv;
}

void PresentationManager::ExportResults() {
  // A presentation without a module leaves the results of the last one.
  if (!m_moduleRan) return;
  // Cleared before the steps that can fail, so one playback tries to write its results once.
  m_moduleRan = false;
  const LearningModuleState* learning = m_core ? m_core->GetLearningModuleState() : nullptr;
  if (!learning) return;
  const fs::path folder = QX::Location::GetFolder(QX::Location::Documents);
  if (folder.empty() || !QX::FileSystem::MkDirs(folder)) {
    LOG_WITH_POSITION(LOG_ERROR, "No folder for %s could be made.", kResultsFile);
    return;
  }
  datalibraries::detail::ReplaceFile(folder / kResultsFile, FormatResults(learning->GetCurrentLearningModule()));
}

std::vector<std::string> PresentationManager::CheckProjects(const std::string& name) {
  std::vector<std::string> missing;
  const fs::path path = FindLibraryPresentation(name);
  if (path.empty()) return missing;
  // Reads into a local record, so a check during playback leaves m_currentPresentation alone.
  const PresentationFile presentation = ReadPresentationFile(path, QX::Location::WorkingDir);
  const VolumeLibrary* volumes = m_core ? m_core->GetVolumeLibrary() : nullptr;
  for (const PresentationFile::NarrationProject& project : presentation.projects) {
    // Projects are looked up by hash but reported by name; a result with an empty name counts as
    // not found. Without a volume library each project counts as missing.
    if (!volumes || volumes->GetProjectByHash(project.hash).name.empty()) missing.push_back(project.name);
  }
  if (!missing.empty()) {
    if (HUD* hud = m_core ? m_core->GetHUD() : nullptr) hud->ShowWarning(kMissingProjects, kWarningMs);
  }
  return missing;
}

int PresentationManager::GetCurrentPresentationNumberOfItems() const {
  return static_cast<int>(UsesOrder() ? m_currentPresentation.presentationOrder.size()
                                      : m_currentPresentation.narrations.size());
}

int PresentationManager::GetPresentationIndex() const { return UsesOrder() ? m_orderIndex : m_narrationIndex; }

namespace {

int SumNarrationDurations(const PresentationFile& presentation) {
  // Summed in 64 bits and clamped, since durations from a file can exceed int together: two of
  // 2000000000 give 2147483647.
  long long sum = 0;
  for (const PresentationFile::Narration& narration : presentation.narrations) sum += narration.narrationDurationSeconds;
  return static_cast<int>(std::clamp<long long>(sum, INT32_MIN, INT32_MAX));
}

}  // namespace

int PresentationManager::GetCurrentPlayingPresentationDuration() const { return SumNarrationDurations(m_currentPresentation); }

int PresentationManager::GetPresentationDuration(const std::string& name) const {
  // A name is one file of the presentation folder, never a path.
  if (name.empty() || NarrationLibrary::SafeName(name) != name) {
    // A name that SafeName would change is refused rather than corrected, so the answer cannot
    // belong to a different file.
    LOG_WITH_POSITION(LOG_ERROR, "\"%s\" is not a presentation name.", name.c_str());
    return 0;
  }
  const fs::path relative = fs::path(PresentationLibrary::kFolder) / (name + PresentationLibrary::kExtension);
  if (!QX::FileSystem::IsFile(relative, QX::Location::ProgramData)) return 0;
  return SumNarrationDurations(ReadPresentationFile(relative, QX::Location::ProgramData));
}

float PresentationManager::GetElapsedPresentationTime(const std::string& narrationName) const {
  // Adds durations in file order until the name is met: with 10, 20 and 30 seconds, the third
  // narration gives 30. Learning modules add nothing.
  double sum = 0.0;
  for (const PresentationFile::Narration& narration : m_currentPresentation.narrations) {
    if (narration.narrationName == narrationName) break;
    sum += narration.narrationDurationSeconds;
  }
  return static_cast<float>(sum);
}

void PresentationManager::RecordVideo(const std::string& name) {
  KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  CaptureManager* capture = m_core ? m_core->GetCaptureManager() : nullptr;
  if (!keyFrames || !capture) {
    LOG_WITH_POSITION(LOG_ERROR, "Presentations cannot be filmed in this session.");
    return;
  }
  keyFrames->SetPlayKeyFrameSequence(false);
  // The name comes from the presentation or the host: one file of the Videos folder.
  std::string base = NarrationLibrary::SafeName(name.empty() ? m_currentPresentation.header.title : name);
  // SafeName can leave nothing of the text, and the film still needs a file name.
  if (base.empty()) base = "Presentation";
  const std::string stemBase =
      QX::FileSystem::GetAbsolutePath(QX::FileSystem::Path(base), QX::Location::UserVideos).string();
  std::string stem = stemBase;
  // If Tour.mp4 and Tour2.mp4 exist, the stem goes from Tour to Tour2 to Tour3 and stops there.
  // The bound on n keeps the search finite.
  for (int n = 2; QX::FileSystem::IsFile(stem + ".mp4", QX::Location::WorkingDir) && n < 100000; ++n)
    stem = stemBase + std::to_string(n);
  // The configured value is the height. At 1080 a normal film is 1920 x 1080 and a stereo one 1080
  // x 1080; multiplying by 16 before dividing by 9 matters, as 16 / 9 alone would be 1 in
  // integers.
  const int r = ConfigManager::GetVariable<int>("videoCaptureResolution");
  const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
  const glm::ivec2 size =
      (mode == "Stereo for PC" || mode == "Stereo for Phone") ? glm::ivec2(r, r) : glm::ivec2(r * 16 / 9, r);
  auto receiver = std::make_shared<KeyFrameCaptureReceiver>(stem, size, 2147483647, m_core);
  m_videoPath = stem;
  // The receiver is handed over before the start is requested, so that it is in place when
  // capturing begins.
  capture->SetReciever(receiver);
  keyFrames->SetShouldStartCapture(true);
}

void PresentationManager::UpdatePresentationOverview() { FireCallback(m_overviewCallback); }

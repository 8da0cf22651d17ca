// The eight commands of the local message socket. Everything that touches
// the session (projects, library, card manager, confetti) runs on the frame
// thread; the listener thread only checks the request and waits.
#include <json/json.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/shadersettinglibrary.h"
#include "datalibraries/volumelibrary.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/directorydescription.h"
#include "foundation/voxels/imageprocessing/filters/readerfilters.h"
#include "foundation/voxels/readerfactories.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "ipc/remotecommand.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "multiplayer/serversecretaryrelay.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/projectimplinterface.h"
#include "projectfileio/projectio.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "statesync/stateprocessorregister.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/confettimanager.h"

namespace fs = std::filesystem;

namespace {

// A single space stands for "none": PlayPresentationCommand takes it as a request to stop, and
// JoinByAccessCodeCommand as a request to leave the server. Both test for it before looking the
// name or code up, so it is not reported as unknown.
constexpr const char* kNoName = " ";
// How long an open request waits for the frame thread to open the project.
constexpr auto kOpenTimeout = std::chrono::seconds(120);
// A settings file is a 32-bit length and that much JSON text.
constexpr uint64_t kMaxSettingsBytes = 64ull << 20;

// Adds the quotes only; quotes already inside the text are not escaped, so the result is meant for
// reply messages and not for parsing.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

fs::path ProgramDataFolder() { return QX::Location::GetFolder(QX::Location::ProgramData); }

// An absolute setting is used as it stands, while a relative one is placed under the program data
// folder: "work/projects" becomes <program data>/work/projects. CreateProjectCommand resolves its
// destination against this root.
fs::path ProjectsRoot() {
  const fs::path setting = ConfigManager::GetVariable<std::string>("projectsFolder");
  return setting.is_absolute() ? setting : ProgramDataFolder() / setting;
}

// Import and export both resolve the requested path against this folder, so a file written by one
// can be named the same way to the other.
fs::path ShaderSettingsFolder() { return ProgramDataFolder() / "shaderSettings"; }

VoxelProject* CurrentVolume(Core* core) { return BaseProject::ToVoxelProject(core->GetProject()); }

// ---------------------------------------------------------------------------

class OpenProjectCommand : public RemoteCommand {
 public:
  using RemoteCommand::RemoteCommand;
  // Opens one project, or two together. The listener thread reads the names and sets the deadline;
  // the frame thread checks both names and starts the restore, and the callback of RestoreState
  // sends the closing reply once the outcome is known.
  void Execute(const char* payload, size_t length) override {
    std::vector<std::string> fields;
    if (!ReadFields(payload, length, 1, fields)) return;
    const std::string first = fields[0];
    // One field is required and a second is optional, so the number of fields decides whether a
    // second project was asked for, not whether its name is empty.
    const bool hasSecond = fields.size() > 1;
    const std::string second = hasSecond ? fields[1] : std::string();
    // The closing reply depends on a callback that comes after Execute has returned, so the
    // deadline bounds the wait and names the project in its message.
    SetDeadline(kOpenTimeout, "Timed out waiting for project " + first + " to open.");
    // The restore callback can run after both Execute and the frame-thread lambda have ended. It
    // therefore holds a shared pointer to the command and its own copies of the names.
    std::shared_ptr<RemoteCommand> self = shared_from_this();
    RunOnMainThread([this, self, first, second, hasSecond] {
      VolumeLibrary* library = m_core->GetVolumeLibrary();
      CardManager* cards = m_core->GetCardManager();
      if (!library || !cards) {
        Finish("Projects cannot be opened in this session.");
        return;
      }
      if (!library->HasEntry(first)) {
        Finish("No project named " + first + " was found.");
        return;
      }
      // Both names are checked before RestoreState is called, so a misspelt second name leaves the
      // session as it was instead of opening half of the request.
      if (hasSecond && !library->HasEntry(second)) {
        Finish("No project named " + second + " was found.");
        return;
      }
      CardRecord card;
      card.m_projectName = first;
      // Without a second project the card carries a line break as its second name and m_has_2 is
      // false, while RestoreState itself receives the empty string in second.
      card.m_projectName_2 = hasSecond ? second : "\n";
      card.m_has_2 = hasSecond;
      cards->RestoreState(card, second, [self, first, second, hasSecond](bool opened) {
        if (!opened) {
          self->Finish("Could not open project " + first + ".");
          return;
        }
        self->Finish("Opened project " + first + (hasSecond ? "and project " + second : std::string()) + ".");
      });
    });
  }
};

// ---------------------------------------------------------------------------

class CreateProjectCommand : public RemoteCommand {
 public:
  using RemoteCommand::RemoteCommand;
  // Creates a volume project from image files in three stages: this method checks the request on
  // the listener thread, Convert writes the files on a pool worker, and AddToLibrary registers the
  // result on the frame thread. A failed check ends the command before the next stage starts.
  void Execute(const char* payload, size_t length) override {
    std::vector<std::string> fields;
    if (!ReadFields(payload, length, 5, fields)) return;
    const std::string source = fields[0];
    const std::string folderText = fields[1];
    const std::string name = fields[2];
    // Only the exact text "8" asks for the reduction to 8-bit; anything else, such as "16" or an
    // empty field, keeps the data type of the source.
    const bool eightBit = fields[3] == "8";
    const std::string voxelSize = fields[4];

    // The name becomes both a folder and the stem of the block file: "scan" gives scan/scan.vxg
    // under the destination. A name with folders in it would place these somewhere other than the
    // checked destination.
    if (!QX::FileSystem::IsPlainName(name)) {
      Finish("The project name " + Quoted(name) + " must be a plain name, without folders.");
      return;
    }
    const fs::path root = ProjectsRoot();
    fs::path folder;
    if (!QX::FileSystem::ResolveInside(root, folderText, folder)) {
      Finish("The destination " + Quoted(folderText) + " must be a relative folder inside the projects folder.");
      return;
    }
    std::error_code error;
    // symlink_status looks at the entry itself and does not follow links, so a link whose target
    // is gone also counts as an existing name.
    if (fs::exists(fs::symlink_status(folder / name, error))) {
      Finish("A project folder " + Quoted(name) + " already exists there; nothing was changed.");
      return;
    }
    if (!fs::is_regular_file(source, error)) {
      Finish("The file at " + Quoted(source) + " could not be found.");
      return;
    }
    DirectoryDescription description;
    // The request names a single file; the description built from it supplies the whole list of
    // files that belong to the project.
    description.InspectByReferenceFile(source, false);
    // Convert reads its input through OpenTIFFs, so any other type has to be turned away here,
    // before a worker is started.
    if (description.GetFileType() != DirectoryDescription::TIFF) {
      Finish("The format of the specified files is not yet supported for project creation.");
      return;
    }
    const std::vector<std::string> files = description.GetFileList();
    PushReply("Found " + std::to_string(files.size()) + " file(s) from which to create the project.");

    std::shared_ptr<RemoteCommand> self = shared_from_this();
    // The task captures self so that the command outlives Execute, and copies of the checked
    // values because the locals are gone when the worker runs. The last argument turns a failure
    // reported by the task manager into the closing reply, so the waiting client still gets an
    // answer.
    TaskManager::GetInstance()->AddTask(new TaskManager::Task(
        [this, self, folder, name, files, eightBit, voxelSize](std::function<void()>&) {
          Convert(folder, name, files, eightBit, voxelSize);
        },
        nullptr, [self](const std::string& why) { self->Finish("Failed to create project: " + why); }));
  }

 private:
  // On a pool worker: the files only; the library and the refresh go to the
  // frame thread.
  void Convert(const fs::path& folder, const std::string& name, const std::vector<std::string>& files, bool eightBit,
               const std::string& voxelSize) {
    // One error code serves the calls below so that they do not throw. A folder that could not be
    // created shows up at the latest as a missing block file after CreateProject.
    std::error_code error;
    fs::create_directories(folder, error);
    // The same test ran in Execute, but the task may have waited in the pool meanwhile and another
    // request may have taken the name, so it is repeated just before anything is created.
    if (fs::exists(fs::symlink_status(folder / name, error))) {
      Finish("A project folder " + Quoted(name) + " already exists there; nothing was changed.");
      return;
    }
    // Declared outside the block because the library entry needs it after the project, input and
    // driver have been destroyed. Their handles have to be gone before the project is announced
    // and possibly opened again to set its voxel size.
    std::string dataType;
    {
      ProjectIO::Project project = ProjectIO::CreateProject(folder, name, false);
      // A refused creation leaves no block file.
      if (!fs::is_regular_file(folder / name / (name + ".vxg"), error)) {
        Finish("Failed to create project: the project " + Quoted(name) + " could not be created.");
        return;
      }
      DataProvider input = OpenTIFFs(files, false);
      dataType = ProjectIO::GetDataTypeAsString(input.GetDataType());
      if (eightBit) {
        input = ConvertTo8Bit(input);
        PushReply("Marked for downsampling to 8-bit.");
      }
      ConversionDriver driver(false);
      driver.SetInput(input);
      driver.SetOutput(project);
      // The conversion runs on the driver's own thread, and this worker polls it about every 20 ms
      // to pass progress on to the client.
      driver.StartAsynchronous();
      int reported = 0;
      for (;;) {
        const float percentage = driver.GetPercentage();
        const int whole = static_cast<int>(percentage);
        // A message goes out only when the whole percentage changes: 12.3 followed by 12.9 gives
        // one line, and a jump from 12.9 to 15.1 goes straight to 15. Since reported starts at 0,
        // there is no line for 0%.
        if (whole != reported && !driver.HasFailed()) {
          reported = whole;
          PushReply("Creating project: " + std::to_string(whole) + "% complete...");
        }
        // Failure is tested before completion, so a driver that reports both 100% and an error
        // ends as a failure and no library entry is made.
        if (driver.HasFailed()) {
          Finish("Failed to create project: " + driver.GetLastError());
          return;
        }
        // Uses the value read at the top of this round, so the line for 100% has already been sent
        // when the loop ends.
        if (percentage >= 100.0f) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The last handle waits for the driver's thread.
    }
    PushReply("Finished creating project.");

    VolumeLibrary::LibraryEntry entry;
    entry.type = VolumeLibrary::DENSE;
    entry.path = (folder / name / (name + ".vxg")).string();
    entry.name = name;
    entry.dataType = dataType;
    // The entry is filled in on the worker and copied into the lambda; the library and the card
    // manager are then touched on the frame thread.
    RunOnMainThread([this, entry, voxelSize] { AddToLibrary(entry, voxelSize); });
  }

  // Frame thread.
  void AddToLibrary(const VolumeLibrary::LibraryEntry& entry, const std::string& voxelSize) {
    // By now the project is on disk, so each early exit in this method ends the command but leaves
    // the created project in place.
    VolumeLibrary* library = m_core->GetVolumeLibrary();
    if (!library) {
      Finish("The project was created, but this session has no volume library.");
      return;
    }
    library->PutEntry(entry, "", true);
    PushReply("Added project " + Quoted(entry.name) + " to library.");
    // An empty field means that no voxel size was given, and the project keeps the one it was
    // created with.
    if (!voxelSize.empty()) {
      std::vector<std::string> parts;
      size_t start = 0;
      // Splits at each comma and keeps empty pieces: "1,,3" gives "1", "" and "3", so the gap is
      // refused below instead of the later numbers moving up. The last piece has no comma after it
      // and ends the loop.
      for (;;) {
        const size_t comma = voxelSize.find(',', start);
        parts.push_back(voxelSize.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // Too few parts are refused, while extra ones are ignored: "1,2" fails, and "1,2,3,4" uses
      // the first three.
      if (parts.size() < 3) {
        Finish("Voxel size was not applied; not enough comma-separated dimensions were found.");
        return;
      }
      float size[3] = {0.0f, 0.0f, 0.0f};
      for (int i = 0; i < 3; ++i) {
        const std::string& part = parts[static_cast<size_t>(i)];
        const char* end = part.data() + part.size();
        const auto parsed = std::from_chars(part.data(), end, size[i]);
        // from_chars skips no leading blanks and stops at the first character it cannot use, so
        // comparing ptr with the end refuses " 2" and "0.5mm". It also accepts "inf" and "nan",
        // which is why the value must be finite as well as positive.
        if (part.empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(size[i]) || size[i] <= 0.0f) {
          Finish("Voxel size was not applied; " + Quoted(part) + " is not a positive number.");
          return;
        }
      }
      // The handle used for the conversion was released in Convert, so the project is opened again
      // from the path in its entry. All three numbers have been checked by then, so no partial
      // size is written.
      ProjectIO::Project project = ProjectIO::OpenProject(entry.path);
      if (project.GetStatus() == ProjectIO::PS_INVALID) {
        Finish("Voxel size was not applied; the project could not be opened.");
        return;
      }
      project.SetVoxelSize(glm::vec3(size[0], size[1], size[2]));
      PushReply("Voxel size set to (" + parts[0] + ", " + parts[1] + ", " + parts[2] + ").");
      // Closed before the card manager refreshes its tree, so that the change is finished by the
      // time the list is rebuilt.
      project.Close();
    }
    if (CardManager* cards = m_core->GetCardManager()) cards->RefreshProjectTreeView();
    // The earlier progress replies have told the outcome, so the command ends without a text of
    // its own.
    Finish();
  }
};

// ---------------------------------------------------------------------------

// Import and export move the open volume project's render settings.
class ShaderSettingsCommand : public RemoteCommand {
 public:
  using RemoteCommand::RemoteCommand;

 protected:
  // The open volume project, or null after the reply saying why there is none.
  VoxelProject* SettingsProject(const std::string& verb) {
    VoxelProject* project = CurrentVolume(m_core);
    // Tells two cases apart for the reply: nothing is open, or something is open that is not a
    // volume with render schemes. Callers stop on null without replying again.
    if (!m_core->GetProject()) {
      Finish("Cannot " + verb + " shader settings because no project is open.");
      return nullptr;
    }
    if (!project || !project->GetRenderSchemes()) {
      Finish("Cannot " + verb + " shader settings because the open project is not a volume.");
      return nullptr;
    }
    return project;
  }
};

// Loads a settings file into the render schemes of the open volume. The path is checked on the
// listener thread; the file is read and applied on the frame thread, and the schemes are untouched
// until the JSON has been parsed.
class ImportShaderSettingsCommand : public ShaderSettingsCommand {
 public:
  using ShaderSettingsCommand::ShaderSettingsCommand;
  void Execute(const char* payload, size_t length) override {
    std::string text;
    if (!ReadText(payload, length, text)) return;
    fs::path path;
    // An empty text is refused separately, as it would name the settings folder itself and not a
    // file in it.
    if (text.empty() || !QX::FileSystem::ResolveInside(ShaderSettingsFolder(), text, path)) {
      Finish("Could not open shader settings JSON file at " + Quoted(text) +
             ": it must be a relative path inside the shader settings folder.");
      return;
    }
    RunOnMainThread([this, text, path] {
      VoxelProject* project = SettingsProject("import");
      if (!project) return;
      std::error_code error;
      // Refuses folders and other entries that are not regular files before a stream is opened on
      // them.
      if (!fs::is_regular_file(path, error)) {
        Finish("Could not open shader settings JSON file at " + Quoted(text) + ".");
        return;
      }
      std::ifstream file(path, std::ios::binary);
      std::ostringstream content;
      content << file.rdbuf();
      const std::string bytes = content.str();
      uint32_t size = 0;
      if (bytes.size() >= 4) std::memcpy(&size, bytes.data(), 4);  // little-endian hosts only
      // The order matters: with fewer than 4 bytes the subtraction would wrap to a huge number, so
      // that case is tested first. A file of 10 bytes may claim up to 6 bytes of text; a prefix of
      // 7 is refused.
      if (bytes.size() < 4 || size > bytes.size() - 4 || size > kMaxSettingsBytes) {
        Finish("The shader settings file " + Quoted(text) + " is shorter than its length prefix.");
        return;
      }
      Json::Value document;
      Json::CharReaderBuilder builder;
      std::string errors;
      // Only the announced number of bytes after the prefix is parsed, so bytes behind the text do
      // not reach the JSON reader.
      if (!QX::ParseJson(builder, std::string_view(bytes).substr(4, size), document, &errors)) {
        Finish("The shader settings file " + Quoted(text) + " does not hold JSON.");
        return;
      }
      project->GetRenderSchemes()->Deserialize(document);
      Finish("Loaded shader settings from " + Quoted(text) + ".");
    });
  }
};

// Writes the render schemes of the open volume as a length prefix and JSON text, the layout
// ImportShaderSettingsCommand reads. It replaces an existing file only if that file already has
// this layout.
class ExportShaderSettingsCommand : public ShaderSettingsCommand {
 public:
  using ShaderSettingsCommand::ShaderSettingsCommand;
  void Execute(const char* payload, size_t length) override {
    std::string text;
    if (!ReadText(payload, length, text)) return;
    fs::path path;
    // A path that ends in a separator has an empty file name; it names a folder and cannot be
    // written as a file.
    if (text.empty() || !QX::FileSystem::ResolveInside(ShaderSettingsFolder(), text, path) || path.filename().empty()) {
      Finish("Could not open file " + Quoted(text) +
             " for writing: it must be a relative path inside the shader settings folder.");
      return;
    }
    // The shader-setting library keeps its list in the same folder.
    std::error_code error;
    // weakly_canonical also resolves a path whose last parts do not exist, so the comparison works
    // before the library has written its list.
    if (path == fs::weakly_canonical(ShaderSettingLibrary::RecordFile(), error)) {
      Finish("Could not open file " + Quoted(text) + " for writing: it is the shader setting library's list.");
      return;
    }
    RunOnMainThread([this, text, path] {
      VoxelProject* project = SettingsProject("export");
      if (!project) return;
      std::error_code error;
      // The status is taken without following links. An existing link is thus no regular file for
      // IsSettingsFile, and the export refuses it instead of writing to the link's target.
      const fs::file_status status = fs::symlink_status(path, error);
      if (fs::exists(status) && !IsSettingsFile(path, status)) {
        Finish("Could not open file " + Quoted(text) + " for writing: it is not a shader settings file.");
        return;
      }
      const std::string json = Json::FastWriter().write(project->GetRenderSchemes()->Serialize());
      const uint32_t size = static_cast<uint32_t>(json.size());
      std::string bytes(4, '\0');
      std::memcpy(bytes.data(), &size, 4);  // little-endian hosts only
      // The prefix counts the text alone, without its own 4 bytes: 100 bytes of JSON make a file
      // of 104 bytes.
      bytes += json;
      // The requested path may name subfolders that do not exist yet. An error here is not
      // examined, since the write below then fails and gives the reply.
      fs::create_directories(path.parent_path(), error);
      if (SWCP::detail::ReplaceFileContent(path.string(), bytes) != SWCP::detail::WriteResult::Written) {
        Finish("Could not open file " + Quoted(text) + " for writing.");
        return;
      }
      Finish("Exported shader settings to " + Quoted(text) + ".");
    });
  }

 private:
  // A regular file whose length prefix matches its size: one this command wrote.
  static bool IsSettingsFile(const fs::path& path, const fs::file_status& status) {
    // The status comes from the caller, who took it without following links, so a link is turned
    // away before the file is opened.
    if (!fs::is_regular_file(status)) return false;
    std::error_code error;
    const uintmax_t fileSize = fs::file_size(path, error);
    if (error || fileSize < 4) return false;
    std::ifstream file(path, std::ios::binary);
    uint32_t size = 0;
    file.read(reinterpret_cast<char*>(&size), 4);
    // The sum is made in the wider type, as a prefix close to the 32-bit limit would wrap and
    // could match a small file. The stream is tested too, so a failed read does not count as a
    // prefix of 0.
    return file && uintmax_t(size) + 4 == fileSize;
  }
};

// ---------------------------------------------------------------------------

class RefreshProjectListCommand : public RemoteCommand {
 public:
  using RemoteCommand::RemoteCommand;
  void Execute(const char*, size_t) override {
    RunOnMainThread([this] {
      if (CardManager* cards = m_core->GetCardManager()) cards->RefreshProjectTreeView();
      Finish("Refreshed project list.");
    });
  }
};

// Starts a presentation by name, or with kNoName just stops the running one. An unknown name is
// refused before the frame thread is asked, so a misspelling does not interrupt what is playing.
class PlayPresentationCommand : public RemoteCommand {
 public:
  using RemoteCommand::RemoteCommand;
  void Execute(const char* payload, size_t length) override {
    std::vector<std::string> fields;
    if (!ReadFields(payload, length, 1, fields)) return;
    const std::string name = fields[0];
    PresentationLibrary* library = m_core->GetPresentationLibrary();
    if (name != kNoName && (!library || !library->HasFile(name + PresentationLibrary::kExtension))) {
      Finish("No presentation named " + name + " was found.");
      return;
    }
    RunOnMainThread([this, name] {
      PresentationManager* presentations = m_core->GetPresentationManager();
      if (!presentations) {
        Finish("Presentations cannot be played in this session.");
        return;
      }
      // Whatever is playing is stopped first, with its narration, both for a plain stop request
      // and before another presentation starts. In the idle state neither call is made.
      if (presentations->GetState() != PresentationManager::Idle) {
        presentations->StopPlaying(false);
        if (NarrationPlayer* player = m_core->GetNarrationPlayer()) player->StopPlaying();
        PushReply("The current presentation is stopped.");
      }
      if (name == kNoName) {
        Finish();
        return;
      }
      // The reply reports whether playback started; the command does not wait for the presentation
      // to end.
      Finish(presentations->PlayPresentation(name, 0) ? "Started playing presentation " + name
                                                      : "Failed to play " + name);
    });
  }
};

// Joins the server behind an access code, or with kNoName leaves the present one. Code, room and
// compatibility are checked before the frame thread is asked, so a failed lookup keeps an existing
// connection.
class JoinByAccessCodeCommand : public RemoteCommand {
 public:
  using RemoteCommand::RemoteCommand;
  void Execute(const char* payload, size_t length) override {
    std::vector<std::string> fields;
    if (!ReadFields(payload, length, 1, fields)) return;
    const std::string code = fields[0];
    ServerInfo server;
    if (code != kNoName) {
      if (!ServerSecretaryRelay::IsValidAccessCode(code)) {
        Finish("Invalid access code: " + code);
        return;
      }
      // The lookup runs on the listener thread, so the frame thread does not wait for it. A result
      // named "DNE" means that no room was found.
      server = ServerSecretaryRelay::FindPrivateRoom(code);
      if (server.name == "DNE") {
        Finish("Could not find a server with access code: " + code);
        return;
      }
      // The hash must equal that of this program's own state processors; a server with another set
      // is refused before any connection is attempted.
      if (server.procHash != StateProcessorRegister::GetProcessorHash()) {
        Finish("This version of Voxenta is not compatible with the selected server.");
        return;
      }
    }
    RunOnMainThread([this, code, server] {
      MultiplayerClient* client = m_core->GetMultiplayerClient();
      if (!client) {
        Finish("This session has no multiplayer client.");
        return;
      }
      // A client in any other state, including one still connecting, is disconnected and shut down
      // first, so that the Init and Connect below start from the disconnected state.
      if (client->GetState() != MultiplayerClient::Disconnected) {
        client->Disconnect();
        client->Deinit();
      }
      if (code == kNoName) {
        Finish("Disconnecting from multiplayer server.");
        return;
      }
      client->Init();
      client->Connect(server, std::string());
      // Sent as soon as Connect returns, so it confirms the attempt and not an established
      // connection.
      Finish("Connecting to the selected server.");
    });
  }
};

class ConfettiCommand : public RemoteCommand {
 public:
  using RemoteCommand::RemoteCommand;
  void Execute(const char* payload, size_t length) override {
    std::vector<std::string> fields;
    if (!ReadFields(payload, length, 1, fields)) return;
    const std::string& count = fields[0];
    // all_of is true for an empty text, hence the separate test. Signs, blanks and decimals are
    // refused, so "-3", "+5" and "1.5" get the error reply.
    if (count.empty() ||
        !std::all_of(count.begin(), count.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      Finish("Invalid argument for shooting confetti.");
      return;
    }
    uint64_t n = 0;
    const auto parsed = std::from_chars(count.data(), count.data() + count.size(), n);
    // Only digits: a number too large for the type is simply many.
    if (parsed.ec == std::errc::result_out_of_range) n = 50;
    // Keeps the work of one frame bounded: 0 becomes 1, 7 stays 7 and 900 becomes 50. On overflow
    // from_chars leaves n at 0, which would give a single burst without the line above.
    const int bursts = static_cast<int>(std::clamp<uint64_t>(n, 1, 50));
    RunOnMainThread([this, bursts] {
      ConfettiManager* confetti = m_core->GetConfettiManager();
      if (!confetti) {
        Finish("Confetti cannot be shot in this session.");
        return;
      }
      for (int i = 0; i < bursts; ++i) confetti->SpawnBorderBurst();
      Finish("Shooting confetti.");
    });
  }
};

}  // namespace

// The numbers are what clients send, so a command must keep its number and new ones need unused
// values. The objects are made with make_shared because commands call shared_from_this, which
// needs an owning shared pointer. An unknown type gives null, which the caller has to handle.
std::shared_ptr<RemoteCommand> CreateRemoteCommand(uint32_t type, Core* core) {
  switch (type) {
    case 0: return std::make_shared<OpenProjectCommand>(core);
    case 1: return std::make_shared<CreateProjectCommand>(core);
    case 2: return std::make_shared<ImportShaderSettingsCommand>(core);
    case 3: return std::make_shared<ExportShaderSettingsCommand>(core);
    case 4: return std::make_shared<RefreshProjectListCommand>(core);
    case 5: return std::make_shared<PlayPresentationCommand>(core);
    case 6: return std::make_shared<JoinByAccessCodeCommand>(core);
    case 7: return std::make_shared<ConfettiCommand>(core);
    default: return nullptr;
  }
}

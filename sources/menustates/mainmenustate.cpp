/*
 * Lists the library's folders and volume projects, or the presentations, and opens what is
 * clicked. Handlers for GUI, voice and folder actions mostly just change settings or members and
 * set m_listDirty; the next Update then runs RebuildList, which collects, sorts and lays out the
 * rows and refills the alphabet bar. Thumbnails arrive later through tasks, which compare
 * s_listGeneration with the value they captured before they touch a widget. Clicking a project
 * opens it through OpenIntoViewer, or in select mode fills one of two slots that OpenProjectPair
 * opens together.
 */
#include "menustates/mainmenustate.h"

#include <epoxy/gl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/volumelibrary.h"
#include "menustates/configmenustate.h"
#include "menustates/densevoxelviewerstate.h"
#include "menustates/helpmenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/thumbnailtexture.h"
#include "multiplayer/multiplayerclient.h"
#include "platform/filedialog.h"
#include "presentations/presentationmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "taskmanager/taskmanager.h"
#include "virtualdisplay/virtualdisplay.h"

// Shared by all instances and raised by each list rebuild and by the destructor. A thumbnail task
// holds a raw widget pointer, and a changed number is its only sign that the widget may be gone.
uint64_t MainMenuState::s_listGeneration = 0;

namespace {

constexpr char kLayout[] = "MainMenu.xml";
constexpr char kItemLayout[] = "MainMenuButtonTemplate.xml";
constexpr char kLetterLayout[] = "AlphabetButtonTemplate.xml";
constexpr char kDefaultIcon[] = "defaultProjectThumbnail.pvr";
constexpr int kMainMenuRuleSet = 1;
constexpr char kSeparator = '\\';

const char* IconOf(MainMenuItemKind kind) {
  switch (kind) {
    case Presentation:
      return "vxGuy.pvr";
    case Folder:
      return "folderClosed.pvr";
    case SyncedFolder:
      return "folderClosedSynced.pvr";
    default:
      return kDefaultIcon;
  }
}

bool IsFolder(MainMenuItemKind kind) { return kind == Folder || kind == SyncedFolder; }

// Library folder text: the part before the last separator, and after it.
std::string ParentOf(const std::string& folder) {
  // "Brain\Mouse" gives "Brain", and a folder without a separator gives "", which is how the root
  // is written in m_currentFolder.
  const size_t cut = folder.rfind(kSeparator);
  return cut == std::string::npos ? std::string() : folder.substr(0, cut);
}
std::string LastLevelOf(const std::string& folder) {
  const size_t cut = folder.rfind(kSeparator);
  return cut == std::string::npos ? folder : folder.substr(cut + 1);
}

// Comma-separated; adjacent commas are one separator, an empty setting or a
// comma at either end gives an empty keyword (which matches every entry).
std::vector<std::string> SplitKeywords(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    // "a,,b" gives "a" and "b", because the empty word in the middle is skipped; ",a" gives "" and
    // "a", because the first word is kept even when empty.
    const size_t comma = text.find(',', start);
    const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!word.empty() || words.empty() || comma == std::string::npos) words.push_back(word);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return words;
}

// The imaging modalities of the spoken filter: full name and abbreviation.
struct Modality {
  const char* name;
  const char* abbreviation;
};
constexpr Modality kModalities[] = {
    {"computed tomography", "CT"}, {"confocal", "CM"},   {"light sheet", "LLS"}, {"magnetic resonance imaging", "MRI"},
    {"two photon", "2P"},          {"electron microscopy", "EM"},
};
constexpr char kOtherModality[] = "other";

// The full name of the modality a spoken word names; "other"; "" for none.
std::string ModalityNamed(const std::string& word) {
  // Returns the full name for an abbreviation too, so "CT" and "computed tomography" become the
  // same entry in m_hiddenModalities. The match is exact, including case.
  if (word == kOtherModality) return word;
  for (const Modality& m : kModalities) {
    if (word == m.name || word == m.abbreviation) return m.name;
  }
  return "";
}

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The phrase stands in the text as whole words.
bool HasWords(const std::string& text, const std::string& phrase) {
  // Goes on to the next occurrence when one sits inside a longer word: "CT" is not found in
  // "FACT", where an "A" stands before it, but is found in "CT, head". The ends of the text count
  // as word borders.
  for (size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1)) {
    const size_t end = at + phrase.size();
    if ((at == 0 || !IsWordCharacter(text[at - 1])) && (end == text.size() || !IsWordCharacter(text[end])))
      return true;
  }
  return false;
}

// Notes name a modality by its full name in any case (hyphens for blanks
// too: "Light-sheet") or by its abbreviation in capitals.
bool NotesName(const std::string& notes, const std::string& lowered, const Modality& m) {
  return HasWords(lowered, m.name) || HasWords(notes, m.abbreviation);
}

// A project is hidden when its notes name a hidden modality, or name none
// while "other" is hidden.
bool IsHiddenByModality(const std::string& notes, const std::set<std::string>& hidden) {
  if (hidden.empty()) return false;
  // The lowered copy serves the full names, while abbreviations are looked for in the original
  // notes, so that "em" in ordinary lower-case text does not count as "EM".
  std::string lowered = notes;
  for (char& c : lowered) c = c == '-' || c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool namesOne = false;
  for (const Modality& m : kModalities) {
    if (!NotesName(notes, lowered, m)) continue;
    // One hidden modality is enough: notes that name both CT and MRI are hidden as soon as MRI is,
    // even if CT is shown.
    if (hidden.count(m.name)) return true;
    namesOne = true;
  }
  return !namesOne && hidden.count(kOtherModality) != 0;
}

void SetFirstTexture(Widget* widget, const std::shared_ptr<QX::Texture>& texture) {
  if (!widget || !texture || !widget->GetProxy().GetMaterial()) return;
  // Index 0 is the picture slot. RebuildList puts the kind's icon there, and a thumbnail that
  // arrives later takes its place.
  auto& textures = widget->GetProxy().GetMaterial()->GetTextures();
  if (textures.empty())
    textures.push_back(texture);
  else
    textures[0] = texture;
}

std::shared_ptr<QX::Texture> FirstTexture(Widget* widget) {
  if (!widget || !widget->GetProxy().GetMaterial()) return nullptr;
  const auto& textures = widget->GetProxy().GetMaterial()->GetTextures();
  return textures.empty() ? nullptr : textures[0];
}

void SetColour(Widget* widget, const char* variable) {
  if (widget) widget->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable(variable));
}

void SetLabel(Widget* widget, const std::string& text, int style) {
  if (auto* label = dynamic_cast<Label*>(widget)) label->SetTextAndStyle(text, style, true);
}

std::string KeyLabel(const std::string& key, bool active) {
  return std::string(active ? "<c#ffffffff>" : "<c#444444ff>") + key + "</c>";
}

// A presentation preview (RGB rows) as an sRGB texture.
std::shared_ptr<QX::Texture> MakeRasterTexture(const Raster& raster) {
  const glm::ivec3 size = raster.GetSize();
  if (raster.GetDataType() != Raster::RGB8 || size.x <= 0 || size.y <= 0 || size.x > kMaxThumbnailSide ||
      size.y > kMaxThumbnailSide)
    return nullptr;
  // The rows are copied one scan line at a time into a block without gaps, so the upload does not
  // depend on how the raster spaces its lines.
  std::vector<unsigned char> rows(static_cast<size_t>(size.x) * size.y * 3);
  for (int y = 0; y < size.y; ++y)
    std::memcpy(rows.data() + static_cast<size_t>(y) * size.x * 3, raster.GetScanLinePtr(y, 0), size_t(size.x) * 3);
  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  texture->Bind(0);
  // The rows are packed, while GL assumes four-byte row alignment by default. An image 171 pixels
  // wide has rows of 513 bytes, and GL would step 516 and skew the picture. The default is put
  // back after the upload for code that relies on it.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8, size.x, size.y, 0, GL_RGB, GL_UNSIGNED_BYTE, rows.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // GL's default minifying filter needs mipmaps, and only level 0 is uploaded; without this line
  // the texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  texture->Unbind();
  return texture;
}

}  // namespace

MainMenuState::MainMenuState(MenuStateMachine* machine) : MenuState(machine) {}

MainMenuState::~MainMenuState() {
  // Thumbnails still in flight point into this menu's widgets.
  ++s_listGeneration;
  delete m_itemTemplate;
  delete m_letterTemplate;
  delete m_xButtonTemplate;
}

Widget* MainMenuState::Find(const std::string& name) const { return m_root ? m_root->FindByName(name) : nullptr; }

VolumeLibrary* MainMenuState::Library() const {
  Core* core = GetCore();
  return core ? core->GetVolumeLibrary() : nullptr;
}

// Loads the panel and its templates, subscribes to the events and fills the action table. It runs
// once, guarded by m_built. The list itself is not made here: m_listDirty leaves that to the first
// Update.
void MainMenuState::Build() {
  if (m_built) return;
  m_built = true;
  Core* core = GetCore();
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  textures.GetTexture(kDefaultIcon, true);
  textures.GetTexture(IconOf(Folder), true);
  m_root = GUILoader::GetInstance().LoadDOC(kLayout);
  if (QX::EventManager* events = core ? core->GetEventManager() : nullptr) {
    events->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
    events->Subscribe<QX::GUIHoverEvent>(this, 255);
    events->Subscribe<VoiceCmd::VoiceCommandEvent>(this, 255);
  }
  m_listDirty = true;
  m_currentFolder.clear();
  m_itemTemplate = GUILoader::GetInstance().LoadDOC(kItemLayout);
  m_letterTemplate = GUILoader::GetInstance().LoadDOC(kLetterLayout);
  m_xButtonTemplate = GUILoader::GetInstance().LoadDOC("XButtonTemplate.xml");
  // These three belong to select mode; ToggleSelectMode shows and hides them.
  for (const char* name : {"ConfirmButton", "FirstProjectButton", "SecondProjectButton"}) {
    if (Widget* widget = FindLayoutWidget(m_root, kLayout, name)) widget->SetVisible(false);
  }
  RebuildFilterBox();
  m_sortDescending = 0;
  if (auto* box = dynamic_cast<CheckBox*>(Find("ButtonIconCheckBox")))
    box->SetChecked(ConfigManager::GetVariable<bool>("useProjectGridView"));
  if (auto* box = dynamic_cast<CheckBox*>(Find("ViewPresentationsSwitchCheckBox")))
    box->SetChecked(ConfigManager::GetVariable<bool>("showPresentationsInMainMenu"));
  // Exit pops this rule set again, so the push must happen at most once per built state.
  if (VoiceCmd::VoiceCommandManager* voice = core ? core->GetVoiceCommandManager() : nullptr)
    voice->PushState(kMainMenuRuleSet);

  // Saves the settings and tells the host.
  const auto flip = [this](const char* setting) {
    // Inverts the stored setting and only marks the list; the next Update reads the setting again
    // and lays the rows out in the new form.
    ConfigManager::SetVariable(setting, !ConfigManager::GetVariable<bool>(setting));
    m_listDirty = true;
  };
  const auto pushUnlessExhibit = [this](auto push) {
    Core* core = GetCore();
    // In exhibit mode the settings and help buttons do nothing, which keeps visitors in the
    // project list.
    if (core && core->GetScreenSaver() && core->GetScreenSaver()->GetIsExhibitMode()) return;
    push();
  };
  m_actions.clear();
  auto& a = m_actions;
  a["mm_config"] = [this, pushUnlessExhibit](const QX::BasicEvents::GUIAction&) {
    pushUnlessExhibit([this] { m_stateMachine->PushState<ConfigMenuState>(); });
  };
  a["mm_help"] = [this, pushUnlessExhibit](const QX::BasicEvents::GUIAction&) {
    pushUnlessExhibit([this] { m_stateMachine->PushState<HelpMenuState>(); });
  };
  a["presentation_action"] = [this](const QX::BasicEvents::GUIAction& action) {
    Core* core = GetCore();
    PresentationManager* presentations = core ? core->GetPresentationManager() : nullptr;
    if (!presentations) return;
    presentations->PlayPresentation(action.argument, 0);
  };
  a["dense_voxel_action"] = [this](const QX::BasicEvents::GUIAction& action) {
    // The same row click either fills a slot or opens the project, so the rows need no other
    // action while select mode is on.
    if (m_selectMode)
      PickProject(action.argument);
    else
      OpenProject(action.argument);
  };
  a["folder_action"] = [this](const QX::BasicEvents::GUIAction& action) { EnterFolder(action.argument); };
  a["previous_dir"] = [this](const QX::BasicEvents::GUIAction&) { LeaveFolder(); };
  a["mm_refresh_scroll_items"] = [this](const QX::BasicEvents::GUIAction&) { m_listDirty = true; };
  a["bad_dense_voxel_path"] = [this](const QX::BasicEvents::GUIAction& action) { LocateProjectFile(action.argument); };
  a["sort_name"] = [this](const QX::BasicEvents::GUIAction&) {
    m_sortDescending = m_sortDescending == 0 ? 1 : 0;
    m_listDirty = true;
  };
  a["icon_view"] = [flip](const QX::BasicEvents::GUIAction&) { flip("useProjectGridView"); };
  a["projects_presentations_switch"] = [flip](const QX::BasicEvents::GUIAction&) {
    flip("showPresentationsInMainMenu");
  };
  a["select_multiple"] = [this](const QX::BasicEvents::GUIAction&) { ToggleSelectMode(); };
  // m_pickFirst and m_pickSecond say which slot the next click replaces. They are set as a pair
  // here and in PickProject, so that at most one of them is true.
  a["first_project"] = [this](const QX::BasicEvents::GUIAction&) {
    m_pickFirst = true;
    m_pickSecond = false;
  };
  a["second_project"] = [this](const QX::BasicEvents::GUIAction&) {
    m_pickFirst = false;
    m_pickSecond = true;
  };
  a["confirm_selection"] = [this](const QX::BasicEvents::GUIAction&) { OpenProjectPair(); };
  a["letter"] = [this](const QX::BasicEvents::GUIAction& action) { JumpToLetter(action.argument); };
}

void MainMenuState::Exit() {
  Core* core = GetCore();
  if (!m_built || !core || !core->GetVoiceCommandManager()) return;
  core->GetVoiceCommandManager()->PopState();
}

// Collects the changes of a frame into one rebuild: however many handlers set m_listDirty,
// RebuildList runs once. The letter highlight is refreshed on each call, because scrolling changes
// it without marking the list.
void MainMenuState::Update(float /*dt*/, QX::Camera* /*camera*/) {
  VirtualDisplay* display = m_stateMachine->GetDisplay();
  if (ConfigManager::GetVariable<bool>("useProjectGridView") && display) {
    const GUISurface surface = display->GetSurface(0);
    // Pixels times points per pixel: 1600 pixels at 0.5 make 800 points. The number of columns
    // depends on this width, so a change in grid view needs a new layout; the plain list is not
    // affected.
    const float width = static_cast<float>(surface.width) * surface.pointsPerPixel.x;
    if (width != m_gridWidth) {
      m_gridWidth = width;
      m_listDirty = true;
    }
  }
  if (m_listDirty) {
    RebuildList();
    m_listDirty = false;
  }
  UpdateLetterHighlight();
}

void MainMenuState::Close() { m_stateMachine->PopState(); }

void MainMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  Dispatch(m_actions, action, "menustates/mainmenustate", __LINE__);
}

void MainMenuState::EventReceiver_OnEvent(const QX::GUIHoverEvent& event) {
  if (!ConfigManager::GetVariable<bool>("useProjectGridView") || event.argument.empty()) return;
  // The argument is looked up as a widget name, and RebuildList names each row's button after its
  // item. Widgets without a "Gray" part are not grid cells and are left alone.
  Widget* item = Find(event.argument);
  if (!item || !item->FindByName("Gray")) return;
  if (Widget* label = item->FindByName("ButtonLabel")) label->SetVisible(event.entered);
  item->FindByName("Gray")->SetVisible(event.entered);
}

void MainMenuState::EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& command) {
  if (command.m_commandId != VoiceCmd::VoiceCommandManager::kMainMenuFilterCommand || command.m_groups.size() < 3)
    return;
  // Group 1 holds the verb and group 2 the modality, so at least three groups are needed. An
  // unknown modality gives an empty name and changes nothing.
  const std::string modality = ModalityNamed(command.m_groups[2]);
  if (modality.empty()) return;
  if (command.m_groups[1] == "hide") {
    // insert and erase report whether the set really changed, so hiding the same modality twice
    // does not rebuild the list again.
    m_listDirty |= m_hiddenModalities.insert(modality).second;
  } else if (command.m_groups[1] == "show") {
    m_listDirty |= m_hiddenModalities.erase(modality) != 0;
  }
}

// --- folders and the filter box ---

void MainMenuState::SetFolderLabel() {
  if (auto* label = dynamic_cast<Label*>(Find("CurrentDirLabel"))) label->SetText(m_currentFolder, true);
}

void MainMenuState::EnterFolder(const std::string& name) {
  // Rows carry only the last level of their folder, so the path grows by one level at a time:
  // inside "Brain", clicking "Mouse" gives "Brain\Mouse". At the root no separator is put in
  // front.
  m_currentFolder = m_currentFolder.empty() ? name : m_currentFolder + kSeparator + name;
  SetFolderLabel();
  m_listDirty = true;
}

void MainMenuState::LeaveFolder() {
  if (m_currentFolder.empty()) return;
  // Undoes one EnterFolder: "Brain\Mouse" becomes "Brain", and "Brain" becomes "", the root.
  m_currentFolder = ParentOf(m_currentFolder);
  SetFolderLabel();
  m_listDirty = true;
}

void MainMenuState::RebuildFilterBox() {
  Widget* background = Find("Background");
  Widget* sorting = background ? background->FindByName("SortingButtons") : nullptr;
  Widget* container = sorting ? sorting->FindByName("filterContainer") : nullptr;
  if (!container) return;
  // Emptied first, so that running this again leaves one filter box instead of adding another.
  container->DeleteChildren();
  Widget* box = GUILoader::GetInstance().LoadDOC("FilterCheckBoxTemplate.xml");
  if (!box) return;
  Core* core = GetCore();
  if (core && core->GetEventManager()) box->RegisterInput(core->GetEventManager(), 1);
  container->AddChild(box);
}

// --- the list ---

namespace {

// Folders first, then the names without regard to case, in the order asked
// for; upper maps a byte to its upper case.
template <typename Upper>
bool CompareNames(const MainMenuItem& a, const MainMenuItem& b, int descending, const Upper& upper) {
  const bool folderA = IsFolder(a.kind);
  const bool folderB = IsFolder(b.kind);
  // Decided before the direction is looked at, so folders stay on top in descending order too.
  if (folderA != folderB) return folderA;
  const auto less = [&](const std::string& x, const std::string& y) {
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      // Equal bytes have equal upper cases: most names share their start.
      if (x[i] == y[i]) continue;
      const unsigned char l = upper(static_cast<unsigned char>(x[i])), r = upper(static_cast<unsigned char>(y[i]));
      if (l != r) return l < r;
    }
    // Where one name begins the other, the shorter comes first: "Brain" before "brain2". Names
    // that differ in case alone count as equal.
    return x.size() < y.size();
  };
  // Descending swaps the arguments instead of negating the result. Negation would make two equal
  // names each come before the other, which breaks the strict ordering std::sort requires.
  return descending ? less(b.name, a.name) : less(a.name, b.name);
}

unsigned char Upper(unsigned char c) { return static_cast<unsigned char>(std::toupper(c)); }

}  // namespace

bool MainMenuState::CompareItems(const MainMenuItem& a, const MainMenuItem& b, int descending) {
  return CompareNames(a, b, descending, Upper);
}

// Works in the 80% of the panel width that the list uses, one column per 200 points: a width of
// 1280 leaves 1024, and 5.12 rounds down to 5 columns. The space left over is shared among the
// gaps, so the last cell ends at the right edge of the usable width.
MainMenuState::Grid MainMenuState::GridFor(float panelWidth) {
  const float usable = panelWidth - 0.2f * panelWidth;
  Grid grid;
  grid.columns = std::max(1, static_cast<int>(std::floor(usable * 0.005f)));
  // One column: the formula would divide by zero; the cell's own pitch.
  grid.pitch = grid.columns > 1 ? (usable - kCellPitch * grid.columns) / static_cast<float>(grid.columns - 1) + kCellPitch
                                : kCellPitch;
  return grid;
}

// Gives the alphabet bar's key for a name: "brain" gives "B", and "9 weeks" gives "#". Empty names
// and names that start with a byte of 128 or more have no key, and RebuildList then records no
// offset for them.
std::string MainMenuState::LetterKey(const std::string& name) {
  if (name.empty()) return "";
  const unsigned char first = static_cast<unsigned char>(name[0]);
  if (first >= 128) return "";
  if (std::isdigit(first)) return "#";
  return std::string(1, static_cast<char>(std::toupper(first)));
}

// Makes all rows anew in four steps: collect the items for the current folder or the
// presentations, sort them, clone and place one template per item, then set the scroll length and
// rebuild the alphabet bar. Picks survive because they are kept by name, and their marks are drawn
// again on the new widgets.
void MainMenuState::RebuildList() {
  auto* list = dynamic_cast<ScrollWindow*>(FindLayoutWidget(m_root, kLayout, "ScrollList"));
  Core* core = GetCore();
  if (!list || !core || !m_itemTemplate) return;
  // The list is usually about as long as last time.
  const size_t rowsBefore = list->GetChildren().size();
  list->DeleteChildren();
  const std::vector<std::string> keywords = SplitKeywords(ConfigManager::GetVariable<std::string>("exhibitModeKeywords"));
  const bool exhibit = core->GetScreenSaver() && core->GetScreenSaver()->GetIsExhibitMode();
  m_letterOffsets.clear();
  const bool presentations = ConfigManager::GetVariable<bool>("showPresentationsInMainMenu");
  VolumeLibrary* library = core->GetVolumeLibrary();

  std::vector<MainMenuItem> items;
  items.reserve(rowsBefore);
  if (presentations) {
    if (PresentationLibrary* files = core->GetPresentationLibrary()) {
      for (const std::string& path : files->GetFiles())
        items.push_back({Presentation, std::filesystem::path(path).stem().string(), path});
    }
  } else if (library) {
    for (const bool synced : {false, true}) {
      for (const std::string& folder : library->GetFolders(synced)) {
        // Only direct children of the current folder are listed: at the root, "Brain" is shown and
        // "Brain\Mouse" is not, as its parent is "Brain".
        if (ParentOf(folder) == m_currentFolder)
          items.push_back({synced ? SyncedFolder : Folder, LastLevelOf(folder), folder});
      }
    }
    library->ForEachEntry([&](const VolumeLibrary::LibraryEntry& entry) {
      // In exhibit mode one matching keyword is enough to show a project. The search in the notes
      // is case-sensitive and also matches inside words.
      if (exhibit && std::none_of(keywords.begin(), keywords.end(), [&](const std::string& word) {
            return entry.notes.find(word) != std::string::npos;
          }))
        return;
      if (entry.displayPath != m_currentFolder) return;
      if (IsHiddenByModality(entry.notes, m_hiddenModalities)) return;
      // The item keeps a pointer to the thumbnail text, not a copy, so the library's entry must
      // stay in place until the rows below are made. QueueThumbnail then copies the text into its
      // task.
      items.push_back({entry.type == VolumeLibrary::SPARSE ? SparseProject : DenseProject, entry.name, entry.path,
                       &entry.thumbnail});
    });
  }
  if (Widget* back = Find("BackButton")) back->SetVisible(!m_currentFolder.empty());
  const int descending = m_sortDescending;
  // CompareItems with the upper cases looked up once: the library's
  // thousands of names take a few ten thousand comparisons.
  unsigned char upper[256];
  for (int c = 0; c < 256; ++c) upper[c] = Upper(static_cast<unsigned char>(c));
  std::sort(items.begin(), items.end(), [&](const MainMenuItem& a, const MainMenuItem& b) {
    return CompareNames(a, b, descending, [&](unsigned char c) { return upper[c]; });
  });

  const bool grid = ConfigManager::GetVariable<bool>("useProjectGridView");
  VirtualDisplay* display = m_stateMachine->GetDisplay();
  const GUISurface surface = display ? display->GetSurface(0) : GUISurface();
  const Grid layout = GridFor(static_cast<float>(surface.width) * surface.pointsPerPixel.x);
  float rowTop = grid ? kGridTop : 0.0f;
  float x = 0.0f;
  TextEngine& text = TextEngine::GetInstance();
  const int listStyle = text.GetStyleIndex("MediumLarge");
  const int gridStyle = text.GetStyleIndex("Regular");
  const int numberStyle = text.GetStyleIndex("Heading2");
  // Raised after the old rows are deleted and before the first QueueThumbnail call, which captures
  // the new number. Tasks of the previous list then see a mismatch and leave their deleted widgets
  // alone.
  const uint64_t generation = ++s_listGeneration;
  const std::string hidden =
      (QX::Location::GetFolder(QX::Location::ProgramData) / "MouseLight.vxg").string();

  Widget* templateThumbnail = m_itemTemplate->FindByName("thumbnail");
  QX::Shader* shader = templateThumbnail && templateThumbnail->GetProxy().GetMaterial()
                           ? templateThumbnail->GetProxy().GetMaterial()->GetShader()
                           : nullptr;
  // One material for every row's thumbnail: each row has an instance of its
  // own (its values and textures) over it.
  std::shared_ptr<QX::Material> rowMaterial;
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  // One look-up per kind: the texture cache asks the driver for the current
  // context on every call.
  std::map<MainMenuItemKind, std::shared_ptr<QX::Texture>> icons;
  Widget* firstIcon = Find("FirstProjectIcon");
  Widget* secondIcon = Find("SecondProjectIcon");
  int placed = 0;
  for (const MainMenuItem& item : items) {
    const bool project = item.kind == DenseProject || item.kind == SparseProject;
    // This one file in the program data folder is left out of the list even when the library has
    // an entry for it.
    if (item.path == hidden) continue;
    if (project) {
      // As std::filesystem::is_regular_file, without parsing the path into
      // its parts first.
      struct stat info;
      // A project whose file is missing is skipped before placed is raised, so it leaves no hole
      // in the grid.
      if (::stat(item.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    }
    ++placed;
    Widget* clone = m_itemTemplate->DeepClone();
    Widget* button = clone->FindByName("Button");
    Widget* thumbnail = clone->FindByName("thumbnail");
    std::shared_ptr<QX::MaterialInstance> instance;
    if (thumbnail) {
      if (!rowMaterial) rowMaterial = QX::MaterialLibrary::GetInstance().NewMaterial("AutoGenerated Material", shader);
      instance = rowMaterial->NewInstance(item.name);
      // In place: SetProxy with the widget's own proxy only looks the new
      // material's parameters up.
      thumbnail->GetProxy().SetMaterial(instance);
      thumbnail->SetProxy(thumbnail->GetProxy());
    }
    if (!IsFolder(item.kind)) {
      const std::string key = LetterKey(item.name);
      // emplace keeps the value already there, so each key holds the top of the first row with
      // that letter. Folders are left out because they stand above the sorted names and would give
      // a letter the wrong position.
      if (!key.empty()) m_letterOffsets.emplace(key, rowTop);
    }
    auto known = icons.find(item.kind);
    if (known == icons.end()) known = icons.emplace(item.kind, textures.GetTexture(IconOf(item.kind), true)).first;
    const std::shared_ptr<QX::Texture>& icon = known->second;
    auto* input = dynamic_cast<InputWidget*>(button);
    // Presentations and folders get their own action; projects keep the one that comes with the
    // template.
    if (input && item.kind == Presentation) input->SetAction("presentation_action");
    if (input && IsFolder(item.kind)) input->SetAction("folder_action");
    if (m_firstProject.empty()) SetFirstTexture(firstIcon, icon);
    if (m_secondProject.empty()) SetFirstTexture(secondIcon, icon);
    // The kind's icon goes in as the first texture and is shown until a thumbnail replaces it, or
    // for good if none arrives.
    if (instance && icon) instance->GetTextures().push_back(icon);
    if (thumbnail) {
      const std::string* stored = project ? item.thumbnail : nullptr;
      if (stored && !stored->empty())
        QueueThumbnail(thumbnail, *stored, std::string(), true);
      else if (presentations)
        QueueThumbnail(thumbnail, std::string(), item.path, false);
    }
    // The clone is a full-width strip at rowTop in both views. In the grid the column comes from
    // the button's LEFT offset alone, so the cells of one line are strips lying over each other.
    clone->ClearLayoutConstraints();
    clone->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
    clone->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, rowTop);
    clone->AddLayoutConstraint(LayoutConstraint::RIGHT, LayoutConstraint::ABS, 0.0f);
    // A row without a height would have no area to draw or click in.
    clone->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, grid ? kCellPitch : kListRowHeight);
    Widget* number = clone->FindByName("Number");
    if (number) number->SetVisible(false);
    Widget* label = clone->FindByName("ButtonLabel");
    Widget* gray = clone->FindByName("Gray");
    static const std::string kContainer = "thumbnailContainer";  // made once: too long to be kept inline
    Widget* container = clone->FindByName(kContainer);
    // Named only now: a project may be called like one of the row's parts.
    if (button) button->SetName(item.name);
    if (!grid) {
      SetLabel(label, item.name, listStyle);
      rowTop += kListPitch;
    } else {
      if (thumbnail) {
        thumbnail->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::PT, 171.0f);
        thumbnail->SetLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, 171.0f);
        thumbnail->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, 2.0f);
      }
      if (container) {
        container->ClearLayoutConstraints();
        container->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::PT, 175.0f);
        container->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, 175.0f);
        container->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, 0.0f);
        container->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::ABS, 0.0f);
      }
      if (button) {
        button->ClearLayoutConstraints();
        button->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::PT, 171.0f);
        button->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, 171.0f);
        button->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, 0.0f);
        button->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, x);
      }
      if (label) {
        label->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, 5.0f);
        label->SetLayoutConstraint(LayoutConstraint::BOTTOM, LayoutConstraint::PT, -20.0f);
        SetLabel(label, item.name, gridStyle);
        // The name and the grey strip behind it stay hidden in the grid until the hover handler
        // shows them.
        label->SetVisible(false);
      }
      if (gray) {
        gray->SetVisible(false);
        gray->ClearLayoutConstraints();
        const float nameWidth = static_cast<float>(text.MeasureText(item.name, glm::ivec4(255), gridStyle).x);
        // The strip is at least as wide as the cell and grows with the name: a name of 90 points
        // gets 175, one of 240 points gets 240.
        gray->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::PT, std::max(nameWidth, 175.0f));
        gray->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, 25.0f);
        gray->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, 0.0f);
        gray->AddLayoutConstraint(LayoutConstraint::BOTTOM, LayoutConstraint::PT, -25.0f);
      }
      if (number) {
        number->ClearLayoutConstraints();
        number->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::PT, 50.0f);
        number->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, 15.0f);
        number->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL, 5.0f);
        number->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::REL, 2.0f);
      }
      x += layout.pitch;
      // placed already counts this cell, so with 5 columns the fifth, tenth and so on end their
      // line, and the next cell starts at x = 0 one pitch lower.
      if (placed % layout.columns == 0) {
        x = 0.0f;
        rowTop += layout.pitch;
      }
    }
    // The rows are new widgets, so the marks of the two picked projects are restored here by name,
    // in the look that MarkItem gives to a single row.
    const int slot = item.name == m_firstProject ? 1 : item.name == m_secondProject ? 2 : 0;
    if (m_selectMode && slot != 0) {
      SetColour(container, "Accent");
      if (number) {
        number->SetVisible(true);
        if (auto* numberLabel = dynamic_cast<Label*>(number)) {
          if (grid)
            numberLabel->SetTextAndStyle(std::to_string(slot), numberStyle, true);
          else
            numberLabel->SetText(std::to_string(slot), true);
        }
      }
      if (!grid) SetColour(gray, "Accent");
    }
    // The argument is the item's name, not its path. EnterFolder appends it to the current folder,
    // and opening a project looks it up in the library.
    if (input) input->SetArgument(item.name);
    list->AddChild(clone);
  }
  (void)generation;

  float length = rowTop;
  if (grid) {
    // Half of the visible height is taken off the grid's length. For a surface 1000 pixels high at
    // 0.5 points per pixel, visible is 387; with rowTop 600 and a pitch of 210 the length is 810 -
    // 193.5 = 616.5. A short grid is held at 0.
    const int visible = static_cast<int>((0.8f * static_cast<float>(surface.height) - 25.0f) * surface.pointsPerPixel.y);
    length = std::max(0.0f, rowTop + layout.pitch - static_cast<float>(visible) / 2.0f);
  }
  list->SetContentLength(length);
  // The plain list snaps from row to row. The grid gets the smallest positive normal float, a step
  // far below one point that is still not zero.
  list->SetSnapInterval(grid ? std::numeric_limits<float>::min() : kListPitch);
  if (core->GetEventManager()) m_root->RegisterInput(core->GetEventManager(), 1);
  // Comes last because it adds the "^" entry to m_letterOffsets, which was cleared above and
  // filled by the row loop.
  RebuildAlphabetBar();
}

// Starts a task that replaces a row's icon, either from the library's Base64 text or from a
// presentation's preview. The widget is passed on as a raw pointer, so the current generation is
// captured with it. If the picture is refused or cannot be made, the icon stays.
void MainMenuState::QueueThumbnail(Widget* thumbnail, const std::string& text, const std::string& presentation,
                                   bool fromLibrary) {
  const uint64_t generation = s_listGeneration;
  if (fromLibrary) {
    // Oversized texts are refused before they are decoded at all.
    if (text.size() > kMaxThumbnailText) {
      LOG_WITH_POSITION(LOG_WARNING, "A stored thumbnail of %zu bytes is too large; the default one is shown.",
                        text.size());
      return;
    }
    auto bytes = std::make_shared<std::string>();
    // Read now and captured as a string, because the widget may no longer exist when the task
    // completes.
    const std::string owner = thumbnail->GetProxy().GetMaterial() ? thumbnail->GetProxy().GetMaterial()->GetName() : "";
    // The first function only decodes into a shared buffer. Everything that touches the widget, GL
    // or the generation number stays in the second one, which must run with the GL context
    // current.
    TaskManager::GetInstance()->AddTask(new TaskManager::Task(
        [bytes, text](std::function<void()>&) { *bytes = Base64Decode(text); },
        [bytes, thumbnail, generation, owner] {
          // This has to be checked before thumbnail is used, since a rebuild or the destructor may
          // have deleted the widget in the meantime.
          if (generation != s_listGeneration) return;
          if (const auto texture = MakeThumbnailTexture(*bytes, owner)) SetFirstTexture(thumbnail, texture);
        }));
    return;
  }
  Core* core = GetCore();
  // The work function is empty: the preview is fetched from the presentation library in the
  // completion, and only if the list is still the same one.
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [](std::function<void()>&) {},
      [core, thumbnail, generation, presentation] {
        if (generation != s_listGeneration || !core || !core->GetPresentationLibrary()) return;
        const Raster image = core->GetPresentationLibrary()->GetThumbnailImage(presentation);
        if (!image.Valid()) return;
        if (const auto texture = MakeRasterTexture(image)) SetFirstTexture(thumbnail, texture);
      }));
}

// --- the alphabet bar ---

void MainMenuState::RebuildAlphabetBar() {
  Widget* content = Find("Content");
  if (!content || !m_letterTemplate) return;
  content->DeleteChildren();
  const int style = TextEngine::GetInstance().GetStyleIndex("Medium");
  const auto add = [&](const std::string& key, float left, float top) {
    Widget* clone = m_letterTemplate->DeepClone();
    SetLabel(clone->FindByName("ButtonLabel"), KeyLabel(key, false), style);
    if (Widget* button = clone->FindByName("Button")) {
      if (auto* input = dynamic_cast<InputWidget*>(button)) input->SetArgument(key);
      button->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL, left);
      button->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::REL, top);
      button->SetName(key);
    }
    content->AddChild(clone);
  };
  add("^", 2.0f, 1.4081633f);
  add("#", 6.0f, 1.4081633f);
  float r = 35.0f;
  for (int i = 0; i < 26; ++i) {
    // Letters stand in two columns, with a new line after each odd index. A and B have r = 35 and
    // a top of 35 * 0.20408 + 1.40816 = 8.55; C and D have r = 70 and a top of 15.69.
    add(std::string(1, static_cast<char>('A' + i)), i % 2 == 0 ? 2.0f : 6.0f, r * 0.20408164f + 0.40816328f + 1.0f);
    if (i % 2 == 1) r += 35.0f;
  }
  Core* core = GetCore();
  if (core && core->GetEventManager()) content->RegisterInput(core->GetEventManager(), 1);
  // Added after the rows, so that "^" stands for the top of the list and the map is not empty once
  // the bar exists.
  m_letterOffsets.emplace("^", 0.0f);
}

// One scroll unit is half the surface height in points: 1440 pixels at 144 dpi are 720 points, so
// a unit is 360. Without a display, or with a height or dpi that is not positive, it returns 1,
// which also keeps ScrollTo from dividing by zero.
float MainMenuState::PointsPerScrollUnit() const {
  VirtualDisplay* display = m_stateMachine->GetDisplay();
  if (!display) return 1.0f;
  const GUISurface surface = display->GetSurface(0);
  const float dpi = static_cast<float>(display->GetDPI().y);
  if (surface.height <= 0 || dpi <= 0.0f) return 1.0f;
  return static_cast<float>(surface.height) / (2.0f * dpi / 72.0f);
}

void MainMenuState::ScrollTo(float points) {
  // Row offsets are kept in points, so they are converted here; UpdateLetterHighlight multiplies
  // by the same factor to get back.
  if (auto* list = dynamic_cast<ScrollWindow*>(Find("ScrollList"))) list->SetScrollPosition(points / PointsPerScrollUnit());
}

// Scrolls to the first row recorded for the key. A letter without rows of its own takes the next
// key in byte order: with no name under Q, pressing it goes to R if there is one. A "#" without
// rows goes to the top.
void MainMenuState::JumpToLetter(const std::string& key) {
  if (const auto found = m_letterOffsets.find(key); found != m_letterOffsets.end()) {
    ScrollTo(found->second);
    return;
  }
  if (key != "^" && key != "#" && !key.empty()) {
    const unsigned char pressed = static_cast<unsigned char>(key[0]);
    for (const auto& [name, offset] : m_letterOffsets) {
      if (!name.empty() && static_cast<unsigned char>(name[0]) > pressed) {
        ScrollTo(offset);
        return;
      }
    }
    float largest = 0.0f;
    for (const auto& entry : m_letterOffsets) largest = std::max(largest, entry.second);
    ScrollTo(largest);
    return;
  }
  ScrollTo(0.0f);
}

void MainMenuState::UpdateLetterHighlight() {
  auto* list = dynamic_cast<ScrollWindow*>(Find("ScrollList"));
  if (!list || m_letterOffsets.empty()) return;
  const float p = list->GetScrollPosition() * PointsPerScrollUnit();
  std::string active = m_letterOffsets.rbegin()->first;
  for (auto current = m_letterOffsets.begin(), next = std::next(current); next != m_letterOffsets.end();
       ++current, ++next) {
    // The limits lie one point above the row tops, so a position that rounding leaves just short
    // of a row still counts as having reached it. With A at 0 and C at 255, position 254.9 already
    // highlights C.
    const float a = current->second - 1.0f;
    const float b = next->second - 1.0f;
    // In descending order the offsets fall as the keys rise, so the test is turned round and the
    // section belongs to the later key. With B at 170 and A at 850, position 300 lies among the B
    // names.
    if (m_sortDescending == 0 ? (a <= p && p <= b) : (b <= p && p <= a)) {
      active = m_sortDescending == 0 ? current->first : next->first;
      break;
    }
  }
  const int style = TextEngine::GetInstance().GetStyleIndex("Medium");
  for (const auto& entry : m_letterOffsets) {
    Widget* key = Find(entry.first);
    if (!key) continue;
    SetLabel(key->FindByName("ButtonLabel"), KeyLabel(entry.first, entry.first == active), style);
  }
}

// --- selection of two projects ---

void MainMenuState::ToggleSelectMode() {
  m_selectMode = !m_selectMode;
  m_listDirty = true;
  for (const char* name : {"ConfirmButton", "FirstProjectButton", "SecondProjectButton"}) {
    if (Widget* widget = Find(name)) widget->SetVisible(m_selectMode);
  }
}

// Marks one existing row as slot 1 or 2, or clears it with slot 0, without a list rebuild. The
// colours must agree with those RebuildList uses, or a row would change its look at the next
// rebuild. The strip takes the accent colour only in the plain list.
void MainMenuState::MarkItem(Widget* item, int slot) {
  if (!item) return;
  const bool grid = ConfigManager::GetVariable<bool>("useProjectGridView");
  Widget* number = item->FindByName("Number");
  if (slot == 0) {
    SetColour(item->FindByName("thumbnailContainer"), "TransparentGray");
    SetColour(item->FindByName("Gray"), "TransparentGray");
    if (number) number->SetVisible(false);
    return;
  }
  SetColour(item->FindByName("thumbnailContainer"), "Accent");
  SetColour(item->FindByName("Gray"), grid ? "TransparentGray" : "Accent");
  if (auto* label = dynamic_cast<Label*>(number)) {
    label->SetVisible(true);
    if (grid)
      label->SetTextAndStyle(std::to_string(slot), TextEngine::GetInstance().GetStyleIndex("Heading2"), true);
    else
      label->SetText(std::to_string(slot), true);
  }
}

// Exchanges the two picks in three places: the numbers on the rows, the stored names and the icons
// on the slot buttons. The rows have to be looked up before the names are swapped. The numbers
// change only when both rows are in the current list.
void MainMenuState::SwapSlots() {
  auto* first = dynamic_cast<Label*>(Find(m_firstProject) ? Find(m_firstProject)->FindByName("Number") : nullptr);
  auto* second = dynamic_cast<Label*>(Find(m_secondProject) ? Find(m_secondProject)->FindByName("Number") : nullptr);
  if (first && second) {
    const std::string text = first->GetText();
    first->SetText(second->GetText(), true);
    second->SetText(text, true);
  }
  std::swap(m_firstProject, m_secondProject);
  Widget* firstIcon = Find("FirstProjectIcon");
  Widget* secondIcon = Find("SecondProjectIcon");
  // Both textures are read before either is written; otherwise the second icon would get its own
  // picture back.
  const auto a = FirstTexture(firstIcon);
  const auto b = FirstTexture(secondIcon);
  SetFirstTexture(firstIcon, b);
  SetFirstTexture(secondIcon, a);
}

// Puts a clicked project into a slot, and successive clicks alternate between the slots. With A in
// 1, B in 2 and the first slot due, clicking C unmarks A and puts C in 1, while clicking B swaps
// the two, so that B is 1 and A is 2. The same project is not meant to fill both slots.
void MainMenuState::PickProject(const std::string& name) {
  bool done = false;
  if (m_firstProject.empty() || m_pickFirst) {
    if (name != m_secondProject) {
      // The row that loses the slot is unmarked while its name is still known; the next line
      // overwrites the name.
      if (!m_firstProject.empty()) MarkItem(Find(m_firstProject), 0);
      m_firstProject = name;
      m_pickFirst = false;
      m_pickSecond = true;
      done = true;
    } else if (m_pickFirst && Find(m_firstProject)) {
      SwapSlots();
      m_pickFirst = false;
      m_pickSecond = true;
      done = true;
    }
  }
  // done keeps one click from being handled twice: the branch above has just set m_pickSecond,
  // which would let the same name in here as well.
  if (!done && (m_secondProject.empty() || m_pickSecond)) {
    if (name == m_firstProject) {
      if (m_pickSecond && Find(m_secondProject)) {
        SwapSlots();
        m_pickSecond = false;
        m_pickFirst = true;
      }
    } else {
      if (!m_secondProject.empty()) MarkItem(Find(m_secondProject), 0);
      m_secondProject = name;
      m_pickSecond = false;
      m_pickFirst = true;
    }
  }
  Widget* item = name.empty() ? nullptr : Find(name);
  if (!item) return;
  // Worked out from the stored names, so it also holds after a swap. Slot 0 means the click
  // changed nothing for this project.
  const int slot = name == m_firstProject ? 1 : name == m_secondProject ? 2 : 0;
  if (slot == 0) return;
  MarkItem(item, slot);
  // Takes the texture the row shows at this moment, which is the kind's icon if the thumbnail has
  // not arrived yet.
  if (Widget* thumbnail = item->FindByName("thumbnail"))
    SetFirstTexture(Find(slot == 1 ? "FirstProjectIcon" : "SecondProjectIcon"), FirstTexture(thumbnail));
}

// --- opening ---

void MainMenuState::OpenProject(const std::string& name) {
  Core* core = GetCore();
  VolumeLibrary* library = Library();
  if (!core || !library || !library->HasEntry(name)) return;
  if (MultiplayerClient* client = core->GetMultiplayerClient()) {
    const MultiplayerClient::State state = client->GetState();
    if (state == MultiplayerClient::Connected || state == MultiplayerClient::Recording) {
      if (CardManager* cards = core->GetCardManager()) cards->SetIsRestoringSharedCard(true);
      client->UpdateOpenedProject(name);
      // Connected: the session's record opens it on every peer.
      if (state == MultiplayerClient::Connected) return;
    }
  }
  OpenIntoViewer(name, std::string());
}

void MainMenuState::OpenProjectPair() {
  Core* core = GetCore();
  // Both slots have to be filled; with a single pick the confirm button does nothing.
  if (!core || m_firstProject.empty() || m_secondProject.empty()) return;
  if (MultiplayerClient* client = core->GetMultiplayerClient()) {
    const MultiplayerClient::State state = client->GetState();
    if (state == MultiplayerClient::Connected || state == MultiplayerClient::Recording) {
      if (CardManager* cards = core->GetCardManager()) cards->SetIsRestoringSharedCard(true);
      client->UpdateOpenedProject(m_firstProject);
      client->UpdateAttachedProject(m_secondProject);
      if (state == MultiplayerClient::Connected) return;
    }
  }
  OpenIntoViewer(m_firstProject, m_secondProject);
}

// Pushes the viewer state, whose Build makes the main project, then opens the file into it, and
// after that an attached project if second is not empty. Settings are shared and the tools are
// told of the channels before the first frame is loaded.
void MainMenuState::OpenIntoViewer(const std::string& first, const std::string& second) {
  Core* core = GetCore();
  VolumeLibrary* library = Library();
  const VolumeLibrary::LibraryEntry entry = library->GetEntry(first);
  // Copied: pushing pauses this state, and nothing below may read members
  // a handler could change.
  m_stateMachine->PushState<DenseVoxelViewerState>();
  // The viewer makes its project only as the third state. At another depth GetCurrentProject would
  // not be the new project, so nothing is opened.
  if (!m_stateMachine->IsState7AtDepth3()) return;
  VoxelProject* project = core->GetCurrentProject();
  if (!project) return;
  project->SetProjectName(first);
  if (!project->OpenProjectFile(entry.path.c_str(), false, true)) {
    LOG_WITH_POSITION(LOG_WARNING, "The project %s could not be opened from %s.", first.c_str(), entry.path.c_str());
    return;
  }
  // Opening names it after its file; the session and the menus look it up by its library name.
  project->SetProjectName(first);
  project->ShareProjectSettings();
  const int channels = project->GetChannelCount();
  m_stateMachine->OnProjectOpened(channels);
  project->LoadFirstFrame();
  project->FadeBoundingBox();
  if (second.empty()) return;

  const VolumeLibrary::LibraryEntry attached = library->GetEntry(second);
  // Handed to Core before the file is opened, so a failure takes it out again through
  // SetAttachedProject(nullptr), and the main project stays open by itself.
  auto* other = new VoxelProject(core, true);
  other->Init();
  other->SetIsCurrent(false);
  other->SetIsBound(true);
  core->SetAttachedProject(other);
  other->ResetFrameHz();
  other->SetProjectName(second);
  if (!other->OpenProjectFile(attached.path.c_str(), true, true)) {
    LOG_WITH_POSITION(LOG_WARNING, "The project %s could not be opened from %s.", second.c_str(),
                      attached.path.c_str());
    core->SetAttachedProject(nullptr);
    return;
  }
  // Set again after opening for the same reason as with the main project: opening replaces the
  // name with the file's.
  other->SetProjectName(second);
  other->ShareProjectSettings();
  m_stateMachine->OnProjectOpened(channels);
  other->LoadFirstFrame();
  other->FadeBoundingBox();
}

// Lets the user point a library entry at another project file. The entry is edited as a copy and
// put back only after a file was chosen, so cancelling leaves the library unchanged.
void MainMenuState::LocateProjectFile(const std::string& name) {
  VolumeLibrary* library = Library();
  if (!library || !library->HasEntry(name)) return;
  VolumeLibrary::LibraryEntry entry = library->GetEntry(name);
  Platform::FileDialogRequest request;
  request.filters = {{"Project file (*.json)", "*.json"}};
  request.flags = Platform::FD_FILE_MUST_EXIST;
  std::string chosen;
  // The dialog leaves the working directory alone; workers resolve paths against it.
  if (!Platform::ShowFileDialog(request, &chosen) || chosen.empty()) return;
  entry.path = chosen;
  library->PutEntry(entry, "", true);
  // RebuildList skips projects whose file does not exist, so the list has to be made again to take
  // in the new path.
  m_listDirty = true;
}

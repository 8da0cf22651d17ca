// Channel colours: each channel's colour id and switch, the colour matrix the
// renderer multiplies channel intensities by, and the stored choice.
#include <exception>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "menustates/channeltogglepanel.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"

namespace {

struct NamedColor {
  const char* name;
  glm::vec3 rgb;
};

// The position in this table is the colour id, so the rows must follow the order of Colors. The
// same numbers are stored in projects and sent to the session, so reordering the rows would
// recolour saved data. A missing row would leave a null name, from which GetColorNameStr could not
// build a string.
constexpr NamedColor kColors[VoxelProject::kColorCount] = {
    {"red", {1.0f, 0.0f, 0.0f}},        {"orange", {1.0f, 0.4f, 0.0f}},   {"yellow", {1.0f, 0.933f, 0.0f}},
    {"green", {0.0f, 1.0f, 0.0f}},      {"light blue", {0.0f, 0.6f, 1.0f}}, {"blue", {0.0f, 0.0f, 1.0f}},
    {"violet", {0.67f, 0.286f, 0.67f}}, {"white", {1.0f, 1.0f, 1.0f}},   {"grey", {0.31f, 0.31f, 0.31f}},
    {"black", {0.0f, 0.0f, 0.0f}},
};

// The voice command whose captured word is a colour name.
constexpr int32_t kColorCommand = 2;

bool ValidChannel(int channel) { return channel >= 0 && channel < VoxelProject::kMaxChannels; }
bool ValidColor(int id) { return id >= 0 && id < VoxelProject::kColorCount; }

}  // namespace

std::string VoxelProject::GetColorNameStr(Colors id) {
  return ValidColor(id) ? kColors[id].name : "";
}

// Compares the exact lower-case names. An unknown word gives kBlack, so callers cannot tell it
// from "black".
VoxelProject::Colors VoxelProject::GetColorTypeFromStr(const std::string& name) {
  for (int id = 0; id < kColorCount; ++id) {
    if (name == kColors[id].name) return static_cast<Colors>(id);
  }
  return kBlack;
}

glm::vec3 VoxelProject::GetColorOfId(int id) { return ValidColor(id) ? kColors[id].rgb : glm::vec3(0.0f); }

// Gives 0 when no valid project is open. The number is not limited to kMaxChannels, so code that
// indexes the colour arrays needs its own bound.
int VoxelProject::GetChannelCount() const {
  if (m_project.GetStatus() != ProjectIO::PS_VALID) return 0;
  return static_cast<int>(m_project.GetChannelCount());
}

glm::vec3 VoxelProject::GetColorForChannel(int channel) const {
  // Reads the kept matrix, so a hidden channel still reports its colour.
  return ValidChannel(channel) ? glm::vec3(m_colorMatrix[channel]) : glm::vec3(0.0f);
}

// Changes only the matrix and the renderer. The colour id, the session, the menu and the voice
// grammar stay as they are; SetColorIdForChannel updates those as well.
void VoxelProject::SetColorForChannel(int channel, const glm::vec3& colour) {
  if (!ValidChannel(channel)) return;
  // Each column of the matrix is one channel's colour.
  m_colorMatrix[channel] = glm::vec4(colour, 1.0f);
  PushColorMatrix();
}

VoxelProject::Colors VoxelProject::GetColorIdForChannel(int channel) const {
  return ValidChannel(channel) ? m_colorIds[static_cast<size_t>(channel)] : kBlack;
}

glm::ivec4 VoxelProject::GetColorIds() const { return glm::ivec4(m_colorIds[0], m_colorIds[1], m_colorIds[2], m_colorIds[3]); }

// The complete way to change a channel's colour. The id is stored first because the message to the
// session and the voice grammar are both made from m_colorIds. Nothing changes while a narration
// is playing.
void VoxelProject::SetColorIdForChannel(int channel, Colors id) {
  if (IsNarrationPlaying() || !ValidChannel(channel) || !ValidColor(id)) return;
  m_colorIds[static_cast<size_t>(channel)] = id;
  SetColorForChannel(channel, GetColorOfId(id));
  if (MultiplayerClient* client = GetClient()) {
    // An attached project reports its colours through a message of its own, so they are not taken
    // for those of the main one.
    if (GetIsAttached()) {
      client->UpdateAttachedColorMatrix(GetColorIds());
    } else {
      client->UpdateColorMatrix(GetColorIds());
    }
  }
  // The wrist menu's boxes wear the channels' colours.
  MenuStateMachine* menus = GetCore() ? GetCore()->GetMenuStateMachine() : nullptr;
  if (ChannelTogglePanel* panel = menus ? menus->GetChannelTogglePanel() : nullptr) panel->RefreshColors();
  UpdateVCmdGrammarRule();
}

// Only this renderer is told; the switch is not sent to the session here. Because the parameter is
// unsigned, a negative number arrives as a huge one and fails the range check.
void VoxelProject::ToggleColorChannelSwitch(unsigned channel) {
  if (channel >= static_cast<unsigned>(kMaxChannels)) return;
  m_channelSwitches[channel] = !m_channelSwitches[channel];
  PushColorMatrix();
}

bool VoxelProject::GetColorChannelSwitch(int channel) const {
  return ValidChannel(channel) && m_channelSwitches[static_cast<size_t>(channel)];
}

// Hidden channels reach the renderer as zero; the matrix keeps their colours.
void VoxelProject::PushColorMatrix() {
  // Without a renderer the colours and switches are still kept, and the next push after one exists
  // carries them all.
  if (!m_dvr) return;
  glm::mat4 shown = m_colorMatrix;
  for (int i = 0; i < kMaxChannels; ++i) shown[i] *= m_channelSwitches[static_cast<size_t>(i)] ? 1.0f : 0.0f;
  m_dvr->SetColorMatrix(shown);
}

// Sets the defaults without telling the session or the voice control. With two channels, red and
// green are on while blue and violet are assigned but off; a single channel is white.
void VoxelProject::InitChannelColors() {
  const int channels = GetChannelCount();
  m_colorIds = {channels < 2 ? kWhite : kRed, kGreen, kBlue, kViolet};
  // The switches are set before the colours because each SetColorForChannel below pushes the
  // matrix with them applied.
  for (int i = 0; i < kMaxChannels; ++i) m_channelSwitches[static_cast<size_t>(i)] = i < channels;
  for (int i = 0; i < kMaxChannels; ++i) SetColorForChannel(i, GetColorOfId(m_colorIds[static_cast<size_t>(i)]));
}

// Goes through SetColorIdForChannel, so these colours also reach the session and the voice
// grammar. Three channels become violet, yellow and light blue; a single channel keeps its colour.
void VoxelProject::SetColorBlindMode() {
  if (!ConfigManager::GetVariable<bool>("useColorBlindMode")) return;
  const int channels = GetChannelCount();
  if (channels > 1) {
    SetColorIdForChannel(0, kViolet);
    SetColorIdForChannel(1, kYellow);
  }
  if (channels > 2) SetColorIdForChannel(2, kLightBlue);
  if (channels > 3) SetColorIdForChannel(3, kBlue);
}

void VoxelProject::LoadSavedColorMatrix(bool migrate) {
  if (m_project.GetStatus() != ProjectIO::PS_VALID) return;
  ProjectIO::DBAccessor db = m_project.GetDBAccessor();
  // Separates a list that cannot be read (false) from one that is not stored (true, with an empty
  // list).
  const auto readList = [&](const std::string& name, std::vector<int32_t>& list) {
    try {
      list = db.GetIntList(db.ExperimentKey(name), {});
      return true;
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The stored colour list %s could not be read: %s", name.c_str(), error.what());
      return false;
    }
  };
  if (migrate) {
    const std::string old = "colorMatrix";
    for (int preset = 0; preset < kShaderPresets; ++preset) {
      const std::string oldKey = old.substr(static_cast<size_t>(preset));
      std::string bytes;
      if (!db.Get(db.ExperimentKey(oldKey).c_str(), bytes)) continue;
      std::vector<int32_t> list;
      const bool read = readList(oldKey, list);
      bool stored = true;
      if (read && !list.empty()) {
        // A project with one channel is shown in white, whatever its old list said.
        if (GetChannelCount() == 1) list[0] = kWhite;
        stored = db.PutValue(db.ExperimentKey(ColorSwitchKey(preset)), list);
      }
      // The old list goes only once its new copy is stored.
      if (stored) db.Delete(oldKey.c_str());
    }
  }
  std::vector<int32_t> list;
  if (!readList(ColorSwitchKey(m_shaderPreset), list) || list.empty()) return;
  // The colour-blind palette takes precedence over the stored choice. The test stands after the
  // migration so that old lists are moved in this mode too.
  if (ConfigManager::GetVariable<bool>("useColorBlindMode")) return;
  for (size_t i = 0; i < list.size() && i < static_cast<size_t>(kMaxChannels); ++i) {
    // An id outside the table is skipped and its channel keeps the colour it had; the remaining
    // entries are still applied.
    if (!ValidColor(list[i])) continue;
    m_colorIds[i] = static_cast<Colors>(list[i]);
    SetColorForChannel(static_cast<int>(i), GetColorOfId(list[i]));
  }
}

// The words offered are the current colour names of the channels, so this must run again whenever
// a colour id changes. The grammar is rebuilt even without a voice manager; only the registration
// is left out.
void VoxelProject::UpdateVCmdGrammarRule() const {
  m_voiceGrammar->Clear();
  auto names = std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Alternatives, true);
  for (const Colors id : m_colorIds) names->AddPhrase(GetColorNameStr(id));
  m_voiceGrammar->AddChild(names);
  Core* core = GetCore();
  VoiceCmd::VoiceCommandManager* voice = core ? core->GetVoiceCommandManager() : nullptr;
  if (!voice) return;
  voice->UpdateGrammarRule(VoiceCmd::DenseVoxelViewer);
  // The regular expression is derived from the grammar just built, so what is recognised and what
  // is captured stay in step.
  voice->SetCommandRegex(kColorCommand, m_voiceGrammar->ToRegex());
}

void VoxelProject::EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& event) {
  BaseProject::EventReceiver_OnEvent(event);
  // Group 0 is the whole match and group 1 the colour word, so at least two groups are needed.
  if (event.m_commandId != kColorCommand || event.m_groups.size() < 2) return;
  const Colors spoken = GetColorTypeFromStr(event.m_groups[1]);
  for (size_t i = 0; i < m_colorIds.size(); ++i) {
    // Every channel with the spoken colour is flipped. If two channels are red and only one is
    // visible, "red" swaps them.
    if (m_colorIds[i] == spoken) m_channelSwitches[i] = !m_channelSwitches[i];
  }
  PushColorMatrix();
}

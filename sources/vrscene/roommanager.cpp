/*
 * Runs the meeting room: its model and windows, the fading light, the tables and chairs, and the
 * TV screens. Init has to come first with a GL context current, since it loads the models,
 * collects the TV nodes and sets up the framebuffer. Each frame Update steps the light, turns the
 * collected text lines into the TV picture and lays out the chairs, and RenderNodes draws the
 * chairs from those transforms. Settings come from the shared world state during a multiplayer
 * session or narration, otherwise from the local configuration. The display state decides whether
 * Update may draw text over the TV's present picture.
 */
#include "vrscene/roommanager.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "platform/glcontext.h"
#include "projects/itransformation.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderable.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "statesync/worldstate.h"
#include "vrscene/hud.h"

namespace {

using StateSync::WorldState;

constexpr const char* kRoomModel = "models/room/room_0_windows.bdae";
constexpr const char* kConferenceTableModel = "models/ConferenceTable/ConferenceTable.bdae";
constexpr const char* kRoundTableModel = "models/RoundTable/RoundTable.bdae";
constexpr const char* kChairModel = "models/OfficeChair/OfficeChair.bdae";
const char* const kSelfLit[] = {"Object004", "Object006", "Object007", "Object008",
                                "Object009", "Object010", "Object011"};
const char* const kFloorAndTV[] = {"Box001", "Box002", "Box003", "Plane014", "Plane007"};
// Length of a complete fade in either direction; StepLighting also mirrors its timer around this
// value when a fade is reversed.
constexpr float kFadeSeconds = 3.0f;
constexpr float kDimBrightness = 0.4f;

// The length of text[0, length) without a UTF-8 sequence cut off at its end.
size_t WholeCharacters(const char* text, size_t length) {
  if (length == 0) return 0;
  // Steps back over continuation bytes to the lead byte of the last character, whose top bits tell
  // how many bytes that character needs.
  size_t lead = length - 1;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  const unsigned char byte = static_cast<unsigned char>(text[lead]);
  const size_t needed = byte < 0x80           ? 1
                        : (byte >> 5) == 0x6  ? 2
                        : (byte >> 4) == 0xE  ? 3
                        : (byte >> 3) == 0x1E ? 4
                                              : 1;
  // A text of 'a' and the first byte of a two-byte character has length 2 and lead 1; 1 + 2 > 2,
  // so 1 is returned and the half character is dropped. A complete last character leaves the
  // length unchanged.
  return lead + needed > length ? lead : length;
}

std::unique_ptr<QX::SceneNode> Load(const char* path, Core* core, const char* consequence) {
  return QX::LoadSceneModel(path, core ? core->GetMaterialFactory() : nullptr, consequence);
}

bool IsNamed(const QX::SceneNode& node, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (node.GetName() == names[i]) return true;
  return false;
}

// A raster the TV can upload as it stands: R8 grey as RGB, RGB8 and RGBA8
// unchanged, every other type as 8-bit RGB(A) of its first channels.
Raster ForUpload(const Raster& raster) {
  switch (raster.GetDataType()) {
    case Raster::R8:
      return Raster::Combine(raster, raster, raster);
    case Raster::RGB8:
    case Raster::RGBA8:
      return raster;
    default:
      break;
  }
  // Only types outside the three above are converted. If that fails, the empty raster returned
  // makes DisplayRaster log a warning and leave the TV alone.
  const Raster bytes = raster.ConvertTo8Bit();
  if (!bytes.Valid()) return Raster();
  switch (bytes.GetDataType()) {
    case Raster::R8:
      return Raster::Combine(bytes, bytes, bytes);
    case Raster::RG8: {
      // Two channels: red and green, blue empty.
      const Raster empty = Raster::ConstructEmpty(Raster::R8, bytes.GetSize());
      return Raster::Combine(bytes.ExtractChannel(0), bytes.ExtractChannel(1), empty);
    }
    case Raster::RGB8:
    case Raster::RGBA8:
      return bytes;
    default:
      return Raster();
  }
}

}  // namespace

// The framebuffer object exists from construction on, so the methods below ask IsComplete without
// a null check, even when Init returned early.
RoomManager::RoomManager() : m_tvFramebuffer(std::make_unique<QX::FBO>()) {}

RoomManager::~RoomManager() = default;

// The caller passes the flag that belongs to its warning, so that a bad value met in every frame
// is reported a single time.
void RoomManager::LogOnce(bool& logged, const char* what) const {
  if (logged) return;
  logged = true;
  LOG_WITH_POSITION(LOG_WARNING, "Meeting room: %s", what);
}

// An early return leaves the model pointers null and the TV list empty, and the other methods
// check for that. The light state and the chair count are reset before the first return, so Update
// can run without a loaded room.
void RoomManager::Init(Core* core) {
  m_core = core;
  m_lightState = Bright;
  m_brightness = 1.0f;
  m_lightTimer = 0.0f;
  m_chairCount = 0;
  if (!Platform::HasCurrentGLContext()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: the meeting room is not drawn.");
    return;
  }
  m_roomNode = Load(kRoomModel, core, "the meeting room is not drawn.");
  // Without its model the data folder is not there: nothing else is built
  // (programs from missing sources would stay in the shader cache).
  if (!m_roomNode) return;
  HideWindows(ConfigManager::GetVariable<int>("skyboxID") < 0);
  m_highlightShader =
      QX::ShaderManager::GetInstance().GetShader("HighlightedSurface.fs", "HighlightedSurface.vs");

  m_conferenceTable = Load(kConferenceTableModel, core, "the conference table is not drawn.");
  m_roundTable = Load(kRoundTableModel, core, "the round table is not drawn.");
  m_chair = Load(kChairModel, core, "the chairs are not drawn.");
  if (m_roomNode) m_roomNode->m_localMatrices[0] = glm::mat4(1.0f);
  if (m_conferenceTable) {
    m_conferenceTable->m_localMatrices[0] = glm::scale(glm::mat4(1.0f), glm::vec3(0.8f));
    m_conferenceTable->m_visible = false;
  }
  if (m_roundTable) {
    m_roundTable->m_localMatrices[0] = glm::scale(glm::mat4(1.0f), glm::vec3(1.1f));
    m_roundTable->m_visible = false;
  }
  if (m_chair) {
    m_chair->m_visible = false;
    // Every chair part draws at least this many instances without growing.
    std::vector<QX::SceneNode*> stack{m_chair.get()};
    while (!stack.empty()) {
      QX::SceneNode* node = stack.back();
      stack.pop_back();
      // A copy and not a reference, because push_back below may move the vector's storage while
      // the matrix is still being read.
      const glm::mat4 first = node->m_localMatrices.empty() ? glm::mat4(1.0f) : node->m_localMatrices[0];
      for (int i = 0; i < kInitialChairInstances; ++i) {
        node->m_localMatrices.push_back(first);
        for (QX::RenderProxy& proxy : node->m_proxies) proxy.AddInstanceColor(glm::vec4(1.0f));
      }
      for (int c = 0; c < node->GetChildCount(); ++c) stack.push_back(node->GetChild(c));
    }
  }

  if (m_roomNode) {
    for (const char* name : kSelfLit) {
      QX::SceneNode* node = m_roomNode->FindNode(name);
      if (node && !node->m_proxies.empty()) node->m_proxies[0].SetFullyLit(true);
    }
    // The two dummy nodes mark the corners of the walking area; their world origins are stored,
    // and a missing node leaves its corner as it was.
    if (QX::SceneNode* max = m_roomNode->FindNode("WalkingDummyMax"))
      m_maxWalkingArea = glm::vec3(max->GetWorldMatrix() * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    if (QX::SceneNode* min = m_roomNode->FindNode("WalkingDummyMin"))
      m_minWalkingArea = glm::vec3(min->GetWorldMatrix() * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    // The order counts: "TV" must come first in the list, as the check below looks at the first
    // entry.
    for (const char* name : {"TV", "TV001", "TV002"}) {
      if (QX::SceneNode* tv = m_roomNode->FindNode(name)) m_tvNodes.push_back(tv);
    }
    // The TV is drawn on without a check elsewhere: say so once here.
    if (m_tvNodes.empty() || m_tvNodes[0]->GetName() != "TV")
      LOG_WITH_POSITION(LOG_ERROR, "The scene model %s has no node \"TV\": the room's screen stays dark.",
                        kRoomModel);
  }
  m_textStyle = TextEngine::GetInstance().GetStyleIndex("Regular");
  m_tvSize = glm::ivec2(kTVWidth, kTVHeight);
  m_tvFramebuffer->Init(kTVWidth, kTVHeight, false, true, false, true);
  // The screens show the (dark) framebuffer from the start, not the model's own texture.
  ClearFrameBuffer();
  ShowOnTV(false, false);
}

// A true result also guarantees that m_core and its world state are not null. Callers rely on this
// and dereference both without a further check.
bool RoomManager::UsesSharedSource() const {
  if (!m_core) return false;
  const MultiplayerClient* client = m_core->GetMultiplayerClient();
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  const bool narrating = narration && (narration->GetState() == NarrationPlayer::Playing ||
                                       narration->GetState() == NarrationPlayer::Paused);
  return (connected || narrating) && m_core->GetWorldState() && m_core->GetWorldState()->HasFixedBlock();
}

int RoomManager::CurrentSkybox() const {
  int skybox = 0;
  if (UsesSharedSource()) {
    // The shared number carries two values: the remainder by 8 is the skybox, and a quotient other
    // than 0 is the keep flag read by SharedKeepFlag. So 9 means skybox 1 with the flag set. The
    // remainder keeps its sign in C++: -2 gives skybox -2 and quotient 0, and -10 gives skybox -2
    // with the flag set.
    skybox = m_core->GetWorldState()->Read<int32_t>(WorldState::SKYBOX_ID) % 8;
  } else {
    skybox = ConfigManager::GetVariable<int>("skyboxID");
  }
  if (skybox < -2 || skybox > 2) {
    LogOnce(m_loggedSkybox, "a skybox number outside -2 to 2 is taken as skybox 0");
    return 0;
  }
  return skybox;
}

// Call this only after UsesSharedSource has returned true, because neither the core nor the world
// state is checked here.
bool RoomManager::SharedKeepFlag() const {
  return m_core->GetWorldState()->Read<int32_t>(WorldState::SKYBOX_ID) / 8 != 0;
}

// Returns null when the room is not to be drawn. A running key frame capture is asked first and
// shows a locally visible room whatever the shared state or the skybox says. After that a room
// that is switched off or has skybox -2 is withheld, unless the TV and floor are to be kept;
// KeepFloorAndTV has then hidden the other parts.
QX::SceneNode* RoomManager::GetNode() {
  if (!m_roomNode) return nullptr;
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  if (m_visible && keyFrames && keyFrames->GetIsCapturing()) return m_roomNode.get();
  const bool shown =
      UsesSharedSource() ? m_core->GetWorldState()->Read<uint8_t>(WorldState::IS_ROOM_ON) != 0 : m_visible;
  const int skybox = CurrentSkybox();
  if (!m_keepTVandFloor && (!shown || skybox == -2)) return nullptr;
  return m_roomNode.get();
}

// The two walls exclude each other: true shows "wall_px001" and hides "wall_px002", false does the
// opposite. If neither is visible at the start, both stay hidden, so a caller who wants one of
// them back has to make them visible first, as the loop in KeepFloorAndTV does.
void RoomManager::HideWindows(bool hide) {
  if (!m_roomNode) return;
  QX::SceneNode* first = m_roomNode->FindNode("wall_px001");
  QX::SceneNode* second = m_roomNode->FindNode("wall_px002");
  if (!((first && first->m_visible) || (second && second->m_visible))) return;
  if (first) first->m_visible = hide;
  if (second) second->m_visible = !hide;
}

void RoomManager::KeepFloorAndTV(bool keep) {
  if (m_roomNode) {
    const int skybox = CurrentSkybox();
    const bool hidden = !(m_visible && skybox != -2);
    for (int i = 0; i < m_roomNode->GetChildCount(); ++i) {
      QX::SceneNode* child = m_roomNode->GetChild(i);
      // Children are reduced to the floor and TV parts only when the room is hidden and these
      // parts are to be kept; in the other three cases every child is switched on again.
      child->m_visible = !hidden || !keep || IsNamed(*child, kFloorAndTV, std::size(kFloorAndTV));
    }
    // Needed after the loop, which has just switched on both window walls if they are direct
    // children; this picks the one that fits the skybox.
    if (!hidden || !keep) HideWindows(skybox < 0);
  }
  // Stored even without a room model, since GetNode and later visibility changes read it.
  m_keepTVandFloor = keep;
}

void RoomManager::SetRoomVisibleState(int state) {
  const bool visible = state != 0;
  if (visible == m_visible) return;
  m_visible = visible;
  // m_visible has to be set before this call, because KeepFloorAndTV works out from it which parts
  // stay visible.
  KeepFloorAndTV(UsesSharedSource() ? SharedKeepFlag() : m_keepTVandFloor);
}

// Walks the whole node tree with a stack of its own and gives each part a grey of the given
// brightness. TV nodes keep full brightness so that the picture does not dim with the room.
void RoomManager::SetBrightness(float brightness) {
  if (!m_roomNode) return;
  std::vector<QX::SceneNode*> stack{m_roomNode.get()};
  while (!stack.empty()) {
    QX::SceneNode* node = stack.back();
    stack.pop_back();
    const bool tv = std::find(m_tvNodes.begin(), m_tvNodes.end(), node) != m_tvNodes.end();
    const float a = tv ? 1.0f : brightness;
    for (QX::RenderProxy& proxy : node->m_proxies) proxy.SetColor(glm::vec4(a, a, a, 1.0f));
    for (int c = 0; c < node->GetChildCount(); ++c) stack.push_back(node->GetChild(c));
  }
}

// Advances the light by one frame and returns whether the brightness changed. An open project dims
// the room and a closed one brightens it, while manual mode takes the target at once without a
// fade.
bool RoomManager::StepLighting(float dt, bool automatic, bool projectOpen, float manualTarget) {
  // The timer also runs in the resting states. After more than 3 seconds at rest it lies beyond
  // the fade time, and the max below then starts the next fade at 0.
  m_lightTimer += dt;
  if (!automatic) {
    m_lightState = Manual;
    m_manualLighting = true;
  } else if (m_manualLighting) {
    // Back to automatic: a full transition from the far end.
    m_lightState = projectOpen ? Bright : Dim;
    // Cleared so that the restart happens once; left set, it would force the light back to a
    // resting state in every automatic frame.
    m_manualLighting = false;
  }
  const float before = m_brightness;
  switch (m_lightState) {
    case Manual:
      if (manualTarget != m_brightness) m_brightness = manualTarget;
      break;
    case Dimming:
      if (m_lightTimer > kFadeSeconds) {
        m_lightState = Dim;
        m_brightness = kDimBrightness;
      } else {
        // Linear from 1.0 down to 0.4: at 1.5 seconds the brightness is 1 - 0.6 * 1.5 / 3 = 0.7.
        m_brightness = 1.0f - (1.0f - kDimBrightness) * m_lightTimer / kFadeSeconds;
      }
      // Falling through lets a project that closes in the middle of a fade turn it round in the
      // same frame, without waiting for the dim state.
      [[fallthrough]];
    case Dim:
      if (!projectOpen) {
        m_lightState = Brightening;
        // Mirroring the timer keeps the brightness continuous on a reversal: after 1 second of
        // dimming it is 0.8, the timer becomes 3 - 1 = 2, and brightening from there starts at 0.4
        // + 0.6 * 2 / 3 = 0.8.
        m_lightTimer = std::max(kFadeSeconds - m_lightTimer, 0.0f);
      }
      break;
    case Brightening:
      if (m_lightTimer > kFadeSeconds) {
        m_lightState = Bright;
        m_brightness = 1.0f;
      } else {
        m_brightness = kDimBrightness + (1.0f - kDimBrightness) * m_lightTimer / kFadeSeconds;
      }
      [[fallthrough]];
    case Bright:
      if (projectOpen) {
        m_lightState = Dimming;
        m_lightTimer = std::max(kFadeSeconds - m_lightTimer, 0.0f);
      }
      break;
    default:
      m_lightState = Bright;
      break;
  }
  return m_brightness != before;
}

void RoomManager::UpdateLighting(float dt) {
  bool automatic = false;
  float manualTarget = 1.0f;
  if (UsesSharedSource()) {
    const WorldState& world = *m_core->GetWorldState();
    automatic = world.Read<uint8_t>(WorldState::USE_AUTO_BRIGHTNESS) != 0;
    manualTarget = world.Read<float>(WorldState::ROOM_BRIGHTNESS);
    if (automatic) {
      m_tableMode = world.Read<uint8_t>(WorldState::FURNITURE_SETTING_ID);
      SetChairCount(world.Read<uint8_t>(WorldState::CHAIR_COUNT));
    }
  } else {
    automatic = ConfigManager::GetVariable<bool>("useAutoRoomBrightness");
    manualTarget = ConfigManager::GetVariable<float>("roomBrightness");
  }
  // This test must come before the range test, because every comparison with NaN is false and the
  // value would pass as valid. Keeping the current brightness makes the manual step change
  // nothing. Both warnings share one flag, so only the first of them is logged.
  if (std::isnan(manualTarget)) {
    LogOnce(m_loggedBrightness, "a room brightness that is not a number is ignored");
    manualTarget = m_brightness;
  } else if (manualTarget < 0.0f || manualTarget > 1.0f) {
    LogOnce(m_loggedBrightness, "a room brightness outside 0 to 1 is clamped");
    manualTarget = std::clamp(manualTarget, 0.0f, 1.0f);
  }
  const bool projectOpen = m_core && m_core->GetProject();
  // StepLighting has to be called first, as the tests after it read the state it leaves. A fade is
  // applied in each of its frames, and the last step into a resting state counts as a change.
  if (StepLighting(dt, automatic, projectOpen, manualTarget) || m_lightState == Dimming ||
      m_lightState == Brightening)
    SetBrightness(m_brightness);
}

void RoomManager::Update(float dt) {
  if (m_core) UpdateLighting(dt);

  // The TV's text of this frame; the collection starts anew.
  m_textLines.clear();
  for (size_t i = 0; i < m_pendingCount; ++i) {
    // The newline goes before each line, so the lines "a" and "b" become a text that starts with
    // an empty row.
    m_textLines += '\n';
    m_textLines += m_pending[i];
  }
  // Swapping keeps the strings of both lists for reuse instead of freeing them. Entries past the
  // count are leftovers of earlier frames, so the counts and not the vector sizes tell which lines
  // are valid.
  m_pending.swap(m_displayed);
  m_displayedCount = m_pendingCount;
  m_pendingCount = 0;
  if (m_displayState == TextDisplay && m_tvFramebuffer->IsComplete()) {
    int w = 0, h = 0;
    m_tvFramebuffer->GetSize(w, h);
    // DisplayRaster resizes the same framebuffer to its picture, so the text size has to be
    // restored before text is drawn again.
    if (w != m_tvSize.x || h != m_tvSize.y) m_tvFramebuffer->Resize(m_tvSize.x, m_tvSize.y);
    UpdateDisplayContent();
  }

  LayoutChairs();
}

void RoomManager::SetChairCount(int count) {
  if (count < 0 || count > kMaxChairs) {
    LogOnce(m_loggedChairs, "a chair count outside 0 to 32 is clamped");
    count = std::clamp(count, 0, kMaxChairs);
  }
  m_chairCount = count;
}

// Fills the list with one matrix per chair. An unknown mode returns false and leaves the list
// untouched, so LayoutChairs keeps the previous arrangement and visibility.
bool RoomManager::ChairLayout(int mode, int count, std::vector<glm::mat4>& chairs) {
  const glm::vec3 z(0.0f, 0.0f, 1.0f);
  count = std::clamp(count, 0, kMaxChairs);
  switch (mode) {
    case ConferenceTable: {
      chairs.clear();
      const glm::mat4 side = glm::rotate(glm::mat4(1.0f), glm::radians(-90.0f), z);
      const glm::mat4 other = glm::rotate(side, glm::radians(180.0f), z);
      // The first side takes the odd chair: a count of 5 puts three chairs at x -2, -1 and 0 with
      // y -1, and two at x -2 and -1 with y 1, turned by 180 degrees.
      for (int i = 0; i < (count + 1) / 2; ++i) {
        glm::mat4 chair = side;
        chair[3] = glm::vec4(static_cast<float>(i) - 2.0f, -1.0f, 0.0f, 1.0f);
        chairs.push_back(chair);
      }
      for (int i = 0; i < count / 2; ++i) {
        glm::mat4 chair = other;
        chair[3] = glm::vec4(static_cast<float>(i) - 2.0f, 1.0f, 0.0f, 1.0f);
        chairs.push_back(chair);
      }
      return true;
    }
    case RoundTable:
      chairs.clear();
      for (int i = 0; i < count; ++i) {
        // Chairs stand 30 degrees apart at radius 1.3. Chair 0 is at (0, -1.3), and chair 3 is
        // turned by 90 degrees to (1.3, 0), where d, the direction to the centre, is (-1, 0).
        const glm::vec4 p = glm::rotate(glm::mat4(1.0f), glm::radians(30.0f * static_cast<float>(i)), z) *
                            glm::vec4(0, -1.3f, 0, 1);
        const glm::vec3 d = glm::normalize(-glm::vec3(p));
        glm::mat4 basis(glm::vec4(d.y, -d.x, 0.0f, 0.0f), glm::vec4(d, 0.0f), glm::vec4(z, 0.0f), p);
        // The last turn makes the first axis point away from the centre, for chair 3 along (1, 0),
        // which matches the rule that a chair faces along its negated first axis.
        chairs.push_back(glm::rotate(basis, glm::radians(-90.0f), z));
      }
      return true;
    case TwoChairs: {
      chairs.clear();
      glm::mat4 first(1.0f);
      first[3] = glm::vec4(0.0f, -1.0f, 0.0f, 1.0f);
      // glm::rotate multiplies on the right and leaves the translation column alone, so the chair
      // turns on the spot. The second chair copies that column and therefore needs its own
      // position set afterwards.
      first = glm::rotate(first, glm::radians(-90.0f), z);
      glm::mat4 second = glm::rotate(first, glm::radians(180.0f), z);
      second[3] = glm::vec4(0.0f, 1.0f, 0.0f, 1.0f);
      chairs.push_back(first);
      chairs.push_back(second);
      return true;
    }
    default:
      return false;
  }
}

void RoomManager::LayoutChairs() {
  if (!ChairLayout(m_tableMode, m_chairCount, m_chairTransforms)) return;
  const bool conference = m_tableMode == ConferenceTable;
  const bool round = m_tableMode == RoundTable;
  if (m_conferenceTable) m_conferenceTable->m_visible = conference;
  if (m_roundTable) m_roundTable->m_visible = round;
  if (m_chair) {
    // The two-chair arrangement ignores the count, so its chairs are shown even when the count is
    // 0.
    m_chair->m_visible = m_tableMode == TwoChairs || m_chairCount != 0;
    m_chair->m_localMatrices = m_chairTransforms;
  }
}

// Switching on adds a chair to those already highlighted; switching off clears all of them and
// ignores the matrix passed in.
void RoomManager::SetHighlightedChair(bool on, const glm::mat4& chair) {
  if (on) {
    m_highlightedChairs.push_back(chair);
  } else {
    m_highlightedChairs.clear();
  }
  m_highlightOn = on;
}

// Until a chair has been selected here, MoveTransformToFrontOfChair does nothing.
void RoomManager::SetSelectedChairTransform(const glm::mat4& chair) {
  m_selectedChair = chair;
  m_selectedChairSet = true;
}

void RoomManager::MoveTransformToFrontOfChair(ITransformation* transformation) const {
  if (!m_selectedChairSet || !transformation) return;
  transformation->SetAnchorTransform(m_selectedChair);
  // A chair faces along its negated first axis: the project goes one metre
  // in front of the seat, turned towards it.
  const glm::vec3 seat(m_selectedChair[3]);
  glm::mat4 rotation = m_selectedChair;
  rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  const glm::vec3 axis(rotation[0]);
  // A zero axis has no direction to normalize. The anchor has already been set by then, but
  // position and rotation stay as they were.
  if (glm::dot(axis, axis) <= 0.0f) return;
  // A seat at (2, 0, 0) with first axis (1, 0, 0) gives the position (1, 0, 0).
  transformation->SetPosition(seat - glm::normalize(axis));
  transformation->SetRotation(glm::rotate(glm::inverse(rotation), glm::radians(90.0f), glm::vec3(0, 0, 1)));
}

void RoomManager::RenderNodes(QX::RenderQueue& /*queue*/) {
  if (!m_chair || !m_chair->m_visible) return;
  // The highlight goes first, because it ignores the depth test and would otherwise paint over the
  // chairs drawn after it.
  if (m_highlightOn && !m_highlightedChairs.empty()) DrawInstanced(m_highlightedChairs, true);
  if (!m_chairTransforms.empty()) DrawInstanced(m_chairTransforms, false);
}

void RoomManager::DrawInstanced(const std::vector<glm::mat4>& transforms, bool highlight) {
  const QX::Camera* camera = m_core ? m_core->GetCamera() : nullptr;
  if (!camera || transforms.empty()) return;
  const glm::mat4 viewProjection = camera->GetProjectionMatrix() * camera->GetViewMatrix();
  const glm::vec3 eye(camera->GetInverseViewMatrix() * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  const size_t n = transforms.size();

  GLint depthFunction = GL_LESS;
  GLboolean depthWrites = GL_TRUE;
  if (highlight) {
    // Returning here is possible only because no GL state has been changed yet; a return further
    // down would skip the restoring at the end.
    if (!m_highlightShader || !m_highlightShader->IsLinked()) return;
    // Depth function and depth mask are saved and put back at the end. Culling and blending are
    // not: after a highlight pass culling is on and blending off.
    glGetIntegerv(GL_DEPTH_FUNC, &depthFunction);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
    glDisable(GL_CULL_FACE);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_ALWAYS);
  }
  // Walk the parts with their instance matrices: transform j times the part's
  // own placement below the chair root.
  struct Pending {
    QX::SceneNode* node;
    std::vector<glm::mat4> matrices;
  };
  std::vector<Pending> stack;
  // The walk starts at the children, since LayoutChairs stores the chair transforms in the root's
  // own matrices and using them here would apply them twice.
  for (int c = 0; c < m_chair->GetChildCount(); ++c) stack.push_back({m_chair->GetChild(c), transforms});
  while (!stack.empty()) {
    Pending part = std::move(stack.back());
    stack.pop_back();
    // Skipping a hidden part also skips everything below it, because its children are pushed only
    // afterwards.
    if (!part.node->m_visible) continue;
    const glm::mat4 local =
        part.node->m_localMatrices.empty() ? glm::mat4(1.0f) : part.node->m_localMatrices[0];
    for (glm::mat4& m : part.matrices) m = m * local;
    for (int c = 0; c < part.node->GetChildCount(); ++c)
      stack.push_back({part.node->GetChild(c), part.matrices});
    for (QX::RenderProxy& proxy : part.node->m_proxies) {
      if (!proxy.GetMesh()) continue;
      // The colour list grows with the instances: more chairs than were
      // prepared never read past it.
      while (proxy.GetColors().size() < n) proxy.AddInstanceColor(glm::vec4(1.0f));
      // The world matrices are written to a copy, so the part's own proxy keeps its values. The
      // mesh behind it is not copied, which is why count, matrices and colours are set and
      // uploaded anew before each draw.
      QX::RenderProxy copy = proxy;
      for (size_t j = 0; j < n; ++j) copy.SetWorldMatrix(part.matrices[j], static_cast<int>(j));
      QX::Renderable& mesh = *proxy.GetMesh();
      mesh.SetInstanceCount(static_cast<int>(n));
      // Only a pointer is passed, so part must stay alive until the draws of this mesh are done.
      mesh.SetInstanceMatrices(part.matrices.data());
      mesh.SetInstanceColors(proxy.GetColors().data());
      mesh.UploadInstanceColors();
      mesh.UploadInstanceMatrices();
      if (!highlight) {
        copy.Draw(viewProjection, eye);
        continue;
      }
      const QX::Shader& shader = *m_highlightShader;
      shader.Use();
      const glm::vec4 colour = GUILoader::GetInstance().GetColorVariable(
          ConfigManager::GetVariable<bool>("useColorBlindMode") ? "Accent" : "GreenTeleport");
      if (GLint u = shader.GetUniform("u_instanced").location; u != -1) glUniform1f(u, 2.0f);
      if (GLint u = shader.GetUniform("u_model_matrix_tbo").location; u != -1) glUniform1i(u, 1);
      if (GLint u = shader.GetUniform("u_highlightColor").location; u != -1) glUniform4fv(u, 1, &colour[0]);
      for (float mode : {1.0f, 0.0f}) {
        if (GLint u = shader.GetUniform("u_mode").location; u != -1) glUniform1f(u, mode);
        copy.DrawWithShader(shader, viewProjection, eye);
      }
    }
  }
  if (highlight) {
    glDepthFunc(static_cast<GLenum>(depthFunction));
    glDepthMask(depthWrites);
    glDisable(GL_BLEND);
    glEnable(GL_CULL_FACE);
  }
}

// Takes a printf format whose arguments must match it. The line is only collected here; the next
// Update puts it on the TV and starts a new collection.
void RoomManager::PushTextline(const char* format, ...) {
  char buffer[kMaxLineBytes + 1];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the full text would have had, so a value above kMaxLineBytes
  // means the line was cut; a negative one means a formatting error, and the line is dropped.
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written < 0) return;
  size_t length = std::min(static_cast<size_t>(written), kMaxLineBytes);
  // A cut inside a UTF-8 sequence would leave half a character: drop it.
  if (static_cast<size_t>(written) > kMaxLineBytes) length = WholeCharacters(buffer, length);
  // The list grows only when no string from an earlier frame is left to be overwritten.
  if (m_pendingCount == m_pending.size()) m_pending.emplace_back();
  m_pending[m_pendingCount++].assign(buffer, length);
}

std::vector<std::string> RoomManager::GetDisplayedLines() const {
  // Stops at the count, as the strings behind it belong to earlier frames.
  const auto end = m_displayed.begin() + static_cast<std::ptrdiff_t>(m_displayedCount);
  return std::vector<std::string>(m_displayed.begin(), end);
}

// Points the first material texture of each TV node at the given texture, or at the room's own
// framebuffer when it is null. With setLit false the present lighting of the screens is left as it
// is.
void RoomManager::ShowOnTV(bool fullyLit, bool setLit, const std::shared_ptr<QX::Texture>& texture,
                           bool topRowFirst) {
  const std::shared_ptr<QX::Texture> shown = texture ? texture : m_tvFramebuffer->GetColorTexture();
  for (QX::SceneNode* tv : m_tvNodes) {
    if (tv->m_proxies.empty()) continue;
    QX::RenderProxy& proxy = tv->m_proxies[0];
    if (const std::shared_ptr<QX::MaterialInstance>& material = proxy.GetMaterial()) {
      std::vector<std::shared_ptr<QX::Texture>>& textures = material->GetTextures();
      // A material without textures needs a first slot before the assignment below can write to
      // it.
      if (textures.empty()) textures.resize(1);
      textures[0] = shown;
    }
    // For pictures stored from the top row down, v starts at 1 and runs backwards, which turns the
    // picture upright.
    proxy.SetUV0(glm::vec2(0.0f, topRowFirst ? 1.0f : 0.0f));
    proxy.SetUVT(glm::vec2(1.0f, topRowFirst ? -1.0f : 1.0f));
    if (setLit) proxy.SetFullyLit(fullyLit);
  }
}

void RoomManager::DisplayTexture(const std::shared_ptr<QX::Texture>& texture, bool topRowFirst) {
  if (!texture) return;
  ShowOnTV(true, true, texture, topRowFirst);
  // Leaving the text state stops Update from drawing text and switching the screens back to the
  // framebuffer in the next frame.
  m_displayState = PictureDisplay;
}

// Draws the text into the framebuffer and then links it to the screens again, since DisplayTexture
// may have put another texture there. Blending, depth test and viewport are changed, and this
// method does not itself put them back.
void RoomManager::UpdateDisplayContent() {
  if (!m_tvFramebuffer->IsComplete()) return;
  m_tvFramebuffer->Bind();
  glClearColor(m_clearColour.r, m_clearColour.g, m_clearColour.b, m_clearColour.a);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_DEPTH_TEST);
  glViewport(0, 0, m_tvSize.x, m_tvSize.y);
  TextEngine& engine = TextEngine::GetInstance();
  engine.SetDPI(72, 72);
  engine.SetViewportSize(m_tvSize);
  if (!m_textLines.empty()) {
    engine.DrawText(m_textLines, glm::ivec4(255), m_textStyle, glm::vec2(30.0f, 10.0f), 0, false);
  }
  // Must run while the TV framebuffer is still bound, or the text would go to the default one.
  engine.Render();
  QX::FBO::BindDefault();
  ShowOnTV(false, false);
}

void RoomManager::ClearFrameBuffer() {
  if (!m_tvFramebuffer->IsComplete()) return;
  m_tvFramebuffer->Bind();
  glClearColor(m_clearColour.r, m_clearColour.g, m_clearColour.b, m_clearColour.a);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  QX::FBO::BindDefault();
}

void RoomManager::DisplayRaster(Raster raster, bool keep) {
  if (!raster.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Meeting room: an empty picture is not shown.");
    return;
  }
  const Raster upload = ForUpload(raster);
  if (!upload.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Meeting room: a picture of type %d is not shown.",
                      static_cast<int>(raster.GetDataType()));
    return;
  }
  const glm::ivec3 size = upload.GetSize();
  // The framebuffer takes the size of the picture, so the upload below covers its colour texture
  // exactly. A nonzero result from Resize counts as failure.
  if (!Platform::HasCurrentGLContext() || m_tvFramebuffer->Resize(size.x, size.y) != 0 ||
      !m_tvFramebuffer->IsComplete()) {
    LOG_WITH_POSITION(LOG_WARNING, "Meeting room: a picture of %d x %d cannot be shown.", size.x, size.y);
    return;
  }
  const bool rgba = upload.GetDataType() == Raster::RGBA8;
  m_tvFramebuffer->GetColorTexture()->Bind(0);
  // Rows are read from 4-byte boundaries, so the raster's scan lines must be padded alike: an RGB
  // row of 5 pixels has 15 bytes and takes 16.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, size.x, size.y, rgba ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE,
                  upload.GetScanLinePtr(0, 0));
  m_tvFramebuffer->GetColorTexture()->Unbind();
  ShowOnTV(true, true);
  m_displayState = PictureDisplay;
  // Kept only after a successful upload, and in its converted form, so that DisplaySlideRaster can
  // show it again without another conversion.
  if (keep) m_slideRaster = upload;
}

// Does nothing while text is on the TV, so a kept slide cannot replace it. The slide is already
// stored and need not be kept a second time.
void RoomManager::DisplaySlideRaster() {
  if (m_slideRaster.Valid() && m_displayState == PictureDisplay) DisplayRaster(m_slideRaster, false);
}

void RoomManager::DisplayOffscreenCapture(Raster raster, float progress) {
  if (!m_progressOpen) OpenProgressBar("Video Rendering");
  UpdateProgressBar(progress);
  // DisplayRaster switches to the picture state, so the state is saved and put back. In text mode
  // the captured frame then stays only until the next Update draws text again, and the screens are
  // set back to unlit.
  const int32_t state = m_displayState;
  DisplayRaster(std::move(raster), false);
  m_displayState = state;
  if (state == TextDisplay) ShowOnTV(false, true);
}

void RoomManager::SetDisplayState(int state) {
  m_displayState = state;
  if (state == TextDisplay) {
    for (QX::SceneNode* tv : m_tvNodes)
      if (!tv->m_proxies.empty()) tv->m_proxies[0].SetFullyLit(false);
  }
}

// Without the open callback nothing happens at all: the HUD shows no bar and the bar does not
// count as open, so each captured frame tries again.
void RoomManager::OpenProgressBar(const std::string& title) {
  if (!m_openCallback) return;
  m_progressOpen = true;
  if (HUD* hud = m_core ? m_core->GetHUD() : nullptr) hud->ShowProgressBar();
  m_openCallback->PerformVoidCallbackStringArg(title);
}

void RoomManager::UpdateProgressBar(float fraction) {
  // Values of 1 and above are ignored, as are NaN and infinity; finishing is left to
  // CloseProgressBar.
  if (!m_updateCallback || !std::isfinite(fraction) || fraction >= 1.0f) return;
  // The callback receives a percentage and the HUD the plain fraction: 0.25 is passed on as 25 and
  // as 0.25.
  m_updateCallback->PerformVoidCallbackFloatArg(fraction * 100.0f);
  if (HUD* hud = m_core ? m_core->GetHUD() : nullptr) hud->SetProgress(fraction);
}

void RoomManager::CloseProgressBar() {
  if (!m_closeCallback) return;
  m_closeCallback->PerformVoidCallback();
  // Cleared so that the next captured frame opens a new progress bar.
  m_progressOpen = false;
  if (HUD* hud = m_core ? m_core->GetHUD() : nullptr) hud->HideProgressBar();
}

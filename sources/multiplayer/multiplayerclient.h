// MultiplayerClient: the client side of a shared session, working on the
// application's world state.
//
// Sessions (joining a server, the packet protocol, recording) are not here
// yet: the client starts Disconnected with user slot -1 and no occupied
// slots. Disconnected or Paused, the state setters write their value into the
// world state directly. In the other states the annotation setters queue
// their change record (the u32 type and its payload) for the session's
// packets; SetState stands in for the session that moves the state. A setter
// ignores everything while a narration plays back (except
// UpdateUserGeometry, see there).
//
// Threads: main thread only; no lock. The world state is not owned.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "statesync/istateprocessor.h"

class Raster;
struct WhiteboardStroke;
namespace QX {
class FileHandle;
}
namespace StateSync {
class WorldState;
}
namespace Annotation {
struct ColorPoint;
struct Arrow;
struct Box;
struct DrawingNode;
struct Anchor;
struct AngleAnchor;
struct PlacedLabelInfo;
struct OnionPointSeries;
}  // namespace Annotation

class MultiplayerClient {
 public:
  enum State : int32_t {
    Disconnected = 0,
    Initialised = 1,
    Connected = 2,
    Recording = 3,
    Paused = 4,
  };

  // The onion-series digest field: 64 characters and a terminating zero.
  static constexpr size_t kMultiTrackingHashBytes = 65;

  // Shared cut planes: ten slots.
  static constexpr size_t kSharedCutPlanes = 10;

  explicit MultiplayerClient(StateSync::WorldState* worldState);
  virtual ~MultiplayerClient();
  MultiplayerClient(const MultiplayerClient&) = delete;
  MultiplayerClient& operator=(const MultiplayerClient&) = delete;

  State GetState() const { return m_state; }
  // Moved by the session; a host or test may set it.
  void SetState(State state) { m_state = state; }
  // Connected or recording: changes go to the session.
  bool IsActiveState() const { return m_state == Connected || m_state == Recording; }
  // The local user's slot, -1 outside a session.
  int GetUserId() const { return m_userSlot; }
  // Bit s set: user slot s is occupied.
  uint32_t GetClientSlots() const { return m_clientSlots; }
  // Given by the session when it admits the user; a host or test may set them.
  void SetUserId(int slot) { m_userSlot = slot; }
  void SetClientSlots(uint32_t slots) { m_clientSlots = slots; }
  void SetIsNarrationPlaying(bool playing) { m_isNarrationPlaying = playing; }
  bool GetIsNarrationPlaying() const { return m_isNarrationPlaying; }
  // The local user's microphone is muted in the session.
  bool GetIsMuted() const { return m_isMuted; }
  void SetIsMuted(bool muted) { m_isMuted = muted; }

  // Advances the session once per frame; in Initialised the records queued
  // so far are dropped (no session takes them yet). Never waits on the network.
  void Update(float dt);

  // Whether the user should be told that the session's TCP connection is
  // blocked; the application shows the warning once and clears it.
  bool GetShowTCPWarning() const { return m_showTCPWarning; }
  void SetShowTCPWarning(bool show) { m_showTCPWarning = show; }

  // Share the placements of the projects and their meshes, the local head
  // and whether the room is shown (locally: the world state's fields; the
  // head goes to user slot 0).
  void UpdateProjectTransform(const glm::mat4& transform);
  void UpdateAttachedProjectTransform(const glm::mat4& transform);
  void UpdateMeshTransform(const glm::mat4& transform);
  void UpdateAttachedMeshTransform(const glm::mat4& transform);
  void UpdateHeadTransform(const glm::mat4& transform);
  void UpdateIsRoomOn(int on);

  // Shares the active shader variant (locally: the world state's ShaderVariant).
  void UpdateShaderVariant(int variant);
  // Shares the slider document (JSON text) of the main or the attached
  // volume's render (locally: the world state's large record of it).
  void UpdateShaderUniforms(const std::string& json);
  void UpdateAttachedShaderUniforms(const std::string& json);

  // Mesh sharing. Record 519 carries one mesh's transform (locally: the
  // world state's mesh-transform map, the entry erased for the identity);
  // 221 the global surface opacity; 515 the whole map of tag opacities.
  void UpdateMeshTransforms(const std::string& mesh, const glm::mat4& transform);
  void UpdateSurfaceGlobalOpacity(float opacity);
  void UpdateSurfaceTagOpacities(const std::map<std::string, float>& opacities);

  // Shares the local user's user-geometry text. Outside a session (and while
  // paused) the world state's user-geometry list becomes the text in slot 0
  // and empty texts elsewhere. While a narration plays it acts only when
  // connected or paused.
  void UpdateUserGeometry(const std::string& text);

  // Share the counting points (record 506, section 7), their count per
  // colour (507, section 8) and the next point identifier (214, the fixed
  // block's CountingPointUniqueID), and the arrow and box decorations (508
  // and 509, sections 9 and 10). Lists and maps go in their section form
  // (an int32 count, then the records in project coordinates).
  void UpdateCountingPoints(const std::vector<Annotation::ColorPoint>& points);
  void UpdateCountingPointColorMap(const std::map<int, int>& counts);
  void UpdateCountingPointUniqueID(int id);
  void UpdateArrowDecorations(const std::vector<Annotation::Arrow>& arrows);
  void UpdateBoxDecorations(const std::vector<Annotation::Box>& boxes);
  // Share the angle measurements (513, section 14: an int32 count, then 40
  // bytes each) and the distance measurements (514, section 15: an int32
  // count, then per measurement an int32 count and 20 bytes per anchor).
  void UpdateAngleMeasurements(const std::vector<Annotation::AngleAnchor>& angles);
  void UpdateLengthMeasurements(const std::vector<std::vector<Annotation::Anchor>>& measurements);

  // Shares one node of a free-hand drawing (record 526: the local user's
  // slot as int32, then the 50-byte node). Only in Initialised, Connected
  // and Recording and while no narration plays; the local world state is
  // never written (each peer's slot follows the session alone).
  void UpdateDrawingPoints(const Annotation::DrawingNode& node);
  // The volume's look and time. Each queues its change record in a session
  // and writes the world state's field or section when alone. UpdateCutplanes
  // sends ten planes (missing ones zero, extra ones dropped); alone it writes
  // the planes given, at most ten.
  void UpdateAttachedShaderVariant(int variant);
  void UpdateShaderRenderID(int id);
  void UpdateAttachedShaderRenderID(int id);
  void UpdateColorMatrix(const glm::ivec4& ids);
  void UpdateAttachedColorMatrix(const glm::ivec4& ids);
  // Library names of the projects the session shows ("\n": none).
  void UpdateOpenedProject(const std::string& name);
  void UpdateAttachedProject(const std::string& name);
  void UpdateNewColorPalette(const std::string& name);
  void UpdateNewAttachedColorPalette(const std::string& name);
  void UpdateRasterPalette(const Raster& raster);
  void UpdateAttachedRasterPalette(const Raster& raster);
  // The palette by its number (-1: none).
  void UpdateColorPalette(int palette);
  void UpdateAttachedColorPalette(int palette);
  void UpdateCutplanes(std::vector<glm::vec4>& planes);
  void UpdateTransferFunctionColors(const std::vector<std::pair<float, glm::vec3>>& points);
  void UpdateTransferFunctionOpacity(const std::vector<std::pair<float, float>>& points);
  void UpdateTimepointID(uint32_t frame);
  void UpdateAttachedTimepointID(uint32_t frame);
  void UpdateIsMoviePlaying(bool playing);
  void UpdateIsAttachedMoviePlaying(bool playing);
  void UpdateFrameHz(uint8_t index);
  void UpdateAttachedFrameHz(uint8_t index);
  // Shares the region of interest as three records: the box (215, min then
  // max), whether it is locked (230) and whether masks overlap (241);
  // locally the world state's ROI, RoiLocked and OverlapMasks fields.
  void UpdateROI(const std::pair<glm::vec3, glm::vec3>& box, bool locked, bool overlapMasks);
  // Shares the placed labels (record 527, section 28): an int32 count, then
  // per label its position (project coordinates), its text and its scale.
  void UpdateLabels(const std::vector<Annotation::PlacedLabelInfo>& labels);
  // The ray caster's box (255; the identity deletes every saved site) and
  // its save event (256).
  void UpdateRayCasterTransform(const glm::mat4& transform);
  void UpdateIsRayCasterSaved(bool saved);
  // Share the digest of the onion series (record 250: 65 bytes, the text
  // zero-filled, longer texts cut to 64 characters; locally the world
  // state's MultiTrackingHash field) and the series themselves (record 524,
  // section 25: an int32 count, per series its id, colour and points).
  void UpdateMultiTrackingHash(const std::string& digest);
  void UpdateMultiTrackingSeries(const std::map<int, Annotation::OnionPointSeries>& series);
  // The scatter plot: the current data source (record 258, one byte), the
  // column index of its axes (238, four int32) and its box (237, a mat4);
  // locally the world state's MVDSource, MVDAxisIndex and MVDTransformation.
  void UpdateMVDSource(uint8_t source);
  void UpdateMVDAxisIndex(const glm::ivec4& axes);
  void UpdateMVDTransform(const glm::mat4& transform);

  // The whiteboard: one stroke (record 512, 36 bytes) and the shared clear
  // flag (219, one byte). Only for the session: nothing is written locally
  // when disconnected or paused; while a narration plays only in Connected.
  void UpdateWhiteboardStrokes(const WhiteboardStroke& stroke);
  void UpdateShouldClearWhiteboard(bool clear);

  // The open-menus mask (record 220) with the local user's bit set to open;
  // a user id that is no slot (0-31) leaves the mask as given.
  void UpdateAreMenusOpen(uint32_t mask, bool open);
  // The presenter's menu: user id x 256 + menu id (record 231).
  void UpdateNarrationMenuState(uint16_t state);
  // Where the presenter's menu panel is (record 232).
  void UpdateNarrationMenuTransform(const glm::mat4& transform);

  // The local user's confetti stream: timestamp (0 stops it) and whether it
  // comes from the second hand (record 223: slot, f64, bool; locally entry 0
  // of the world state's ConfettiBuffer). The party shower's start time
  // (record 229: f64; locally the PartyMode field). While a narration plays
  // both act only when connected or paused.
  void UpdateConfetti(const std::pair<double, bool>& confetti);
  void UpdatePartyMode(double timestamp);
  // The user's avatar model: records 525 (slot, URL) and 253 (slot, version
  // byte), for slot 0 when asSlotZero is set, else for the user's slot. Only
  // for a session; while a narration plays only when connected or paused.
  void UpdateUserAvatarInfo(const std::string& url, uint8_t version, bool asSlotZero);
  // The room and the mesh cut: one record each in a session, the world
  // state's field when alone. The skybox value is the skybox id, XOR 8 when
  // the TV and floor are kept; the table id is the table mode (0 to 3).
  void UpdateSkyboxID(int value);
  void UpdateRoomBrightnessValue(const float& brightness);
  void UpdateAutoBrightness(const bool& automatic);
  void UpdateConferenceTableID(uint8_t mode);
  void UpdateChairCount(uint8_t count);
  void UpdateIsMirrorModeEnabled(bool enabled);
  // Whether the shared main volume spins about z (the session turns it).
  void UpdateSpinData(bool spin);
  void UpdateCutMeshes(bool cut);
  void UpdateMeshCutDistance(float distance);

  // The local user's hands (world transforms, left then right), the names of
  // the tools they hold, the controller kind and the cut angle offset. Alone
  // (disconnected or paused) they go to the world state: slot 0, and the
  // angle offset to the user's slot (slot 0 outside a session). While a
  // narration plays the hands and names go out only when connected or paused.
  void UpdateHandleTransforms(const glm::mat4& left, const glm::mat4& right);
  void UpdateToolNames(const std::string& left, const std::string& right);
  void UpdateHardwareType(uint8_t type);
  void UpdateCutplaneAngleOffset(float offset);
  // The radial menus of the local user's hands. The open state goes only to
  // a session; alone, the selection goes to the user's slot (slot 0 outside
  // a session).
  void UpdateAreLeftRadialMenusOpen(const bool& open);
  void UpdateAreRightRadialMenusOpen(const bool& open);
  void UpdateLeftRadialSelection(uint8_t section);
  void UpdateRightRadialSelection(uint8_t section);

  // Shares an image file (record 700: the name, then the file as a u64 size
  // and its bytes; while recording the bytes are left out, size 0). Alone
  // (disconnected or paused) the world state's supplemental image becomes
  // the name and a handle on the same file. Ignored while a narration plays.
  void UpdateSupplementalImage(const std::string& name, const QX::FileHandle& image);

  // The change records waiting for the session's packets, oldest first.
  const std::vector<std::string>& GetQueuedRecords() const { return m_queuedRecords; }
  void ClearQueuedRecords() { m_queuedRecords.clear(); }

 private:
  // Whether a setter writes the world state itself rather than the session.
  bool WritesLocally() const { return m_state == Disconnected || m_state == Paused; }
  void UpdateRadialSelection(bool right, uint8_t section);
  bool NarrationAllowsUserRecord() const;
  // Appends a change record: the type, then the payload.
  void QueueRecord(uint32_t type, const std::string& payload);
  // Queues the record payload() makes, or applies it to the local world
  // state through its processor when the setter acts locally.
  template <typename Payload>
  void Share(IStateProcessor::Types type, Payload payload);
  // Writes a field of the local world state when the setter acts locally.
  template <typename T>
  void WriteLocal(size_t offset, const T& value);
  // A fixed-block record: queued for the session, or, when the setter acts
  // locally, applied to the world state by the record's own processor, so
  // that alone the state holds what a peer would make of the record.
  void ShareFixed(IStateProcessor::Types type, const std::string& payload);
  void ApplyLocally(IStateProcessor::Types type, const std::string& payload);
  // The slot a per-user record names: the user's in a session; alone slot 0,
  // or the user's own when ownSlotAlone and it has one.
  int32_t SharedSlot(bool ownSlotAlone) const;
  // A fixed-block value (nothing while a narration plays).
  template <typename T>
  void ShareField(IStateProcessor::Types type, const T& value);
  // A large-record value: its record in a session, its section when alone.
  template <typename T>
  void ShareSection(IStateProcessor::Types type, const T& value);

  bool m_showTCPWarning = false;

  bool m_isNarrationPlaying = false;
  State m_state = Disconnected;
  StateSync::WorldState* m_worldState;
  int32_t m_userSlot = -1;
  uint32_t m_clientSlots = 0;
  bool m_isMuted = false;
  std::vector<std::string> m_queuedRecords;
};

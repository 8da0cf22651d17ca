// MultiplayerClient: the client side of a shared session, working on the
// application's world state.
//
// Init starts the packet managers; DiscoverLocalServers asks the local network
// for servers; Connect joins one (when its access code fits). In a session the
// setters write their change records (u32 type, then the payload) into the
// pending datagram in a 1400-byte buffer, or, for records over 1366 bytes,
// into fragments of their own; the tick sends every queued datagram, keeps the
// unacknowledged ones and takes in the server's world states (raw or as binary
// deltas against a state it acknowledged) and relayed records.
// docs/session_packets.md describes the datagrams and the stream link.
//
// Disconnected or Paused, the state setters write their value into the world
// state directly. Recording, the tick writes the queued records to the
// recording as time-stamped chunks instead of sending them. Which record a
// setter makes, how it leaves, what it writes alone and what it does while a
// narration plays back is one table, multiplayer/setterrecords.def
// (SetterRecords). SetState, SetUserId and SetClientSlots stand in for a
// session in tests.
//
// Everything a peer sends is checked before it allocates or installs: a
// datagram, fragment or stream message that does not parse, breaks a size
// cap or fails its patch is dropped unacknowledged with a log line.
//
// Threads: main thread only; no lock. The world state is not owned. The
// packet managers' workers meet the client only through their queues.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "multiplayer/serverinfo.h"
#include "network/packet.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "statesync/istateprocessor.h"
#include "statesync/worldstate.h"

class Raster;
struct StrokeRecord;
struct WhiteboardStroke;
namespace Network {
class UDPPacketManager;
class TCPPacketManager;
}  // namespace Network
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

  // Most datagrams a session keeps: received sequence numbers, sent and
  // unacknowledged datagrams, replaced world states.
  static constexpr size_t kKeptEntries = 33;
  // Largest change record that fits one datagram after magic and header.
  static constexpr size_t kMaxSmallRecord = Network::kMaxSessionDatagram - Network::kDatagramHeaderBytes;
  // Silence after which the connection counts as lost (seconds, exclusive).
  static constexpr int64_t kLostConnectionSeconds = 5;

  // One row of the setters' table (multiplayer/setterrecords.def): how a
  // setter's record leaves, what it does while a narration plays, and what
  // it writes in Disconnected and Paused.
  enum class RecordPath : uint8_t { Small, Large, Stream, NoRecord };
  enum class NarrationRule : uint8_t { Ignored, ConnectedOrPaused, Free };
  enum class LocalWrite : uint8_t { Record, OwnSlot, Field, Image, None };
  struct SetterRecord {
    const char* setter;
    // The record's type; for a setter without record, the field's offset.
    uint32_t type;
    RecordPath path;
    // The payload after the type, as setterrecords.def spells it.
    const char* payload;
    NarrationRule narration;
    LocalWrite local;
  };
  static std::span<const SetterRecord> SetterRecords();

  explicit MultiplayerClient(StateSync::WorldState* worldState);
  virtual ~MultiplayerClient();
  MultiplayerClient(const MultiplayerClient&) = delete;
  MultiplayerClient& operator=(const MultiplayerClient&) = delete;

  // Starts the packet managers and resets the session (clock 0, the world
  // state reset). Nothing when already initialised.
  void Init();
  // Lets go of the packet managers (their workers stop).
  void Deinit();
  // Forgets the known local servers and asks the local network (the setting
  // "multiplayerDiscoveryAddress") for servers; the replies arrive with the
  // next Update. Needs Init.
  void DiscoverLocalServers();
  // The servers that answered since the last discovery, by address.
  std::vector<ServerInfo> GetLocalServerList() const;
  // Joins server when its access code is empty or equals accessCode exactly;
  // otherwise the state stays as it was. Always sets both menus-dirty flags
  // and mutes the user.
  void Connect(ServerInfo server, const std::string& accessCode);
  // Leaves the server: Disconnected, slot -1, the packet managers stopped.
  void Disconnect();
  void Pause();
  virtual void Unpause();
  // Writes every change record from now on into recording as narration
  // chunks ([f64 time][u32 length][records]); user slot 0.
  void Record(QX::FileHandle recording);
  double GetTime() const { return m_time; }
  // The projects opened or attached while recording.
  std::set<std::string> GetRecordedProjects() const { return m_recordedProjects; }
  std::pair<bool, bool> GetAreMenusDirty() const { return m_menusDirty; }
  void SetAreMenusDirty(const std::pair<bool, bool>& dirty) { m_menusDirty = dirty; }
  const ServerInfo& GetServerInfo() const { return m_serverInfo; }
  // The id of the server's world state installed last (0: none yet).
  uint32_t GetCurrentStateId() const { return m_currentStateId; }

  // Queues a finished datagram (magic, header, records) for the server.
  void PushUpdatePacket(Network::Packet& packet);
  // Sends or records one large change record. record holds the fresh
  // pending datagram's magic and header, then the record; with noPrefix the
  // record alone.
  void WritePendingPacketFragments(QX::FileHandle& record, bool noPrefix);
  // Makes room for n more bytes in the pending datagram, queueing it and
  // starting a new one when they do not fit.
  void CheckUpdatePacketSize(size_t n);
  // The header of the next datagram built: the next local sequence number
  // and the acknowledgement of what came from the server.
  UDPPacketHeader NewUDPPacketHeader(PacketType type);

  // The wall clock in whole seconds that the connection timeout counts;
  // tests set their own (null: the system clock).
  void SetWallClock(std::function<int64_t()> clock) { m_wallClock = std::move(clock); }
  // The local sequence of the next datagram, and the highest sequence
  // received from the server.
  uint32_t GetLocalSequence() const { return m_localSequence; }
  uint32_t GetRemoteAck() const { return m_remoteAck; }
  // Datagrams waiting to be sent, and sent but not yet acknowledged.
  size_t GetOutgoingCount() const { return m_outgoing.size(); }
  size_t GetSentCount() const { return m_sent.size(); }
  bool HasPacketManagers() const { return m_udp != nullptr; }
  // The local UDP port (0 before the first send or without Init).
  uint16_t GetLocalUDPPort() const;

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

  // The tick, once per frame: advances the clock; takes in what the server
  // sent; sends (or, recording, writes) the queued datagrams; disconnects
  // after kLostConnectionSeconds of silence. In Initialised the queued
  // datagrams are dropped (no session takes them yet). Never waits on the
  // network.
  virtual void Update(float dt);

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
  void UpdateDroneCameraTransform(const glm::mat4& transform);

  // The local user as others see them: name, affiliation, colour (ARGB),
  // emotion and the muted flag (nothing before the user has a slot). The
  // tick publishes name, affiliation, colour, mute and avatar every frame
  // while connected. Only for a session, except the emotion (alone: slot 0).
  void UpdateUserName(const std::string& name);
  void UpdateUserAffiliation(const std::string& affiliation);
  void UpdateUserColor(int argb);
  void UpdateAvatarEmotion(uint8_t emotion);
  void UpdateIsMuted();

  // The narration's play state and the presenter's viewpoint (session only).
  void UpdateNarrationState(uint8_t state);
  void UpdateNarrationViewerPosition(const glm::vec3& position);
  void UpdateNarrationViewerLookDirection(const glm::vec3& direction);

  // The auto-rotation: no record; only the local world state's fields, in
  // Disconnected and Paused.
  void UpdateRotationCount(int count);
  void UpdateRotationDirection(const glm::vec3& direction);
  void UpdateRotationPoint(const glm::vec3& point);

  // One stroke of the region-of-interest mask (record 516, 84 bytes; session
  // only) and whether the masks are shown (259; alone IsShowingMasks).
  void UpdateRoiMask(const StrokeRecord& stroke);
  void UpdateShowHideMasks(int show);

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

  // One captured block of voice: count bytes of 16-bit samples (at least
  // 1354 samples), stamped with time. In a session (and while recording) it
  // leaves as a UserAudioBuffer record (zeros while muted; scrambled with the
  // setting "voiceAudioKey" except into a recording) and a UserAudioBufferMeans
  // record; alone it is the world state's slot 0 voice.
  virtual void UpdateAudioBuffer(const int16_t* samples, size_t count, double time);

  // The change records the client has queued and not yet seen acknowledged
  // (the pending datagram, the outgoing and the sent lists), oldest first;
  // fragments of one record are joined. For tests: it parses every datagram;
  // the list stays valid until the next call.
  const std::vector<std::string>& GetQueuedRecords() const;
  // Drops the queued datagrams and starts a new pending one.
  void ClearQueuedRecords();

  // One datagram or stream chunk from the server (Update calls them).
  void ProcessUDPPacket(const Network::Packet& packet);
  void ProcessTCPPacket(const Network::Packet& chunk);

 private:
  // Whether a setter writes the world state itself rather than the session.
  bool WritesLocally() const { return m_state == Disconnected || m_state == Paused; }
  // What a setter of the table does now: nothing, send its record, or write
  // the local world state.
  enum class SetterAct { Nothing, Send, Local };
  SetterAct ActFor(const SetterRecord& row) const;
  // The record of a table row: a small record straight into the pending
  // datagram (a too-large one leaves as a large record, logged once), a
  // large record in fragments (or into the recording).
  void SendSmall(uint32_t type, const char* payload, size_t size);
  void SendLarge(uint32_t type, const std::string& payload);
  // Publishes one record by its row: sends it, or applies the same bytes
  // locally through the record's processor. SlotArg stands for the user
  // slot: the session's when sending, slot 0 (OwnSlot: the user's) alone.
  struct SlotArg {};
  template <typename... T>
  void Publish(const SetterRecord& row, const T&... values);
  int32_t SlotValue(const SetterRecord& row, SlotArg) const;
  template <typename T>
  const T& SlotValue(const SetterRecord&, const T& value) const {
    return value;
  }
  // The tick's avatar step: name, affiliation, colour, mute and avatar.
  void PublishAvatar();
  // Record types whose over-long small record was logged already.
  std::set<uint32_t> m_oversizeLogged;
  void UpdateRadialSelection(bool right, uint8_t section);
  // Appends a change record: the type, then the payload.
  void QueueRecord(uint32_t type, const std::string& payload);
  // Applies a record's payload to the local world state through its
  // processor (no dirty flag: nothing came from the session).
  void ApplyLocally(IStateProcessor::Types type, const std::string& payload);
  // The slot a per-user record names: the user's in a session; alone slot 0,
  // or the user's own when ownSlotAlone and it has one.
  int32_t SharedSlot(bool ownSlotAlone) const;

  // A world state joined from its fragments, or still collecting them.
  struct RecordGroup {
    uint32_t sequence = 0;
    Network::FragmentGroup fragments;
  };
  // Why a datagram was dropped (the caller restores the acknowledgement).
  struct Dropped {
    std::string why;
  };

  int64_t Now() const;
  void ResetSession();
  void SendKeepAlive();
  void PushPending();
  void StartPendingDatagram();
  void SendOutgoing();
  void RecordOutgoing();
  void AppendChunk(const char* bytes, size_t length);
  void TrimSentList();
  void ReapplySent();
  void DropStaleFragments();
  // False when the datagram is left unacknowledged (fragments or base missing).
  bool ProcessDatagram(const Network::Packet& packet, const uint8_t* data, size_t size);
  void ProcessDiscoveryReply(const Network::Packet& packet, const QX::FileHandle& file);
  // False when the datagram waits for more fragments or its base (left
  // unacknowledged); throws Dropped for a datagram that cannot be used.
  bool ProcessWorldState(const UDPPacketHeader& header, const uint8_t* data, size_t size);
  void ProcessRelayedRecords(const UDPPacketHeader& header, const uint8_t* data, size_t size);
  void Acknowledge(const UDPPacketHeader& header);
  void InstallBaseState(uint32_t stateId);
  void OpenStreamLink(int slot);
  void ApplyStreamMessage();
  void CloseStreamLink(const char* why);
  void LogDrop(const std::string& why);
  void SendStreamRecord(const std::string& record);

  bool m_showTCPWarning = false;

  bool m_isNarrationPlaying = false;
  double m_time = 0.0;
  std::map<uint32_t, ServerInfo> m_localServers;
  bool m_firstDatagram = false;
  std::shared_ptr<Network::UDPPacketManager> m_udp;
  std::shared_ptr<Network::TCPPacketManager> m_tcp;
  State m_state = Disconnected;
  int64_t m_lastReceiveTime = 0;
  uint32_t m_localSequence = 0;
  uint32_t m_remoteAck = 0;
  std::deque<uint32_t> m_receivedSequences;
  // Whether the datagram being processed was acknowledged (so that a drop undoes it).
  bool m_acknowledged = false;
  StateSync::WorldState* m_worldState;
  // A joined world state; sized once by Init and reused.
  std::vector<uint8_t> m_mergeBuffer;
  // World states by id, still collecting their fragments.
  std::map<uint32_t, Network::FragmentGroup> m_stateFragments;
  QX::FileHandle m_recording;
  int32_t m_userSlot = -1;
  uint32_t m_clientSlots = 0;
  // Relayed large records by (type, slot), one group each.
  std::map<std::pair<uint32_t, uint32_t>, RecordGroup> m_recordFragments;
  std::vector<char> m_packetBuffer;
  std::vector<char> m_voiceRecord;  // the last voice record, its buffer reused
  std::deque<Network::Packet> m_outgoing;
  std::deque<std::pair<uint32_t, StateSync::WorldState>> m_history;
  std::deque<Network::Packet> m_sent;
  ServerInfo m_serverInfo;
  StateSync::WorldState m_baseState;
  QX::FileHandle m_pendingDatagram;
  // The stream message being collected: its first 8 bytes are its length.
  std::vector<uint8_t> m_streamMessage;
  uint32_t m_currentStateId = 0;
  std::set<std::string> m_recordedProjects;
  std::pair<bool, bool> m_menusDirty{false, false};
  bool m_isMuted = false;
  // The slot the stream link was opened for (-1: none); the link reopens
  // only when the server names another slot.
  int32_t m_linkSlot = -1;
  // The stream link sent what cannot be framed: its bytes are ignored until it reopens.
  bool m_streamBroken = false;
  // The server's UDP port and stream base port, read by Connect.
  uint16_t m_serverPort = 80;
  uint16_t m_tcpBasePort = 27028;
  std::function<int64_t()> m_wallClock;
  mutable std::vector<std::string> m_queuedView;
  // Drop reports: at most one line a second, with the count held back.
  int64_t m_lastDropLog = -1;
  uint32_t m_dropsNotLogged = 0;
};

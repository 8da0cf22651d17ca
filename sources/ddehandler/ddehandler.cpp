/*
 * Turns texts sent by other processes into a room to join or a link to open. OnTransaction parses
 * and stores them in static variables while ProcessRequests pumps the service, and the two Check
 * methods pick them up later. An access code passes through CheckForPrivateServerLaunch, a
 * background task, FinishLookup and the user's answer to a prompt before JoinRoom runs; a link
 * goes straight to the host's callback. ProcessRequests does nothing until Init has obtained an
 * instance.
 */
#include "ddehandler/ddehandler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/audiorecorder.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "multiplayer/serversecretaryrelay.h"
#include "narration/narrationplayer.h"
#include "platform/dde.h"
#include "platform/messagebox.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "statesync/stateprocessorregister.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/confirmationprompt.h"

namespace {

constexpr const char* kService = "Voxenta";
constexpr const char* kTopic = "Voxenta_DDE";
// What an execute reads of its command.
constexpr size_t kMaxCommand = 255;

// Process-wide, as the service's callback has no object; frame thread only.
uint32_t s_instance = 0;
std::string s_pendingAccessCode;
// Kept apart from the text because an empty code is a request too: "v::" has three fields, the
// last one empty.
bool s_accessCodePending = false;
std::string s_pendingLink;
bool s_linkPending = false;

void Box(const char* caption, const std::string& text, unsigned icon) {
  Platform::MessageBoxRequest request;
  request.caption = caption;
  request.text = text;
  request.style = Platform::MB_OK | icon;
  Platform::ShowMessageBox(request);
}

// Shown back to the user: bytes that are not printable ASCII become '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return text;
}

// Keeps empty fields, so there is one more field than there are colons: "v::AB12" gives "v", ""
// and "AB12", and an empty text gives one empty field.
std::vector<std::string> SplitAtColons(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return fields;
    start = colon + 1;
  }
}

}  // namespace

// Shared by the handler and the task's three functions. The background function writes server and
// leaves owner alone, which belongs to the frame thread.
struct DDEHandler::Lookup {
  std::string code;
  ServerInfo server;
  // Null once the handler is gone: the answer is then dropped.
  DDEHandler* owner = nullptr;
};

DDEHandler::DDEHandler(Core* core) : m_core(core) {}

DDEHandler::~DDEHandler() {
  if (m_lookup) m_lookup->owner = nullptr;
}

void DDEHandler::Init() {
  if (s_instance != 0) return;
  s_instance = Platform::DdeInitialize(&DDEHandler::OnTransaction);
  if (s_instance == 0) {
    Box("DdeInitialize failed", "DDE Failed to establish connection", Platform::MB_ICONWARNING);
  }
  if (!Platform::DdeNameService(s_instance, kService, kTopic)) {
    Box("DdeNameService failed", "DDE Failed to initalize name service for Voxenta", Platform::MB_ICONWARNING);
  }
}

void DDEHandler::Free() {
  Platform::DdeUninitialize(s_instance);
  s_instance = 0;
}

void DDEHandler::ProcessRequests() {
  if (s_instance != 0) Platform::PumpDdeRequests(s_instance);
}

uintptr_t DDEHandler::OnTransaction(int type, const std::string& topic, const std::string& service,
                                    const char* data, size_t size) {
  if (type == Platform::XTYP_CONNECT) {
    LogMessage(LOG_INFO, "connecting to DDE");
    return topic == kTopic && service == kService ? 1 : 0;
  }
  if (type != Platform::XTYP_EXECUTE || topic != kTopic) return 0;
  std::string command = data ? std::string(data, std::min(size, kMaxCommand)) : std::string();
  // Cuts at the first zero byte, so a terminator counted in size does not become part of the
  // access code.
  command.resize(std::strlen(command.c_str()));
  const std::vector<std::string> fields = SplitAtColons(command);
  // Three fields mean an access code whatever the third one says: "v::corvane" asks for the room
  // "corvane". A link needs a fourth field.
  if (fields.size() == 3) {
    s_pendingAccessCode = fields[2];
    s_accessCodePending = true;
  } else if (fields.size() >= 4 && fields[2] == "corvane" && !s_linkPending) {
    // The whole command is kept, as the item may contain colons of its own.
    s_pendingLink = command;
    s_linkPending = true;
  }
  // Acknowledged even when nothing was stored, so the sender does not learn that a command was
  // dropped.
  return Platform::DDE_FACK;
}

bool DDEHandler::IsAccessCodePending() { return s_accessCodePending; }
std::string DDEHandler::GetPendingAccessCode() { return s_pendingAccessCode; }
bool DDEHandler::IsLinkPending() { return s_linkPending; }
std::string DDEHandler::GetPendingLink() { return s_pendingLink; }

void DDEHandler::CheckForPrivateServerLaunch() {
  // One lookup at a time; a code that arrives meanwhile waits its turn.
  if (m_lookup || !s_accessCodePending) return;
  // The request is taken out before it is checked, so an invalid code shows its box once and not
  // in every frame.
  const std::string code = s_pendingAccessCode;
  s_pendingAccessCode.clear();
  s_accessCodePending = false;
  if (code.empty()) return;
  if (!ServerSecretaryRelay::IsValidAccessCode(code)) {
    Box("Invalid Access Code", "Could not find a server with access code: " + Printable(code),
        Platform::MB_ICONERROR);
    return;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->code = code;
  lookup->owner = this;
  // Set before the task is queued: while it is non-null, later frames start no second lookup.
  m_lookup = lookup;
  // The relay may take its whole time-out: never on the frame thread.
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [lookup](std::function<void()>&) { lookup->server = ServerSecretaryRelay::FindPrivateRoom(lookup->code); },
      [lookup] {
        if (lookup->owner) lookup->owner->FinishLookup(*lookup);
      },
      [lookup](const std::string& why) {
        LogMessage(LOG_WARNING, "The room lookup failed: %s", why.c_str());
        // A failed task does not pass through FinishLookup, so the slot is freed here; otherwise
        // no later code would be looked up.
        if (lookup->owner) lookup->owner->m_lookup.reset();
      }));
}

void DDEHandler::FinishLookup(const Lookup& lookup) {
  // Keeps the object behind the lookup reference alive while the slot is emptied. Emptying it
  // first means that the early returns below leave the handler ready for the next code.
  const std::shared_ptr<Lookup> keep = m_lookup;
  m_lookup.reset();
  if (lookup.server.name == "DNE") {
    Box("Invalid Access Code", "Could not find a server with access code: " + lookup.code, Platform::MB_ICONERROR);
    return;
  }
  if (lookup.server.procHash != StateProcessorRegister::GetProcessorHash()) {
    Box("Incompatible Server Version", "This version of Voxenta is not compatible with the selected server.",
        Platform::MB_ICONERROR);
    return;
  }
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!client) return;
  const MultiplayerClient::State state = client->GetState();
  // In other states the request is dropped without a box, and the user is not asked.
  if (state != MultiplayerClient::Disconnected && state != MultiplayerClient::Connected) return;
  // Joining shares the scene and the voice: only after the user agreed.
  ConfirmationPrompt* prompt = m_core->GetConfirmationPrompt();
  if (!prompt) {
    LogMessage(LOG_WARNING,
               "Another program asked to join the room with access code %s; joining needs the user's "
               "confirmation, which this session cannot ask, so the request was refused.",
               lookup.code.c_str());
    return;
  }
  // The prompt may be answered after this handler is gone, so the callbacks hold copies and not
  // this. The Core itself must still exist then.
  Core* core = m_core;
  const ServerInfo server = lookup.server;
  prompt->SetAcceptText("Join room " + lookup.code);
  prompt->SetRejectText("Stay");
  prompt->SetAcceptCallback([core, server] { JoinRoom(core, server); });
  prompt->SetRejectCallback([code = lookup.code] {
    LogMessage(LOG_INFO, "The user declined to join the room with access code %s.", code.c_str());
  });
  prompt->Open(false);
}

void DDEHandler::JoinRoom(Core* core, const ServerInfo& server) {
  // Client and state are fetched again, since both may have changed while the prompt was open.
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  if (!client) return;
  // A narration playing locally would keep writing into the shared scene.
  if (NarrationPlayer* player = core->GetNarrationPlayer();
      player && (player->GetState() == NarrationPlayer::Playing || player->GetState() == NarrationPlayer::Paused))
    player->StopPlaying();
  // A voice note would record the session's talk.
  if (AudioRecorder* recorder = core->GetAudioRecorder(); recorder && recorder->GetIsRecording() == 1) recorder->Stop();
  switch (client->GetState()) {
    case MultiplayerClient::Connected:
      // The running session is left completely before the fall-through initialises the client
      // again and connects.
      client->Disconnect();
      client->Deinit();
      [[fallthrough]];
    case MultiplayerClient::Disconnected:
      client->Init();
      client->Connect(server, std::string());
      break;
    default:
      // Recording or playing a session meanwhile: the request lapses.
      break;
  }
}

void DDEHandler::CheckForCorvaneLaunch() {
  // While the check is disabled the link stays pending, and OnTransaction turns newer links away.
  if (!m_corvaneCheckEnabled || !s_linkPending || s_pendingLink.size() <= 1) return;
  s_linkPending = false;
  if (m_linkCallback) m_linkCallback->PerformVoidCallbackStringArg(s_pendingLink);
  s_pendingLink.clear();
}

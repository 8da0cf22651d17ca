// DDEHandler: launch requests from other local processes. Two exist: join a
// private room by its access code ("prefix::CODE", three colon-separated
// fields) and open a shared Corvane link ("prefix::corvane::item", four
// fields or more, the third exactly "corvane"). The requests arrive through
// the platform's launch service (platform/dde.h: a per-user socket that only
// the same user reaches), are kept pending, and are acted on in the frame:
// the access code is looked up at the relay, a link goes to the host's
// callback once the host enables the check.
//
// The service and the pending requests are process-wide (the service's
// callback has no object); Core owns one handler, which runs the per-frame
// checks. A second access code before the frame replaces the first; a second
// link while one is pending is dropped.
//
// Joining a room shares the user's scene and voice with it, so a room named
// by another program is never joined without the user's confirmation: the
// confirmation prompt asks, and "yes" joins (leaving a session it is in).
// Without a prompt to ask with, the request is refused.
//
// Threads: the frame thread only (the service's callback runs inside
// ProcessRequests). The relay lookup runs as a TaskManager task; its answer
// is handled in a later frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Core;
class CSharpCallback;
struct ServerInfo;

class DDEHandler {
 public:
  explicit DDEHandler(Core* core);
  ~DDEHandler();
  DDEHandler(const DDEHandler&) = delete;
  DDEHandler& operator=(const DDEHandler&) = delete;

  // Starts the launch service "Voxenta" with its topic "Voxenta_DDE"; each
  // failing step is shown once as a warning box and the rest goes on.
  static void Init();
  static void Free();
  // Answers the requests that arrived since the last call (frame thread).
  static void ProcessRequests();

  // Not owned; null drops links.
  void SetCorvaneLinkCallback(CSharpCallback* callback) { m_linkCallback = callback; }
  void SetCorvaneCheckEnabled(bool enabled) { m_corvaneCheckEnabled = enabled; }

  // Starts the relay lookup of the pending access code (one at a time), and
  // reports the answer of a finished one.
  void CheckForPrivateServerLaunch();
  // Hands the pending link to the callback while the check is enabled.
  void CheckForCorvaneLaunch();
  bool IsLookupRunning() const { return m_lookup != nullptr; }

  // The service's callback: a connect or an execute text (at most 255 bytes
  // are read, up to the first zero byte).
  static uintptr_t OnTransaction(int type, const std::string& topic, const std::string& service, const char* data,
                                 size_t size);

  // The pending requests.
  static bool IsAccessCodePending();
  static std::string GetPendingAccessCode();
  static bool IsLinkPending();
  static std::string GetPendingLink();

 private:
  struct Lookup;
  // The relay's answer, on the frame thread.
  void FinishLookup(const Lookup& lookup);
  // The user said yes: leaves a session it is in and joins the room.
  static void JoinRoom(Core* core, const ServerInfo& server);

  Core* m_core = nullptr;
  CSharpCallback* m_linkCallback = nullptr;
  bool m_corvaneCheckEnabled = false;
  std::shared_ptr<Lookup> m_lookup;
};

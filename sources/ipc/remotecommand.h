// RemoteCommand: one request of the local message socket. The listener
// creates it (CreateRemoteCommand), calls Execute once on its thread and
// sends the queued replies until the command is done; work the command hands
// to other threads keeps it alive through a shared pointer.
//
// A command finishes once: Finish queues its last reply and then marks it
// finished; later calls (a late main-thread step after a time-out, say) are
// ignored, so a reply is never sent after the end marker.
//
// Scene work runs on the frame thread through RunOnMainThread, which does
// nothing but finish the command once the session is going away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Core;

class RemoteCommand : public std::enable_shared_from_this<RemoteCommand> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RemoteCommand(Core* core) : m_core(core) {}
  virtual ~RemoteCommand() = default;
  RemoteCommand(const RemoteCommand&) = delete;
  RemoteCommand& operator=(const RemoteCommand&) = delete;

  // payload: the request's bytes after the type (null and 0 when none).
  virtual void Execute(const char* payload, size_t length) = 0;

  void PushReply(const std::string& reply);
  bool HasReply() const;
  std::string PopReply();
  // Finished and every reply taken.
  bool IsDone() const;
  bool IsFinished() const { return m_finished.load(std::memory_order_acquire); }
  // Queues lastReply (when not empty), then finishes; only the first call counts.
  void Finish(const std::string& lastReply = "");

  // The listener finishes a command still running at the deadline with
  // this reply.
  bool HasDeadline() const { return m_hasDeadline; }
  Clock::time_point GetDeadline() const { return m_deadline; }
  const std::string& GetDeadlineReply() const { return m_deadlineReply; }

  // Set by the listener: false once the session is being torn down.
  void SetSessionAlive(std::shared_ptr<const std::atomic<bool>> alive) { m_sessionAlive = std::move(alive); }
  bool IsSessionAlive() const { return !m_sessionAlive || m_sessionAlive->load(); }

 protected:
  void SetDeadline(Clock::duration wait, std::string reply);
  // Queues step for the frame thread (TaskManager::Update). An exception
  // thrown by the step finishes the command with an error reply.
  void RunOnMainThread(std::function<void()> step);
  // The payload as text: its bytes without the terminating NUL. False (and
  // the command finished with an error reply) when there is no terminator or
  // the text holds another NUL.
  bool ReadText(const char* payload, size_t length, std::string& text);
  // As ReadText, split at every tab; fewer than minimum fields is refused.
  bool ReadFields(const char* payload, size_t length, size_t minimum, std::vector<std::string>& fields);

  Core* m_core = nullptr;

 private:
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_finishing{false};
  std::deque<std::string> m_replies;
  mutable std::mutex m_mutex;
  std::shared_ptr<const std::atomic<bool>> m_sessionAlive;
  bool m_hasDeadline = false;
  Clock::time_point m_deadline{};
  std::string m_deadlineReply;
};

// Type 0 open project, 1 create project, 2 import and 3 export shader
// settings, 4 refresh the project list, 5 play a presentation, 6 join a room
// by access code, 7 shoot confetti; null for any other type.
std::shared_ptr<RemoteCommand> CreateRemoteCommand(uint32_t type, Core* core);

// The end marker of every exchange: a tab and its NUL.
constexpr const char* kRemoteEndMarker = "\t";

/*
 * Holds a command's reply queue and its finished state, shared between the listener's thread and
 * the threads doing the work. Workers push replies and call Finish; the listener pops until
 * IsDone. The helpers for reading a payload finish the command themselves when they refuse it, so
 * a caller has only to return when they give false.
 */
#include "ipc/remotecommand.h"

#include <cstring>

#include "qxframework/qxassert.h"
#include "taskmanager/taskmanager.h"

void RemoteCommand::PushReply(const std::string& reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_replies.push_back(reply);
}

bool RemoteCommand::HasReply() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_replies.empty();
}

std::string RemoteCommand::PopReply() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_replies.empty()) return "";
  std::string reply = std::move(m_replies.front());
  m_replies.pop_front();
  return reply;
}

bool RemoteCommand::IsDone() const {
  // The flag is read before the queue: once it is set, the last reply is already queued, so an
  // empty queue really means the end.
  if (!m_finished.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_replies.empty();
}

void RemoteCommand::Finish(const std::string& lastReply) {
  // Two flags are needed: m_finishing picks the one caller that counts, and m_finished is set only
  // after its reply is queued. Setting m_finished first could let the listener send the end marker
  // ahead of that reply.
  if (m_finishing.exchange(true)) return;
  if (!lastReply.empty()) PushReply(lastReply);
  m_finished.store(true, std::memory_order_release);
}

void RemoteCommand::SetDeadline(Clock::duration wait, std::string reply) {
  // These fields have no lock and the listener reads them once Execute has returned, so a deadline
  // must be set within Execute.
  m_deadline = Clock::now() + wait;
  m_deadlineReply = std::move(reply);
  m_hasDeadline = true;
}

void RemoteCommand::RunOnMainThread(std::function<void()> step) {
  // Requires that a shared pointer already owns the command; otherwise shared_from_this throws.
  std::shared_ptr<RemoteCommand> self = shared_from_this();
  TaskManager::GetInstance()->AddMainThreadTask(new std::function<void()>([self, step = std::move(step)] {
    if (self->IsFinished()) return;
    if (!self->IsSessionAlive()) {
      self->Finish("The application is shutting down.");
      return;
    }
    try {
      step();
    } catch (const std::exception& error) {
      LogMessage(LOG_WARNING, "A local command failed: %s", error.what());
      self->Finish(std::string("Error: ") + error.what());
    }
  }));
}

bool RemoteCommand::ReadText(const char* payload, size_t length, std::string& text) {
  if (!payload || length == 0 || payload[length - 1] != '\0') {
    Finish("Invalid request: the text must end with one NUL byte.");
    return false;
  }
  if (std::memchr(payload, '\0', length - 1) != nullptr) {
    Finish("Invalid request: the text holds a NUL byte.");
    return false;
  }
  // Three bytes "ab" and NUL give "ab"; a lone NUL is accepted as empty text.
  text.assign(payload, length - 1);
  return true;
}

bool RemoteCommand::ReadFields(const char* payload, size_t length, size_t minimum, std::vector<std::string>& fields) {
  std::string text;
  if (!ReadText(payload, length, text)) return false;
  fields.clear();
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    // Empty fields are kept: "a", two tabs and "b" give three fields, and empty text gives one
    // empty field, which satisfies a minimum of 1.
    fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() < minimum) {
    Finish("Invalid request: expected " + std::to_string(minimum) + " tab-separated field(s), found " +
           std::to_string(fields.size()) + ".");
    return false;
  }
  return true;
}

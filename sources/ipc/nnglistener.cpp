/*
 * Receives local requests on one thread, runs each as a RemoteCommand and sends its replies back
 * in order. Requests are handled one at a time: the next is not received until the current command
 * is done and its end marker sent. Other threads only queue replies on the command; the sending
 * stays on the listener's thread. The receive timeout and the stop flag together let the
 * destructor join that thread.
 */
#include "ipc/nnglistener.h"

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ipc/remotecommand.h"
#include "qxframework/qxassert.h"
#include "platform/knownfolders.h"
#include "platform/thread.h"

namespace {

// Replies leave at most one per poll.
constexpr auto kReplyPace = std::chrono::milliseconds(10);
// A client that stops reading must not hold the listener for ever.
constexpr int kSendTimeoutMs = 2000;

void LogSetupError(const char* message, int line) {
  LogMessage(LOG_ERROR, "%s", message);
  LogMessage(LOG_INFO, "File:%s\nline:%d\n", "sources/ipc/nnglistener", line);
}

}  // namespace

std::string NNGListener::GetAddress() { return "ipc://" + (Platform::PrivateRuntimeFolder() / "Voxenta").string(); }

void NNGListener::OnPipeEvent(uint32_t pipeId, int event, void* self) {
  if (event != NNG_PIPE_EV_ADD_PRE) return;
  nng_pipe pipe;
  pipe.id = pipeId;
  uint64_t uid = 0;
  // The connection is also refused when the user id cannot be read; uid then keeps its initial 0
  // in the log line.
  if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0 || uid != static_cast<uint64_t>(::getuid())) {
    static_cast<NNGListener*>(self)->m_rejectedPeers.fetch_add(1);
    LogMessage(LOG_WARNING, "Refused a local command connection from user id %llu.",
               static_cast<unsigned long long>(uid));
    nng_pipe_close(pipe);
  }
}

NNGListener::NNGListener(Core* core) : m_core(core) {
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  if (nng_pair0_open(&socket) != 0) {
    LogSetupError("Failed to open listener NNG socket with pair protocol.", __LINE__);
    return;
  }
  m_socket = socket.id;
  m_open = true;
  // The uid check runs before a pipe is attached to the socket.
  nng_pipe_notify(socket, NNG_PIPE_EV_ADD_PRE,
                  [](nng_pipe pipe, nng_pipe_ev event, void* self) { OnPipeEvent(pipe.id, event, self); }, this);
  nng_listener listener = NNG_LISTENER_INITIALIZER;
  const std::string address = GetAddress();
  // The permissions have to be set between creating and starting the listener, since starting it
  // creates the socket file.
  if (nng_listener_create(&listener, socket, address.c_str()) != 0 ||
      nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, 0600) != 0 || nng_listener_start(listener, 0) != 0) {
    LogSetupError("Failed to begin listening on NNG socket.", __LINE__);
    return;
  }
  // Without the receive timeout, Run would block in nng_recv and not see m_stop while no client
  // sends.
  if (nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, 100) != 0 ||
      nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, kSendTimeoutMs) != 0) {
    LogSetupError("Failed to set timeout for listening NNG socket.", __LINE__);
    return;
  }
  // Started last, because Run uses the socket and both timeouts from its first pass on.
  m_thread = Platform::StartThread("NNGListener", [this] { Run(); });
  if (!m_thread.joinable()) {
    // Nobody would answer: clients must not connect and wait.
    nng_close(socket);
    m_open = false;
  }
}

NNGListener::~NNGListener() {
  m_stop.store(true);
  // The join comes before the close because Run still uses the socket. It waits for an Execute
  // call in progress to return.
  if (m_thread.joinable()) m_thread.join();
  // Steps still queued for the frame thread must not reach the session.
  m_sessionAlive->store(false);
  if (m_open) {
    nng_socket socket;
    socket.id = m_socket;
    nng_close(socket);
  }
}

void NNGListener::Send(const char* data, size_t size) {
  nng_socket socket;
  socket.id = m_socket;
  // A failed or timed-out send drops only this message; Run carries on with the next reply.
  if (nng_send(socket, const_cast<char*>(data), size, 0) != 0) {
    std::printf("ERROR: Failed to send message via NNG.\n");
  }
}

void NNGListener::Run() {
  nng_socket socket;
  socket.id = m_socket;
  while (!m_stop.load()) {
    char* buffer = nullptr;
    size_t size = 0;
    // A timeout is the normal idle case and only leads back to the stop check.
    if (nng_recv(socket, &buffer, &size, NNG_FLAG_ALLOC) != 0) continue;
    std::vector<char> payload;
    uint32_t type = 0;
    const bool whole = size >= 4;
    if (whole) {
      // The bytes 1, 0, 0, 0, 'a', 0 give type 1 and a two-byte payload.
      std::memcpy(&type, buffer, 4);  // little-endian hosts only
      payload.assign(buffer + 4, buffer + size);
    }
    nng_free(buffer, size);

    std::shared_ptr<RemoteCommand> command = whole ? CreateRemoteCommand(type, m_core) : nullptr;
    if (!command) {
      const std::string reply = whole ? "Invalid request: unknown command type " + std::to_string(type) + "."
                                      : std::string("Invalid request: shorter than its 4-byte type.");
      Send(reply.c_str(), reply.size() + 1);
      Send(kRemoteEndMarker, 2);
      continue;
    }
    command->SetSessionAlive(m_sessionAlive);
    try {
      // The payload buffer lasts only for this pass of the loop, so a step queued for the main
      // thread must own copies of what it reads.
      command->Execute(payload.empty() ? nullptr : payload.data(), payload.size());
    } catch (const std::exception& error) {
      LogMessage(LOG_WARNING, "A local command failed: %s", error.what());
      command->Finish(std::string("Error: ") + error.what());
    }
    while (!command->IsDone() && !m_stop.load()) {
      // Finish only queues the deadline's reply, so replies already waiting still leave before it.
      if (command->HasDeadline() && !command->IsFinished() && RemoteCommand::Clock::now() >= command->GetDeadline()) {
        command->Finish(command->GetDeadlineReply());
      }
      if (command->HasReply()) {
        const std::string reply = command->PopReply();
        // One reply per pass means that 50 queued replies take about half a second at least.
        Send(reply.c_str(), reply.size() + 1);
      }
      std::this_thread::sleep_for(kReplyPace);
    }
    // On shutdown no end marker is sent; NNGDialer ends its wait when it sees the connection
    // close.
    if (m_stop.load()) break;
    Send(kRemoteEndMarker, 2);
  }
}

/*
 * Receives requests from processes of the same user over an NNG pair socket and passes them to a
 * callback. DdeInitialize opens the socket and files an instance under an id, DdeNameService
 * starts listening, and PumpDdeRequests must then be called repeatedly, since the callback runs
 * only inside it. s_mutex guards the table alone: Find returns a shared_ptr, so callbacks run
 * without the lock and the instance outlives its removal from the table while in use.
 */
#include "platform/dde.h"

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/knownfolders.h"

namespace Platform {

namespace {

// A frame answers at most this many requests; the rest wait for the next.
constexpr int kRequestsPerPump = 16;

struct Instance {
  DdeCallback callback = nullptr;
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  bool open = false;
  std::string service;
  std::string topic;
  // The pipe announced last and whether its connection was accepted.
  uint32_t connectedPipe = 0;
  bool accepted = false;
  // Atomic because CheckPeer counts from NNG's callback while DdeRejectedPeerCount reads on the
  // caller's thread.
  std::atomic<int> rejectedPeers{0};
};

std::mutex s_mutex;
std::map<uint32_t, std::shared_ptr<Instance>> s_instances;  // guarded by s_mutex
// Starts at 1 because DdeInitialize returns 0 for failure.
uint32_t s_nextId = 1;                                      // guarded by s_mutex

std::shared_ptr<Instance> Find(uint32_t id) {
  std::lock_guard<std::mutex> lock(s_mutex);
  const auto found = s_instances.find(id);
  return found == s_instances.end() ? nullptr : found->second;
}

// Runs before the pipe joins the socket, so closing it here drops the peer before a message of its
// own is received. A uid that cannot be read counts as a mismatch.
void CheckPeer(nng_pipe pipe, nng_pipe_ev, void* context) {
  auto* instance = static_cast<Instance*>(context);
  uint64_t uid = 0;
  if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0 || uid != static_cast<uint64_t>(::getuid())) {
    instance->rejectedPeers.fetch_add(1);
    nng_pipe_close(pipe);
  }
}

void Answer(Instance& instance, bool acknowledged) {
  char byte = acknowledged ? 1 : 0;
  // A peer that does not read loses its answer; the frame never waits.
  nng_send(instance.socket, &byte, 1, NNG_FLAG_NONBLOCK);
}

}  // namespace

std::string DdeServiceAddress(const std::string& service) {
  return "ipc://" + (Platform::PrivateRuntimeFolder() / (service + "-launch")).string();
}

uint32_t DdeInitialize(DdeCallback callback) {
  if (!callback) return 0;
  auto instance = std::make_shared<Instance>();
  instance->callback = callback;
  if (nng_pair0_open(&instance->socket) != 0) return 0;
  instance->open = true;
  // Registered before a listener exists, so no peer connects unchecked. The raw pointer stays
  // valid because the instance is kept until nng_close has returned.
  nng_pipe_notify(instance->socket, NNG_PIPE_EV_ADD_PRE, &CheckPeer, instance.get());
  std::lock_guard<std::mutex> lock(s_mutex);
  const uint32_t id = s_nextId++;
  s_instances[id] = std::move(instance);
  return id;
}

bool DdeNameService(uint32_t id, const std::string& service, const std::string& topic) {
  const std::shared_ptr<Instance> instance = Find(id);
  if (!instance || !instance->open || service.empty()) return false;
  nng_listener listener = NNG_LISTENER_INITIALIZER;
  const std::string address = DdeServiceAddress(service);
  // The order matters: the 0600 mode must be set before the start creates the socket file.
  if (nng_listener_create(&listener, instance->socket, address.c_str()) != 0 ||
      nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, 0600) != 0 || nng_listener_start(listener, 0) != 0) {
    return false;
  }
  // Set only once the listener runs; an empty service makes PumpDdeRequests return early.
  instance->service = service;
  instance->topic = topic;
  return true;
}

void PumpDdeRequests(uint32_t id) {
  const std::shared_ptr<Instance> instance = Find(id);
  if (!instance || !instance->open || instance->service.empty()) return;
  for (int i = 0; i < kRequestsPerPump; ++i) {
    nng_msg* message = nullptr;
    if (nng_recvmsg(instance->socket, &message, NNG_FLAG_NONBLOCK) != 0) return;
    const uint32_t pipe = nng_msg_get_pipe(message).id;
    // The callback is asked once per connection: three messages in a row on one accepted pipe give
    // one XTYP_CONNECT and three XTYP_EXECUTE. NNG pipe ids are positive, so the initial 0 matches
    // none.
    if (pipe != instance->connectedPipe) {
      instance->connectedPipe = pipe;
      instance->accepted =
          instance->callback(XTYP_CONNECT, instance->topic, instance->service, nullptr, 0) != 0;
    }
    if (instance->accepted) {
      // The body is passed with its length, without a terminator being added, and is freed below,
      // so the callback must copy what it keeps.
      const uintptr_t answer =
          instance->callback(XTYP_EXECUTE, instance->topic, instance->service,
                             static_cast<const char*>(nng_msg_body(message)), nng_msg_len(message));
      Answer(*instance, answer == DDE_FACK);
    }
    // Messages on a refused connection are also freed here, without an answer.
    nng_msg_free(message);
  }
}

void DdeUninitialize(uint32_t id) {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    const auto found = s_instances.find(id);
    if (found == s_instances.end()) return;
    instance = found->second;
    s_instances.erase(found);
  }
  // Closing waits for NNG's callbacks, which reach the instance.
  if (instance->open) nng_close(instance->socket);
  instance->open = false;
}

int DdeRejectedPeerCount(uint32_t id) {
  const std::shared_ptr<Instance> instance = Find(id);
  return instance ? instance->rejectedPeers.load() : 0;
}

}  // namespace Platform

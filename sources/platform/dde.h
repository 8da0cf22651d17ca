// Launch requests from other local processes (a start program, a link
// handler, a second start of the application) to the running instance. The
// service is a per-user NNG pair socket at $XDG_RUNTIME_DIR/<service>-launch
// (the user's private temporary folder without a runtime folder), created
// 0600; peers of another user are refused before they are attached. Each
// message is one execute text on the service's topic; each is answered with
// one byte: 1 acknowledged, 0 refused.
//
// The callback runs only inside PumpDdeRequests, on the thread that calls it
// (the frame thread), so what it changes needs no lock. A peer is announced
// once (XTYP_CONNECT) before its first execute; a refused connection drops
// its executes unanswered.
//
// Threads: DdeInitialize, DdeNameService, PumpDdeRequests and
// DdeUninitialize on one thread; the peer check runs on NNG's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

enum DdeTransaction : int { XTYP_CONNECT = 1, XTYP_EXECUTE = 2 };
// The answer that acknowledges an execute.
constexpr uintptr_t DDE_FACK = 0x8000;

// topic and service of the conversation; the execute's bytes (null and 0 for
// a connect). Returns DDE_FACK or true to accept, 0 to refuse.
using DdeCallback = uintptr_t (*)(int type, const std::string& topic, const std::string& service, const char* data,
                                  size_t size);

// A new instance calling back through callback; 0 when it could not be made.
uint32_t DdeInitialize(DdeCallback callback);
// Starts serving service (its socket) with its one topic; false when the
// socket could not be bound.
bool DdeNameService(uint32_t instance, const std::string& service, const std::string& topic);
// Runs the callback for the requests waiting now (a bounded number per call)
// and answers them; never waits.
void PumpDdeRequests(uint32_t instance);
// Closes the socket and forgets the instance; 0 and unknown ids are ignored.
void DdeUninitialize(uint32_t instance);

// The address of a service's socket, "ipc://" and the file's path.
std::string DdeServiceAddress(const std::string& service);
// Connections refused so far because the peer was another user.
int DdeRejectedPeerCount(uint32_t instance);

}  // namespace Platform

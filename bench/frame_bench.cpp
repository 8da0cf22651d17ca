// The frame's own cost on a started application without a project, in a
// hidden window on the X display (run under xvfb-run without one):
// - vxApplication::Update: goal under 5 % of a 90 Hz frame (0.56 ms of
//   11.1 ms), with no heap allocation per frame once steady; the counter
//   "allocs_per_frame" counts every operator new of the measured frames;
// - DrawAll of the empty scene on Mesa's software renderer, for regressions;
// - vxApplication::Update again with the application joined to a shared
//   session on 127.0.0.1 (the server in this process, a second user ticking
//   on a thread of its own): goal at most 10 % over Update alone.
#include <benchmark/benchmark.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <epoxy/gl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <thread>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "multiplayer/multiplayerserver.h"
#include "platform/thread.h"
#include "statesync/worldstate.h"
#include "vrscene/roommanager.h"
#include "vxapplication/vxapplication.h"

namespace {
std::atomic<long long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The application started in a hidden window, once for the whole run.
struct Session {
  GLFWwindow* window = nullptr;
  vxApplication* app = nullptr;
  bool ok = false;

  Session() {
    if (vxbench::MakeHome().empty() || !glfwInit()) return;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SRGB_CAPABLE, GLFW_TRUE);
    window = glfwCreateWindow(kWidth, kHeight, "Voxenta frame bench", nullptr, nullptr);
    if (!window) return;
    glfwMakeContextCurrent(window);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    app = new vxApplication();
    app->SetDPI(96, 96);
    app->SetHasGlfw(true);
    ok = app->Init() == 0;
    app->SetScreenViewportSize(QX::ScreenBufferSizes{kWidth, kHeight, kWidth, kHeight});
  }
};

Session& TheSession() {
  static Session session;
  return session;
}

void BM_UpdateWithoutProject(benchmark::State& state) {
  Session& session = TheSession();
  if (!session.ok) {
    state.SkipWithError("no window (run under xvfb-run) or the application did not start");
    return;
  }
  // Steady state: the first frames size the room's line storage.
  for (int i = 0; i < 10; ++i) session.app->Update(1.0f / 90.0f);
  const long long before = g_allocations.load();
  for (auto _ : state) session.app->Update(1.0f / 90.0f);
  const long long allocations = g_allocations.load() - before;
  state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());
  // The frames did their work: the welcome lines reached the room.
  if (session.app->GetCore().GetRoom()->GetDisplayedLineCount() == 0) state.SkipWithError("no room lines");
}
BENCHMARK(BM_UpdateWithoutProject)->Unit(benchmark::kMicrosecond);

void BM_DrawAllEmptyScene(benchmark::State& state) {
  Session& session = TheSession();
  if (!session.ok) {
    state.SkipWithError("no window (run under xvfb-run) or the application did not start");
    return;
  }
  for (auto _ : state) {
    session.app->Update(1.0f / 90.0f);
    session.app->DrawAll();
    glFinish();
  }
  state.counters["pixels"] = kWidth * kHeight;
}
BENCHMARK(BM_DrawAllEmptyScene)->Unit(benchmark::kMillisecond);

// A session of two users: this application (A) and a bare session client
// (B) that sends its avatar every 11 ms, as a connected application does.
struct SharedSession {
  MultiplayerServer server;
  StateSync::WorldState peerWorld;
  std::unique_ptr<MultiplayerClient> peer;
  std::atomic<bool> stop{false};
  std::thread peerThread;
  bool ok = false;

  explicit SharedSession(vxApplication& app) {
    ConfigManager::SetVariable("multiplayerBindAddress", std::string("127.0.0.1"));
    ConfigManager::SetVariable("multiplayerDiscoveryAddress", std::string("127.0.0.1"));
    ConfigManager::SetVariable("multiplayerClientTCPFirstPort", 0);
    ConfigManager::SetVariable("multiplayerClientTCPLastPort", 0);
    std::mt19937 random(std::random_device{}());
    bool running = false;
    // Stream links reach slot s at base + s: a free range of 32 ports.
    for (int attempt = 0; attempt < 5 && !running; ++attempt) {
      ConfigManager::SetVariable("multiplayerServerPort", 0);
      ConfigManager::SetVariable("multiplayerTCPBasePort", int(20000 + random() % 40000));
      running = server.Run("frame bench");
    }
    if (!running) return;
    ConfigManager::SetVariable("multiplayerServerPort", int(server.GetUDPPort()));
    peerWorld.Reset();
    peer = std::make_unique<MultiplayerClient>(&peerWorld);
    peer->Init();
    ServerInfo local;
    local.address = 0x7F000001;
    peer->Connect(local, "");
    peerThread = Platform::StartThread("bench-peer", [this] {
      while (!stop.load()) {
        peer->Update(0.011f);
        std::this_thread::sleep_for(std::chrono::milliseconds(11));
      }
    });
    const std::vector<ServerInfo> servers = app.DiscoverLocalServers();
    if (servers.empty()) return;
    MultiplayerClient* client = app.GetCore().GetMultiplayerClient();
    client->Connect(servers.front(), "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((client->GetUserId() < 0 || peer->GetUserId() < 0 ||
            __builtin_popcount(client->GetClientSlots()) < 2) &&
           std::chrono::steady_clock::now() < deadline) {
      app.Update(1.0f / 90.0f);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ok = client->GetState() == MultiplayerClient::Connected &&
         __builtin_popcount(client->GetClientSlots()) == 2;
  }

  ~SharedSession() {
    stop = true;
    if (peerThread.joinable()) peerThread.join();
    if (peer) {
      peer->Disconnect();
      peer->Deinit();
    }
    server.Stop();
  }
};

// Frames at 90 Hz, as a headset paces them: the session's datagrams arrive
// between frames as they would, and each Update takes in what came.
void BM_UpdateInSession(benchmark::State& state) {
  Session& session = TheSession();
  if (!session.ok) {
    state.SkipWithError("no window (run under xvfb-run) or the application did not start");
    return;
  }
  SharedSession shared(*session.app);
  if (!shared.ok) {
    state.SkipWithError("the two users did not both join the session");
    return;
  }
  MultiplayerClient* client = session.app->GetCore().GetMultiplayerClient();
  for (auto _ : state) {
    session.app->Update(1.0f / 90.0f);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(11111));
    state.ResumeTiming();
  }
  state.counters["world_states"] = double(client->GetCurrentStateId());
  if (client->GetState() != MultiplayerClient::Connected) state.SkipWithError("the session was lost");
  client->Disconnect();
  client->Deinit();
}
BENCHMARK(BM_UpdateInSession)->Unit(benchmark::kMicrosecond)->Iterations(900);

// The same pacing alone, the yardstick of the session's cost.
void BM_UpdateAlonePaced(benchmark::State& state) {
  Session& session = TheSession();
  if (!session.ok) {
    state.SkipWithError("no window (run under xvfb-run) or the application did not start");
    return;
  }
  for (auto _ : state) {
    session.app->Update(1.0f / 90.0f);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(11111));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UpdateAlonePaced)->Unit(benchmark::kMicrosecond)->Iterations(900);

}  // namespace

BENCHMARK_MAIN();

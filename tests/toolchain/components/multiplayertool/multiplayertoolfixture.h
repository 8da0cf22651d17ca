// The multiplayer tool held in both hands from the shipped tool list, in a
// session with the real menus, and a real session server on 127.0.0.1 (any
// free UDP port, a free range of stream ports) that the session's own client
// and extra peers join the way a user does: discovery, then Connect.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "multiplayer/multiplayerserver.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "statesync/worldstate.h"
#include "support/polling.h"
#include "support/records.h"
#include "toolchain/components/multiplayertool/multiplayertoollogic.h"
#include "toolchain/components/multiplayertool/multiplayertoolmenuhandler.h"
#include "toolchain/handsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace vxtest {

class MultiplayerToolTest : public HandSessionTest {
 protected:
  using Logic = MultiplayerToolLogic;
  using Menu = MultiplayerToolMenuHandler;

  // A second session user with its own world state.
  struct Peer {
    StateSync::WorldState world;
    std::unique_ptr<MultiplayerClient> client;
  };

  void SetUp() override {
    HandSessionTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    ConfigManager::SetVariable("multiplayerServerPort", 0);
    ConfigManager::SetVariable("multiplayerBindAddress", "127.0.0.1");
    ConfigManager::SetVariable("relayBaseAddress", "");
    ConfigManager::SetVariable("localUDP", 0);
    ConfigManager::SetVariable("multiplayerDiscoveryAddress", "127.0.0.1");
    ConfigManager::SetVariable("multiplayerClientTCPFirstPort", 0);
    ConfigManager::SetVariable("multiplayerClientTCPLastPort", 0);
    Start(ShippedList());
    for (bool right : {true, false}) {
      ToolFactory& factory = m_toolchain->GetToolFactory();
      const std::shared_ptr<Tool> tool =
          right ? factory.GetRightTool("MultiplayerTool") : factory.GetLeftTool("MultiplayerTool");
      ASSERT_NE(tool, nullptr);
      right ? m_toolchain->SetRightTool(tool) : m_toolchain->SetLeftTool(tool);
      ASSERT_EQ(ToolOf(right), tool);
      ASSERT_NE(tool->GetComponent<Logic>(), nullptr);
      ASSERT_NE(tool->GetMenuHandler<Menu>(), nullptr);
      ASSERT_NE(tool->GetRadialMenu(), nullptr);
    }
  }
  void TearDown() override {
    panels[0].reset();
    panels[1].reset();
    for (Peer& peer : m_peers) {
      peer.client->Disconnect();
      peer.client->Deinit();
    }
    m_peers.clear();
    if (m_core) {
      MultiplayerClient& client = Client();
      if (client.GetState() != MultiplayerClient::Disconnected) client.Disconnect();
      client.Deinit();
    }
    m_server.reset();
    HandSessionTest::TearDown();
  }

  static std::string ShippedList() {
    std::ifstream file(VOXENTA_DATA_DIR "/Toolchain.xml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  Logic& LogicOf(bool right) { return *ToolOf(right)->GetComponent<Logic>(); }
  Menu& MenuOf(bool right) { return *ToolOf(right)->GetMenuHandler<Menu>(); }
  RadialMenuComponent& Radial(bool right) { return *ToolOf(right)->GetRadialMenu(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  StateSync::WorldState& State() { return *m_core->GetWorldState(); }

  const QX::Texture* Icon(bool right, int section) {
    Widget* icon = Radial(right).GetPanel()->GetChildren().at(size_t(section))->GetChildren().at(0);
    return icon->GetProxy().GetMaterial()->GetTextures().at(0).get();
  }
  static const QX::Texture* Texture(const char* name) {
    return QX::TextureManager::GetInstance().GetTexture(name, true).get();
  }
  // The payloads of the records of that type the session client queued.
  std::vector<std::string> Queued(uint32_t type) { return vxtest::QueuedPayloads(Client(), type); }

  void LoadPanels() {
    for (bool right : {true, false}) {
      panels[right ? 0 : 1].reset(MenuOf(right).LoadMenu());
      ASSERT_NE(panels[right ? 0 : 1], nullptr);
    }
  }
  Widget& Panel(bool right) { return *panels[right ? 0 : 1]; }
  void Act(bool right, const std::string& name, const std::string& argument = {}, int value = 0,
           float x = 0.0f) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.argument = argument;
    action.value = value;
    action.x = x;
    MenuOf(right).EventReceiver_OnEvent(action);
  }
  static glm::vec4 Linear(const glm::vec4& colour) {
    QX::RenderProxy proxy;
    proxy.SetColor(colour);
    return proxy.GetColor();
  }

  // Runs the server on a free stream range; false when none was found.
  bool StartServer() {
    m_server = std::make_unique<MultiplayerServer>();
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t base = FreeStreamBase();
      if (base == 0) continue;
      ConfigManager::SetVariable("multiplayerServerPort", 0);
      ConfigManager::SetVariable("multiplayerTCPBasePort", int(base));
      if (m_server->Run("tool room")) {
        ConfigManager::SetVariable("multiplayerServerPort", int(m_server->GetUDPPort()));
        return true;
      }
    }
    return false;
  }
  // Finds the server and joins it; true once the client holds a state of
  // the server and has its slot.
  bool Join(MultiplayerClient& client) {
    client.Init();
    client.DiscoverLocalServers();
    if (!Frames([&] { return !client.GetLocalServerList().empty(); })) return false;
    client.Connect(client.GetLocalServerList().front(), "");
    return client.GetState() == MultiplayerClient::Connected &&
           Frames([&] { return client.GetCurrentStateId() != 0 && client.GetUserId() > 0; });
  }
  bool JoinSelf() { return Join(Client()); }
  Peer* AddPeer() {
    m_peers.emplace_back();
    Peer& peer = m_peers.back();
    peer.world.Reset();
    peer.client = std::make_unique<MultiplayerClient>(&peer.world);
    return Join(*peer.client) ? &peer : nullptr;
  }
  // One session frame of every client (the session's own and the peers').
  void NetworkFrame() {
    if (Client().GetState() != MultiplayerClient::Disconnected) Client().Update(0.016f);
    for (Peer& peer : m_peers)
      if (peer.client->GetState() != MultiplayerClient::Disconnected) peer.client->Update(0.016f);
  }
  // Session frames until done() holds (at most 10 s).
  template <typename Done>
  bool Frames(Done&& done) {
    return PollUntil(
        [&] {
          NetworkFrame();
          return done();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(4));
  }

  std::unique_ptr<Widget> panels[2];
  std::unique_ptr<MultiplayerServer> m_server;
  std::deque<Peer> m_peers;  // a deque: the clients keep pointers to their worlds

 private:
  // A base port whose 32 stream ports are free on 127.0.0.1 right now.
  uint16_t FreeStreamBase() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const uint16_t base = static_cast<uint16_t>(20000 + m_random() % 30000);
      std::vector<int> held;
      bool free = true;
      for (int slot = 0; slot < MultiplayerServer::kSlots && free; ++slot) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(base + slot));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0) held.push_back(fd);
      }
      for (const int fd : held) close(fd);
      if (free) return base;
    }
    return 0;
  }
  std::mt19937 m_random{std::random_device{}()};
};

}  // namespace vxtest

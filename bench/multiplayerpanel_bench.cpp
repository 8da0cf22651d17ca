// The multiplayer tool's panel with a full session: BM_RebuildUserList times
// MultiplayerToolMenuHandler::RebuildUserList with 31 other users (the old
// items removed, 31 items cloned from the template and filled, the buttons
// set, the panel's input registered). BM_CloneItemsAlone, the yardstick,
// clones the same template 31 times into a scroll window and deletes them
// again, in the same kind of session. Goal: the rebuild within 2 times the yardstick, same run.
// BM_UpdateUnchanged times one Update that finds nothing changed; goal:
// under 5 us.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvr/qxvr.h"
#include "statesync/largerecordstore.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/multiplayertool/multiplayertoolmenuhandler.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

// Start prepares the same ground for each timing: an OpenGL session, a resource folder with this
// tool list, a Core and toolchain whose right hand holds the multiplayer tool, and a connected
// session with 32 filled slots. Each benchmark owns its Session, gives up if Start returns false,
// and then runs its loop. The rebuild and update timings check the outcome after the loop, so that
// a run which did the wrong work ends as an error and not as a good time. The Session destructor
// takes everything down before the next benchmark starts.
constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
  </tool>
  <tool name='MultiplayerTool' icon='toolIcon.pvr' order='1'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
    <component class='MultiplayerToolMenuHandler' inputmode='always'/>
  </tool>
</tools>
)";
// The 32 slots less the user's own, slot 0.
constexpr int kUsers = 31;

struct Session {
  std::unique_ptr<Core> core;
  std::shared_ptr<Toolchain> chain;
  std::shared_ptr<QX::VR::FakeController> right = std::make_shared<QX::VR::FakeController>("right", 1, true);
  std::shared_ptr<QX::VR::FakeController> left = std::make_shared<QX::VR::FakeController>("left", 0, false);
  QX::VR::DeviceList devices;
  // Borrowed from the tool in the right hand; the session never deletes it.
  MultiplayerToolMenuHandler* menu = nullptr;
  std::unique_ptr<Widget> panel;

  // The panel and this reference to the toolchain go first, while core still exists. Core is
  // declared first and so is destroyed last, after this body has disconnected the client and
  // waited for the tasks.
  ~Session() {
    panel.reset();
    chain.reset();
    // Core is null when Start failed before creating it.
    if (core) core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
};

// Returns false when the session cannot be used; the caller must then return without entering its
// loop, since menu or panel may be null.
bool Start(benchmark::State& state, Session& s, bool withTool) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return false;
  }
  const std::filesystem::path fixture = std::filesystem::path(home) / "tools";
  std::filesystem::create_directories(fixture);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // folder becomes a search path.
  std::ofstream(fixture / "Toolchain.xml") << kToolList;
  // Start runs again for every call of a benchmark function, so the paths are reset before they
  // are added anew.
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(fixture);
  QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());
  GUILoader::GetInstance().SetDirectory("Menus/");
  GUILoader::GetInstance().LoadColorVariables();
  if (!withTool) return true;
  s.core = std::make_unique<Core>(glm::ivec2(72, 72));
  s.right->m_isRight = true;
  s.left->m_isRight = false;
  s.chain = std::make_shared<Toolchain>(s.core.get());
  s.chain->Init();
  s.core->GetMenuStateMachine()->SetToolchain(s.chain);
  s.chain->OnControllersChanged(s.devices, s.left, s.right);
  // The name must match the name attribute in kToolList, and that tool must list the menu handler
  // as a component, or the lookup below yields null.
  s.chain->SetRightTool(s.chain->GetToolFactory().GetRightTool("MultiplayerTool"));
  s.menu = s.chain->GetRightTool() ? s.chain->GetRightTool()->GetMenuHandler<MultiplayerToolMenuHandler>() : nullptr;
  if (!s.menu) {
    state.SkipWithError("the right hand holds no multiplayer panel");
    return false;
  }
  // A full session: the own slot 0 and 31 others with names and colours.
  StateSync::WorldState& world = *s.core->GetWorldState();
  std::vector<std::string> names(32);
  for (int slot = 0; slot < 32; ++slot) {
    names[size_t(slot)] = "User " + std::to_string(slot);
    // Four bytes per slot: slot 2 writes 0x204060 at offset 8, slot 31 writes 0x1F3E5D0 at offset
    // 124. Slot 0 gets 0.
    world.Write<uint32_t>(StateSync::WorldState::USER_COLORS + 4 * size_t(slot), 0x102030u * uint32_t(slot));
  }
  world.GetLargeRecordStore().Write(StateSync::LargeRecordStore::USER_NAMES, names);
  MultiplayerClient& client = *s.core->GetMultiplayerClient();
  client.SetUserId(0);
  // All 32 bits are set, one for each slot filled above, the own slot included.
  client.SetClientSlots(0xFFFFFFFFu);
  client.SetState(MultiplayerClient::Connected);
  // Cleared after the id, the slots and the state are set, so that no flag raised until then is
  // left for the timed loop.
  client.SetAreMenusDirty({false, false});
  s.panel.reset(s.menu->LoadMenu());
  // One update ahead of the loop keeps the work of a first update out of the timing.
  s.menu->Update(0.0f);
  return s.panel != nullptr;
}

void BM_RebuildUserList(benchmark::State& state) {
  Session s;
  if (!Start(state, s, true)) return;
  for (auto _ : state) {
    s.menu->RebuildUserList();
    benchmark::ClobberMemory();
  }
  // Without the 31 items in the panel the rebuild would have been timed on too little work, so the
  // result is thrown out.
  auto* list = dynamic_cast<ScrollWindow*>(s.panel->FindByName("user_volumes_scrollwindow"));
  if (!list || list->GetChildren().size() != size_t(kUsers)) state.SkipWithError("the list does not hold 31 users");
}
BENCHMARK(BM_RebuildUserList)->Unit(benchmark::kMicrosecond);

void BM_CloneItemsAlone(benchmark::State& state) {
  // In the same session as the rebuild, so that both run on the same heap.
  Session s;
  if (!Start(state, s, true)) return;
  std::unique_ptr<Widget> item(GUILoader::GetInstance().LoadDOC(MultiplayerToolMenuHandler::kItemTemplate));
  // A second panel from the same layout; the one that Start loaded into the session is left alone.
  std::unique_ptr<Widget> panel(GUILoader::GetInstance().LoadDOC(MultiplayerToolMenuHandler::kLayout));
  auto* list = panel ? dynamic_cast<ScrollWindow*>(panel->FindByName("user_volumes_scrollwindow")) : nullptr;
  if (!item || !list) {
    state.SkipWithError("the layouts did not load");
    return;
  }
  for (auto _ : state) {
    // Deleting comes first, so a pass frees the 31 clones of the pass before it and the list never
    // grows beyond 31. The first pass removes only what the layout itself put there.
    list->DeleteChildren();
    for (int i = 0; i < kUsers; ++i) list->AddChild(item->DeepClone());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CloneItemsAlone)->Unit(benchmark::kMicrosecond);

void BM_UpdateUnchanged(benchmark::State& state) {
  Session s;
  if (!Start(state, s, true)) return;
  for (auto _ : state) {
    // A step of about 11 ms; Start has already cleared the flags and run one update, so the loop
    // begins with a settled menu.
    s.menu->Update(1.0f / 90.0f);
    benchmark::ClobberMemory();
  }
  // Either flag being set is enough to reject the run.
  if (s.core->GetMultiplayerClient()->GetAreMenusDirty() != std::make_pair(false, false))
    state.SkipWithError("the menus were dirty: the update rebuilt");
}
BENCHMARK(BM_UpdateUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}

/*
 * Fills and runs one hand's multiplayer panel. Update compares the occupied slots, client state
 * and presenter with the values last shown and rebuilds the user list when one differs; otherwise
 * this hand's menu-dirty flag triggers a rebuild and a refresh of the emotion and mute buttons.
 * Clicks arrive in EventReceiver_OnEvent, which passes them to the client, the audio scene or
 * TeleportTo and marks the other hand's panel where both show the value. The slot number ties a
 * list item to its events: it is written into widget arguments and names while building and parsed
 * back by SlotOf.
 */
#include "toolchain/components/multiplayertool/multiplayertoolmenuhandler.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "audio/audioscene.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "menustates/menustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/largerecordstore.h"
#include "statesync/worldstate.h"
#include "toolchain/tool.h"

namespace {

using StateSync::WorldState;

// Gives the gain one decimal and an x, so 0.5 becomes "0.5x".
std::string GainText(float gain) {
  // As "%.1fx" prints it, without the format parser (the list shows 31).
  char text[48];
  // One byte is held back for the x. The longest float needs 42 characters (sign, 39 digits,
  // point, one decimal), so the 47 offered are enough.
  const std::to_chars_result end = std::to_chars(text, text + sizeof text - 1, gain, std::chars_format::fixed, 1);
  if (end.ec != std::errc()) return "?x";
  *end.ptr = 'x';
  return std::string(text, end.ptr + 1);
}

// The parts of one user item, found in one walk (first match depth first,
// as Widget::FindByName finds them).
struct ItemParts {
  // The enumerators index both kNames and found, so a new part must be put at the same position in
  // the enum and in the names, before Count.
  enum : int { Name, Colour, Slider, Value, Teleport, Mute, Leader, Count };
  static constexpr const char* kNames[Count] = {"username",        "user_color",
                                                "user_volume_slider", "user_volume_value",
                                                "multiplayer_teleport_button", "mute_icon",
                                                "leader_icon"};
  Widget* found[Count] = {};

  // Visits a widget before its children and keeps the first hit for each name. It must run before
  // RebuildUserList renames the value label and the mute icon, as it looks for the names of the
  // layout.
  void Collect(Widget* widget) {
    const std::string& name = widget->GetName();
    for (int i = 0; i < Count; ++i)
      if (!found[i] && name == kNames[i]) found[i] = widget;
    for (Widget* child : widget->GetChildren()) Collect(child);
  }
};

// The horizontal direction a matrix's third column points away from,
// normalised; false when it has none (the column is vertical or zero).
bool Heading(const glm::mat4& m, glm::vec2& direction) {
  // Only x and y are taken: z is the vertical axis here, so a tilted head still gives its
  // direction over the ground.
  const glm::vec2 d(-m[2][0], -m[2][1]);
  const float length = glm::length(d);
  // Written as a negated comparison so that a NaN length is refused too, as is a zero one; the
  // division below then has a usable divisor.
  if (!(length > 0.0f) || !std::isfinite(length)) return false;
  direction = d / length;
  return true;
}

// The loader makes every layout's root fill its parent (four edge
// constraints of 0 after the layout's own). An item of the list keeps the
// place and height its layout gives it: the appended edges go, and an item
// without a top of its own gets one, which the list moves.
void KeepOwnPlace(Widget& root) {
  // A copy, because the root's constraints are cleared before the kept ones are added again.
  std::vector<LayoutConstraint> own = root.GetLayoutConstraints();
  const int filled[] = {LayoutConstraint::TOP, LayoutConstraint::LEFT, LayoutConstraint::RIGHT,
                        LayoutConstraint::BOTTOM};
  // With fewer than four constraints the loop is skipped, which also keeps the unsigned size() - 4
  // from wrapping around.
  bool appended = own.size() >= 4;
  for (size_t i = 0; appended && i < 4; ++i) {
    // Checks the last four in the order top, left, right, bottom. With six constraints these are
    // indices 2 to 5, and one mismatch leaves all six in place.
    const LayoutConstraint& c = own[own.size() - 4 + i];
    appended = c.kind == filled[i] && c.unit == LayoutConstraint::ABS && c.value == 0.0f;
  }
  if (appended) own.resize(own.size() - 4);
  root.ClearLayoutConstraints();
  bool hasTop = false;
  for (const LayoutConstraint& c : own) {
    // Added in their old order, while noting whether one of them is a top.
    root.AddLayoutConstraint(c.kind, c.unit, c.value);
    hasTop = hasTop || c.kind == LayoutConstraint::TOP;
  }
  if (!hasTop) root.AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, 0.0f);
}

}  // namespace

MultiplayerToolMenuHandler::MultiplayerToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {
  // Loaded once and owned here; the items in the list are deep clones of it. Without it
  // RebuildUserList places no items but still sets the buttons.
  m_itemTemplate.reset(GUILoader::GetInstance().LoadDOC(kItemTemplate));
  if (m_itemTemplate) {
    // Done on the template, before any clone is made, so the items need no such correction one by
    // one.
    KeepOwnPlace(*m_itemTemplate);
  } else {
    LOG_WITH_POSITION(LOG_WARNING, "%s did not load: the user list stays empty", kItemTemplate);
  }
}

MultiplayerToolMenuHandler::~MultiplayerToolMenuHandler() = default;

// The value is the index in kEmotions, so "sad" gives 2. The same number is saved in the
// configuration and sent to the client, so reordering the table changes what a saved value means.
int MultiplayerToolMenuHandler::EmotionValue(const std::string& name) {
  for (int i = 0; i < kEmotionCount; ++i)
    if (name == kEmotions[i]) return i;
  return -1;
}

MultiplayerClient* MultiplayerToolMenuHandler::Client() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetMultiplayerClient() : nullptr;
}

// A world state without its fixed block counts as none, because callers read at fixed offsets from
// the result after checking only for null.
WorldState* MultiplayerToolMenuHandler::World() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  WorldState* world = core ? core->GetWorldState() : nullptr;
  return world && world->HasFixedBlock() ? world : nullptr;
}

// The presenter's user id is the high byte of the 16-bit narration state and the low byte is a
// menu id: 775 is 3 * 256 + 7, which gives user 3. Without a world the result is 0.
uint8_t MultiplayerToolMenuHandler::PresenterId() const {
  const WorldState* world = World();
  return world ? static_cast<uint8_t>(world->Read<uint16_t>(WorldState::NARRATION_MENU_STATE) >> 8) : 0;
}

// Tells the two hands' input apart: 8 for a right-hand tool, 16 otherwise. RegisterInput gets it
// for the whole panel.
uint8_t MultiplayerToolMenuHandler::InputMask() const { return GetTool() && GetTool()->IsRight() ? 8 : 16; }

// The reference points into the caller's pair, so a change reaches the client only when the caller
// hands the pair back with SetAreMenusDirty.
bool& MultiplayerToolMenuHandler::OwnFlag(std::pair<bool, bool>& flags) const {
  return GetTool() && GetTool()->IsRight() ? flags.first : flags.second;
}

// Reads both flags, sets the other hand's and writes both back, so a request already waiting for
// this hand is kept.
void MultiplayerToolMenuHandler::MarkOtherMenu() {
  MultiplayerClient* client = Client();
  if (!client) return;
  std::pair<bool, bool> flags = client->GetAreMenusDirty();
  (GetTool() && GetTool()->IsRight() ? flags.second : flags.first) = true;
  client->SetAreMenusDirty(flags);
}

// Gives null for a null root, a missing name and a widget of another kind alike, so callers need
// one check. The set insert succeeds only the first time for a name, which limits the warning to
// one until LoadMenu clears the set.
template <class T>
T* MultiplayerToolMenuHandler::Find(Widget* root, const std::string& name, const char* layout) {
  T* widget = root ? dynamic_cast<T*>(root->FindByName(name)) : nullptr;
  if (!widget && root && m_missing.insert(name).second)
    LOG_WITH_POSITION(LOG_WARNING, "%s has no usable widget \"%s\": that part does nothing.", layout, name.c_str());
  return widget;
}

// Takes null so that the result of Find can be passed straight in.
void MultiplayerToolMenuHandler::SetColour(Widget* widget, const char* colour) {
  if (widget) widget->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable(colour));
}

void MultiplayerToolMenuHandler::SetButtonState(const char* name, bool enabled, const char* colour) {
  if (Widget* button = Find<Widget>(m_menuRoot, name, kLayout)) {
    button->SetEnabled(enabled);
    SetColour(button, colour);
  }
}

Widget* MultiplayerToolMenuHandler::LoadMenu() {
  // The remembered names and both widget pointers are reset before loading, so a failed load
  // leaves no pointer into an earlier panel and a new panel reports its own missing widgets.
  m_missing.clear();
  m_list = nullptr;
  m_mirrorBox = nullptr;
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;
  // The list must be found before RebuildUserList runs, which without it would only mark the other
  // hand's menu and return.
  m_list = Find<ScrollWindow>(m_menuRoot, "user_volumes_scrollwindow", kLayout);
  m_mirrorBox = Find<CheckBox>(m_menuRoot, "enable_mirror_mode_checkbox", kLayout);
  RebuildUserList();
  RefreshEmotionButtons();
  RefreshMuteButton();
  return m_menuRoot;
}

void MultiplayerToolMenuHandler::Update(float) {
  MultiplayerClient* client = Client();
  if (!client) return;
  const uint32_t slots = client->GetClientSlots();
  const uint8_t state = static_cast<uint8_t>(client->GetState());
  const uint8_t presenter = PresenterId();
  // On such a change only the list is rebuilt. A dirty flag set at the same time stays set and is
  // served by a later call in which nothing differs.
  if (slots != m_lastSlots || state != m_lastState || presenter != m_lastPresenter) {
    m_lastSlots = slots;
    m_lastState = state;
    m_lastPresenter = presenter;
    RebuildUserList();
  } else {
    std::pair<bool, bool> flags = client->GetAreMenusDirty();
    if (OwnFlag(flags)) {
      // Cleared before the rebuild: a user whose name is still missing sets
      // it again, and the list is rebuilt until the name is there.
      OwnFlag(flags) = false;
      client->SetAreMenusDirty(flags);
      RebuildUserList();
      RefreshEmotionButtons();
      RefreshMuteButton();
    }
  }
  if (m_mirrorBox) {
    const WorldState* world = World();
    // Set in each call from the shared value, so the box also follows a change made by another
    // user; without a world it is unticked.
    m_mirrorBox->SetChecked(world && world->Read<uint8_t>(WorldState::IS_MIRROR_MODE_ENABLED) != 0);
  }
}

void MultiplayerToolMenuHandler::RemoveItems(ScrollWindow& list) {
  // Collected first, because removing a child while walking the list's children would change the
  // container being walked. Children with another name stay.
  std::vector<Widget*> items;
  for (Widget* child : list.GetChildren())
    if (child->GetName() == kItemName) items.push_back(child);
  for (Widget* item : items) {
    // Input is unregistered while the item still exists, so that event handling is not left with a
    // pointer to a deleted widget.
    item->UnregisterInput();
    delete list.RemoveChild(item);
  }
}

void MultiplayerToolMenuHandler::RebuildUserList() {
  if (!m_menuRoot || !m_list) {
    // No panel yet: the other hand's may be shown.
    MarkOtherMenu();
    return;
  }
  ScrollWindow& list = *m_list;
  // Old items go before any session check, so outside a connected session the list ends up empty.
  RemoveItems(list);

  MultiplayerClient* client = Client();
  const WorldState* world = World();
  const Core* core = GetTool()->GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  // Without a client the own id is -1, which equals no slot number.
  const int ownId = client ? client->GetUserId() : -1;
  const uint32_t slots = client ? client->GetClientSlots() : 0;
  const int state = client ? client->GetState() : MultiplayerClient::Disconnected;
  const int presenter = PresenterId();

  int placed = 0;
  if (state == MultiplayerClient::Connected && world) {
    std::vector<std::string> names;
    world->GetLargeRecordStore().ReadStringList(StateSync::LargeRecordStore::USER_NAMES, names);
    // The flag limits the warning to once per run of rebuilds without names; it is lowered as soon
    // as names are there, so a later loss is logged again.
    if (names.empty() && !m_emptyNamesLogged) {
      m_emptyNamesLogged = true;
      LOG_WITH_POSITION(LOG_WARNING, "The session's user names are missing: the users are listed without names");
    } else if (!names.empty()) {
      m_emptyNamesLogged = false;
    }
    if (!m_itemTemplate && slots != 0)
      LOG_WITH_POSITION(LOG_WARNING, "%s did not load: the user list is empty", kItemTemplate);
    for (int j = 0; j < WorldState::kUserSlots && m_itemTemplate; ++j) {
      // Bit j of the mask stands for slot j. With slots 11 (binary 1011) and own id 1, items are
      // made for slots 0 and 3.
      if ((slots & (1u << j)) == 0 || j == ownId) continue;
      // Each item is a fresh copy. Its common name is what RemoveItems looks for in the next
      // rebuild, so the root must keep it.
      Widget* item = m_itemTemplate->DeepClone();
      item->SetName(kItemName);
      ItemParts parts;
      parts.Collect(item);
      // Returns the collected widget of that index, or null with one warning per name, so each use
      // below can skip a part the template lacks.
      const auto part = [&](int i) -> Widget* {
        if (!parts.found[i] && m_missing.insert(ItemParts::kNames[i]).second)
          LOG_WITH_POSITION(LOG_WARNING, "%s has no usable widget \"%s\": that part does nothing.", kItemTemplate,
                            ItemParts::kNames[i]);
        return parts.found[i];
      };
      // A part of another kind than its name needs counts as missing.
      const auto typed = [&]<class T>(int i, T*) -> T* {
        T* widget = dynamic_cast<T*>(part(i));
        if (!widget && parts.found[i] && m_missing.insert(ItemParts::kNames[i]).second)
          LOG_WITH_POSITION(LOG_WARNING, "%s has no usable widget \"%s\": that part does nothing.", kItemTemplate,
                            ItemParts::kNames[i]);
        return widget;
      };
      const std::string slot = std::to_string(j);
      // The name list may be shorter than the slot number; the name is then empty, which asks for
      // another rebuild below.
      const std::string name = static_cast<size_t>(j) < names.size() ? names[size_t(j)] : std::string();
      if (Label* label = typed(ItemParts::Name, static_cast<Label*>(nullptr))) label->SetText(name, false);
      // Update has already lowered this hand's flag at this point, so raising both here survives
      // the rebuild and brings the next attempt.
      if (name.empty() && client) client->SetAreMenusDirty({true, true});
      // One 32-bit value per slot, with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
      // 0xFF8000 gives 1.0, about 0.502 and 0.0; the top byte is ignored and alpha is always 1.
      const uint32_t colour = world->Read<uint32_t>(WorldState::USER_COLORS + 4 * size_t(j));
      if (Widget* swatch = part(ItemParts::Colour))
        swatch->GetProxy().SetColor(glm::vec4(float((colour >> 16) & 0xFF) / 255.0f, float((colour >> 8) & 0xFF) / 255.0f,
                                              float(colour & 0xFF) / 255.0f, 1.0f));
      // The gain is held by the audio scene, not by the panel, so a rebuilt slider gets back the
      // value set before. Without an audio scene it shows 0 and the mute icon.
      const float gain = audio ? audio->GetUserGain(j) : 0.0f;
      if (Slider* slider = typed(ItemParts::Slider, static_cast<Slider*>(nullptr))) {
        // The slot number as text comes back as the argument of the slider's event, where SlotOf
        // parses it.
        slider->SetArgument(slot);
        slider->SetValue(gain);
      }
      if (Label* value = typed(ItemParts::Value, static_cast<Label*>(nullptr))) {
        value->SetText(GainText(gain), false);
        // The slot suffix lets the volume event find this label among those of the other items.
        value->SetName("user_volume_value_" + slot);
      }
      if (auto* teleport = typed(ItemParts::Teleport, static_cast<InputWidget*>(nullptr))) teleport->SetArgument(slot);
      if (Widget* mute = part(ItemParts::Mute)) {
        // Besides making the icon findable by slot, the suffix keeps it apart from the panel's own
        // "mute_icon", which RefreshMuteButton looks up from the panel root.
        mute->SetName("mute_icon_" + slot);
        mute->SetVisible(gain == 0.0f);
      }
      if (Widget* leader = part(ItemParts::Leader)) leader->SetVisible(j == presenter);
      // Counted by placed items, not by slot, so skipped slots leave no gap: users in slots 0 and
      // 3 sit at 0 and 165 points.
      item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, float(placed) * kItemPitch);
      list.AddChild(item);
      ++placed;
    }
  }
  // Two items give 330 points; with no items the length is 0.
  list.SetContentLength(float(placed) * kItemPitch);

  // The teacher role can be taken only while the presenter id reads 0.
  SetButtonState("set_teacher_button", presenter == 0, presenter == 0 ? "AccentDarker" : "InactiveGray");
  const bool presenting = ownId == presenter;
  SetButtonState("reset_teacher_button", presenting, presenting ? "AccentDarker" : "InactiveGray");
  const bool connected = state == MultiplayerClient::Connected;
  SetButtonState("disconnect_server_button", connected, connected ? "RedButton" : "InactiveGray");

  // Input is registered last and for the whole panel, so that the items just added are included.
  if (QX::EventManager* events = core ? core->GetEventManager() : nullptr) m_menuRoot->RegisterInput(events, InputMask());
}

void MultiplayerToolMenuHandler::RefreshEmotionButtons() {
  if (!m_menuRoot) return;
  // The saved value is compared with each index; a value outside the table selects none of the
  // buttons.
  const int chosen = ConfigManager::GetVariable<int>("avatarEmotion");
  for (int i = 0; i < kEmotionCount; ++i) {
    const std::string emotion = kEmotions[i];
    const bool selected = i == chosen;
    SetColour(Find<Widget>(m_menuRoot, emotion + "_button", kLayout), selected ? "AccentDarker" : "InactiveLightGray");
    SetColour(Find<Widget>(m_menuRoot, emotion + "_face", kLayout), selected ? "AccentDark" : "OffWhite");
  }
}

void MultiplayerToolMenuHandler::RefreshMuteButton() {
  if (!m_menuRoot) return;
  const MultiplayerClient* client = Client();
  // Without a client the microphone is shown as not muted.
  const bool muted = client && client->GetIsMuted();
  SetColour(Find<Widget>(m_menuRoot, "mute_button", kLayout), muted ? "RedButtonSolid" : "RedButton");
  SetColour(Find<Widget>(m_menuRoot, "mute_icon", kLayout), muted ? "OffWhite" : "InactiveLightGray");
}

// Text that is no whole number and a number outside the slot range both give -1, so callers test
// only for a negative slot before using it as an index or shift.
int MultiplayerToolMenuHandler::SlotOf(const QX::BasicEvents::GUIAction& event) {
  const std::optional<int> slot = ParseWholeNumber(event.argument);
  if (!slot || *slot < 0 || *slot >= WorldState::kUserSlots) {
    LOG_WITH_POSITION(LOG_WARNING, "The %s action names no user slot (\"%s\"); ignored", event.action.c_str(),
                      event.argument.c_str());
    return -1;
  }
  return *slot;
}

void MultiplayerToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  const std::string& name = event.action;
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  MultiplayerClient* client = Client();
  // Without a core or client no action is carried out, so the branches below use both without
  // checking again.
  if (!core || !client) return;
  if (name == "user_volume") {
    const int slot = SlotOf(event);
    if (slot < 0) return;
    const float gain = event.x;
    // Stops NaN and infinity before they reach the audio scene, from which every later rebuild
    // would read them back.
    if (!std::isfinite(gain)) {
      LOG_WITH_POSITION(LOG_WARNING, "The volume of slot %d is no number; it stays", slot);
      return;
    }
    if (AudioScene* audio = core->GetAudioScene()) audio->SetUserGain(slot, gain);
    const std::string suffix = std::to_string(slot);
    if (m_menuRoot) {
      // Looked up directly and not with Find, so an absent item causes no warning; the user may
      // have left since the list was built.
      if (auto* label = dynamic_cast<Label*>(m_menuRoot->FindByName("user_volume_value_" + suffix)))
        label->SetText(GainText(gain), false);
      if (Widget* mute = m_menuRoot->FindByName("mute_icon_" + suffix)) mute->SetVisible(gain == 0.0f);
    }
    MarkOtherMenu();
  } else if (name == "disconnect_multiplayer") {
    if (client->GetState() == MultiplayerClient::Disconnected) return;
    client->Disconnect();
    client->Deinit();
    // The items are removed at once instead of at the next Update, so no user of the ended session
    // can still be clicked.
    if (m_list) RemoveItems(*m_list);
    if (m_menuRoot && core->GetEventManager()) m_menuRoot->RegisterInput(core->GetEventManager(), InputMask());
  } else if (name == "teleport_to") {
    const int slot = SlotOf(event);
    if (slot < 0) return;
    // The slot has been parsed by now. The menu closes even when the client is not connected; only
    // the teleport needs a connection.
    if (MenuStateMachine* menus = core->GetMenuStateMachine()) menus->CloseTopMenu();
    if (client->GetState() == MultiplayerClient::Connected) TeleportTo(slot);
  } else if (name == "emotion") {
    int value = EmotionValue(event.argument);
    // An unknown text falls back to 0, the index of "neutral", which is then saved and sent like a
    // normal choice.
    if (value < 0) {
      LOG_WITH_POSITION(LOG_WARNING, "Unknown emotion \"%s\": neutral is used", event.argument.c_str());
      value = 0;
    }
    // Saved at once (atomically) and the host's callback told.
    ConfigManager::SetVariable("avatarEmotion", value);
    RefreshEmotionButtons();
    client->UpdateAvatarEmotion(static_cast<uint8_t>(value));
    MarkOtherMenu();
  } else if (name == "mute") {
    client->SetIsMuted(!client->GetIsMuted());
    RefreshMuteButton();
    MarkOtherMenu();
  } else if (name == "set_teacher") {
    const MenuStateMachine* menus = core->GetMenuStateMachine();
    const MenuState* top = menus ? menus->GetTopState() : nullptr;
    const int menuId = top ? top->GetId() : 0;
    // Packs the own id above the low byte of the top menu's id: user 3 with menu 7 sends 775, from
    // which PresenterId reads 3. Without an open menu the low byte is 0.
    client->UpdateNarrationMenuState(static_cast<uint16_t>(client->GetUserId() * 256 + (menuId & 0xFF)));
  } else if (name == "reset_teacher") {
    // Zero clears the high byte, so PresenterId gives 0 and the next rebuild enables the
    // set_teacher button again.
    client->UpdateNarrationMenuState(0);
  } else if (name == "enable_mirror_mode") {
    const bool enabled = event.value != 0;
    client->UpdateIsMirrorModeEnabled(enabled);
    client->UpdateConferenceTableID(1);
    client->UpdateChairCount(10);
    // The next update shows the shared value.
    if (m_mirrorBox) m_mirrorBox->SetChecked(!enabled);
  }
}

void MultiplayerToolMenuHandler::TeleportTo(int slot) {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  QX::VRWorldTransform* transform = core ? core->GetVRWorldTransform() : nullptr;
  const WorldState* world = World();
  if (!transform || !world || slot < 0 || slot >= WorldState::kUserSlots) return;
  // Head matrices lie one after another, 64 bytes each (16 floats), so slot 3 starts 192 bytes in.
  const glm::mat4 head = world->Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 64 * size_t(slot));
  // The fourth column holds the translation, that is the head's position. A value that is not
  // finite is refused before it can reach the own position.
  const glm::vec3 target(head[3]);
  if (!std::isfinite(target.x) || !std::isfinite(target.y) || !std::isfinite(target.z)) {
    LOG_WITH_POSITION(LOG_WARNING, "The head of slot %d has no usable position; no teleport", slot);
    return;
  }
  glm::vec2 a, b;
  // A head or pose without a horizontal heading gives no angle: the user
  // keeps facing as before and is only moved.
  if (Heading(head, a) && Heading(transform->GetPoseMatrix(), b)) {
    // The cross product of the two unit headings is the sine of the turn from the own heading b to
    // the target's a. Rounding can push it just past 1, where asin would give NaN, hence the
    // clamp.
    const float sine = glm::clamp(a.y * b.x - a.x * b.y, -1.0f, 1.0f);
    float angle = std::asin(sine);
    // asin covers only a quarter turn to each side; a negative dot product means a wider one. From
    // b = (1, 0) to a = (-0.6, 0.8) the sine is 0.8, asin gives 0.927 and the turn becomes 2.214.
    if (a.x * b.x + a.y * b.y < 0.0f) angle = 3.1415927f - angle;
    transform->SetRotation(angle);
  } else {
    LOG_WITH_POSITION(LOG_WARNING, "The head of slot %d or the own pose has no heading: moved without turning",
                      slot);
  }
  // Read after the rotation, as turning can move the tracked point.
  const glm::vec3 tracked = transform->GetWorldTrackedPoint();
  // Shifts the position by the gap between the tracked point and the target, so the user's head
  // and not the origin lands there. With position x 1, tracked x 1.5 and target x 4 the new x is
  // 3.5.
  transform->SetPosition(transform->GetPosition() + target - tracked);
  transform->StopAnimations();
}

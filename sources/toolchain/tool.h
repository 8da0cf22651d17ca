// Tool: one tool of one hand, a named bundle of components (ToolComponent)
// held in a table indexed by component family, with its texts from
// "Toolchain.xml" and the controller that holds it now. Every tool of
// "Toolchain.xml" exists as separate Tool objects per hand; the tool chain
// makes one of them a hand's active tool and passes it controller events
// through Dispatch.
//
// Dispatch order (SortComponents): "always" components first, then the rest
// by falling priority. Dispatch calls every "always" component (their answers
// ORed), then the "queue" components until one answers true; components of
// any other input mode are skipped.
//
// The family lookups (GetScene, GetMenuHandler, ...) are templates over the
// family's class so that this header needs only its declaration; a caller
// includes the class's own header. Each may return null.
//
// Ownership: held by shared pointers (the tool factory's maps); owns its
// components; never copied. The core is not owned.
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "toolchain/toolcomponent.h"

class Core;
class Toolchain;
class ToolScene;
class RadialMenuComponent;
class DefaultToolDevices;
class DefaultToolObjectMover;
class LinePointerComponent;
class SwipeControlComponent;
class RoiToolLogic;
class OnionTrackerToolLogic;

class Tool {
 public:
  // Called for each component in dispatch order; true: handled.
  using DispatchHandler = std::function<bool(const std::shared_ptr<ToolComponent>&)>;

  Tool(Core* core, std::string name);
  ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  Core* GetCore() const { return m_core; }
  // The key of the tool: the "name" attribute in "Toolchain.xml".
  const std::string& GetName() const { return m_name; }
  // Position in tool lists (ascending).
  int32_t GetOrder() const { return m_order; }
  void SetOrder(int32_t order) { m_order = order; }
  const std::string& GetVoiceCommand() const { return m_voiceCmd; }
  void SetVoiceCommand(const std::string& voiceCmd);
  void SetTexts(const std::string& icon, const std::string& displayName, const std::string& description);
  void GetTexts(std::string& icon, std::string& displayName, std::string& description) const;
  // Icon, display name, description, in that order.
  std::vector<std::string> GetTextList() const;
  // The same three texts as GetTexts, under the name the menus use.
  void GetDisplayInfo(std::string& icon, std::string& displayName, std::string& description) const {
    GetTexts(icon, displayName, description);
  }

  // The controller that holds the tool now; empty until a hand takes it.
  const QX::VR::IControllerPtr& GetController() const { return m_controller; }
  void SetController(QX::VR::IControllerPtr controller) { m_controller = std::move(controller); }
  // Empty until the factory links the tool to its tool chain.
  std::shared_ptr<Toolchain> GetToolchain() const { return m_toolchain.lock(); }
  void SetToolchain(const std::shared_ptr<Toolchain>& toolchain) { m_toolchain = toolchain; }
  // Which text variant the button labels show (0 or 1), set by components.
  int32_t GetLabelVariant() const { return m_labelVariant; }
  void SetLabelVariant(int32_t variant) { m_labelVariant = variant; }
  bool IsRight() const { return m_isRight; }
  void SetIsRight(bool isRight) { m_isRight = isRight; }
  // Set while a point-placing mode of a component takes the trigger.
  bool IsPlacing() const { return m_isPlacing; }
  void SetIsPlacing(bool placing) { m_isPlacing = placing; }
  // The scene's controller model must be (re)loaded at the next chance.
  bool IsModelReloadPending() const { return m_modelReloadPending; }
  void SetModelReloadPending(bool pending) { m_modelReloadPending = pending; }
  // While a reload is pending and the tool has a scene that is not hidden:
  // gives the scene the session's material factory, loads the controller
  // model for the tool's hand and clears the mark.
  void LoadControllerModelIfNeeded();

  // The component in a family's slot, or null; owned by the tool.
  ToolComponent* GetComponent(std::size_t familyId) const;
  // The component of T's family as a T, or null.
  template <class T>
  T* GetComponent() const {
    return static_cast<T*>(GetComponent(T::GetFamilyId()));
  }
  template <class T = ToolScene>
  T* GetScene() const {
    return GetComponent<T>();
  }
  template <class T = ToolMenuHandler>
  T* GetMenuHandler() const {
    return GetComponent<T>();
  }
  template <class T = RadialMenuComponent>
  T* GetRadialMenu() const {
    return GetComponent<T>();
  }
  template <class T = DefaultToolDevices>
  T* GetDevices() const {
    return GetComponent<T>();
  }
  template <class T = DefaultToolObjectMover>
  T* GetObjectMover() const {
    return GetComponent<T>();
  }
  template <class T = LinePointerComponent>
  T* GetLinePointer() const {
    return GetComponent<T>();
  }
  template <class T = SwipeControlComponent>
  T* GetSwipeControl() const {
    return GetComponent<T>();
  }
  template <class T = RoiToolLogic>
  T* GetRoiToolLogic() const {
    return GetComponent<T>();
  }
  template <class T = OnionTrackerToolLogic>
  T* GetOnionTrackerToolLogic() const {
    return GetComponent<T>();
  }

  // Builds a T for this tool and puts it in the slot of T's family,
  // releasing what was there. The table grows to the family id + 1 first;
  // when T's constructor throws, the slot keeps what it held.
  template <class T>
  T* AddComponent() {
    const std::size_t familyId = T::GetFamilyId();
    ReserveFamily(familyId);
    std::shared_ptr<T> component = std::make_shared<T>(this);
    T* raw = component.get();
    SetComponent(familyId, std::move(component));
    return raw;
  }
  // The table's length (family ids below it have a slot, maybe empty).
  std::size_t GetComponentTableSize() const { return m_components.size(); }
  const std::vector<std::shared_ptr<ToolComponent>>& GetComponents() const { return m_components; }
  // The non-empty components in dispatch order, as SortComponents left them.
  const std::vector<std::shared_ptr<ToolComponent>>& GetDispatchList() const { return m_dispatchList; }

  // Rebuilds the dispatch list from the table.
  void SortComponents();
  // Runs handler over the dispatch list by the dispatch rule; the answer.
  bool Dispatch(const DispatchHandler& handler) const;
  // The same for a tool that may be absent: false, nothing called.
  static bool Dispatch(const Tool* tool, const DispatchHandler& handler);

  // Grows the table to hold familyId (never shrinks it).
  void ReserveFamily(std::size_t familyId);
  // Puts component in familyId's slot (growing the table), releasing what
  // the slot held.
  void SetComponent(std::size_t familyId, std::shared_ptr<ToolComponent> component);

 private:
  std::vector<std::shared_ptr<ToolComponent>> m_components;
  std::vector<std::shared_ptr<ToolComponent>> m_dispatchList;
  QX::VR::IControllerPtr m_controller;
  std::weak_ptr<Toolchain> m_toolchain;
  Core* m_core;
  std::string m_name;
  std::string m_icon;
  std::string m_displayName;
  std::string m_description;
  std::string m_voiceCmd;
  int32_t m_order = 0;
  int32_t m_labelVariant = 0;
  bool m_isRight = false;
  bool m_isPlacing = false;
  bool m_modelReloadPending = true;
};

template <class Handler>
Handler* ToolComponent::GetMenuHandler() const {
  return m_tool ? m_tool->GetMenuHandler<Handler>() : nullptr;
}

/*
 * Keeps a tool's components in a table indexed by family id and runs input through a sorted copy
 * of it. SetComponent fills the table, SortComponents builds the dispatch list from it, and
 * Dispatch walks that list; a component added later gets no events until SortComponents runs
 * again.
 */
#include "toolchain/tool.h"

#include <algorithm>

#include "core/core.h"
#include "toolchain/toolscene.h"

Tool::Tool(Core* core, std::string name) : m_core(core), m_name(std::move(name)) {}

Tool::~Tool() = default;

void Tool::SetVoiceCommand(const std::string& voiceCmd) {
  if (&voiceCmd != &m_voiceCmd) m_voiceCmd = voiceCmd;
}

void Tool::SetTexts(const std::string& icon, const std::string& displayName, const std::string& description) {
  if (&icon != &m_icon) m_icon = icon;
  if (&displayName != &m_displayName) m_displayName = displayName;
  if (&description != &m_description) m_description = description;
}

void Tool::GetTexts(std::string& icon, std::string& displayName, std::string& description) const {
  icon = m_icon;
  displayName = m_displayName;
  description = m_description;
}

std::vector<std::string> Tool::GetTextList() const { return {m_icon, m_displayName, m_description}; }

void Tool::LoadControllerModelIfNeeded() {
  if (!m_modelReloadPending) return;
  ToolScene* scene = GetScene();
  // The mark stays set on this path, so a hidden scene gets its model at a later call.
  if (!scene || scene->IsHidden()) return;
  scene->SetMaterialFactory(m_core ? m_core->GetMaterialFactory() : nullptr);
  scene->LoadControllerModel(m_isRight);
  m_modelReloadPending = false;
}

ToolComponent* Tool::GetComponent(std::size_t familyId) const {
  return familyId < m_components.size() ? m_components[familyId].get() : nullptr;
}

void Tool::ReserveFamily(std::size_t familyId) {
  if (familyId >= m_components.size()) m_components.resize(familyId + 1);
}

void Tool::SetComponent(std::size_t familyId, std::shared_ptr<ToolComponent> component) {
  ReserveFamily(familyId);
  // The old component goes when this function's copy of it does, after the
  // slot already holds the new one.
  m_components[familyId].swap(component);
}

void Tool::SortComponents() {
  m_dispatchList.clear();
  for (const std::shared_ptr<ToolComponent>& component : m_components)
    if (component) m_dispatchList.push_back(component);
  // "Always" components compare equal, and the stable sort leaves them in family id order. A queue
  // component of priority 5, an "always" one and a queue one of 9 come out as always, 9, 5.
  std::stable_sort(m_dispatchList.begin(), m_dispatchList.end(),
                   [](const std::shared_ptr<ToolComponent>& a, const std::shared_ptr<ToolComponent>& b) {
                     const bool aAlways = a->GetInputMode() == ToolComponent::Always;
                     const bool bAlways = b->GetInputMode() == ToolComponent::Always;
                     if (aAlways != bAlways) return aAlways;
                     return !aAlways && a->GetPriority() > b->GetPriority();
                   });
}

bool Tool::Dispatch(const DispatchHandler& handler) const {
  // A handler may switch tools or rebuild lists; the copy keeps every
  // component of this walk alive until it ends.
  const std::vector<std::shared_ptr<ToolComponent>> list = m_dispatchList;
  bool handled = false;
  for (const std::shared_ptr<ToolComponent>& component : list) {
    switch (component->GetInputMode()) {
      case ToolComponent::Always:
        // The handler stands before the || so that it runs even when an earlier component has
        // answered true.
        handled = handler(component) || handled;
        break;
      case ToolComponent::Queue:
        // An "always" component that answered true also ends the walk here, before the first queue
        // component is asked.
        if (handled) return true;
        handled = handler(component);
        break;
      default:
        break;
    }
  }
  return handled;
}

bool Tool::Dispatch(const Tool* tool, const DispatchHandler& handler) {
  return tool != nullptr && tool->Dispatch(handler);
}

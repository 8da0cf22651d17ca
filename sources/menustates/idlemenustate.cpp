/*
 * Recentres the display and then pushes the main menu when the bottom state is asked to close;
 * demo mode blocks both steps.
 */
#include "menustates/idlemenustate.h"

#include "configsettings/configmanager.h"
#include "menustates/mainmenustate.h"
#include "menustates/menustatemachine.h"
#include "virtualdisplay/virtualdisplay.h"

void IdleMenuState::Close() {
  if (ConfigManager::GetVariable<bool>("demoMode")) return;
  if (VirtualDisplay* display = m_stateMachine ? m_stateMachine->GetDisplay() : nullptr) display->ResetPosition();
  if (m_stateMachine) m_stateMachine->PushState<MainMenuState>();
}

// MultiplayerToolLogic: the controller side of the multiplayer tool, held in
// a shared session. Its radial menu starts the party shower, mutes the
// microphone and steps the slides; the trigger fires the confetti cannon from
// the hand, the grip stops it. When the current slide of the supplemental
// slide show is a card file (".vxc") the tool offers to launch it through the
// confirmation prompt, once per slide: a declined file is not offered again
// until the slide changes.
//
// The confetti manager fires from an interactive object, not from a
// controller: the tool hands over its own cannon point and keeps it on the
// controller's tip, pointing where the controller points, while it fires.
//
// The tool is unavailable (greyed out in the tool bar) outside a connected
// session. Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "toolchain/toolcomponent.h"

class InteractivePoint;
namespace QX {
class Texture;
}

class MultiplayerToolLogic : public ToolComponent {
 public:
  // Radial menu sections.
  enum Section : int { PartyMode = 0, Mute = 1, PreviousSlide = 2, NextSlide = 3, Cancel = 4 };

  explicit MultiplayerToolLogic(Tool* tool);
  ~MultiplayerToolLogic() override;

  static std::size_t GetFamilyId();

  // Trigger (consumed): fire confetti; thumbstick (consumed): look at the
  // current slide again; grip (passed on): stop the confetti.
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Fills the radial menu when the tool's radial menu was made after this.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  // True outside a connected session.
  bool IsUnavailable() override;

  // What the radial menu's callbacks do.
  void OnPartyMode();
  void OnToggleMute();
  void OnSlideStep(bool next);
  void OnLaunchAccepted();
  void OnLaunchDeclined();

  bool IsRefreshPending() const { return m_refreshPending; }
  bool IsLaunchSettled() const { return m_launchSettled; }
  const std::string& GetDeclinedFile() const { return m_declinedFile; }
  // The object the confetti manager fires from while this hand fires.
  const std::shared_ptr<InteractivePoint>& GetCannon() const { return m_cannon; }

 private:
  // The current slide's path, when the slide show shows a file.
  bool CurrentFile(std::string& path) const;
  static bool IsLaunchable(const std::string& path);
  bool IsEmitting() const;
  void StopEmitting();
  void AimCannon();
  void SendConfettiStop();
  void FillRadialMenu();
  void ShowMuteButton();
  void RefreshRadialMenu();

  bool m_refreshPending = true;
  bool m_launchSettled = true;
  bool m_radialFilled = false;
  std::string m_declinedFile;
  std::shared_ptr<QX::Texture> m_nextIcon;
  std::shared_ptr<QX::Texture> m_confettiIcon;
  std::shared_ptr<QX::Texture> m_previousIcon;
  std::shared_ptr<QX::Texture> m_micOffIcon;
  std::shared_ptr<QX::Texture> m_micOnIcon;
  std::shared_ptr<InteractivePoint> m_cannon;
};

// CutPlaneToolScene: the cut-plane tool's scene. Beside the controller model
// it keeps the slab-width dial (turned on the touchpad, only in slab mode)
// and the framebuffer that receives the raw-data patch beside the blade.
//
// Threads: the frame thread, with the GL context current.
#pragma once

#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "toolchain/toolscene.h"
#include "toolchain/touchpaddial.h"

namespace QX {
class FBO;
}

class CutPlaneToolScene : public ToolScene {
 public:
  static constexpr int32_t kDetentCount = 25;
  static constexpr int kPatchSize = 512;

  explicit CutPlaneToolScene(Tool* tool);
  ~CutPlaneToolScene() override;

  // The dial takes the touchpad only in slab mode; neither handler moves the
  // model's touchpad pip.
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;

  // Renders the volume's slice through the patch (object-space centre q,
  // orientation m with local Y its normal, edge u in object units scaled by
  // m) into the patch framebuffer and hands it to the project's slice
  // renderer. The caller's framebuffer bindings are kept.
  void DrawRawDataPatch(const glm::vec3& q, const glm::mat4& m, float u);

  int32_t GetCurrentDetent() const { return m_currentDetent; }
  int32_t GetPreviousDetent() const { return m_previousDetent; }
  TouchpadDial& GetDial() { return m_dial; }
  QX::FBO* GetPatchFramebuffer() const { return m_patchFramebuffer.get(); }

 private:
  bool IsSlabMode(const QX::VR::IControllerPtr& controller) const;

  TouchpadDial m_dial;
  int32_t m_currentDetent = 0;
  int32_t m_previousDetent = 0;
  std::unique_ptr<QX::FBO> m_patchFramebuffer;
};

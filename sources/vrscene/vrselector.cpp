#include "vrscene/vrselector.h"

#include "qxframework/qxassert.h"
#include "qxframework/qxvr/nullvr.h"

VRSelector::VRSelector(Core* core, bool /*withDesktop*/) : m_core(core) {
  m_vr = std::make_shared<QX::NullVR>();
  m_vr->Init(0, 0);
}

VRSelector::~VRSelector() = default;

void VRSelector::SetVR(std::shared_ptr<QX::VR> vr) {
  if (!vr) {
    LOG_WITH_POSITION(LOG_WARNING, "No back end given; the live one stays.");
    return;
  }
  m_vr = std::move(vr);
}

void VRSelector::Update(const QX::ScreenBufferSizes& sizes, const glm::vec2& /*scale*/, float /*dt*/) {
  m_screenSizes = sizes;
}

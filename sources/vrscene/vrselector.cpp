#include "vrscene/vrselector.h"

#include "qxframework/qxassert.h"
#include "qxframework/qxvr/nullvr.h"
#include "qxframework/qxvr/vivevr/vivevr.h"

VRSelector::VRSelector(Core* core, bool /*withDesktop*/) : m_core(core) { CreateNullVR(); }

void VRSelector::CreateNullVR() {
  m_vr = std::make_shared<QX::NullVR>();
  m_vr->Init(0, 0);
}

bool VRSelector::TrySetState(int state) {
  switch (state) {
    case Desktop:
      m_state = Desktop;
      CreateNullVR();
      break;
    case SelectDevice:
      if (m_state == Oculus || m_state == Vive) CreateNullVR();
      m_state = SelectDevice;
      break;
    case Oculus:
      m_state = SelectDevice;
      CreateNullVR();
      break;
    case Vive: {
      // The old back end goes here, unless somebody still holds it.
      m_vr.reset();
      auto vive = std::make_shared<QX::ViveVR>();
      m_vr = vive;
      if (vive->Init(0, 0) && vive->IsHeadsetPresent()) {
        m_state = Vive;
        return true;
      }
      m_state = SelectDevice;
      CreateNullVR();
      break;
    }
    default:
      break;
  }
  return m_state == state;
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

#include "qxframework/qxvr/qxvr.h"

namespace QX {

VR::~VR() = default;

void VR::EndEyeScaled(int eye, int /*factor*/) { EndEye(eye); }
void VR::RefreshSettings() {}
bool VR::IsMultisampled() { return false; }
void VR::SetSplitEyeDisplay(bool /*split*/) {}
bool VR::GetSplitEyeDisplay() { return false; }
void VR::BindRenderTarget() {}
std::string VR::GetControllerModel(bool /*rightHand*/) { return std::string(); }
bool VR::IsHeadsetMounted() { return false; }
bool VR::IsHeadsetInStandby() { return false; }
bool VR::WasHeadsetInStandby() { return false; }

}  // namespace QX

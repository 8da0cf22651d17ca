// A controller listener that writes down what it is told, in order.
#pragma once

#include <string>
#include <vector>

#include "qxframework/qxvr/qxvr.h"

namespace vxtest {

// Recorded controllers are held by shared pointers, so a Change keeps them alive after the back
// end has dropped them; tests rely on this to call controllers whose device is gone.
class RecordingListener : public QX::VR::IControllerListener {
 public:
  struct Change {
    // The count is copied, as the list itself may change after the call.
    size_t devices = 0;
    QX::VR::IControllerPtr left;
    QX::VR::IControllerPtr right;
  };

  // "press 4 right_controller other left_controller" and the like.
  std::vector<std::string> buttons;
  std::vector<Change> changes;
  // Marks the hands as the tool chain does.
  bool markHands = true;

  bool OnPress(QX::VR::IControllerPtr c, QX::VR::IControllerPtr o, int b) override { return Note("press", c, o, b); }
  bool OnRelease(QX::VR::IControllerPtr c, QX::VR::IControllerPtr o, int b) override {
    return Note("release", c, o, b);
  }
  bool OnTouch(QX::VR::IControllerPtr c, QX::VR::IControllerPtr o, int b) override { return Note("touch", c, o, b); }
  bool OnUntouch(QX::VR::IControllerPtr c, QX::VR::IControllerPtr o, int b) override {
    return Note("untouch", c, o, b);
  }
  void OnControllersChanged(QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                            QX::VR::IControllerPtr right) override {
    // Either hand may be null, so both are checked before m_isRight is set.
    if (markHands) {
      if (left) left->m_isRight = false;
      if (right) right->m_isRight = true;
    }
    changes.push_back(Change{devices.size(), left, right});
  }

 private:
  bool Note(const char* what, const QX::VR::IControllerPtr& c, const QX::VR::IControllerPtr& o, int b) {
    // Builds for instance "press 4 wand_b#2 other wand_a#1". The index after the # tells two
    // devices of the same name apart, and a null controller is written as "none".
    buttons.push_back(std::string(what) + " " + std::to_string(b) + " " + Name(c) + " other " + Name(o));
    return true;
  }
  static std::string Name(const QX::VR::IControllerPtr& c) {
    return c ? c->m_name + "#" + std::to_string(c->m_index) : "none";
  }
};

}  // namespace vxtest

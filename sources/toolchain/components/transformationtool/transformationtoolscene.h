// TransformationToolScene: the transformation tool's controller model, and
// in a landmark mode a marker at the tip in the colour of the point the next
// press places (red: the first of a pair, blue: the second).
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include "toolchain/toolscene.h"

class TransformationToolScene : public ToolScene {
 public:
  explicit TransformationToolScene(Tool* tool) : ToolScene(tool) {}

  // The base draw, then the tool's landmark marker.
  void Draw(ControllerModel& model, QX::VR::IControllerPtr controller, QX::RenderQueue& queue,
            const QX::Camera& camera) override;
};

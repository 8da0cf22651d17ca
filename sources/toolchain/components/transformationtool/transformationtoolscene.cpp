/*
 * Draws the controller model through the base scene, then has the tool's TransformationTool
 * component, if there is one, draw its landmark marker, so the marker always comes second.
 */
#include "toolchain/components/transformationtool/transformationtoolscene.h"

#include <utility>

#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/tool.h"

void TransformationToolScene::Draw(ControllerModel& model, QX::VR::IControllerPtr controller, QX::RenderQueue& queue,
                                   const QX::Camera& camera) {
  ToolScene::Draw(model, std::move(controller), queue, camera);
  if (TransformationTool* logic = GetTool() ? GetTool()->GetComponent<TransformationTool>() : nullptr)
    logic->DrawSceneMarker();
}

// Slice images of the loaded blocks and the three orthogonal patches.
#include <epoxy/gl.h>

#include <set>

#include <glm/matrix.hpp>

#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/octree/octreeinternal.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"

using namespace QX::OptionalUniform;

namespace {

// Side of a slice image in pixels. The blit in RenderOrthogonalPatches copies the same square on
// both sides, so a change here must be matched by the size of the framebuffers in
// m_patchFramebuffers.
constexpr int kSliceSize = 512;

// The fallback keeps the uniform at a neutral value when a render scheme has no parameter of that
// name.
float FloatOf(RenderSchemes::Render& render, const char* name, float otherwise) {
  RenderSchemes::FloatParameter* p = render.FindFloatParameter(name);
  return p ? p->GetValue() : otherwise;
}

}  // namespace

// The vectors are columns. Patch 1 turns a quarter about z (x goes to y, y to -x), patch 2 a
// quarter about x (y goes to z, z to -y), and other numbers leave the frame alone. The caller
// takes column 1 as the patch normal, so the three patches face y, -x and z of the patch matrix.
glm::mat4 OctreeDriver::PatchRotation(int patch) {
  switch (patch) {
    case 1:
      return glm::mat4(glm::vec4(0, 1, 0, 0), glm::vec4(-1, 0, 0, 0), glm::vec4(0, 0, 1, 0), glm::vec4(0, 0, 0, 1));
    case 2:
      return glm::mat4(glm::vec4(1, 0, 0, 0), glm::vec4(0, 0, 1, 0), glm::vec4(0, -1, 0, 0), glm::vec4(0, 0, 0, 1));
    default:
      return glm::mat4(1.0f);
  }
}

// Draws the loaded blocks with render 3 of the schemes, fed with the current render's values. The
// result points to the renderer's own colour target: the caller must not delete it and should copy
// the image before another slice is drawn. It is null only without a renderer; with no scheme,
// transformation or program the target comes back without a new slice in it.
QX::FBO* OctreeDriver::RenderSlice(glm::mat4 view, glm::mat4 projection, bool useIntensity) {
  if (!m_renderer) return nullptr;
  QX::FBO* target = &m_renderer->GetColorTarget();
  RenderSchemes::Render* current = m_schemes ? m_schemes->GetCurrentRender() : nullptr;
  RenderSchemes::Render* slice = m_schemes ? m_schemes->GetRender(3) : nullptr;
  if (!current || !slice || !m_transformation) return target;

  m_renderer->SetVolumeBlendMode(0);
  QX::Camera camera;
  camera.SetMatrices(view, projection);
  // Foveation is off while the slice is drawn. Both exits below switch it back on, and a new
  // return added between them has to do the same.
  const bool foveated = m_renderer->GetFoveated();
  if (foveated) m_renderer->SetFoveated(false);

  // The slice render's program, with the current render's values.
  const bool rgb = current->IsOptionEnabled("COLORRGB");
  // Set before GetShader, so that the program asked for belongs to the channel mode of the current
  // render.
  slice->EnableOption("COLORRGB", rgb, false);
  QX::Shader* program = slice->GetShader();
  if (!program) {
    if (foveated) m_renderer->SetFoveated(true);
    return target;
  }
  // The slice render's own settings (its step quality) first; the values
  // that decide what shows come from the current render. Our slice program
  // reads them under the volume renders' uniform names, so both names get them.
  slice->Apply();
  program->Use();
  SetFloat(*program, "u_brightness", 1.0f);
  const auto vec4Of = [&](const char* name, glm::vec4 otherwise) {
    RenderSchemes::Render::Vect4Parameter* p = current->FindVect4Parameter(name);
    return p ? p->GetValue() : otherwise;
  };
  if (rgb) {
    RenderSchemes::Render::Vect3Parameter* brightness = current->FindVect3Parameter("Brightness");
    // Red, green and blue come from one parameter and the fourth channel from another, whose name
    // has two spaces and must match exactly. Without useIntensity all four factors are 1.
    const glm::vec4 intensity = useIntensity ? glm::vec4(brightness ? brightness->GetValue() : glm::vec3(1.0f),
                                                         FloatOf(*current, "Brightness  Ch. 4", 1.0f))
                                             : glm::vec4(1.0f);
    SetVec4(*program, "u_intensity_rgba", intensity);
    SetVec4(*program, "u_channelContrasts", vec4Of("Contrast", glm::vec4(1.0f)));
    SetVec4(*program, "u_channelThresholdsLow", vec4Of("RGBA Threshold Low", glm::vec4(0.0f)));
    SetVec4(*program, "u_channelThresholdsHigh", vec4Of("RGBA Threshold High", glm::vec4(1.0f)));
    SetVec4(*program, "u_channelWindowsLow", vec4Of("RGBA Window Low", glm::vec4(0.0f)));
    SetVec4(*program, "u_channelWindowsHigh", vec4Of("RGBA Window High", glm::vec4(1.0f)));
    SetVec3(*program, "u_brightnessRGB", glm::vec3(intensity));
    SetFloat(*program, "u_intensity_alpha", intensity.w);
    SetFloat(*program, "u_brightnessA", 1.0f);
    SetVec4(*program, "u_contrastRGBA", vec4Of("Contrast", glm::vec4(1.0f)));
    SetVec4(*program, "u_thresholdLow", vec4Of("RGBA Threshold Low", glm::vec4(0.0f)));
    SetVec4(*program, "u_thresholdHigh", vec4Of("RGBA Threshold High", glm::vec4(1.0f)));
    SetVec4(*program, "u_windowLow", vec4Of("RGBA Window Low", glm::vec4(0.0f)));
    SetVec4(*program, "u_windowHigh", vec4Of("RGBA Window High", glm::vec4(1.0f)));
  } else {
    SetFloat(*program, "u_useZMap", current->IsOptionEnabled("ZMAP") ? 1.0f : 0.0f);
  }
  SetFloat(*program, "u_contrast", FloatOf(*current, "Contrast", 1.0f));
  SetFloat(*program, "u_intensity", useIntensity ? FloatOf(*current, "Brightness", 1.0f) : 1.0f);
  RenderSchemes::Render::Vect2Parameter* window = current->FindVect2Parameter("Window");
  RenderSchemes::Render::Vect2Parameter* threshold = current->FindVect2Parameter("Threshold");
  // Without a window or threshold parameter the range is 0 to 1.
  SetVec2(*program, "u_select", window ? window->GetValue() : glm::vec2(0.0f, 1.0f));
  SetVec2(*program, "u_window", window ? window->GetValue() : glm::vec2(0.0f, 1.0f));
  SetVec2(*program, "u_threshold", threshold ? threshold->GetValue() : glm::vec2(0.0f, 1.0f));

  m_renderer->BeginSlice(glm::ivec2(kSliceSize));
  // Drawing takes the camera as the selection's; a slice must not steer the
  // next selection.
  const QX::Camera selectionCamera = m_selectionCamera;

  // The walk below fills this member, which is not put back afterwards: it then lists the blocks
  // of the slice.
  m_drawList.clear();
  const Box root{m_transformation->GetBoundingBox().min, m_transformation->GetBoundingBox().max};
  const QX::VRWorldTransform* placement = octree_internal::ViewerPlacement(m_core);
  // The fake head position wins, then the viewer's placement, and the slice camera serves only
  // when neither exists. The point is then taken into the volume's own frame, the one the block
  // boxes use.
  const glm::vec3 head = m_useFakeHeadPosition ? m_fakeHeadPosition
                         : placement           ? placement->GetWorldPosePosition()
                                               : camera.GetPosition();
  m_headReference = glm::vec3(m_transformation->GetInverseCorrectedTransform() * glm::vec4(head, 1.0f));
  if (m_resolutionMode != 0) {
    std::set<int> kept;  // only for the walk: nothing is evicted for a slice
    CollectFixedLevelDrawList(0, root, kept);
  } else {
    CollectDrawList(0, root);
  }
  const glm::vec3 extent = root.max - root.min;
  for (const DrawListEntry& entry : m_drawList) {
    program->Use();
    // The block's box as a fraction of the whole volume. With a root from -1 to 1, a block from 0
    // to 1 gets 0.5 and 1.
    SetVec3(*program, "u_bbMin", (entry.min - root.min) / extent);
    SetVec3(*program, "u_bbMax", (entry.max - root.min) / extent);
    DrawBlock(&camera, entry.id, entry, program);
  }

  m_selectionCamera = selectionCamera;
  m_renderer->EndSlice();
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (foveated) m_renderer->SetFoveated(true);
  return target;
}

// For each patch this renders a slice image, copies it into the patch's own framebuffer and hands
// a textured surface to the project's slice renderer. The copy is needed because the three slices
// share one colour target.
void OctreeDriver::RenderOrthogonalPatches() {
  if (!m_orthogonalPatches) return;
  // A degenerate frame has no inverse: nothing sensible to draw.
  if (!(m_patchValue > 0.0f)) {
    if (!m_patchSizeReported) {
      LOG_WITH_POSITION(LOG_WARNING, "Orthogonal patches not drawn: patch size %g.", double(m_patchValue));
      m_patchSizeReported = true;
    }
    return;
  }
  VoxelProject* project = nullptr;
  if (m_core) project = m_isAttached ? BaseProject::ToVoxelProject(m_core->GetAttachedProject()) : m_core->GetCurrentProject();
  if (!project || !project->GetTransformation()) return;

  // Draw and read bindings are saved apart, since the caller may have two different framebuffers
  // bound and the blits below change both.
  GLint drawBinding = 0, readBinding = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawBinding);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readBinding);

  const glm::mat4 world = project->GetTransformation()->GetCorrectedTransform();
  const auto toWorld = [&](const glm::vec3& p) { return glm::vec3(world * glm::vec4(p, 1.0f)); };
  DataSliceRenderer* slices = project->GetDataSliceRenderer();
  OctreeDriver* driver = project->GetOctree();
  const glm::vec3 p = m_patchVector;
  const float a = m_patchValue;
  for (int i = 0; i < 3 && size_t(i) < m_patchFramebuffers.size(); ++i) {
    const glm::mat4 n = m_patchMatrix * PatchRotation(i);
    const glm::vec3 c0(n[0]), c1(n[1]), c2(n[2]);
    // Three corners of a square with side a around p. With an identity patch matrix, p at 0 and a
    // = 2, patch 0 gives (-1,0,1), (1,0,1) and (-1,0,-1). In the frame below they are the image
    // corners (-1,-1), (1,-1) and (-1,1), so the order matters for how the texture lies.
    slices->AddVertex(toWorld(p + (a / 2.0f) * (c2 - c0)), 0.0f, glm::ivec4(0));
    slices->AddVertex(toWorld(p + (a / 2.0f) * (c0 + c2)), 0.0f, glm::ivec4(0));
    slices->AddVertex(toWorld(p - (a / 2.0f) * (c0 + c2)), 0.0f, glm::ivec4(0));

    const glm::vec3 origin = toWorld(p);
    // The columns are half the side along c0, half the side against c2, and a hundredth of the
    // side along the normal. The inverse therefore maps the patch to -1..1 and works as a view
    // with an identity projection. For a = 2 the depth range reaches 0.02 to each side of the
    // plane in volume units. Subtracting the origin removes the translation that toWorld adds.
    const glm::mat4 frame(glm::vec4(toWorld(p + (a / 2.0f) * c0) - origin, 0.0f),
                          glm::vec4(toWorld(p - (a / 2.0f) * c2) - origin, 0.0f),
                          glm::vec4(toWorld(p + 0.01f * a * c1) - origin, 0.0f), glm::vec4(origin, 1.0f));
    QX::FBO* image = driver->RenderSlice(glm::inverse(frame), glm::mat4(1.0f), false);
    if (image) {
      image->BindForReading();
      m_patchFramebuffers[size_t(i)]->BindForDrawing();
      glBlitFramebuffer(0, 0, kSliceSize, kSliceSize, 0, 0, kSliceSize, kSliceSize, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    slices->SetTexture(m_patchFramebuffers[size_t(i)]->GetColorTexture());
    // Committed once per patch, because each one has a texture of its own.
    slices->CommitSlices();
  }

  // The first call binds both targets; the next two then give reading and drawing their own saved
  // framebuffers.
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(drawBinding));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readBinding));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawBinding));
}

/*
 * Ray-casts a volume block by block into an off-screen colour target and lays the finished picture
 * over the caller's framebuffer. Init builds the targets, screen grids and programs that later
 * calls share. BeginFrame saves the caller's GL state, picks the target size and writes the ray
 * depth limits; RenderBlock then adds one block per call, using the matrices, extent and cut
 * planes set just before it; Blit draws the result and puts the saved state back. BeginSlice and
 * EndSlice bracket a slice in the same way, without the depth pre-pass and the blit. A frame that
 * cannot be drawn sets m_frameSkipped, which turns the block passes into no-ops while the closing
 * call still restores the state.
 */
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "configsettings/configmanager.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace {

using namespace QX::OptionalUniform;

// Indices are 16 bits wide, so the highest vertex they can name is 65535.
constexpr int kMaxGridVertices = 65536;
// Units 0 to 6 are taken by the sampler table in RenderBlock; this is the next one.
constexpr int kRangeUnit = 7;

// Returns a multiple of 1/1024 from 0 up to 1023/1024, so 1 is not reached.
float RandomFraction() { return static_cast<float>(std::rand() % 1024) / 1024.0f; }

}  // namespace

// Each vertex keeps its regular grid coordinate as uv and gets a position moved along its radius.
// Fewer than two columns or rows returns an empty list, which also keeps the divisions by columns
// - 1 and rows - 1 away from zero.
std::vector<DenseVoxelRenderer::GridVertex> DenseVoxelRenderer::BuildGridVertices(int columns, int rows, float k) {
  std::vector<GridVertex> vertices;
  if (columns < 2 || rows < 2) return vertices;
  vertices.reserve(static_cast<size_t>(columns) * rows);
  const float cellX = 2.0f / static_cast<float>(columns - 1);
  const float cellY = 2.0f / static_cast<float>(rows - 1);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      const float u = 2.0f * static_cast<float>(j) / static_cast<float>(columns - 1) - 1.0f;
      const float v = 2.0f * static_cast<float>(i) / static_cast<float>(rows - 1) - 1.0f;
      const float r = std::sqrt(u * u + v * v);
      // The factor is k at the centre and 1 at radius 1. With k = 2, a point at radius 0.5 gets 1
      // / (0.5 * 0.5 + 0.5) = 1.333 and moves to 0.667. A corner at radius 1.414 gets about 0.828
      // and is pulled inward, which is why the border vertices need the correction below.
      const float f = 1.0f / ((1.0f / k) * (1.0f - r) + r);
      float x = u * f;
      float y = v * f;
      if (k != 1.0f) {
        // The outer ring lies one cell beyond the distorted border, so the
        // grid still covers the whole target.
        if (j == 0) x -= cellX;
        if (j == columns - 1) x += cellX;
        if (i == 0) y -= cellY;
        if (i == rows - 1) y += cellY;
      } else {
        // With k = 1 the factor is 1 apart from rounding; the border is set to exactly -1 and 1 so
        // that no seam of uncovered pixels can appear at the edge.
        if (j == 0) x = -1.0f;
        if (j == columns - 1) x = 1.0f;
        if (i == 0) y = -1.0f;
        if (i == rows - 1) y = 1.0f;
      }
      vertices.push_back({glm::vec2(x, y), glm::vec2(u, v)});
    }
  }
  return vertices;
}

std::vector<uint16_t> DenseVoxelRenderer::BuildGridIndices(int columns, int rows) {
  std::vector<uint16_t> indices;
  // The vertex limit is checked before any narrowing to uint16_t. Init treats an empty result as a
  // grid that cannot be drawn.
  if (columns < 2 || rows < 2 || columns * rows > kMaxGridVertices) return indices;
  indices.reserve(static_cast<size_t>(6) * (rows - 1) * (columns - 1));
  for (int i = 0; i + 1 < rows; ++i) {
    for (int j = 0; j + 1 < columns; ++j) {
      // n is the cell's first corner. With 3 columns, cell (0, 0) gives the triangles 0, 1, 3 and
      // 1, 4, 3. DrawGrid repeats this corner order for its merged quad, so both keep the same
      // winding.
      const int n = i * columns + j;
      for (int index : {n, n + 1, n + columns, n + 1, n + 1 + columns, n + columns}) {
        indices.push_back(static_cast<uint16_t>(index));
      }
    }
  }
  return indices;
}

glm::ivec2 DenseVoxelRenderer::TargetSize(glm::ivec2 requested, glm::ivec2 viewport, bool foveated, bool highRes,
                                          glm::ivec2 foveatedSize) {
  // One non-zero component is enough to take the whole request: (800, 0) gives a height of 0, not
  // the viewport's, and outside foveated mode the frame is then skipped.
  glm::ivec2 size = (requested.x != 0 || requested.y != 0) ? requested : viewport;
  if (foveated) {
    if (highRes) {
      // Each axis is treated alone, so the shape can change: 2000 x 1200 becomes 1500 x 1024,
      // because 900 is raised to the floor.
      size = glm::ivec2(std::max(static_cast<int>(std::floor(0.75 * size.x)), 1024),
                        std::max(static_cast<int>(std::floor(0.75 * size.y)), 1024));
    } else {
      size = foveatedSize;
    }
  }
  return size;
}

glm::ivec2 DenseVoxelRenderer::ClampToDriver(glm::ivec2 size) {
  const int limit = QX::FBO::MaxTargetSize();
  const int longest = std::max(size.x, size.y);
  // A limit of 0 or less counts as no known limit and leaves the size alone.
  if (limit <= 0 || longest <= limit) return size;
  // The same shape, smaller: the blit scales it up to the view.
  const double scale = double(limit) / double(longest);
  // Both axes take the same factor: with a limit of 4096, 8192 x 2048 becomes 4096 x 1024. The
  // lower bound of 1 keeps a very thin view from being truncated to an empty target.
  const glm::ivec2 clamped(std::clamp(int(size.x * scale), 1, limit), std::clamp(int(size.y * scale), 1, limit));
  // Only the last reported size is remembered, so a steady view logs once instead of on every
  // frame.
  if (size != m_clampReported) {
    m_clampReported = size;
    LOG_WITH_POSITION(LOG_WARNING,
                      "A view of %d x %d is larger than the graphics driver's render targets (at most %d per side); "
                      "the volume is drawn at %d x %d",
                      size.x, size.y, limit, clamped.x, clamped.y);
  }
  return clamped;
}

// Each blending mode sets the equation as well as the factors, because GL keeps the equation
// between calls and GL_MAX from mode 1 would otherwise carry over into the additive modes.
void DenseVoxelRenderer::ApplyBlendMode(int mode) {
  switch (mode) {
    case 0:
      glDisable(GL_BLEND);
      break;
    case 1:
      glEnable(GL_BLEND);
      glBlendEquation(GL_MAX);
      // GL ignores the blend factors under GL_MAX; the equation alone decides the result here.
      glBlendFunc(GL_ONE, GL_ONE);
      break;
    case 2:
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFunc(GL_ONE, GL_ONE);
      break;
    case 3:
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      break;
    case 4:
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
      break;
    default:
      break;
  }
}

DenseVoxelRenderer::DenseVoxelRenderer() {
  // The array has no initialiser of its own, and RenderBlock uploads all of its entries whatever
  // the plane count, so each one needs a defined value from the start.
  for (glm::vec4& plane : m_planes) plane = glm::vec4(0.0f);
  m_planes[0] = glm::vec4(0.0f, 0.0f, -1.0f, 1000000.0f);
}

DenseVoxelRenderer::~DenseVoxelRenderer() {
  // GL names can only be deleted with a context current; without one the GL calls below must not
  // be made.
  if (!Platform::HasCurrentGLContext()) return;
  // The three grid buffers are generated together, so the first name stands for all of them.
  if (m_gridBuffers[0] != 0) glDeleteBuffers(3, m_gridBuffers);
  if (m_noRangeTexture != 0) glDeleteTextures(1, &m_noRangeTexture);
  if (m_quadIndexBuffer != 0) glDeleteBuffers(1, &m_quadIndexBuffer);
  if (m_storageBuffer != 0) glDeleteBuffers(1, &m_storageBuffer);
  for (const std::unique_ptr<QX::Shader>& program : m_computePrograms) {
    if (program && program->IsLinked()) glDeleteProgram(program->GetProgram());
  }
  for (const std::unique_ptr<QX::Shader>& program : m_strokePrograms) {
    if (program && program->IsLinked()) glDeleteProgram(program->GetProgram());
  }
}

// A null data pointer reserves the bytes without filling them, which Init uses for the quad index
// buffer. The target is left unbound afterwards.
void DenseVoxelRenderer::UploadGrid(uint32_t buffer, uint32_t target, const void* data, size_t bytes) {
  glBindBuffer(target, buffer);
  glBufferData(target, static_cast<GLsizeiptr>(bytes), data, GL_STATIC_DRAW);
  glBindBuffer(target, 0);
}

void DenseVoxelRenderer::Init(int16_t gridColumns, int16_t gridRows) {
  QX::ShaderManager& shaders = QX::ShaderManager::GetInstance();
  m_blitProgram = shaders.GetShader("DVR/voxelBlit.fs", "DVR/voxelBlit.vs");

  // BeginFrame binds the mask texture without checking for a painted mask, so a small empty one
  // has to exist from the beginning.
  m_maskTexture.Create();
  m_maskTexture.UploadMask(Raster::ConstructEmpty(Raster::R16, glm::ivec3(4, 4, 4)));
  m_scratchMaskTexture.Create();
  m_scratchMaskTexture.UploadMask(Raster::ConstructEmpty(Raster::R16, glm::ivec3(4, 4, 4)));
  StorageBuffer();

  m_volumeBlendMode = 0;
  m_blitBlendMode = 4;
  m_gridColumns = gridColumns;
  m_gridRows = gridRows;
  m_distanceFade = ConfigManager::GetVariable<bool>("distanceFade");
  m_noiseTexture = QX::TextureManager::GetInstance().GetTexture("noise.pvr", false);

  m_foveatedTargetSize = glm::ivec2(512, 512);
  m_colorTarget.Init(m_foveatedTargetSize.x, m_foveatedTargetSize.y, false, true, true, false);
  // Foveation is switched on here, so a caller that wants the plain grid has to call
  // SetFoveated(false) after Init.
  m_foveated = true;

  m_distortionCoefficient = ConfigManager::GetVariable<float>("voxelDistortionCoeff");
  // Both vertex sets have the same layout and share one index buffer; DrawGrid only has to choose
  // the vertex buffer. The plain set stays valid when the distortion changes.
  const std::vector<GridVertex> distorted = BuildGridVertices(gridColumns, gridRows, m_distortionCoefficient);
  const std::vector<GridVertex> plain = BuildGridVertices(gridColumns, gridRows, 1.0f);
  const std::vector<uint16_t> indices = BuildGridIndices(gridColumns, gridRows);
  // An unusable grid does not stop Init: the index count becomes 0, and BeginFrame then skips
  // every frame.
  if (indices.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "Screen grid of %d x %d vertices cannot be drawn", gridColumns, gridRows);
  }
  if (m_gridBuffers[0] == 0) glGenBuffers(3, m_gridBuffers);
  UploadGrid(m_gridBuffers[0], GL_ARRAY_BUFFER, distorted.data(), distorted.size() * sizeof(GridVertex));
  UploadGrid(m_gridBuffers[1], GL_ELEMENT_ARRAY_BUFFER, indices.data(), indices.size() * sizeof(uint16_t));
  UploadGrid(m_gridBuffers[2], GL_ARRAY_BUFFER, plain.data(), plain.size() * sizeof(GridVertex));
  m_gridIndexCount = static_cast<int32_t>(indices.size());
  if (m_quadIndexBuffer == 0) {
    glGenBuffers(1, &m_quadIndexBuffer);
    // Room for the six 16-bit indices, 12 bytes, that DrawGrid rewrites when it merges cells into
    // one quad.
    UploadGrid(m_quadIndexBuffer, GL_ELEMENT_ARRAY_BUFFER, nullptr, 6 * sizeof(uint16_t));
  }

  m_depthTarget.Init(m_foveatedTargetSize.x, m_foveatedTargetSize.y);
  if (m_noRangeTexture == 0) {
    // One cell spanning every value: no sample can be ruled out.
    const float everything[2] = {-3.0e38f, 3.0e38f};
    GLint previous = 0;
    // The 3-D binding of the active unit belongs to the caller and is put back once the texture is
    // filled.
    glGetIntegerv(GL_TEXTURE_BINDING_3D, &previous);
    glGenTextures(1, &m_noRangeTexture);
    glBindTexture(GL_TEXTURE_3D, m_noRangeTexture);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RG32F, 1, 1, 1, 0, GL_RG, GL_FLOAT, everything);
    // The default minifying filter expects mipmaps; with this single level the texture would be
    // incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(previous));
  }
  // Decides in RenderBlock whether a texture barrier is needed before each pass.
  m_readsOwnTarget = epoxy_has_gl_extension("GL_EXT_shader_framebuffer_fetch");
  m_depthBlitProgram = shaders.GetShader("DVR/depthBlit.fs", "DVR/depthBlit.vs");
  m_depthBlitMSProgram = shaders.GetShader("DVR/depthBlitMS.fs", "DVR/depthBlit.vs");
}

// The coefficient and the grid choice must stay the same from BeginFrame to Blit: the block passes
// draw through the grid, and the blit uses the same grid with the same coefficient to undo the
// distortion.
void DenseVoxelRenderer::SetFoveated(bool on) {
  if (!on) {
    m_foveated = false;
    m_distortionCoefficient = 1.0f;
    return;
  }
  m_foveated = true;
  m_distortionCoefficient = ConfigManager::GetVariable<float>("voxelDistortionCoeff");
  // Before Init there is no buffer to fill; Init reads the setting again and builds the grid
  // itself. The index buffer needs no update, since it depends only on the column and row counts.
  if (m_gridBuffers[0] == 0) return;
  const std::vector<GridVertex> distorted = BuildGridVertices(m_gridColumns, m_gridRows, m_distortionCoefficient);
  UploadGrid(m_gridBuffers[0], GL_ARRAY_BUFFER, distorted.data(), distorted.size() * sizeof(GridVertex));
}

// The two matrices must be inverses of each other; they are stored unchecked, and the shaders
// receive both. BeginFrame reads the world matrix for its depth pre-pass, so the whole volume's
// matrices have to be in place before it, and each block's before its RenderBlock.
void DenseVoxelRenderer::SetBlockMatrices(const glm::mat4& inverseWorld, const glm::mat4& world) {
  m_inverseWorld = inverseWorld;
  m_world = world;
}

void DenseVoxelRenderer::SetCutPlane(int index, const glm::vec4& plane) {
  if (index < 0 || index >= kMaxCutPlanes) return;
  m_planes[index] = plane;
  // This test comes first, so even a zero plane written past the end raises the count: with a
  // count of 2, index 4 makes it 5. With a count of 3, a zero plane at index 1 makes it 2, which
  // drops the last slot from use and not slot 1.
  if (index + 1 > m_planeCount) {
    m_planeCount = index + 1;
  } else if (plane == glm::vec4(0.0f)) {
    m_planeCount = std::max(m_planeCount - 1, 0);
  }
}

void DenseVoxelRenderer::DrawGrid(const QX::Shader& program, const glm::ivec4* cells) {
  if (m_gridIndexCount == 0) return;
  // Foveated passes and their blit use the distorted vertices, the others the plain ones; the
  // index buffer fits both.
  glBindBuffer(GL_ARRAY_BUFFER, m_foveated ? m_gridBuffers[0] : m_gridBuffers[2]);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_gridBuffers[1]);
  const GLint pos = program.GetAttribute(QX::Shader::A_POS).location;
  const GLint uv = program.GetAttribute(QX::Shader::A_UV).location;
  // The offsets are those of pos and uv in GridVertex: uv starts after two 4-byte floats. A
  // location of -1 means that the program does not use the attribute.
  for (const auto& [location, offset] : {std::pair{pos, size_t{0}}, std::pair{uv, size_t{8}}}) {
    if (location == -1) continue;
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    glVertexAttribPointer(static_cast<GLuint>(location), 2, GL_FLOAT, GL_FALSE, sizeof(GridVertex),
                          reinterpret_cast<const void*>(offset));
    // Resets a divisor that instanced drawing may have left on this attribute slot; the grid needs
    // one value per vertex.
    glVertexAttribDivisor(static_cast<GLuint>(location), 0);
  }
  if (cells && !m_foveated && m_quadIndexBuffer != 0) {
    // The plain grid is linear in the screen position, so its cells drawn as
    // one quad of their corner vertices give the same picture; llvmpipe sets
    // up every small triangle on the calling thread and shades the pixel
    // blocks their edges cut once per triangle, which doubled a pass's cost.
    const int columns = m_gridColumns;
    const auto corner = [&](int row, int column) { return static_cast<uint16_t>(row * columns + column); };
    // With 5 columns and cells (1, 1, 2, 2) the corners are vertices 6, 8, 16 and 18, giving the
    // triangles 6, 8, 16 and 8, 18, 16. Cell indices end at columns - 2 and rows - 2, so the + 1
    // still names an existing vertex.
    const uint16_t quad[6] = {corner(cells->y, cells->x),         corner(cells->y, cells->z + 1),
                              corner(cells->w + 1, cells->x),     corner(cells->y, cells->z + 1),
                              corner(cells->w + 1, cells->z + 1), corner(cells->w + 1, cells->x)};
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_quadIndexBuffer);
    glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, sizeof quad, quad);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
  } else {
    glDrawElements(GL_TRIANGLES, m_gridIndexCount, GL_UNSIGNED_SHORT, nullptr);
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  if (pos != -1) glDisableVertexAttribArray(static_cast<GLuint>(pos));
  if (uv != -1) glDisableVertexAttribArray(static_cast<GLuint>(uv));
}

// The state is saved before any early return, because Blit restores it for skipped frames too.
// Every BeginFrame therefore needs its Blit, and the caller's framebuffer and viewport must be
// bound before this call.
void DenseVoxelRenderer::BeginFrame(const QX::Camera& camera, bool multisampled, glm::ivec2 requestedSize) {
  GLint framebuffer = 0, readFramebuffer = 0, depthFunc = GL_LESS, program = 0;
  GLboolean depthMask = GL_TRUE;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
  glGetIntegerv(GL_VIEWPORT, m_savedViewport);
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  m_savedFramebuffer = static_cast<uint32_t>(framebuffer);
  m_savedReadFramebuffer = static_cast<uint32_t>(readFramebuffer);
  m_savedDepthMask = depthMask == GL_TRUE;
  m_savedDepthFunc = static_cast<uint32_t>(depthFunc);
  m_blocksThisFrame = 0;

  glm::ivec2 size =
      TargetSize(requestedSize, glm::ivec2(m_savedViewport[2], m_savedViewport[3]), m_foveated,
                 ConfigManager::GetVariable<bool>("highResFoveation"), m_foveatedTargetSize);
  m_frameSkipped = size.x <= 0 || size.y <= 0 || m_gridIndexCount == 0 || !m_depthBlitProgram;
  if (m_frameSkipped) {
    LOG_WITH_POSITION(LOG_WARNING, "Volume frame skipped: render target of %d x %d", size.x, size.y);
    return;
  }
  // The clamped size is stored as m_targetSize, which ScissorToBlock uses to turn clip coordinates
  // into pixels, so it must match the real targets.
  size = ClampToDriver(size);
  m_targetSize = size;
  m_callerScissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
  // A non-zero result from Resize means failure. The frame is then marked as skipped, so that no
  // pass draws into targets of the wrong size.
  if (m_depthTarget.Resize(size.x, size.y) != 0 || m_colorTarget.Resize(size.x, size.y) != 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Volume frame skipped: its render targets of %d x %d could not be made", size.x,
                      size.y);
    m_frameSkipped = true;
    return;
  }
  glDisable(GL_FRAMEBUFFER_SRGB);

  // Depth pre-pass: the scene depth (unit 4) as the ray parameter where
  // geometry starts.
  QX::Shader& depthProgram = multisampled ? *m_depthBlitMSProgram : *m_depthBlitProgram;
  depthProgram.Use();
  SetInt(depthProgram, "u_texture", 4);
  // This is the caller's viewport and not the target's size; foveation or clamping can make the
  // two differ.
  SetVec2(depthProgram, "u_size",
          glm::vec2(static_cast<float>(m_savedViewport[2]), static_cast<float>(m_savedViewport[3])));
  // Takes eye space back to the unit space of the volume, in which the ray parameter is measured,
  // so m_world must be the whole volume's matrix at this point.
  SetMat4(depthProgram, "u_IWV", glm::inverse(camera.GetViewMatrix() * m_world));
  SetMat4(depthProgram, "u_IP", glm::inverse(camera.GetProjectionMatrix()));
  m_depthTarget.Bind();
  glViewport(0, 0, size.x, size.y);
  glDisable(GL_BLEND);
  // 1 stands for a ray that no geometry stops, the same value with which BeginSlice fills this
  // target.
  glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  const glm::ivec4 allCells(0, 0, m_gridColumns - 2, m_gridRows - 2);
  DrawGrid(depthProgram, &allCells);

  // The pre-pass replaced the program that the caller had made current. glUseProgram goes past the
  // Shader class, so its record of the current program is set by hand to match.
  glUseProgram(static_cast<GLuint>(program));
  QX::Shader::s_currentProgram = static_cast<uint32_t>(program);

  m_colorTarget.Bind();
  glViewport(0, 0, size.x, size.y);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  // The clear precedes glDepthMask(GL_FALSE), since GL does not clear a depth buffer whose writes
  // are masked.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glDepthMask(GL_FALSE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);

  // Unit 4 changes its meaning here: the pre-pass read the scene depth from it, the block passes
  // read the ray limits. The scene depth therefore has to be bound again before the next
  // BeginFrame.
  m_depthTarget.BindTexture(4);
  ApplyBlendMode(m_volumeBlendMode);
  if (!m_maskOctreeMode) m_maskTexture.Bind(6);
}

void DenseVoxelRenderer::RenderBlock(const QX::Camera& camera, QX::Shader& program, const glm::vec3& headPosition) {
  if (m_frameSkipped) return;
  m_distanceFade = ConfigManager::GetVariable<bool>("distanceFade");
  const glm::mat4& view = camera.GetViewMatrix();
  const glm::mat4& projection = camera.GetProjectionMatrix();

  // Takes eye space to the block's own space, so rays can be marched there; u_headPosition is
  // converted to the same space further down.
  SetMat4(program, "u_cameraTransform", m_inverseWorld * camera.GetInverseViewMatrix());
  SetMat4(program, "u_View", view);
  const char* const samplers[] = {"u_voxels", "u_voxelsG", "u_noise", "u_texture", "u_depth", "u_colormap", "u_mask"};
  // The position in the list is the texture unit: u_noise is 2, u_texture 3, u_depth 4 and u_mask
  // 6. Reordering the names would break the binds made here, in BeginFrame and in BindColorTarget.
  for (int unit = 0; unit < 7; ++unit) SetInt(program, samplers[unit], unit);
  SetFloat(program, "u_maskType", m_maskOctreeMode ? 1.0f : 0.0f);
  SetInt(program, "u_overlapMask", m_overlapMask ? 1 : 0);
  SetUint(program, "u_overlapMaskID", m_paintValue);
  SetVec3(program, "u_map", m_blockExtent * 0.5f);
  // Maps the sine to 0..1: time 0 gives 0.5, and one cycle takes pi / 2 units of time.
  SetFloat(program, "u_time", (std::sin(4.0f * m_time) + 1.0f) * 0.5f);
  SetMat4(program, "u_colorMatrix", m_colorMatrix);
  SetMat4(program, "u_roiITransform", m_roiInverseTransform);
  SetFloat(program, "u_maskBlank", ConfigManager::GetVariable<bool>("showThresholdedMasks") ? 1e-11f : 0.0f);
  SetInt(program, "u_fillCarved", m_fillCarved);
  SetInt(program, "u_distanceFade", m_distanceFade ? 1 : 0);
  SetInt(program, "u_planeSize", m_planeCount);
  const GLint planes = Location(program, "u_planeList[0]");
  // The whole array is sent each time; u_planeSize tells the shader how many entries count.
  if (planes != -1) glUniform4fv(planes, kMaxCutPlanes, glm::value_ptr(m_planes[0]));
  SetMat4(program, "u_IWVP", glm::inverse(projection * view * m_world));
  SetMat4(program, "u_W", m_world);
  SetMat4(program, "u_IW", m_inverseWorld);
  // The mean length of the three world axes, one number for a scale that may differ per axis:
  // lengths 2, 4 and 6 give 4.
  const float scale = (glm::length(glm::vec3(m_world[0])) + glm::length(glm::vec3(m_world[1])) +
                       glm::length(glm::vec3(m_world[2]))) /
                      3.0f;
  SetFloat(program, "u_scale", scale);
  SetVec3(program, "u_headPosition", glm::vec3(m_inverseWorld * glm::vec4(headPosition, 1.0f)));
  SetFloat(program, "u_headClippingRadius", ConfigManager::GetVariable<float>("headClippingRadius"));
  SetUint(program, "u_selectedMaskID", m_selectedMaskID);
  const GLint noise = Location(program, "u_noise_vec2");
  if (noise != -1) {
    // Drawn anew for each block pass, so the noise offset varies between blocks and between
    // frames.
    const float a = RandomFraction();
    const float b = RandomFraction();
    glUniform2f(noise, a, b);
  }

  if (m_noiseTexture) m_noiseTexture->Bind(2);
  SetInt(program, "u_range", kRangeUnit);
  BindRangeGrid(program);
  // The pass reads the colour target where the blocks in front wrote it: as
  // its own framebuffer (coherent, so the passes can queue up), else as the
  // texture on unit 3, whose earlier writes a barrier makes visible.
  if (!m_readsOwnTarget) glTextureBarrier();
  glm::ivec4 cells(0);
  const bool scissor = ScissorToBlock(projection * view * m_world, cells);
  DrawGrid(program, scissor ? &cells : nullptr);
  // ScissorToBlock returns true only when it enabled the test itself, so the caller's own scissor
  // is never switched off here.
  if (scissor) glDisable(GL_SCISSOR_TEST);
  ++m_blocksThisFrame;
}

// Finds the block by asking GL which 3-D texture is bound on unit 0, so the block's voxels must be
// bound there before RenderBlock. The active unit is put back afterwards.
void DenseVoxelRenderer::BindRangeGrid(QX::Shader& program) {
  GLint active = GL_TEXTURE0, voxels = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glActiveTexture(GL_TEXTURE0);
  glGetIntegerv(GL_TEXTURE_BINDING_3D, &voxels);
  const VoxelBlockTexture::RangeGrid grid = VoxelBlockTexture::RangeGridOf(static_cast<uint32_t>(voxels));
  glActiveTexture(GL_TEXTURE0 + kRangeUnit);
  glBindTexture(GL_TEXTURE_3D, grid.texture != 0 ? grid.texture : m_noRangeTexture);
  glActiveTexture(static_cast<GLenum>(active));
  // The stand-in is one fine cell and no coarse level.
  const glm::ivec3 cells = grid.texture != 0 ? grid.cells : glm::ivec3(1);
  if (const GLint at = Location(program, "u_rangeCells"); at != -1) glUniform3i(at, cells.x, cells.y, cells.z);
  SetInt(program, "u_rangeCoarse", grid.texture != 0 ? grid.coarseLevel : 0);
}

bool DenseVoxelRenderer::ScissorToBlock(const glm::mat4& worldViewProjection, glm::ivec4& cells) {
  // The projected rectangle holds only for the undistorted grid, and a scissor set here would
  // replace the caller's own rectangle.
  if (m_foveated || m_callerScissor) return false;
  glm::vec2 low(1.0f), high(-1.0f);
  for (int corner = 0; corner < 8; ++corner) {
    // The three low bits of the counter pick the corner of the unit cube: 5 is binary 101 and
    // gives (1, 0, 1).
    const glm::vec4 clip =
        worldViewProjection * glm::vec4(static_cast<float>(corner & 1), static_cast<float>(corner >> 1 & 1),
                                        static_cast<float>(corner >> 2 & 1), 1.0f);
    // A corner at or behind the eye has no usable projection after the division by w, so the block
    // is drawn without a limit.
    if (clip.w <= 1e-6f) return false;
    const glm::vec2 ndc = glm::vec2(clip) / clip.w;
    low = corner == 0 ? ndc : glm::min(low, ndc);
    high = corner == 0 ? ndc : glm::max(high, ndc);
  }
  const glm::vec2 size(m_targetSize);
  // One spare pixel is kept on each side against rounding. On a target 1000 pixels wide, an extent
  // of -0.5 to 0.25 covers pixels 250 to 625 and is widened to 249 and 626. A block entirely off
  // to one side clamps to a rectangle of zero size, and its pass writes nothing.
  const glm::ivec2 first = glm::clamp(glm::ivec2(glm::floor((low * 0.5f + 0.5f) * size)) - 1, glm::ivec2(0), m_targetSize);
  const glm::ivec2 last = glm::clamp(glm::ivec2(glm::ceil((high * 0.5f + 0.5f) * size)) + 1, glm::ivec2(0), m_targetSize);
  if (first == glm::ivec2(0) && last == m_targetSize) return false;
  glEnable(GL_SCISSOR_TEST);
  glScissor(first.x, first.y, last.x - first.x, last.y - first.y);
  // The plain grid's cells under the rectangle, one spare cell each side.
  const glm::ivec2 lastCell(m_gridColumns - 2, m_gridRows - 2);
  // Cells per pixel. Continuing with 11 columns, this is 10 / 1000 = 0.01: pixel 249 lies in cell
  // 2, pixel 626 rounds up to 7, and the spare cells give columns 1 to 8.
  const glm::vec2 perPixel = glm::vec2(lastCell + 1) / size;
  const glm::ivec2 lowCell =
      glm::clamp(glm::ivec2(glm::floor(glm::vec2(first) * perPixel)) - 1, glm::ivec2(0), lastCell);
  const glm::ivec2 highCell =
      glm::clamp(glm::ivec2(glm::ceil(glm::vec2(last) * perPixel)) + 1, glm::ivec2(0), lastCell);
  cells = glm::ivec4(lowCell, highCell);
  return true;
}

// Shared by EndSlice and by Blit for a skipped frame. Depth testing is switched on whatever it was
// before, as its earlier state is not saved.
void DenseVoxelRenderer::RestoreFrameState() {
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_savedFramebuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, m_savedReadFramebuffer);
  glViewport(m_savedViewport[0], m_savedViewport[1], m_savedViewport[2], m_savedViewport[3]);
  glDepthMask(m_savedDepthMask ? GL_TRUE : GL_FALSE);
  glDepthFunc(m_savedDepthFunc);
  glEnable(GL_DEPTH_TEST);
}

void DenseVoxelRenderer::Blit() {
  if (m_blocksThisFrame == 0) {
    // Logged once per run of empty frames; a frame with blocks arms the message again. Skipped
    // frames count as empty too.
    if (!m_reportedEmptyFrame) LogMessage(LOG_INFO, "Volume frame without blocks: nothing drawn");
    m_reportedEmptyFrame = true;
  } else {
    m_reportedEmptyFrame = false;
  }
  if (m_frameSkipped) {
    // The flag lasts for one frame; BeginFrame decides afresh for the next.
    m_frameSkipped = false;
    RestoreFrameState();
    return;
  }
  if (!m_maskOctreeMode) m_maskTexture.Unbind();
  ApplyBlendMode(m_blitBlendMode);
  // The caller's framebuffer has to be bound before the colour target is sampled, so that the
  // target is no longer the one being drawn to.
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_savedFramebuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, m_savedReadFramebuffer);
  glViewport(m_savedViewport[0], m_savedViewport[1], m_savedViewport[2], m_savedViewport[3]);
  if (m_blitProgram) {
    m_blitProgram->Use();
    SetInt(*m_blitProgram, "u_texture", 0);
    SetFloat(*m_blitProgram, "u_distortion", m_distortionCoefficient);
    m_colorTarget.BindColorTexture(0);
    // An empty frame leaves the target clear: nothing to put on the view.
    const glm::ivec4 allCells(0, 0, m_gridColumns - 2, m_gridRows - 2);
    if (m_blocksThisFrame > 0) DrawGrid(*m_blitProgram, &allCells);
  }
  glDepthMask(m_savedDepthMask ? GL_TRUE : GL_FALSE);
  glDepthFunc(m_savedDepthFunc);
  glEnable(GL_DEPTH_TEST);
}

void DenseVoxelRenderer::BeginSlice(glm::ivec2 requestedSize) {
  GLint framebuffer = 0, readFramebuffer = 0, depthFunc = GL_LESS;
  GLboolean depthMask = GL_TRUE;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
  glGetIntegerv(GL_VIEWPORT, m_savedViewport);
  // Unlike BeginFrame, a slice records the sRGB state, and EndSlice uses it to turn the conversion
  // back on.
  m_savedSRGB = glIsEnabled(GL_FRAMEBUFFER_SRGB) == GL_TRUE;
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
  m_savedFramebuffer = static_cast<uint32_t>(framebuffer);
  m_savedReadFramebuffer = static_cast<uint32_t>(readFramebuffer);
  m_savedDepthMask = depthMask == GL_TRUE;
  m_savedDepthFunc = static_cast<uint32_t>(depthFunc);

  glm::ivec2 size =
      TargetSize(requestedSize, glm::ivec2(m_savedViewport[2], m_savedViewport[3]), m_foveated,
                 ConfigManager::GetVariable<bool>("highResFoveation"), m_foveatedTargetSize);
  // No grid or depth program is required here, unlike in BeginFrame, since the setup of a slice
  // draws no grid.
  m_frameSkipped = size.x <= 0 || size.y <= 0;
  if (m_frameSkipped) {
    LOG_WITH_POSITION(LOG_WARNING, "Slice skipped: render target of %d x %d", size.x, size.y);
    return;
  }
  size = ClampToDriver(size);
  // The block passes scissor to their rectangle on this target, not on the
  // last frame's.
  m_targetSize = size;
  m_callerScissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
  if (m_colorTarget.Resize(size.x, size.y) != 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Slice skipped: its render target of %d x %d could not be made", size.x, size.y);
    m_frameSkipped = true;
    return;
  }
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_BLEND);
  // No scene lies in front of a slice: every ray runs to the brick's far end.
  const bool depthReady = m_depthTarget.Resize(size.x, size.y) == 0;
  if (depthReady) {
    m_depthTarget.Bind();
    glViewport(0, 0, size.x, size.y);
    // The same no-geometry value as in BeginFrame, here written to the whole target in place of a
    // pre-pass.
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  m_colorTarget.Bind();
  glViewport(0, 0, size.x, size.y);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glDepthMask(GL_FALSE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  ApplyBlendMode(m_volumeBlendMode);
  if (depthReady) m_depthTarget.BindTexture(4);
}

void DenseVoxelRenderer::EndSlice() {
  // Clears the flag that BeginSlice may have set, so a skipped slice does not suppress later block
  // passes.
  m_frameSkipped = false;
  RestoreFrameState();
  if (m_savedSRGB) {
    glEnable(GL_FRAMEBUFFER_SRGB);
    m_savedSRGB = false;
  }
}

// Unit 3 is the u_texture slot in RenderBlock's sampler table; Blit reads the same target through
// unit 0 instead.
void DenseVoxelRenderer::BindColorTarget() { m_colorTarget.BindColorTexture(3); }

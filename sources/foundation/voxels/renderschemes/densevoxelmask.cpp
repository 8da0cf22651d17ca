// The painted mask of DenseVoxelRenderer: strokes, probes, clearing and id
// pairs by the "Carve" and "MaskOctree.cs" compute programs, dilation by
// "Dilate" and per-value voxel counts by "Count".
//
// Every pass binds the mask volumes as images (level 0, layered, GL_R16UI),
// dispatches 4 x 4 x 4 work groups over the mask and waits for the image
// writes before anything reads them.
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "configsettings/configmanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxshader/resourcefiles.h"

namespace {

using namespace QX::OptionalUniform;

// One counter per value of a 16-bit mask voxel, 0 to 65535, so a voxel value can index the
// counters without a range check.
constexpr size_t kValueCount = 65536;
// The storage binding points and the texture unit below have to agree with what the shaders
// declare. Probe, dilation and count each have their own point, so one pass's counters never stand
// in for another's.
constexpr GLuint kProbeBinding = 5;
constexpr GLuint kDilationCountBinding = 4;
constexpr GLuint kCountBinding = 3;
constexpr int kMaskUnit = 6;

// Indexed by ComputeProgramId in ComputeProgram, so the order here has to follow that enum; a
// swapped pair would load the wrong shader without any error.
const char* const kProgramFiles[] = {"Carve.cs",     "Mask.cs",       "Count.cs", "Histogram.cs",
                                     "Colocal.cs",   "IntenVsDis.cs", "Dilate.cs"};

// Like the two setters below, writes to the program currently in use, because glUniform acts on
// that one and not on the program passed in: call Use() first. A uniform the linked program does
// not have gives location -1 and is skipped.
void SetUvec2(const QX::Shader& program, const char* name, glm::uvec2 value) {
  if (const GLint location = Location(program, name); location != -1) glUniform2ui(location, value.x, value.y);
}
void SetUvec3(const QX::Shader& program, const char* name, glm::uvec3 value) {
  if (const GLint location = Location(program, name); location != -1)
    glUniform3ui(location, value.x, value.y, value.z);
}
void SetIvec3(const QX::Shader& program, const char* name, glm::ivec3 value) {
  if (const GLint location = Location(program, name); location != -1)
    glUniform3i(location, value.x, value.y, value.z);
}

// Binds the volume layered (GL_TRUE), which lets one image unit reach every z slice; unlayered, a
// shader would see a single slice. Access is read-write for source and target alike, so the unit
// number alone decides a volume's role in a pass.
void BindMaskImage(GLuint unit, const VoxelBlockTexture& texture) {
  glBindImageTexture(unit, texture.GetTextureID(), 0, GL_TRUE, 0, GL_READ_WRITE, GL_R16UI);
}

// Voxels along z that one invocation of the mask programs takes (their
// kRun): Count, and the others.
constexpr int kCountRun = 32;
constexpr int kRun = 16;

// Work groups covering `size` voxels: 4 x 4 x 4 invocations, each taking a
// run of voxels along z.
void Dispatch(const glm::ivec3& size, int run = kRun) {
  // Rounds up so a partial group still covers the last voxels. With run 16 the span is 4 x 4 x 64:
  // a mask of 100 x 100 x 130 takes 25 x 25 x 3 groups, the last ones reaching past the edge in z.
  // An empty or negative edge gives 0 groups and nothing is dispatched.
  const glm::ivec3 span(4, 4, 4 * run);
  const glm::ivec3 groups = (glm::max(size, glm::ivec3(0)) + span - 1) / span;
  if (groups.x == 0 || groups.y == 0 || groups.z == 0) return;
  glDispatchCompute(static_cast<GLuint>(groups.x), static_cast<GLuint>(groups.y), static_cast<GLuint>(groups.z));
  // The image writes for the next pass and the volume programs; the storage
  // buffer writes for reading back.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT |
                  GL_SHADER_STORAGE_BARRIER_BIT);
}

// 65,536 counters at a storage binding point, from `values` or zeros.
void UploadCounts(GLuint buffer, GLuint binding, const std::vector<uint32_t>* values) {
  // The zero vector stays empty exactly when `values` has all 65,536 entries, and that emptiness
  // then picks the source. A null pointer or a vector of another length, such as counts never
  // filled, falls back to zeros and is never read out of bounds.
  const std::vector<uint32_t> zeros = values && values->size() == kValueCount ? std::vector<uint32_t>()
                                                                             : std::vector<uint32_t>(kValueCount, 0u);
  const uint32_t* data = zeros.empty() ? values->data() : zeros.data();
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, kValueCount * sizeof(uint32_t), data, GL_DYNAMIC_READ);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, buffer);
}

// Copies the counters back to the CPU, which makes the driver finish the dispatch that wrote them.
// The barrier in Dispatch has to come first, or the read could miss shader writes.
void ReadCounts(GLuint buffer, std::vector<uint32_t>& counts) {
  counts.assign(kValueCount, 0u);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kValueCount * sizeof(uint32_t), counts.data());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

// A new buffer of 65,536 zero counters at the probe's binding point.
GLuint StartProbe() {
  // The caller owns the buffer; FinishProbe reads, unbinds and deletes it, so each StartProbe
  // needs one FinishProbe.
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  UploadCounts(buffer, kProbeBinding, nullptr);
  return buffer;
}

// Clears both the indexed binding point and the general one; glBindBufferBase sets the two
// together, and a later pass could otherwise write into these counters.
void UnbindCounts(GLuint binding) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, 0);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

// Why a mask volume of `size` cannot be had, or empty.
std::string RefusedMaskSize(const glm::ivec3& size) {
  // Checks run from cheap to costly: positive edges, the driver's texture limit, then memory. The
  // positive-edge test also has to precede the casts to uint64_t below, where a negative edge
  // would turn into a huge number.
  char text[160];
  if (size.x <= 0 || size.y <= 0 || size.z <= 0) {
    std::snprintf(text, sizeof text, "an edge of %d x %d x %d is not positive", size.x, size.y, size.z);
    return text;
  }
  // The limit can only be asked of a current context. Without one this test is skipped and the
  // memory budget still applies.
  if (Platform::HasCurrentGLContext()) {
    GLint largest = 0;
    glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &largest);
    if (largest > 0 && (size.x > largest || size.y > largest || size.z > largest)) {
      std::snprintf(text, sizeof text, "%d x %d x %d is beyond the largest 3-D texture (%d)", size.x, size.y,
                    size.z, largest);
      return text;
    }
  }
  // Two bytes per voxel, widened before multiplying so large edges do not overflow int: 512 x 512
  // x 512 comes to 268,435,456 bytes, which needs freeVideoMemoryKiB to be at least 262,144. A
  // negative setting counts as 0 and refuses every size.
  const uint64_t bytes = uint64_t(size.x) * uint64_t(size.y) * uint64_t(size.z) * 2u;
  const uint64_t budget = uint64_t(std::max(ConfigManager::GetVariable<int>("freeVideoMemoryKiB"), 0)) * 1024u;
  if (bytes > budget) {
    std::snprintf(text, sizeof text, "%d x %d x %d needs %llu bytes, more than the %llu of freeVideoMemoryKiB",
                  size.x, size.y, size.z, static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(budget));
    return text;
  }
  return {};
}

// (p - min) / (max - min) per axis, 0 on a flat axis.
glm::vec3 NormalisedIn(const glm::vec3& p, const std::array<float, 6>& box) {
  // Starting from 0 covers the flat axis, where the division would give an infinity or NaN. Points
  // outside the box are not clamped: with min 2 and max 6, p = 3 gives 0.25 and p = 8 gives 1.5.
  glm::vec3 result(0.0f);
  for (int axis = 0; axis < 3; ++axis) {
    const float extent = box[static_cast<size_t>(axis + 3)] - box[static_cast<size_t>(axis)];
    if (extent != 0.0f) result[axis] = (p[axis] - box[static_cast<size_t>(axis)]) / extent;
  }
  return result;
}

// Where a plain stroke runs: the mask voxels [first, end) it can reach and
// the maps from a voxel index that the painting variant of Carve takes.
struct StrokePlan {
  // Half-open box in mask voxels; `first` goes to the shader as its origin and end - first is the
  // size dispatched.
  glm::ivec3 first{0};
  glm::ivec3 end{0};
  // Voxel index to offset from the brush centre in world units, turned into the brush's own axes.
  glm::mat4 voxelToBrush{1.0f};
  // The z row of the unrotated voxel-to-offset map. Its dot product with (x, y, z, 1) is the world
  // z distance from the brush centre, which a flat stroke needs whatever way the brush is turned.
  glm::vec4 voxelToFlat{0.0f};
  // Voxel index to normalised volume coordinates, for looking up the data under a mask voxel.
  glm::mat4 voxelToVolume{1.0f};
};

// False when the brush takes in no voxel (a NaN or negative radius, a
// position that is not finite, a volume of unknown size, or a brush beside
// the mask).
bool PlanStroke(const glm::vec3& position, float radius, const glm::mat4& rotation, float flat,
                const glm::vec3& extent, const glm::mat4& roi, const glm::mat4& roiInverse, const glm::ivec3& dims,
                StrokePlan& plan) {
  // Written as !(radius >= 0) so that a NaN, which fails every comparison, is refused too. Summing
  // the components tests all three at once, since one infinity or NaN makes the sum non-finite.
  if (!(radius >= 0.0f) || !std::isfinite(radius) || !std::isfinite(position.x + position.y + position.z) ||
      !glm::all(glm::greaterThan(extent, glm::vec3(0.0f))) || !std::isfinite(extent.x + extent.y + extent.z)) {
    return false;
  }
  const glm::vec3 size(dims);
  // Maps a voxel index to its centre in the unit cube, (i + 0.5) / size: in a mask 128 wide, voxel
  // 0 lies at 0.5 / 128. Without the half voxel, strokes would sit half a voxel off.
  const glm::mat4 voxelToUnit = glm::scale(glm::translate(glm::mat4(1.0f), 0.5f / size), 1.0f / size);
  // Read from right to left: the region's unit cube goes into the volume's unit cube, is centred
  // on the origin, scaled to world size and moved so the brush centre becomes 0.
  const glm::mat4 unitToWorld =
      glm::translate(glm::mat4(1.0f), -position) * glm::scale(glm::mat4(1.0f), extent) *
      glm::translate(glm::mat4(1.0f), glm::vec3(-0.5f)) * roi;
  const glm::mat4 voxelToOffset = unitToWorld * voxelToUnit;
  // Only the 3 x 3 part is taken, because element [3][3] of the rotation carries the brush shape
  // and would corrupt the transform.
  plan.voxelToBrush = glm::mat4(glm::mat3(rotation)) * voxelToOffset;
  plan.voxelToFlat = glm::vec4(voxelToOffset[0][2], voxelToOffset[1][2], voxelToOffset[2][2], voxelToOffset[3][2]);
  plan.voxelToVolume = roi * voxelToUnit;

  // The reach on each axis: a ball's radius; a turned cylinder's at most
  // radius x sqrt(2); a flat stroke's half thickness along z.
  glm::vec3 reach(rotation[3][3] == 2.0f ? radius * std::sqrt(2.0f) : radius);
  if (flat != 0.0f) reach.z = std::min(reach.z, 0.5f * std::abs(flat));
  // Takes the brush's bounding box back through the region transform and bounds its eight corners
  // in voxels. With extent 1, no region, a mask 128 wide, position 0 and radius 0.0625, one axis
  // spans 56 to 72; with the spare voxel that makes first 55 and end 73.
  glm::vec3 low(std::numeric_limits<float>::max()), high(std::numeric_limits<float>::lowest());
  for (int corner = 0; corner < 8; ++corner) {
    const glm::vec3 sign(corner & 1 ? 1.0f : -1.0f, corner & 2 ? 1.0f : -1.0f, corner & 4 ? 1.0f : -1.0f);
    const glm::vec3 normalised = (position + sign * reach) / extent + 0.5f;
    const glm::vec3 voxel = glm::vec3(roiInverse * glm::vec4(normalised, 1.0f)) * size;
    low = glm::min(low, voxel);
    high = glm::max(high, voxel);
  }
  if (!std::isfinite(low.x + low.y + low.z + high.x + high.y + high.z)) {
    plan.first = glm::ivec3(0);  // a flat region box: no box to find, so all of it
    plan.end = dims;
    return true;
  }
  // One voxel to spare for the rounding of the shader's positions.
  plan.first = glm::ivec3(glm::clamp(glm::floor(low) - 1.0f, glm::vec3(0.0f), size));
  // Clamping to the mask brings a brush lying wholly outside down to an empty range, which the
  // test below reports as no stroke.
  plan.end = glm::ivec3(glm::clamp(glm::ceil(high) + 1.0f, glm::vec3(0.0f), size));
  return glm::all(glm::lessThan(plan.first, plan.end));
}

// Reads three values from index `first`: 0 gives the minimum corner, 3 the maximum corner.
glm::vec3 Corner(const std::array<float, 6>& box, int first) {
  return glm::vec3(box[static_cast<size_t>(first)], box[static_cast<size_t>(first + 1)],
                   box[static_cast<size_t>(first + 2)]);
}

}  // namespace

// The number a mask voxel stores for an id. Plain masks store the id itself; overlapping masks
// give each id one bit so a voxel can belong to several, so id 3 is stored as 4 and id 16 as
// 32768.
uint16_t DenseVoxelRenderer::MaskValueOf(uint32_t id, bool overlapping) {
  // Ids outside 1-16 have no bit: shifting by id - 1 would be undefined.
  if (overlapping) return id >= 1 && id <= 16 ? static_cast<uint16_t>(1u << (id - 1)) : 0;
  return static_cast<uint16_t>(id & 0xFFFFu);
}

// `counts` must hold 65,536 entries. Entry 0 is left out, so 0 comes back only when no other value
// was counted. On a tie the strict comparison keeps the lower value: 5 voxels each of 2 and 7 give
// 2.
uint16_t DenseVoxelRenderer::MostCountedValue(const uint32_t* counts) {
  uint16_t best = 0;
  uint32_t bestCount = 0;
  for (size_t value = 1; value < kValueCount; ++value) {
    if (counts[value] > bestCount) {
      bestCount = counts[value];
      best = static_cast<uint16_t>(value);
    }
  }
  return best;
}

// Builds the program on first use and keeps it. The pointer is never null, and a missing file or
// failed build leaves an unlinked program that is not tried again, so callers test IsLinked()
// before dispatching.
QX::Shader* DenseVoxelRenderer::ComputeProgram(ComputeProgramId id) {
  std::unique_ptr<QX::Shader>& program = m_computePrograms[id];
  if (!program) {
    program = std::make_unique<QX::Shader>();
    const std::string path = QX::JoinResourcePath(QX::ShaderManager::GetInstance().GetDirectory(), kProgramFiles[id]);
    const QX::FileHandle file = QX::OpenResourceFile(path);
    if (!file.Valid()) LOG_WITH_POSITION(LOG_ERROR, "Shader file '%s' can not be found.", path.c_str());
    program->LoadCompute("", kProgramFiles[id], file);
  }
  return program.get();
}

// Borrowed from the shader manager, not owned here. A null result is not remembered as a failure:
// the next call asks again, and PaintMaskBlock checks for null.
QX::Shader* DenseVoxelRenderer::GetMaskOctreeProgram() {
  if (!m_maskOctreeProgram) m_maskOctreeProgram = QX::ShaderManager::GetInstance().GetComputeShader("MaskOctree.cs");
  return m_maskOctreeProgram;
}

// One buffer shared by dilation and counting, created on first use. Each refills it through
// UploadCounts before dispatching, so nothing may rely on its contents between passes.
uint32_t DenseVoxelRenderer::StorageBuffer() {
  if (m_storageBuffer == 0) glGenBuffers(1, &m_storageBuffer);
  return m_storageBuffer;
}

// The transform takes the unit cube to the region box, min + u * (max - min): with min 0.25 and
// max 0.75, u = 0.5 stays 0.5 and u = 1 becomes 0.75. A box flat on one axis has no inverse;
// PlanStroke notices the non-finite result and falls back to the whole mask.
void DenseVoxelRenderer::SetRoi(const glm::vec3& min, const glm::vec3& max, bool identity) {
  if (identity) {
    m_roiTransform = glm::mat4(1.0f);
    m_roiInverseTransform = glm::mat4(1.0f);
    return;
  }
  m_roiTransform = glm::scale(glm::translate(glm::mat4(1.0f), min), max - min);
  m_roiInverseTransform = glm::inverse(m_roiTransform);
}

// Only records the stroke; UpdateMask or PaintMaskBlock does the painting. A second call before
// that replaces the first, so strokes that must all land go through the queue.
void DenseVoxelRenderer::Paint(const glm::vec3& position, float radius, bool erase, int brushShape) {
  m_passPending = true;
  m_hasMaskData = true;
  m_strokePosition = position;
  m_strokeRadius = radius;
  m_erase = erase;
  // The shape travels in the otherwise unused corner of the rotation matrix, saving a uniform.
  // PlanStroke reads 2 there as the cylinder, so anything that replaces the rotation must carry
  // the shape along.
  m_brushRotation[3][3] = static_cast<float>(brushShape);
}

// Stores the mask value, not the id. A non-zero m_clearValue is what turns the next pass from
// painting into clearing.
void DenseVoxelRenderer::ClearMask(uint32_t id) {
  m_passPending = true;
  m_hasMaskData = true;
  m_clearValue = MaskValueOf(id, m_overlapMask);
}

// Asks the next pass to count the mask values under the brush. Mode 1 looks for the second id of a
// pair whose first an earlier probe left in m_probedID; mode 2 clears the value it finds; other
// modes only store the result in m_probedID.
void DenseVoxelRenderer::Probe(const glm::vec3& position, float radius, int mode) {
  m_probe = true;
  m_probeMode1 = mode == 1;
  m_probeMode2 = mode == 2;
  // The second id must start at 0: a non-zero one tells the pass that the pair is already found
  // and is now being applied.
  if (mode == 1) m_secondProbedID = 0;
  m_passPending = true;
  m_strokePosition = position;
  m_strokeRadius = radius;
}

// A first id of 0 is ignored and leaves a pair already waiting untouched.
void DenseVoxelRenderer::SetRelabelPair(uint32_t first, uint32_t second) {
  if (first == 0) return;
  m_relabelPending = true;
  m_relabelPair[0] = first;
  m_relabelPair[1] = second;
  m_passPending = true;
}

// PaintMaskBlock reads the clear value for every block without consuming it, so it has to last for
// the whole pass and is dropped when the pass is switched off.
void DenseVoxelRenderer::SetAllBlocksPass(bool on) {
  m_allBlocksPass = on;
  if (!on) m_clearValue = 0;
}

void DenseVoxelRenderer::SetMaskDimensions(const glm::ivec3& size) {
  // Rounds each edge up to a multiple of 4, matching the 4-wide work groups: 101 becomes 104. The
  // upper clamp keeps + 3 from overflowing int; 0 and negative edges stay non-positive and are
  // refused below.
  const glm::ivec3 rounded = (glm::clamp(size, glm::ivec3(-4), glm::ivec3(std::numeric_limits<int>::max() - 3)) + 3) & ~3;
  const std::string refused = RefusedMaskSize(rounded);
  if (!refused.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mask dimensions refused: %s", refused.c_str());
    return;
  }
  m_maskDimensions = rounded;
}

// On refusal both the texture and *raster are left as they were, so a caller may keep using the
// old volume. `raster` may be null when no CPU copy is wanted.
bool DenseVoxelRenderer::UploadZeroMask(VoxelBlockTexture& texture, const glm::ivec3& size,
                                        std::shared_ptr<Raster>* raster) {
  const std::string refused = RefusedMaskSize(size);
  if (!refused.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mask volume not made: %s", refused.c_str());
    return false;
  }
  auto zero = std::make_shared<Raster>(Raster::ConstructEmpty(Raster::R16, size));
  texture.UploadMask(*zero);
  if (raster) *raster = std::move(zero);
  return true;
}

// With `keep` and a raster at hand the texture is filled from the raster again; otherwise it
// starts as zeros in the current dimensions and the raster is replaced to match.
void DenseVoxelRenderer::RefreshMaskTexture(bool keep) {
  if (!keep || !m_maskRaster) {
    if (!UploadZeroMask(m_maskTexture, m_maskDimensions, &m_maskRaster)) return;
  } else {
    m_maskTexture.UploadMask(*m_maskRaster);
  }
  m_maskTexture.Bind(kMaskUnit);
  // Mask values are labels, so filtering must not blend them: halfway between 2 and 4 a linear
  // filter would report 3, a different mask.
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  m_maskTexture.Unbind();
}

// Without fullSize the scratch volume shrinks to 4 x 4 x 4 to free its memory. Passes that need it
// compare its size with the mask's and bring it back to full size.
void DenseVoxelRenderer::ResetScratchMaskTexture(bool fullSize) {
  if (!UploadZeroMask(m_scratchMaskTexture, fullSize ? m_maskDimensions : glm::ivec3(4), nullptr)) return;
  m_scratchMaskTexture.Bind(kMaskUnit);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  m_scratchMaskTexture.Unbind();
}

// Runs the queue in order, one pass per stroke, through the same members that interactive painting
// uses. Erase flag, clear value and paint value are saved first and put back after the loop, so
// queued strokes do not change the user's current tool.
void DenseVoxelRenderer::ProcessQueuedStrokes() {
  const bool erase = m_erase;
  const uint16_t clearValue = m_clearValue;
  const uint16_t paintValue = m_paintValue;
  while (!m_strokeQueue.empty()) {
    const StrokeRecord stroke = m_strokeQueue.front();
    m_strokeQueue.pop_front();
    const uint16_t value = MaskValueOf(static_cast<uint32_t>(stroke.flags & StrokeRecord::kIdBits), m_overlapMask);
    // A clear value of 0 means "no clear": the pass would paint instead.
    if ((stroke.flags & StrokeRecord::kClear) != 0 && value == 0) continue;
    m_strokePosition = stroke.position;
    m_strokeRadius = stroke.radius;
    m_brushRotation = stroke.rotation;
    m_passPending = true;
    m_hasMaskData = true;
    if ((stroke.flags & StrokeRecord::kClear) != 0) {
      m_clearValue = value;
    } else {
      m_clearValue = 0;
      m_paintValue = value;
    }
    m_erase = (stroke.flags & StrokeRecord::kErase) != 0;
    // Set on the Carve program even though a plain stroke runs on a variant: RunStrokePass reads
    // the flag back from Carve to choose that variant. Use() must come first, as the setter acts
    // on the current program.
    if (QX::Shader* carve = GetCarveProgram()) {
      carve->Use();
      SetInt(*carve, "u_paintVisible", (stroke.flags & StrokeRecord::kHidden) == 0 ? 1 : 0);
    }
    UpdateMask(false);
  }
  m_erase = erase;
  m_clearValue = clearValue;
  m_paintValue = paintValue;
}

// Does at most one thing per call: a due paint, clear or probe pass goes first, and a dilation
// step runs only when none is waiting. In octree mode it does nothing, as PaintMaskBlock does the
// work there block by block.
void DenseVoxelRenderer::UpdateMask(bool /*erase*/) {
  if (m_maskOctreeMode) return;
  if (!m_hasMaskData || glm::any(glm::lessThanEqual(m_maskDimensions, glm::ivec3(0)))) {
    m_maskTexture.Bind(kMaskUnit);
    return;
  }
  if (m_maskTexture.GetSize() != m_maskDimensions || !m_maskTexture.IsAllocated()) {
    // New dimensions discard the mask. A pass that is due still runs, on the
    // new mask: a queued stroke would otherwise be lost, and the next frame
    // would paint the last one with the values the queue put back.
    RefreshMaskTexture(false);
    // The size still differs when the new volume was refused; the pass then stays pending instead
    // of running on a volume of the wrong size.
    if (!m_passPending || m_maskTexture.GetSize() != m_maskDimensions) return;
  }
  if (m_passPending) {
    RunPaintPass();
  } else if (m_dilationState != 0) {
    RunDilationStep();
  }
}

// Keeps one compiled variant per combination, at index visible + 2 x plain: visible but not plain
// is slot 1 with the defines "STROKE;VISIBLE", both together slot 3. As in ComputeProgram, a
// failed build stays unlinked and is not retried.
QX::Shader* DenseVoxelRenderer::StrokeProgram(bool visible, bool plain) {
  std::unique_ptr<QX::Shader>& program = m_strokePrograms[(visible ? 1 : 0) + (plain ? 2 : 0)];
  if (!program) {
    program = std::make_unique<QX::Shader>();
    const std::string path = QX::JoinResourcePath(QX::ShaderManager::GetInstance().GetDirectory(), "Carve.cs");
    const std::string defines = std::string("STROKE") + (visible ? ";VISIBLE" : "") + (plain ? ";PLAIN" : "");
    program->LoadCompute(defines, "Carve.cs", QX::OpenResourceFile(path));
  }
  return program.get();
}

// Simple strokes go to RunStrokePass, which dispatches only the brush's box. Clears, probes and
// relabelling stay on the general program over the whole mask, with the scratch volume bound as a
// second image.
void DenseVoxelRenderer::RunPaintPass() {
  const bool needScratch = m_relabelPending || m_probe || m_clearValue != 0;
  m_passPending = false;
  QX::Shader* carve = GetCarveProgram();
  if (!carve->IsLinked()) {
    // Reported by the shader layer; the pass cannot run.
    m_probe = m_probeMode1 = m_probeMode2 = false;
    m_relabelPending = false;
    m_clearValue = 0;
    return;
  }
  if (!needScratch) {
    RunStrokePass(*carve);
    return;
  }
  BindMaskImage(0, m_maskTexture);
  const GLuint probeBuffer = m_probe ? StartProbe() : 0;
  carve->Use();
  SetInt(*carve, "u_overlap", m_overlapMask ? 1 : 0);
  if (m_clearValue != 0) {
    // The clear value is consumed here, so the following pass paints again. The stroke uniforms
    // are not needed for a clear and are skipped.
    SetInt(*carve, "u_clear", 1);
    SetUint(*carve, "u_maskID", m_clearValue);
    m_clearValue = 0;
  } else {
    SetStrokeUniforms(*carve);
  }
  SetInt(*carve, "u_probe", m_probe ? 1 : 0);
  // Uniforms keep their values between dispatches, so the origin is set to 0 explicitly for a pass
  // over the whole mask.
  SetIvec3(*carve, "u_origin", glm::ivec3(0));
  glm::uvec3 pair(0u);
  if (m_probe) {
    // The third component tells the shader where the pair comes from: 0 for a probe, 1 for
    // SetRelabelPair. A probe takes precedence, and with neither the pair is all zeros.
    pair = glm::uvec3(m_probedID, m_secondProbedID, 0u);
  } else if (m_relabelPending) {
    pair = glm::uvec3(m_relabelPair[0], m_relabelPair[1], 1u);
  }
  SetUvec3(*carve, "u_idPair", pair);
  if (needScratch) {
    if (m_scratchMaskTexture.GetSize() != m_maskDimensions) ResetScratchMaskTexture(true);
    BindMaskImage(1, m_scratchMaskTexture);
    m_relabelPending = false;
  }
  Dispatch(m_maskDimensions);
  if (!m_probe) return;

  const uint16_t found = FinishProbe(probeBuffer);
  // Mode 1 takes two passes. With m_probedID 3, the first pass finds, say, 7, stores it and leaves
  // the probe on; the second sends the pair (3, 7), sees the second id already set and ends. With
  // no first id, or nothing under the brush, it stops after one pass.
  if (m_probeMode1) {
    if (m_probedID == 0 || m_secondProbedID != 0) {
      m_probe = m_probeMode1 = false;
    } else {
      m_secondProbedID = found;
      if (found == 0) {
        m_probe = m_probeMode1 = false;
      } else {
        m_passPending = true;  // the next frame applies the pair
      }
    }
  } else {
    m_probe = false;
    if (m_probeMode2) {
      m_probeMode2 = false;
      m_secondProbedID = found;
      // The probe found a mask value, not an id: in overlapping-mask mode
      // the id's bit taken as an id would clear another mask.
      if (found != 0) {
        m_passPending = true;
        m_hasMaskData = true;
        // Assigned directly, without MaskValueOf: in overlapping mode a found 4 is already the bit
        // of id 3, and converting it again would give 8, the bit of id 4.
        m_clearValue = found;
      }
    } else {
      m_probedID = found;
    }
  }
}

// Sets what a stroke needs on the program in use and returns the flat stroke's thickness, 0 when
// strokes are not flat, so that PlanStroke bounds the brush with the same value the shader
// receives.
float DenseVoxelRenderer::SetStrokeUniforms(const QX::Shader& carve) {
  const glm::vec3 extent = m_volumeExtent;
  SetVec3(carve, "u_position", m_strokePosition);
  SetVec3(carve, "u_scale", glm::vec3(1.0f / extent.x, 1.0f / extent.y, 1.0f / extent.z));
  SetFloat(carve, "u_radius", m_strokeRadius);
  SetInt(carve, "u_erase", m_erase ? 1 : 0);
  SetInt(carve, "u_eraseCurrent", ConfigManager::GetVariable<bool>("eraseCurrentMask") ? 1 : 0);
  // Has to be written for every stroke, since a clear on the same program leaves it at 1.
  SetInt(carve, "u_clear", 0);
  SetUint(carve, "u_maskID", m_paintValue);
  SetMat4(carve, "u_roiTransform", m_roiTransform);
  SetMat4(carve, "u_iCubeRotation", m_brushRotation);
  SetInt(carve, "u_voxels", 0);
  const float flat =
      m_flatStroke ? (m_roiTransform * glm::vec4(extent, 1.0f)).z / static_cast<float>(m_maskDimensions.z) : 0.0f;
  SetFloat(carve, "u_flatStrokeScale", flat);
  return flat;
}

void DenseVoxelRenderer::RunStrokePass(QX::Shader& carve) {
  // The data test as the octree driver or the queue set it on the Carve
  // program, carried over to the painting variant.
  GLint visible = 0;
  // Thresholds stay 0 unless the data test is on and Carve has both uniforms. Reading them back
  // with glGetUniform works for any linked program, in use or not.
  glm::vec4 low(0.0f), high(0.0f);
  const GLint visibleAt = Location(carve, "u_paintVisible");
  const GLint lowAt = Location(carve, "u_nativeThresholdLow");
  const GLint highAt = Location(carve, "u_nativeThresholdHigh");
  if (visibleAt != -1) glGetUniformiv(carve.GetProgram(), visibleAt, &visible);
  if (visible != 0 && lowAt != -1 && highAt != -1) {
    glGetUniformfv(carve.GetProgram(), lowAt, glm::value_ptr(low));
    glGetUniformfv(carve.GetProgram(), highAt, glm::value_ptr(high));
  }
  // The plain variant is for strokes that simply write a value: no erasing, no bits to merge in
  // overlapping mode, and a non-zero paint value.
  QX::Shader* program = StrokeProgram(visible != 0, !m_erase && !m_overlapMask && m_paintValue != 0);
  if (!program->IsLinked()) return;  // reported by the shader layer
  BindMaskImage(0, m_maskTexture);
  program->Use();
  SetVec4(*program, "u_nativeThresholdLow", low);
  SetVec4(*program, "u_nativeThresholdHigh", high);
  SetInt(*program, "u_overlap", m_overlapMask ? 1 : 0);
  const float flat = SetStrokeUniforms(*program);
  StrokePlan plan;
  if (!PlanStroke(m_strokePosition, m_strokeRadius, m_brushRotation, flat, m_volumeExtent, m_roiTransform,
                  m_roiInverseTransform, m_maskDimensions, plan)) {
    return;  // the brush takes in no voxel
  }
  SetIvec3(*program, "u_origin", plan.first);
  SetMat4(*program, "u_voxelToBrush", plan.voxelToBrush);
  SetVec4(*program, "u_voxelToFlat", plan.voxelToFlat);
  SetMat4(*program, "u_voxelToVolume", plan.voxelToVolume);
  // Covers only the brush's box, counted from u_origin. A box 18 voxels wide takes 5 groups in x,
  // 20 voxels, so the last group can reach past plan.end.
  Dispatch(plan.end - plan.first);
}

// Ends what StartProbe began. A result of 0 means the brush met no masked voxel. The value is as
// stored in the mask, so in overlapping mode it is a bit pattern, not an id.
uint16_t DenseVoxelRenderer::FinishProbe(uint32_t buffer) {
  std::vector<uint32_t> counts;
  ReadCounts(buffer, counts);
  UnbindCounts(kProbeBinding);
  glDeleteBuffers(1, &buffer);
  return MostCountedValue(counts.data());
}

bool DenseVoxelRenderer::IsBlockOutsideStroke(const std::array<float, 6>& block) const {
  // Once an all-blocks pass has been asked for, the remaining blocks are skipped; during that pass
  // itself no block is, since a clear or relabel can touch any of them.
  if (m_allBlocksPassRequested) return true;
  if (m_allBlocksPass) return false;
  // Uses the turned cylinder's reach for every shape, so the box can be too large but never too
  // small: radius 1 reaches about 1.41 on each axis. A block that only touches the box counts as
  // outside.
  const float reach = m_strokeRadius * std::sqrt(2.0f);
  for (int axis = 0; axis < 3; ++axis) {
    const float low = m_strokePosition[axis] - reach;
    const float high = m_strokePosition[axis] + reach;
    if (block[static_cast<size_t>(axis + 3)] <= low || block[static_cast<size_t>(axis)] >= high) return true;
  }
  return false;
}

// The octree counterpart of RunPaintPass for one block. It returns true only when a probe ran and
// its result was taken; after a plain stroke or clear, or without a usable program, it returns
// false.
bool DenseVoxelRenderer::PaintMaskBlock(const std::array<float, 6>& block, const std::array<float, 6>& volume,
                                        const std::array<float, 6>& region) {
  QX::Shader* program = GetMaskOctreeProgram();
  if (!program || !program->IsLinked()) return false;
  const GLuint probeBuffer = m_probe ? StartProbe() : 0;
  program->Use();
  SetInt(*program, "u_overlap", m_overlapMask ? 1 : 0);
  SetUint(*program, "u_sampleMode", 0);
  // Unlike RunPaintPass, the clear value is kept, because the same clear has to reach every
  // further block; SetAllBlocksPass(false) drops it.
  if (m_clearValue != 0) {
    SetInt(*program, "u_clear", 1);
    SetUint(*program, "u_maskID", m_clearValue);
  } else {
    // Block and region corners are given as fractions of the volume box: for a volume from 0 to 2,
    // a block from 0.5 to 1 becomes 0.25 to 0.5.
    SetVec3(*program, "u_bbMin", NormalisedIn(Corner(block, 0), volume));
    SetVec3(*program, "u_bbMax", NormalisedIn(Corner(block, 3), volume));
    // Not floored: in the driver's units (a volume about one unit wide) a
    // floor would move the corner below the volume and let strokes out of
    // the region.
    SetVec3(*program, "u_roibbMin", NormalisedIn(Corner(region, 0), volume));
    SetVec3(*program, "u_roibbMax", NormalisedIn(Corner(region, 3), volume));
    const glm::vec3 extent = m_volumeExtent;
    SetVec3(*program, "u_position", m_strokePosition);
    SetVec3(*program, "u_scale", glm::vec3(1.0f / extent.x, 1.0f / extent.y, 1.0f / extent.z));
    SetFloat(*program, "u_radius", m_strokeRadius);
    SetInt(*program, "u_erase", m_erase ? 1 : 0);
    SetInt(*program, "u_eraseCurrent", ConfigManager::GetVariable<bool>("eraseCurrentMask") ? 1 : 0);
    SetMat4(*program, "u_roiTransform", m_roiTransform);
    SetMat4(*program, "u_iCubeRotation", m_brushRotation);
    SetInt(*program, "u_clear", 0);
    SetInt(*program, "u_voxels", 0);
    SetUint(*program, "u_maskID", m_paintValue);
    SetFloat(*program, "u_flatStrokeScale", m_flatStroke ? m_voxelSize.z : 0.0f);
  }
  SetInt(*program, "u_probe", m_probe ? 1 : 0);
  // The pair is sent only in an all-blocks pass. Otherwise zeros overwrite it, so a pair from an
  // earlier pass does not linger in the uniform.
  SetUvec2(*program, "u_idPair", m_allBlocksPass ? glm::uvec2(m_probedID, m_secondProbedID) : glm::uvec2(0u));
  Dispatch(m_maskDimensions);
  if (!m_probe) return false;

  const uint16_t found = FinishProbe(probeBuffer);
  // Probe results lead to an all-blocks pass here, because the ids found under the brush may also
  // lie in other blocks. A second id that is missing or equal to the first leaves nothing to pair,
  // so mode 1 ends.
  if (m_probeMode1) {
    if (m_probedID == 0 || m_secondProbedID != 0) {
      m_probeMode1 = false;
    } else {
      m_secondProbedID = found;
      if (found == 0 || found == m_probedID) {
        m_probeMode1 = false;
      } else {
        m_allBlocksPassRequested = true;
      }
    }
  } else if (m_probeMode2) {
    m_probeMode2 = false;
    if (found != 0) {
      m_passPending = true;
      m_hasMaskData = true;
      m_clearValue = found;  // a mask value already, as above
      m_allBlocksPassRequested = true;
    }
  } else {
    m_probedID = found;
  }
  m_probe = false;
  return true;
}

// ---- Dilation and counts ----

void DenseVoxelRenderer::StartDilation(int channel, const glm::vec2& thresholds) {
  m_dilationState = 1;
  m_thresholds = thresholds;
  m_channel = channel;
}

// Takes the present voxel count of one mask value as the limit for growth; 0 removes the limit.
// The counts come from RecountMaskVoxels, and before the first count there is nothing to compare
// with, so the limit stays off.
void DenseVoxelRenderer::SetCountLimitFromMask(uint16_t value) {
  if (value == 0) {
    m_hasCountLimit = false;
    return;
  }
  if (m_counts.size() != kValueCount) {
    LogMessage(LOG_WARNING, "Mask growth limit left off: the mask voxels have not been counted yet");
    m_hasCountLimit = false;
    return;
  }
  m_countLimit = m_counts[value];
  m_hasCountLimit = true;
}

void DenseVoxelRenderer::RunDilationStep() {
  if (!m_allowDilation) {
    m_dilationState = 0;
    return;
  }
  if (m_scratchMaskTexture.GetSize() != m_maskDimensions) ResetScratchMaskTexture(true);
  QX::Shader* dilate = GetDilateProgram();
  if (!dilate->IsLinked()) {
    m_dilationState = 0;  // reported by the shader layer
    return;
  }
  dilate->Use();
  // One program does both jobs: 1 grows, 0 copies image unit 0 into unit 1.
  SetInt(*dilate, "u_dilate", m_dilationState == 2 ? 1 : 0);
  const glm::ivec3 size = m_maskRaster ? m_maskRaster->GetSize() : m_maskTexture.GetSize();
  // The largest valid voxel index on each axis, 127 for an edge of 128.
  SetIvec3(*dilate, "u_maxCoords", size - 1);

  if (m_dilationState == 2) {
    // The growing shader starts from the latest counts, so its limit is measured against the mask
    // as it stands after the previous round.
    UploadCounts(StorageBuffer(), kDilationCountBinding, &m_counts);
    SetUint(*dilate, "u_countLimit", m_countLimit);
    SetInt(*dilate, "u_hasCountLimit", m_hasCountLimit ? 1 : 0);
    BindMaskImage(1, m_maskTexture);
    BindMaskImage(0, m_scratchMaskTexture);
    const bool currentOnly = ConfigManager::GetVariable<bool>("dilateCurrentMask");
    const int dirLock = ConfigManager::GetVariable<int>("dilateDirLock");
    // Each data block is dispatched over the whole mask, with its bounds telling the shader which
    // part it supplies. The barrier in Dispatch lets a later block see what the earlier ones
    // wrote.
    for (const DilationBlock& block : m_dilationBlocks) {
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(GL_TEXTURE_3D, block.texture);
      SetMat4(*dilate, "u_roiTransform", m_roiTransform);
      SetVec3(*dilate, "u_bbMin", block.min);
      SetVec3(*dilate, "u_bbMax", block.max);
      SetVec2(*dilate, "u_thresholds", m_thresholds);
      SetInt(*dilate, "u_channel", m_channel);
      // 0 stands for growing without restriction to one mask; otherwise only the value being
      // painted is passed.
      SetUint(*dilate, "u_maskID", currentOnly ? m_paintValue : 0u);
      SetInt(*dilate, "u_dirLock", dirLock);
      SetInt(*dilate, "u_voxels", 2);
      Dispatch(m_maskDimensions);
      glBindTexture(GL_TEXTURE_3D, 0);
    }
    glActiveTexture(GL_TEXTURE0);
    UnbindCounts(kDilationCountBinding);
    m_dilationState = 3;
    return;
  }
  // The copy steps: unit 0 into unit 1; state 1 copies the mask into the
  // scratch volume, state 3 the grown scratch volume back.
  BindMaskImage(m_dilationState == 1 ? 0 : 1, m_maskTexture);
  BindMaskImage(m_dilationState == 1 ? 1 : 0, m_scratchMaskTexture);
  Dispatch(m_maskDimensions);
  if (m_dilationState == 1) {
    m_dilationState = 2;
  } else {
    m_dilationState = 1;
    // The mask has just changed, so the counts are renewed before the next round compares them
    // with the limit.
    RecountMaskVoxels();
  }
}

// Counts the voxels of each mask value into m_counts. The vector is zeroed at full length first,
// so it is valid for indexing even when the program cannot run.
void DenseVoxelRenderer::RecountMaskVoxels() {
  m_counts.assign(kValueCount, 0u);
  QX::Shader* count = GetCountProgram();
  if (!count->IsLinked()) return;  // reported by the shader layer
  const GLuint buffer = StorageBuffer();
  UploadCounts(buffer, kCountBinding, &m_counts);
  m_maskTexture.Bind(kMaskUnit);
  BindMaskImage(0, m_maskTexture);  // the program reads the mask as an image: faster than a sampler here
  count->Use();
  SetInt(*count, "u_voxels", kMaskUnit);
  SetInt(*count, "u_mask", kMaskUnit);
  // The unit box, identity transform and full-range thresholds and windows make the general
  // counting program take in the whole mask, without restricting it to a region or to data values.
  SetVec3(*count, "u_bbMin", glm::vec3(0.0f));
  SetVec3(*count, "u_bbMax", glm::vec3(1.0f));
  SetMat4(*count, "u_roiITransform", glm::mat4(1.0f));
  SetInt(*count, "u_blockCount", 0);
  SetInt(*count, "u_listItem", 0);
  SetInt(*count, "u_overlapMask", 0);
  SetVec4(*count, "u_intensity", glm::vec4(1.0f));
  SetVec4(*count, "u_contrast", glm::vec4(1.0f));
  SetVec4(*count, "u_threshold_low", glm::vec4(0.0f));
  SetVec4(*count, "u_threshold_high", glm::vec4(1.0f));
  SetVec4(*count, "u_window_low", glm::vec4(0.0f));
  SetVec4(*count, "u_window_high", glm::vec4(1.0f));
  // Count takes runs of 32 voxels along z, so the group span is 128 there; with the default run of
  // 16, twice the groups would be dispatched.
  Dispatch(m_maskTexture.GetSize(), kCountRun);
  ReadCounts(buffer, m_counts);
  UnbindCounts(kCountBinding);
  m_maskTexture.Unbind();
}

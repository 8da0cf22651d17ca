/*
 * Smooths one channel of a texture region on the GPU with three one-dimensional passes of the same
 * compute program and reads the result back into a raster. The data goes from the input to the
 * output along x, to a scratch texture along y, and back to the output along z, so no pass reads
 * the texture it writes. The textures and the region have to be set before Process.
 */
#include "foundation/voxels/autocount/separableconvfilter.h"

#include <algorithm>
#include <cmath>

#include "foundation/voxels/autocount/gpustage.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshadermanager.h"

using namespace QX::OptionalUniform;

namespace {
void SetIvec3(const QX::Shader& program, const char* name, glm::ivec3 v) {
  if (const GLint location = Location(program, name); location != -1) glUniform3i(location, v.x, v.y, v.z);
}
}  // namespace

SeparableConvFilter::SeparableConvFilter(glm::vec3 dimensions, glm::vec3 voxelSize, float threshold)
    : m_voxelSize(voxelSize), m_threshold(threshold), m_dimensions(dimensions) {}

SeparableConvFilter::~SeparableConvFilter() = default;

// Extent 5 at spacing 2 gives floor(2.5) = 2, raised to 3 so that the kernel has a centre tap. An
// extent below the spacing, or one that is not finite, gives a single tap, which leaves that axis
// unsmoothed.
glm::ivec3 SeparableConvFilter::KernelSize(glm::vec3 kernelExtent, glm::vec3 spacing) {
  glm::ivec3 taps;
  for (int a = 0; a < 3; ++a) {
    const float s = spacing[a] > 0.0f ? spacing[a] : 1.0f;
    const float e = std::isfinite(kernelExtent[a]) ? kernelExtent[a] : s;
    int n = std::max(static_cast<int>(std::floor(std::max(e, s) / s)), 1);
    if (n % 2 == 0) ++n;
    taps[a] = n;
  }
  return taps;
}

// Three taps have sigma 0.75 and raw weights 0.41, 1, 0.41, which become about 0.23, 0.55, 0.23.
// Dividing by the sum keeps the overall brightness. An even count n yields n + 1 weights.
std::vector<float> SeparableConvFilter::KernelWeights(int taps) {
  // A Gaussian whose tails reach about two sigma at the kernel's ends.
  const int half = std::max(taps, 1) / 2;
  const float sigma = static_cast<float>(std::max(taps, 1)) / 4.0f;
  std::vector<float> weights;
  float sum = 0.0f;
  for (int i = -half; i <= half; ++i) {
    const float w = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
    weights.push_back(w);
    sum += w;
  }
  for (float& w : weights) w /= sum;
  return weights;
}

void SeparableConvFilter::SetRegion(glm::ivec3 minimum, glm::ivec3 resultSize, glm::vec3 spacing) {
  m_minimum = minimum;
  m_resultSize = resultSize;
  m_spacing = spacing;
}

// The input is a plain pointer and is only forgotten; the output loses this filter's share of its
// ownership.
void SeparableConvFilter::ReleaseTextures() {
  m_input = nullptr;
  m_output.reset();
}

std::shared_ptr<Raster> SeparableConvFilter::Process() {
  auto result = std::make_shared<Raster>(Raster::ConstructEmpty(Raster::R8, m_resultSize));
  if (!m_input || !m_output || m_resultSize.x <= 0 || m_resultSize.y <= 0 || m_resultSize.z <= 0) return result;
  m_output->Upload(*result);
  QX::Shader* program = QX::ShaderManager::GetInstance().GetComputeShader("SeparableConv.cs");
  if (!program) return result;
  program->Use();

  // Pass 0: along x, from the input region into the output.
  autocount::BindImage(1, m_output->GetTextureID(), GL_WRITE_ONLY, GL_R8);
  m_input->Bind(autocount::kInputUnit);
  SetIvec3(*program, "u_kernelSize", KernelSize(m_kernelExtent, m_spacing));
  SetIvec3(*program, "u_resultSize", m_resultSize);
  SetIvec3(*program, "u_inputSize", m_input->GetSize());
  SetIvec3(*program, "u_min", m_minimum);
  SetInt(*program, "u_channel", m_channel);
  SetInt(*program, "u_pass", 0);
  SetFloat(*program, "u_threshold", m_threshold);
  SetInt(*program, "u_voxels", autocount::kInputUnit);
  autocount::DispatchOver(m_resultSize);
  m_input->Unbind();

  // Pass 1: along y, into a temporary texture.
  autocount::ScratchTexture temporary(GL_R8, m_resultSize);
  autocount::BindImage(1, temporary.Name(), GL_WRITE_ONLY, GL_R8);
  m_output->Bind(autocount::kInputUnit);
  // From here on the source is the region itself, so its size is the result size and its corner is
  // zero.
  SetIvec3(*program, "u_inputSize", m_resultSize);
  SetIvec3(*program, "u_min", glm::ivec3(0));
  SetInt(*program, "u_pass", 1);
  // The threshold applies to raw voxels only; applied again, it would cut the soft edges the first
  // pass made.
  SetFloat(*program, "u_threshold", 0.0f);
  autocount::DispatchOver(m_resultSize);
  m_output->Unbind();

  // Pass 2: along z, back into the output.
  autocount::BindImage(1, m_output->GetTextureID(), GL_WRITE_ONLY, GL_R8);
  // The scratch texture is a bare GL name, so it is bound through the helper and not through a
  // block texture's Bind.
  autocount::BindInput(temporary.Name());
  SetInt(*program, "u_pass", 2);
  autocount::DispatchOver(m_resultSize);
  autocount::UnbindInput();
  glBindImageTexture(1, 0, 0, GL_TRUE, 0, GL_READ_ONLY, GL_R8);

  // DispatchOver ended with a barrier that includes texture updates, so this read sees what the
  // last pass stored.
  autocount::ReadBack(m_output->GetTextureID(), GL_RED, GL_UNSIGNED_BYTE, result->GetScanLinePtr(0, 0),
                      result->GetDataSize());
  return result;
}

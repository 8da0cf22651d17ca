/*
 * Checks the histogram widget by drawing it off screen with real shaders, then reading back both
 * the shader's uniforms and the pixels. Fill gives a widget its quad, material and layout, and
 * must run before Draw, which renders it into a fresh target and returns the bytes. Uniform and
 * SetUniform work directly on the GL program, so a test can plant a marker value and see whether
 * the next draw overwrites it. The tests cover the upload itself, a shader without the histogram
 * uniform, and the histograms in two shipped layouts.
 */
#include "qxframework/qxgui/histogram.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <glm/gtc/matrix_transform.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "guiloaderfixture.h"
#include "guitestscreen.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "support/glcontext.h"
#include "support/glprograms.h"

namespace {

using C = LayoutConstraint;

constexpr int kWidth = 200;
constexpr int kHeight = 100;

// A widget over the whole 4 x 2 screen drawn with the named shader pair, black.
void Fill(Widget& widget, const std::string& shaderName) {
  QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader(shaderName + ".fs", shaderName + ".vs");
  // A failed ASSERT leaves only Fill, not the test that called it, so the test goes on with a
  // widget that has no proxy.
  ASSERT_TRUE(shader && shader->IsLinked()) << shaderName;
  auto quad = std::make_shared<QX::QuadMesh>();
  quad->Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  QX::RenderProxy proxy;
  proxy.SetMesh(quad);
  proxy.SetMaterial(QX::MaterialLibrary::GetInstance().NewMaterial(shaderName, shader)->NewInstance(shaderName));
  proxy.SetColor(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  widget.SetProxy(proxy);
  for (const int kind : {C::LEFT, C::TOP}) widget.AddLayoutConstraint(kind, C::ABS, 0.0f);
  for (const int kind : {C::WIDTH, C::HEIGHT}) widget.AddLayoutConstraint(kind, C::REL, 100.0f);
  widget.Update(vxtest::GuiScreen(kWidth, kHeight), 0.0f, true);
}

// Rows bottom first, as read back.
std::vector<unsigned char> Draw(Widget& widget, const char* picture) {
  vxtest::OffscreenTarget target(kWidth, kHeight);
  EXPECT_TRUE(target.IsComplete());
  // The projection spans the 4 x 2 screen, so on 200 x 100 pixels one unit is 50 pixels in both
  // directions.
  widget.Draw(glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f), true);
  std::vector<unsigned char> pixels = target.Read();
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath(picture), kWidth, kHeight, pixels.data()));
  return pixels;
}

glm::vec4 Uniform(const QX::Shader& shader, const char* name) {
  // Starts at -1 so that a failed lookup, which leaves the vector unwritten, cannot pass for an
  // uploaded zero.
  glm::vec4 value(-1.0f);
  const GLint location = glGetUniformLocation(shader.GetProgram(), name);
  EXPECT_NE(location, -1) << name;
  glGetUniformfv(shader.GetProgram(), location, &value[0]);
  return value;
}

void SetUniform(const QX::Shader& shader, const char* name, const glm::vec4& value) {
  // glUniform4fv writes to the program in use, so the shader has to be made current first.
  shader.Use();
  glUniform4fv(glGetUniformLocation(shader.GetProgram(), name), 1, &value[0]);
}

class HistogramTest : public GuiLoaderTest {};

}  // namespace

TEST_F(HistogramTest, UploadsItsValuesAndParameters) {
  Histogram histogram;
  Fill(histogram, "Histogram");
  const QX::Shader& shader = *histogram.GetProxy().GetMaterial()->GetShader();

  // A new histogram sends 256 zero entries.
  SetUniform(shader, "u_histogram[255]", glm::vec4(7.0f));
  Draw(histogram, "gui_histogram_empty");
  EXPECT_EQ(Uniform(shader, "u_histogram[255]"), glm::vec4(0.0f));

  // 64 entries reach the first 64 elements only; entry 0 survives the material.
  SetUniform(shader, "u_histogram[64]", glm::vec4(7.0f));
  std::vector<glm::vec4> values(64, glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
  values[0] = glm::vec4(1.0f, 0.0f, 0.0f, 0.5f);
  histogram.SetValues(values);
  // Channel 0 is drawn green; bins from 1/8 of the width on are dimmed.
  glm::mat4 colours(0.0f);
  colours[0] = glm::vec4(0.0f, 1.0f, 0.0f, 1.0f);
  histogram.SetColorMatrix(colours);
  // 0.125 of 200 pixels is x = 25, and 64 of 256 entries fill the left quarter, up to x = 50. The
  // three samples below therefore fall in a bright bar (10), a dimmed bar (35) and the empty part
  // (100).
  histogram.SetThresholds({0.0f, 0.125f});
  const std::vector<unsigned char> pixels = Draw(histogram, "gui_histogram");
  EXPECT_EQ(Uniform(shader, "u_histogram[0]"), values[0]);
  EXPECT_EQ(Uniform(shader, "u_histogram[63]"), values[63]);
  // The marker is still there: a shorter list leaves the later elements as they were instead of
  // clearing them.
  EXPECT_EQ(Uniform(shader, "u_histogram[64]"), glm::vec4(7.0f));

  // Four bytes per pixel, green being the second. Row 50 is the middle of the picture.
  auto green = [&](int x, int y) { return pixels[(static_cast<size_t>(y) * kWidth + x) * 4 + 1]; };
  EXPECT_EQ(green(10, 50), 255);                // bin 12, inside the thresholds
  // 0.35 * 255 is 89.25, so the tolerance accepts 88 to 90 and absorbs rounding to bytes.
  EXPECT_NEAR(green(35, 50), 0.35 * 255, 1.5);  // bin 44, outside them
  EXPECT_EQ(green(100, 50), 0);                 // bin 128, empty
}

TEST_F(HistogramTest, WithoutHistogramUniformDrawsAsAPlainWidget) {
  Histogram histogram;
  Widget plain;
  Fill(histogram, "Sprite");
  Fill(plain, "Sprite");
  histogram.GetProxy().SetColor(glm::vec4(0.2f, 0.6f, 1.0f, 1.0f));
  plain.GetProxy().SetColor(glm::vec4(0.2f, 0.6f, 1.0f, 1.0f));
  // Values are set so that the draw has something to upload, although the Sprite program has no
  // place for it.
  histogram.SetValues(std::vector<glm::vec4>(8, glm::vec4(1.0f)));
  const std::vector<unsigned char> drawn = Draw(histogram, "gui_histogram_sprite");
  EXPECT_EQ(drawn, Draw(plain, "gui_histogram_sprite_plain"));
  // Byte 40402 is the blue of the centre pixel. Without this check two blank pictures would count
  // as equal.
  EXPECT_NE(drawn[(50 * kWidth + 100) * 4 + 2], 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The shipped histograms lay their proxy colour under the bars: an opaque
// light one hides them.
TEST_F(HistogramTest, ShippedHistogramsShowTheirBars) {
  for (const auto& [file, name] : {std::pair{"TabletMenu.xml", "HistogramContent"},
                                   std::pair{"RayCasterToolMenu.xml", "IntensityVsDisHistogram"}}) {
    SCOPED_TRACE(file);
    std::unique_ptr<Widget> root(GUILoader::GetInstance().LoadDOC(file));
    ASSERT_NE(root, nullptr);
    auto* histogram = dynamic_cast<Histogram*>(root->FindByName(name));
    ASSERT_NE(histogram, nullptr);
    // Drawn alone over the whole target, under a root of that size.
    histogram->SetVisible(true);  // the tablet shows it with its tab
    // The constraints from the layout file have to go first, or they would stand beside the ones
    // added here.
    histogram->ClearLayoutConstraints();
    for (const int kind : {C::LEFT, C::TOP}) histogram->AddLayoutConstraint(kind, C::ABS, 0.0f);
    for (const int kind : {C::WIDTH, C::HEIGHT}) histogram->AddLayoutConstraint(kind, C::REL, 100.0f);
    root->ClearLayoutConstraints();
    for (const int kind : {C::LEFT, C::TOP}) root->AddLayoutConstraint(kind, C::ABS, 0.0f);
    for (const int kind : {C::WIDTH, C::HEIGHT}) root->AddLayoutConstraint(kind, C::REL, 100.0f);
    root->Update(vxtest::GuiScreen(kWidth, kHeight), 0.0f, true);
    // Bins 0-127 full, the rest empty; one white channel.
    std::vector<glm::vec4> values(256, glm::vec4(0.0f));
    // 128 of 256 bins is the left half, x from 0 to 99.
    std::fill(values.begin(), values.begin() + 128, glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
    histogram->SetValues(values);
    glm::mat4 colours(0.0f);
    colours[0] = glm::vec4(1.0f);
    histogram->SetColorMatrix(colours);
    // Thresholds over the whole width, so that no bar is dimmed.
    histogram->SetThresholds({0.0f, 1.0f});
    const std::vector<unsigned char> pixels = Draw(*histogram, "gui_histogram_shipped");
    auto grey = [&](int x) { return pixels[(static_cast<size_t>(kHeight / 2) * kWidth + x) * 4 + 1]; };
    // Compares x = 50, under a full bar, with x = 150, where the bins are empty. The bytes are
    // promoted to int, so a darker left side gives a negative difference and fails instead of
    // wrapping round.
    EXPECT_GT(grey(kWidth / 4) - grey(3 * kWidth / 4), 128);
  }
}

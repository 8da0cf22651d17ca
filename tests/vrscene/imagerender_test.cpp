// The floating images: quad geometry, shown groups, highlights, and what a
// frame draws in the headset and on the desktop.
#include "vrscene/imagerender.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "support/glscene.h"
#include "support/python.h"
#include "vrscene/vrsession.h"

namespace {

// Makes an image that belongs to a group and has a name but no size, so it has no quad until a
// test gives it one through SetTexture.
ImageRenderItemPtr Item(int group, const std::string& name = "") {
  auto item = std::make_shared<ImageRenderItem>();
  item->SetUserId(group);
  item->SetName(name);
  return item;
}

// Writes the matrix column by column. Numpy's reshape(4, 4) fills rows first, so each glm column
// arrives as a row, and the script reads m[0] as the x axis and m[3] as the translation.
std::string Numbers(const glm::mat4& m) {
  std::ostringstream text;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) text << m[c][r] << ' ';
  return text.str();
}

// The corners of a 1:1 and a 2:1 image under a turned, offset transform,
// against numpy's reading of the quad.
TEST(ImageRenderItem, CornersFollowTheSizeRatioScaleAndTransform) {
  // Turning about a skewed axis gives three axis columns that all differ, so a corner formula that
  // mixes up two axes cannot match by chance. The translation is written into column 3 afterwards
  // and is therefore not turned.
  glm::mat4 transform = glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 3.0f)));
  transform[3] = glm::vec4(0.3f, -0.2f, 0.5f, 1.0f);
  const glm::vec3 position(1.0f, 2.0f, 3.0f);
  const glm::vec2 sizes[] = {{64.0f, 64.0f}, {200.0f, 100.0f}, {100.0f, 200.0f}};
  std::ostringstream cases;
  std::vector<glm::vec3> ours;
  // Each size appends five vectors, the four corners and then the offset. The script prints them
  // in the same order, because the comparison below pairs both lists by position alone.
  for (const glm::vec2& size : sizes) {
    ImageRenderItem item;
    item.SetPosition(position);
    item.SetTransform(transform);
    item.SetScale(2.5f);
    item.SetTexture(nullptr, size);
    glm::vec3 c[4];
    ASSERT_TRUE(item.GetCorners(c));
    ours.insert(ours.end(), c, c + 4);
    ours.push_back(item.GetOffset());
    cases << size.x << ' ' << size.y << ' ';
  }
  // The longer side gets 0.1 times the scale and the other side shrinks by the ratio. For 200 x
  // 100 at scale 2.5 the width is 0.1 * 2.5 * 200 / 200 = 0.25 and the height 0.1 * 2.5 * 100 /
  // 200 = 0.125.
  const auto result = vxtest::RunPython(R"(
import sys
import numpy as np
m = np.array([float(v) for v in sys.argv[1].split()]).reshape(4, 4)  # columns
p = np.array([1.0, 2.0, 3.0]); s = 2.5
sizes = [float(v) for v in sys.argv[2].split()]
for i in range(0, len(sizes), 2):
    w, h = sizes[i], sizes[i + 1]
    x, y, z, t = m[0, :3], m[1, :3], m[2, :3], m[3, :3]
    width = 0.1 * s * w / max(w, h); height = 0.1 * s * h / max(w, h)
    far = p + t + 0.1 * y - 0.1 * s * z
    corners = [far - width / 2 * x, far + width / 2 * x,
               far - width / 2 * x + height * z, far + width / 2 * x + height * z]
    for c in corners + [-height * z]:
        print(" ".join("%.6f" % v for v in c))
)",
                                        {Numbers(transform), cases.str()});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::istringstream expected(result.output);
  for (const glm::vec3& v : ours) {
    glm::vec3 e;
    expected >> e.x >> e.y >> e.z;
    EXPECT_NEAR(glm::distance(v, e), 0.0f, 1e-5f) << v.x << ' ' << v.y << ' ' << v.z;
  }
  // A square image is 0.1 s on a side, a 2:1 one 0.1 s by 0.05 s.
  EXPECT_NEAR(glm::distance(ours[0], ours[1]), 0.25f, 1e-5f);
  EXPECT_NEAR(glm::distance(ours[0], ours[2]), 0.25f, 1e-5f);
  // Index 4 holds the offset of the square image, so the corners of the 2:1 image begin at index
  // 5.
  EXPECT_NEAR(glm::distance(ours[5], ours[6]), 0.25f, 1e-5f);
  EXPECT_NEAR(glm::distance(ours[5], ours[7]), 0.125f, 1e-5f);
}

TEST(ImageRenderItem, AnImageWithoutSizeHasNoQuadAndItsBoxFollowsVisibility) {
  ImageRenderItem item;
  glm::vec3 c[4];
  EXPECT_FALSE(item.GetCorners(c));
  EXPECT_EQ(item.GetOffset(), glm::vec3(0.0f));
  // One side of zero is enough to leave the image without a quad, even though the other side is
  // 10.
  item.SetTexture(nullptr, glm::vec2(10.0f, 0.0f));
  EXPECT_FALSE(item.GetCorners(c));

  item.SetGrabbable(true);
  const std::shared_ptr<InteractiveBox> box = item.GetGrabBox();
  ASSERT_NE(box, nullptr);
  item.SetVisible(false);
  EXPECT_FALSE(box->enabled);
  item.SetVisible(true);
  EXPECT_TRUE(box->enabled);
  // Asking for a grab box again replaces the existing one, so a pointer kept from earlier no
  // longer belongs to the image. The local shared pointer keeps the old box alive, which means the
  // new one cannot reuse its address and the comparison is meaningful.
  item.SetGrabbable(true);
  EXPECT_NE(item.GetGrabBox(), box);
  item.SetGrabbable(false);
  EXPECT_EQ(item.GetGrabBox(), nullptr);
}

// One call of SetGroupShown and the state it must leave. The rows run in order on a single
// ImageRender, so each expectation builds on the rows before it and a row cannot be moved or
// dropped by itself.
struct GroupStep {
  int group;
  bool shown;
  std::vector<int> shownGroups;
  std::vector<bool> visible;  // slides 0, 0, scenes 1, mirror 2
  int current;
};

TEST(ImageRender, ShownGroupsDecideWhichImagesAreVisible) {
  // Showing a group appends it only if it is absent: the fourth row shows 0 again and the list
  // stays {2, 0, 1}. Hiding group 3, which is not listed, still hides the slides and scenes. In
  // these rows the current group is the entry after the mirror, not the last one shown, so it
  // stays 0 until group 0 is taken out.
  const GroupStep steps[] = {
      {0, true, {2, 0}, {true, true, false, true}, 0},
      {1, true, {2, 0, 1}, {false, false, true, true}, 0},
      {3, false, {2, 0, 1}, {false, false, false, true}, 0},
      {0, true, {2, 0, 1}, {true, true, false, true}, 0},
      {0, false, {2, 1}, {false, false, false, true}, 1},
      {0, false, {2, 1}, {false, false, false, true}, 1},  // not in the list: nothing
  };
  ImageRender render(nullptr);
  const std::vector<ImageRenderItemPtr> items = {Item(0, "a"), Item(0, "b"), Item(1, "c"), Item(2, "mirror")};
  for (const ImageRenderItemPtr& item : items) render.AddImage(item);
  EXPECT_EQ(render.GetCurrentGroup(), 2);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    render.SetGroupShown(steps[i].group, steps[i].shown);
    EXPECT_EQ(render.GetShownGroups(), steps[i].shownGroups);
    for (size_t j = 0; j < items.size(); ++j) EXPECT_EQ(items[j]->GetVisible(), steps[i].visible[j]) << j;
    EXPECT_EQ(render.GetCurrentGroup(), steps[i].current);
  }
  // Group 3 keeps the mirror as it was, hidden too.
  items[3]->SetVisible(false);
  render.SetGroupShown(3, false);
  EXPECT_FALSE(items[3]->GetVisible());

  // The shown list is {2, 1} with one image in each group, and all four images are hidden by now.
  // The counts therefore follow the groups and not the visibility of the images.
  EXPECT_EQ(render.GetShownImages(false).size(), 1u);
  EXPECT_EQ(render.GetShownImages(true).size(), 2u);
  EXPECT_EQ(render.GetImages(0).size(), 2u);
  EXPECT_EQ(render.GetImageNames(), (std::vector<std::string>{"a", "b", "c", "mirror"}));
  render.RemoveImage(items[1]);
  // Removing an image that is already gone must leave the remaining ones alone.
  render.RemoveImage(items[1]);
  EXPECT_EQ(render.GetImageNames(), (std::vector<std::string>{"a", "c", "mirror"}));
}

TEST(ImageRender, HighlightCountsTheImagesAfterTheMirror) {
  struct Case {
    int index;
    std::vector<bool> highlighted;  // before: entry 1 highlighted
  };
  // With the mirror as entry 0, index n means entry n + 1: index 2 highlights entry 3. Index 3
  // points at entry 4, one past the end, which clears the old highlight without setting a new one,
  // while index 4 is ignored and the old highlight survives.
  const Case cases[] = {
      {0, {false, true, false, false}},
      {2, {false, false, false, true}},
      {3, {false, false, false, false}},  // one past the last: none
      {4, {false, true, false, false}},   // beyond: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ImageRender render(nullptr);
    std::vector<ImageRenderItemPtr> items = {Item(2), Item(0), Item(0), Item(0)};
    for (const ImageRenderItemPtr& item : items) render.AddImage(item);
    // Entry 1 is highlighted first, because otherwise an ignored index and one that clears the
    // highlight would look the same.
    render.HighlightImage(0);
    render.HighlightImage(c.index);
    for (size_t j = 0; j < items.size(); ++j) EXPECT_EQ(items[j]->GetHighlighted(), c.highlighted[j]) << j;
  }
  ImageRender empty(nullptr);
  // With no images at all, not even the mirror, the call must simply return.
  empty.HighlightImage(0);
  ImageRender render(nullptr);
  auto item = Item(0);
  render.AddImage(Item(2));
  render.AddImage(item);
  render.HighlightImage(0);
  render.ClearHighlights();
  EXPECT_FALSE(item->GetHighlighted());
}

// Runs the image renderer inside a session. Its Update writes into the core's geometry renderer,
// whose lists the tests read back, so SetUp empties them first. A test stays on the desktop unless
// it calls EnterHeadset.
class ImageRenderTest : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    if (IsSkipped()) return;
    Renderer().Clear(false);
  }
  void TearDown() override {
    // Leaves the headset state while the fake OpenVR still exists, since the fixture's members are
    // destroyed only after TearDown has run.
    if (m_core) Selector().TrySetState(VRSelector::Desktop);
    VRSession::TearDown();
  }
  void EnterHeadset() {
    m_openvr = std::make_unique<vxtest::FakeOpenVR>();
    // The fake runtime must already report a headset when the selector is asked to switch to it.
    m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
    ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  }
  ImageRender& Render() { return *Core().GetImageRender(); }
  GeometryRenderer& Renderer() { return *Core().GetGeometryRenderer(); }

  // A shown, grabbable, highlighted 2:1 slide with a 2 x 1 texture: red on
  // the left, blue on the right.
  ImageRenderItemPtr Slide() {
    auto texture = QX::Texture::Create();
    texture->Bind(0);
    const uint8_t texels[] = {255, 0, 0, 255, 0, 0, 255, 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    // The default minifying filter needs mipmaps and this texture has only level 0, so it would be
    // incomplete without this. Nearest filtering also keeps red and blue from blending in the
    // middle.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    texture->Unbind();
    auto item = Item(0, "slide");
    item->SetTexture(texture, glm::vec2(2.0f, 1.0f));
    item->SetScale(10.0f);
    item->SetGrabbable(true);
    item->SetHighlighted(true);
    Render().AddImage(item);
    // The group is shown after the image has been added, so that the call reaches this image and
    // makes it visible.
    Render().SetGroupShown(0, true);
    return item;
  }

  std::unique_ptr<vxtest::FakeOpenVR> m_openvr;
};

TEST_F(ImageRenderTest, TheDesktopDrawsNothingAndMovesNoBox) {
  ImageRenderItemPtr item = Slide();
  Render().Update(0.016f);
  EXPECT_TRUE(Renderer().GetVertices().empty());
  EXPECT_EQ(item->GetGrabBox()->position, glm::vec3(0.0f));
  EXPECT_EQ(item->GetGrabBox()->size, glm::vec3(0.0f));
}

TEST_F(ImageRenderTest, TheHeadsetDrawsTheQuadItsFrameAndPlacesTheBox) {
  EnterHeadset();
  ImageRenderItemPtr item = Slide();
  auto hidden = Item(1);
  hidden->SetTexture(nullptr, glm::vec2(1.0f));
  Render().AddImage(hidden);  // group 1 is not shown
  auto unsized = Item(0);
  Render().AddImage(unsized);  // no size: no quad
  Render().Update(0.016f);
  glm::vec3 c[4];
  ASSERT_TRUE(item->GetCorners(c));
  const auto& vertices = Renderer().GetVertices();
  // The quad takes three vertices and the highlight frame eight, two ends for each of its four
  // lines. The hidden image and the one without a size add nothing.
  ASSERT_EQ(vertices.size(), 3u + 8u);
  // Three corners are enough for the quad, as the fourth is c[1] + c[2] - c[0].
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vertices[static_cast<size_t>(i)].position, c[i]);
  ASSERT_EQ(Renderer().GetPlanes().size(), 3u);
  EXPECT_EQ(Renderer().GetPlanes()[0].texture, item->GetTexture());
  // Corner indices of the frame's lines in pairs: 0-1 and 2-3 run along the width, 0-2 and 1-3
  // along the height.
  const int frame[8] = {0, 1, 0, 2, 2, 3, 1, 3};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(vertices[3 + i].position, c[frame[i]]) << i;
    EXPECT_EQ(vertices[3 + i].color[1], 153);
  }
  EXPECT_EQ(Renderer().GetGlowLines().size(), 8u);
  const InteractiveBox& box = *item->GetGrabBox();
  EXPECT_EQ(box.position, c[0]);
  EXPECT_NEAR(box.size.x, 0.1f, 1e-6f);
  EXPECT_NEAR(box.size.y, -0.05f + 0.02f, 1e-6f);
  EXPECT_NEAR(box.size.z, 0.1f, 1e-6f);

  // Drawn on EGL, looking along +Y at the quad (it lies in the X-Z plane,
  // 1 x 0.5 units): red on the left half, blue on the right, the orange
  // frame around it, against numpy's projection of the corners.
  QX::Camera camera;
  vxtest::LookAtOrigin(camera, glm::vec3(0.0f, -1.0f, 0.0f));
  camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
  camera.LookAt(glm::vec3(0.0f));
  camera.UpdateView();
  Renderer().Clear(false);
  // At scale 10 the quad starts 0.1 further along y and 1.0 lower than the position. This position
  // therefore puts it at y = 0 with z from -0.25 to 0.25, centred in the camera's view.
  item->SetPosition(-glm::vec3(0.0f, 0.1f, 0.0f) + glm::vec3(0.0f, 0.0f, 0.75f));
  Render().Update(0.016f);
  constexpr int kSide = 256;
  QX::FBO target;
  vxtest::BindClearedTarget(target, kSide);
  Renderer().Draw(&camera);
  std::vector<uint8_t> pixels(kSide * kSide * 4);
  glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  QX::FBO::BindDefault();
  // The shared context goes on to later tests as the draw found it.
  glUseProgram(0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  // The corners are read again because the image has moved since the first reading.
  ASSERT_TRUE(item->GetCorners(c));
  std::ostringstream corners;
  for (const glm::vec3& corner : c) corners << corner.x << ' ' << corner.y << ' ' << corner.z << ' ';
  const auto expected = vxtest::RunPython(R"(
import sys
import numpy as np
c = np.array([float(v) for v in sys.argv[1].split()]).reshape(4, 3)
eye = np.array([0.0, -1.0, 0.0]); f = 1 / np.tan(np.radians(30))
def pixel(p):  # camera right +x, up +z, looking +y; 256 x 256 target
    d = p - eye
    return (d[0] / d[1] * f + 1) * 128, (d[2] / d[1] * f + 1) * 128
(x0, z0), (x1, _), (_, z1) = pixel(c[0]), pixel(c[1]), pixel(c[2])
lo, hi = min(z0, z1), max(z0, z1)
# Sample points well inside each half and outside the frame.
print("red", int((x0 * 3 + x1) / 4), int((lo + hi) / 2))
print("blue", int((x0 + 3 * x1) / 4), int((lo + hi) / 2))
print("outside", int(x0) - 6, int((lo + hi) / 2))
print("left", int(round(x0)), int((lo + hi) / 2))
)",
                                          {corners.str()});
  ASSERT_EQ(expected.exitCode, 0) << expected.output;
  std::istringstream lines(expected.output);
  std::string name;
  int x = 0, y = 0;
  // glReadPixels returns the bottom row first, so y counts upwards here just as z does in the
  // script, and no flip is needed.
  auto at = [&](int px, int py) {
    const uint8_t* p = &pixels[static_cast<size_t>(py * kSide + px) * 4];
    return glm::ivec3(p[0], p[1], p[2]);
  };
  while (lines >> name >> x >> y) {
    SCOPED_TRACE(name);
    // The margin of 8 columns keeps the search one pixel to either side of the edge inside the
    // buffer.
    ASSERT_TRUE(x >= 8 && x < kSide - 8 && y >= 0 && y < kSide);
    const glm::ivec3 p = at(x, y);
    if (name == "red") {
      EXPECT_TRUE(p.r > 200 && p.g < 60 && p.b < 60) << p.r << ' ' << p.g << ' ' << p.b;
    } else if (name == "blue") {
      EXPECT_TRUE(p.b > 200 && p.r < 60 && p.g < 60) << p.r << ' ' << p.g << ' ' << p.b;
    } else if (name == "outside") {
      EXPECT_EQ(p, glm::ivec3(0));
    } else {
      // The frame's edge: some orange within a pixel of the quad's left side.
      bool orange = false;
      for (int dx = -1; dx <= 1; ++dx) {
        const glm::ivec3 q = at(x + dx, y);
        // Orange needs some green between the red and the blue. The slide's pure red has no green,
        // so it cannot pass for the frame.
        orange = orange || (q.r > 150 && q.g > 60 && q.g < q.r && q.b < q.g);
      }
      EXPECT_TRUE(orange);
    }
  }
}

}  // namespace

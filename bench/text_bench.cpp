// Text per frame. Cached: 500 labels of 40 characters queued every frame
// (CPU only: the batch is emptied, not drawn), against the floor of hashing
// the same bytes with XXH32 and copying the same quads. Miss: laying out a
// 40-character string in a style never seen (every glyph rasterised and
// uploaded), against FreeType loading and rendering the same glyphs plus one
// glTexSubImage2D each.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/headlessgl.h"
#include "qxframework/qxtextengine/glyphatlas.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtextengine/textpipeline.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace {

constexpr int kLabels = 500;
constexpr int kLength = 40;
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kMissText = "The quick brown fox jumps over 1234567890";

std::vector<std::string> Labels() {
  std::vector<std::string> labels;
  for (int i = 0; i < kLabels; ++i) {
    char text[kLength + 1];
    std::snprintf(text, sizeof text, "Label %03d: volume %05d at 0.%04d mm scale", i, i * 37, i * 13);
    labels.emplace_back(text, kLength);
  }
  return labels;
}

bool SetUpEngine() {
  if (!Platform::MakeHeadlessGLContextCurrent()) return false;
  TextEngine& engine = TextEngine::GetInstance();
  if (engine.GetTypefaceCount() == 0) {
    TextEngine::Typeface sans;
    sans.paths[0] = kFont;
    engine.Init({sans});
    engine.AddStyle("Regular", 12, 0, 0);
    engine.SetDPI(92, 92);
    engine.SetViewportSize({1920, 1080});
  }
  return true;
}

void BM_CachedLabels(benchmark::State& state) {
  if (!SetUpEngine()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  TextEngine& engine = TextEngine::GetInstance();
  const std::vector<std::string> labels = Labels();
  const glm::ivec4 white{255, 255, 255, 255};
  for (int i = 0; i < kLabels; ++i) engine.DrawText(labels[static_cast<size_t>(i)], white, 0, {10, 10.0f + i}, 0, false);
  engine.GetBatch()->Clear();
  for (auto _ : state) {
    for (int i = 0; i < kLabels; ++i) {
      engine.DrawText(labels[static_cast<size_t>(i)], white, 0, {10, 10.0f + i}, GlyphBatch::LEFT, false);
    }
    engine.Render();  // no shader: emptied without drawing
  }
  state.counters["labels"] = kLabels;
}
BENCHMARK(BM_CachedLabels)->Unit(benchmark::kMillisecond);

// The floor: hash each label's bytes and copy its quads.
void BM_CachedLabelsFloor(benchmark::State& state) {
  const std::vector<std::string> labels = Labels();
  std::vector<GlyphVertex> quads(kLength * 4);
  std::vector<GlyphVertex> batch(GlyphBatch::kMaxQuads * 4);
  size_t used = 0;
  for (auto _ : state) {
    uint32_t keys = 0;
    for (const std::string& label : labels) {
      keys ^= XXH32(label.data(), label.size(), 0);
      if (used + quads.size() > batch.size()) used = 0;
      std::memcpy(&batch[used], quads.data(), quads.size() * sizeof(GlyphVertex));
      used += quads.size();
    }
    benchmark::DoNotOptimize(keys);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CachedLabelsFloor)->Unit(benchmark::kMillisecond);

// A new style each time, so every glyph of the string is a miss.
void BM_MissPath(benchmark::State& state) {
  if (!SetUpEngine()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  TextEngine& engine = TextEngine::GetInstance();
  const std::string text = kMissText;
  int round = 0;
  for (auto _ : state) {
    const int style = engine.AddStyle("miss" + std::to_string(round++), 12, 0, 0);
    benchmark::DoNotOptimize(
        engine.GetPipeline()->GetGlyphRun(text, {255, 255, 255, 255}, style, 92, 92, false, false, false).data());
  }
  glFinish();
}
BENCHMARK(BM_MissPath)->Unit(benchmark::kMicrosecond);

// The floor: FreeType's own load and render of the same glyphs, one
// sub-image upload each.
void BM_MissPathFloor(benchmark::State& state) {
  if (!Platform::MakeHeadlessGLContextCurrent()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, kFont, 0, &face) != 0) {
    state.SkipWithError("no font");
    return;
  }
  FT_Set_Char_Size(face, 0, 12 * 64, 92, 92);
  std::vector<FT_UInt> glyphs;
  for (const char* c = kMissText; *c; ++c) glyphs.push_back(FT_Get_Char_Index(face, static_cast<FT_ULong>(*c)));
  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  texture->Bind(0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, 1024, 1024, 0, GL_RG, GL_UNSIGNED_BYTE, nullptr);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  std::vector<unsigned char> staging(131072);
  int x = 0;
  for (auto _ : state) {
    for (FT_UInt glyph : glyphs) {
      FT_Load_Glyph(face, glyph, FT_LOAD_NO_BITMAP);
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      for (unsigned r = 0; r < bitmap.rows; ++r) {
        for (unsigned c = 0; c < bitmap.width; ++c) {
          staging[(r * bitmap.width + c) * 2] = staging[(r * bitmap.width + c) * 2 + 1] = bitmap.buffer[r * bitmap.pitch + c];
        }
      }
      if (bitmap.width > 0 && bitmap.rows > 0) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, x, 3, static_cast<GLsizei>(bitmap.width), static_cast<GLsizei>(bitmap.rows),
                        GL_RG, GL_UNSIGNED_BYTE, staging.data());
      }
      x = (x + 20) % 1000;
    }
  }
  glFinish();
  texture->Unbind();
  texture.reset();
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}
BENCHMARK(BM_MissPathFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

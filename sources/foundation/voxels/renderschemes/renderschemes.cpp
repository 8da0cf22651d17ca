// The render catalogue and the render-scheme state of one project.
#include "foundation/voxels/renderschemes/renderschemes.h"

#include <json/value.h>

#include "foundation/voxels/renderschemes/schemefile.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxtexture/qxtexture.h"

// Keeps one shared list of renders and lets each project work on its own copy. OpenSchemeFile
// parses the scheme text into the shared list and rebuilds its variants; the constructor then
// copies that list with the palette containers, so the list must be filled first. Later switches
// act on the copy, and moving to another render normally hands over the sliders and options of the
// one being left.
const std::string RenderSchemes::k_transferFunctionPaletteID = "transfer";

std::vector<RenderSchemes::Render>& RenderSchemes::GetRenders() {
  static std::vector<Render> renders;
  return renders;
}

void RenderSchemes::OpenSchemeFile(const char* path) {
  LogMessage(LOG_INFO, "Reading SchemeFile: %s", path);
  const QX::FileHandle file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::Resources);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", path);
    return;
  }
  std::vector<Render::Option> globalOptions;
  if (!RenderSchemeFile::Parse(file.ReadAll(), path, GetRenders(), globalOptions)) return;
  // Renders of an earlier call are compiled again, with this file's globals.
  for (Render& render : GetRenders()) render.Reload(globalOptions);
  LoadColorMaps();
}

void RenderSchemes::ReleasePrograms() {
  for (Render& render : GetRenders()) render.ReleasePrograms();
}

RenderSchemes::RenderSchemes()
    : m_renders(GetRenders()),
      m_paletteTextures(GetPalettes()),
      m_paletteRasters(GetPaletteRaster()),
      m_paletteIDs(GetOldPalettes()) {
  // The index already starts at 0, so this takes the carry-over path with render 0 as both source
  // and target.
  if (!m_renders.empty()) ActivateRender(0, false);
  m_currentPaletteID.clear();
  // The palette framebuffer gets its size from the first added palette: an
  // empty framebuffer is incomplete and would only log an error here.
}

RenderSchemes::~RenderSchemes() = default;

void RenderSchemes::ActivateRender(int index, bool keepState) {
  if (index < 0 || index >= GetRenderCount()) return;
  if (keepState || !GetCurrentRender()) {
    m_currentRenderID = index;
    m_renders[index].ActivateVariant();
    return;
  }
  Render& previous = *GetCurrentRender();
  const Json::Value sliders = previous.Serialize();
  std::map<std::string, bool> options;
  // Options that are off are recorded too, so the next render also switches them off instead of
  // keeping its own setting.
  for (const Render::Option& option : previous.m_options) options[option.name] = previous.IsOptionEnabled(option.name);

  m_currentRenderID = index;
  Render& next = m_renders[index];
  next.ApplySliders(sliders);
  // The map yields names in ascending order, so an option enabled later can switch off an earlier
  // one that its rule forbids.
  for (const auto& [name, on] : options) next.EnableOption(name, on, true);
  next.ActivateVariant();
}

void RenderSchemes::IncreaseCurrentRender() {
  const int count = GetRenderCount();
  if (count == 0) return;
  ActivateRender((m_currentRenderID + 1) % count, false);
}

void RenderSchemes::DecreaseCurrentRender() {
  const int count = GetRenderCount();
  if (count == 0) return;
  // Adding count keeps the dividend from going negative: with 4 renders, index 0 gives (0 - 1 + 4)
  // % 4 = 3, whereas -1 % 4 is -1, which ActivateRender ignores.
  ActivateRender((m_currentRenderID - 1 + count) % count, false);
}

void RenderSchemes::SetCurrentRenderID(int index) {
  if (index < 0 || index >= GetRenderCount()) return;
  m_currentRenderID = index;
}

RenderSchemes::Render* RenderSchemes::GetCurrentRender() { return GetRender(m_currentRenderID); }

RenderSchemes::Render* RenderSchemes::GetRender(int index) {
  if (index < 0 || index >= GetRenderCount()) return nullptr;
  // Points into m_renders, so the pointer is valid only while that vector is not resized.
  return &m_renders[index];
}

RenderSchemes::Render* RenderSchemes::GetSliceRender() { return GetRender(3); }

void RenderSchemes::ApplyCurrentRender() {
  if (Render* render = GetCurrentRender()) render->Apply();
}

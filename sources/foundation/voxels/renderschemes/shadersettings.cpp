// The render-scheme state of one preset in the project's metadata, and
// palette selection by id.
//
// Keys are "<experiment>::<body>", the body ending in the preset number for
// presets from 1 on. Values: strings and point lists in the serialiser's
// encoding, the legacy palette number as four raw bytes, slider values as
// the texts of Render::ToMap.
#include <epoxy/gl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace {

using Render = RenderSchemes::Render;

// The stored number that selects the transfer function instead of a numbered palette.
constexpr int32_t kLegacyTransferPalette = -2;

// Preset 0 and negative numbers give no suffix, so their keys read "palette", while preset 3 gives
// "palette3".
std::string PresetSuffix(int preset) { return preset >= 1 ? std::to_string(preset) : std::string(); }

// Splits at every single blank, keeping empty pieces.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
  // "A B " gives "A", "B" and an empty piece, and an empty text gives one empty piece. The result
  // therefore has at least one element, and the loader can use the count to tell a float from a
  // vector.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t blank = text.find(' ', start);
    pieces.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return pieces;
    start = blank + 1;
  }
}

// std::stof without the process locale: leading white space skipped, the
// longest number read; none throws std::invalid_argument, one beyond the
// float range std::out_of_range.
float StringToFloat(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  while (first != last && std::isspace(static_cast<unsigned char>(*first))) ++first;
  // std::from_chars accepts a minus sign but no plus sign, so one plus is skipped by hand. A plus
  // followed by a minus is left in place, which makes "+-1" fail as it does with std::stof.
  if (first != last && *first == '+' && first + 1 != last && first[1] != '-') ++first;
  float value = 0.0f;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc::invalid_argument) throw std::invalid_argument("stof");
  if (error == std::errc::result_out_of_range) throw std::out_of_range("stof");
  return value;
}

// Stores a value written by fill into a growable memory file.
template <typename Fill>
std::string Encoded(Fill fill) {
  // The bytes are copied out with their explicit size before the file handle goes out of scope, so
  // zero bytes inside the encoding are kept.
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialiser serialiser(file, true, false);
  fill(serialiser);
  return std::string(file.GetPointerConst(), file.GetSize());
}

// The counterpart of Encoded. The file is given a pointer into bytes, so bytes must stay unchanged
// until read has returned.
template <typename Read>
void Decode(const std::string& bytes, Read read) {
  QX::FileHandle file(new MemoryFileNoCopy(bytes.data(), bytes.size()));
  QX::Serialiser serialiser(file, false, true);
  read(serialiser);
}

template <typename P>
bool HasUniform(std::vector<P>& list, const std::string& uniform) {
  for (const P& p : list) {
    if (p.uniform == uniform) return true;
  }
  return false;
}

// Writes to each parameter with this uniform, not just the first. The values must be at least as
// many as the parameter has components; LoadShaderSettings sees to that by comparing the count
// with the list before it keeps a slider.
template <typename P>
void AssignUniform(std::vector<P>& list, const std::string& uniform, const std::vector<float>& values) {
  for (P& p : list) {
    if (p.uniform != uniform) continue;
    if constexpr (std::is_same_v<P, RenderSchemes::FloatParameter>) {
      p.value = values[0];
    } else {
      for (int i = 0; i < p.value.length(); ++i) p.value[i] = values[static_cast<size_t>(i)];
    }
  }
}

// What one render's keys say, read before anything is applied.
struct RenderSettings {
  // Unset means that no options entry was stored, and the render's options are then left alone. An
  // entry that is stored, even an empty one, first switches the render's options off.
  std::optional<std::vector<std::string>> options;
  std::vector<std::pair<std::string, std::vector<float>>> sliders;  // uniform, 1 to 4 values
};

}  // namespace

// Writes the state key by key: active render, palette id, transfer function points, then the
// options and sliders of each render. It stops at the first key that the database refuses, logs
// its name and returns false. The keys must stay in step with those in LoadShaderSettings and
// HasShaderSettings.
bool RenderSchemes::SaveShaderSettings(ProjectIO::Project& project, int preset) {
  if (!GetCurrentRender()) {
    LOG_WITH_POSITION(LOG_ERROR, "Render settings not saved: there is no render.");
    return false;
  }
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  const std::string experiment = db.GetCurrentExperiment();
  const std::string suffix = PresetSuffix(preset);
  const auto key = [&](const std::string& body) { return ProjectIO::DBAccessor::MakeKey(experiment, body); };
  const auto refused = [&](const std::string& what) {
    LOG_WITH_POSITION(LOG_ERROR, "Render settings not saved: the project database refused %s.", what.c_str());
    return false;
  };

  if (!db.PutString(key("activeRenderer" + suffix), GetCurrentRender()->GetName())) return refused("activeRenderer");
  if (!db.PutString(key("paletteHash" + suffix), m_currentPaletteID)) return refused("paletteHash");

  // A colour point is packed as position in x and red, green, blue in y, z and w. The loader
  // unpacks it in the same order.
  std::vector<glm::vec4> colours;
  for (const auto& [position, colour] : m_transferFunction.GetColorPoints()) {
    colours.emplace_back(position, colour.r, colour.g, colour.b);
  }
  std::vector<glm::vec2> opacities;
  for (const auto& [position, opacity] : m_transferFunction.GetOpacityPoints()) {
    opacities.emplace_back(position, opacity);
  }
  const std::string colourBytes = Encoded([&](QX::Serialiser& s) { QXSerialisation::WriteVec4List(s, colours); });
  if (!db.Put(key("transferFunctionColors" + suffix).c_str(), colourBytes)) return refused("transferFunctionColors");
  const std::string opacityBytes = Encoded([&](QX::Serialiser& s) { QXSerialisation::WriteVec2List(s, opacities); });
  if (!db.Put(key("transferFunctionOpacity" + suffix).c_str(), opacityBytes)) {
    return refused("transferFunctionOpacity");
  }

  for (const Render& render : m_renders) {
    const std::string body = "renders" + suffix + "::" + render.GetName() + "::";
    std::string options;
    // Each name is followed by a blank, so the text ends in one and splits into a last empty piece
    // on loading.
    for (const std::string& name : render.EnabledOptionNames()) options += name + " ";
    if (!db.PutString(key(body + "enabledOptions"), options)) return refused(body + "enabledOptions");
    // The uniform's name becomes the last part of the key, which is how the loader finds the
    // parameter again.
    for (const auto& [uniform, text] : render.ToMap()) {
      if (!db.PutString(key(body + uniform), text)) return refused(body + uniform);
    }
  }
  return true;
}

// True when the preset has an entry for some render or a non-empty active render name. The "::"
// that closes the prefix keeps presets apart: "renders1::" does not match the keys of preset 12,
// which begin with "renders12::".
bool RenderSchemes::HasShaderSettings(ProjectIO::Project& project, int preset) {
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  const std::string prefix =
      ProjectIO::DBAccessor::MakeKey(db.GetCurrentExperiment(), "renders" + PresetSuffix(preset) + "::");
  std::vector<std::pair<std::string, std::string>> entries;
  db.GetStringsWithPrefix(prefix, entries);
  return !entries.empty() ||
         !db.GetValueOrDefault(ProjectIO::DBAccessor::MakeKey(db.GetCurrentExperiment(),
                                                              "activeRenderer" + PresetSuffix(preset)),
                               std::string())
              .empty();
}

// Works in two passes. The first reads the entries and converts them into local values; the second
// applies them. StringToFloat can throw on a damaged slider text, and because this happens in the
// first pass, neither the palette, the transfer function nor the renders have been touched by
// then.
void RenderSchemes::LoadShaderSettings(ProjectIO::Project& project, int preset) {
  if (m_renders.empty()) return;
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  const std::string experiment = db.GetCurrentExperiment();
  const std::string suffix = PresetSuffix(preset);
  const auto key = [&](const std::string& body) { return ProjectIO::DBAccessor::MakeKey(experiment, body); };

  // The palette: the legacy number first, a stored id overrides it.
  std::optional<std::string> palette;
  std::string bytes;
  if (db.Get(key("palette" + suffix).c_str(), bytes)) {
    // Starts as a number that is neither a palette nor the transfer function, so a value that is
    // cut short falls through both branches below and the palette is kept.
    int32_t number = -3;
    if (bytes.size() >= 4) {
      // Copied byte by byte because the string's data need not be aligned for an int32_t. The
      // number is taken in the machine's own byte order.
      std::memcpy(&number, bytes.data(), 4);
    } else {
      LOG_WITH_POSITION(LOG_WARNING, "The stored palette number is cut short; the palette is kept.");
    }
    if (number >= 0) {
      const auto found = m_paletteIDs.find(number);
      if (found != m_paletteIDs.end()) {
        palette = found->second;
      } else {
        LOG_WITH_POSITION(LOG_WARNING, "The stored palette number %d names no palette; the palette is kept.", number);
      }
    } else if (number == kLegacyTransferPalette) {
      palette = k_transferFunctionPaletteID;
    }
  }
  const std::string paletteHash = db.GetString(key("paletteHash" + suffix), "");
  // An empty id counts as not stored and leaves the choice made from the legacy number.
  if (!paletteHash.empty()) palette = paletteHash;

  // These stay empty when their keys are absent. The transfer function is replaced further down in
  // either case.
  std::vector<glm::vec4> colours;
  std::vector<glm::vec2> opacities;
  if (db.Get(key("transferFunctionColors" + suffix).c_str(), bytes)) {
    Decode(bytes, [&](QX::Serialiser& s) { QXSerialisation::ReadVec4List(s, colours); });
  }
  if (db.Get(key("transferFunctionOpacity" + suffix).c_str(), bytes)) {
    Decode(bytes, [&](QX::Serialiser& s) { QXSerialisation::ReadVec2List(s, opacities); });
  }

  std::vector<RenderSettings> settings(m_renders.size());
  for (size_t index = 0; index < m_renders.size(); ++index) {
    Render& render = m_renders[index];
    std::vector<std::pair<std::string, std::string>> entries;
    db.GetStringsWithPrefix(key("renders" + suffix + "::" + render.GetName() + "::"), entries);
    for (const auto& [entryKey, value] : entries) {
      // Takes what follows the last colon, so a key ending in "::Volume::gamma" gives "gamma".
      const size_t colon = entryKey.rfind(':');
      const std::string name = colon == std::string::npos ? entryKey : entryKey.substr(colon + 1);
      const std::vector<std::string> pieces = SplitAtBlanks(value);
      if (name == "enabledOptions") {
        settings[index].options = pieces;
        continue;
      }
      const size_t count = pieces.size();
      // The number of pieces must fit the type of the parameter: "1 2 3" is used for a vec3
      // uniform but passed over if the uniform is only a float. The name is looked up in the one
      // list that fits the count.
      const bool used = (count == 1 && HasUniform(render.m_floatParameters, name)) ||
                        (count == 2 && HasUniform(render.m_vect2Parameters, name)) ||
                        (count == 3 && HasUniform(render.m_vect3Parameters, name)) ||
                        (count == 4 && HasUniform(render.m_vect4Parameters, name));
      // Entries without a fitting parameter are left before conversion, so their text cannot make
      // StringToFloat throw.
      if (!used) continue;
      std::vector<float> values;
      for (const std::string& piece : pieces) values.push_back(StringToFloat(piece));
      // "nan" and "inf" read as numbers, but no shader may receive them:
      // the slider keeps its value.
      if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
        LOG_WITH_POSITION(LOG_WARNING,
                          "The stored slider %s of render %s is not a finite number; it keeps its value.",
                          name.c_str(), render.GetName().c_str());
        continue;
      }
      settings[index].sliders.emplace_back(name, std::move(values));
    }
  }
  const std::string active = db.GetString(key("activeRenderer" + suffix), "");

  // Everything was read: apply it.
  if (palette) {
    // The transfer function is not among the textures that SelectPalette looks up, so only the id
    // is set here.
    if (*palette == k_transferFunctionPaletteID) {
      m_currentPaletteID = k_transferFunctionPaletteID;
    } else {
      SelectPalette(*palette);
    }
  }
  std::vector<TransferFunction::ColorPoint> colourPoints;
  for (const glm::vec4& c : colours) colourPoints.emplace_back(c.x, glm::vec3(c.y, c.z, c.w));
  std::vector<TransferFunction::OpacityPoint> opacityPoints;
  for (const glm::vec2& o : opacities) opacityPoints.emplace_back(o.x, o.y);
  // The constructor builds the table from the points. With both lists empty, each row comes out as
  // opaque white, because Rebuild falls back to 255 for each component.
  m_transferFunction = TransferFunction(colourPoints, opacityPoints);

  for (size_t index = 0; index < m_renders.size(); ++index) {
    Render& render = m_renders[index];
    const RenderSettings& stored = settings[index];
    if (stored.options) {
      // The loop runs over a copy, so it does not depend on what EnableOption does to the render.
      // The render's options are switched off before the stored ones are switched on; otherwise
      // options enabled now but absent from the preset could remain.
      const std::vector<Render::Option> own = render.m_options;
      for (const Render::Option& option : own) render.EnableOption(option.name, false, false);
      for (const std::string& name : *stored.options) render.EnableOption(name, true, false);
    }
    for (const auto& [uniform, values] : stored.sliders) {
      // The size picks the same list that the count picked while reading. Only one to four values
      // are ever kept, so the default case means four.
      switch (values.size()) {
        case 1: AssignUniform(render.m_floatParameters, uniform, values); break;
        case 2: AssignUniform(render.m_vect2Parameters, uniform, values); break;
        case 3: AssignUniform(render.m_vect3Parameters, uniform, values); break;
        default: AssignUniform(render.m_vect4Parameters, uniform, values); break;
      }
    }
  }

  // Renders are activated after their options and sliders are in place. The search does not stop
  // at a match, so with equal names the last one stays active. If the name is missing or unknown,
  // the first render is activated; the list was found not to be empty at the start.
  bool matched = false;
  for (int index = 0; index < GetRenderCount(); ++index) {
    if (m_renders[static_cast<size_t>(index)].GetName() != active) continue;
    ActivateRender(index, true);
    matched = true;
  }
  if (!matched) ActivateRender(0, true);
}

// Makes a loaded palette current and reads its pixels back from GL into m_paletteRaster, so a
// current GL context is needed. For an id that is unknown or has no texture it returns false and
// changes neither the id nor the raster.
bool RenderSchemes::SelectPalette(const std::string& id) {
  const auto found = m_paletteTextures.find(id);
  if (found == m_paletteTextures.end() || !found->second) {
    LOG_WITH_POSITION(LOG_WARNING, "Palette %s is not loaded; the current palette is kept.", id.c_str());
    return false;
  }
  const std::shared_ptr<QX::Texture>& texture = found->second;
  // The size queries and the read below work on the texture bound to GL_TEXTURE_2D, so binding has
  // to come first.
  texture->Bind(0);
  GLint width = 0;
  GLint height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  Raster pixels = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(std::max(width, 0), std::max(height, 0), 1));
  if (pixels.GetDataSize() > 0) {
    GLint alignment = 4;
    // The pack alignment is global GL state, so the former value is saved and put back for other
    // code that reads pixels.
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);  // RGBA8 rows are whole words, as the raster's
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.GetScanLinePtr(0, 0));
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  }
  texture->Unbind();
  // The id and the raster are set together after the read, so that they describe the same palette.
  m_currentPaletteID = id;
  m_paletteRaster = pixels;
  return true;
}

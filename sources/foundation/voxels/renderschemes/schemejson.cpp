// The render-scheme state as JSON (settings files, cards, shared sessions),
// and the channel switch that shares one render's sliders.
//
// Documents from outside (other users, imported files) are checked whole
// before anything is applied, so a bad one leaves the state as it was.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "core/core.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"

namespace {

using Render = RenderSchemes::Render;

// The brightness of a hidden channel.
constexpr float kHiddenBrightness = -19.0f;

// Throws through Json::throwLogicError at the first member of the wrong type and changes nothing
// itself. Absent members read as null and pass, so a document may carry only a part of the state.
// Deserialize relies on this check when it later calls asString on options and on the active
// render's name.
void CheckDocument(const Json::Value& document) {
  if (!document.isObject()) Json::throwLogicError("a render-scheme document must be an object");
  const Json::Value& active = document["ActiveRenderer"];
  if (!active.isNull() && !active.isString()) Json::throwLogicError("\"ActiveRenderer\" must be a string");
  const Json::Value& palette = document["Palette"];
  if (!palette.isNull() && !palette.isString() && !palette.isInt()) {
    Json::throwLogicError("\"Palette\" must be a palette id or a palette number");
  }
  const Json::Value& renders = document["Renders"];
  if (renders.isNull()) return;
  if (!renders.isObject()) Json::throwLogicError("\"Renders\" must be an object");
  for (const std::string& name : renders.getMemberNames()) {
    const Json::Value& render = renders[name];
    if (!render.isObject()) Json::throwLogicError("render " + name + " must be an object");
    Render::CheckSliders(render["Sliders"]);
    const Json::Value& options = render["EnabledOptions"];
    if (options.isNull()) continue;
    if (!options.isArray()) Json::throwLogicError("\"EnabledOptions\" of " + name + " must be an array");
    for (const Json::Value& option : options) {
      if (!option.isString()) Json::throwLogicError("\"EnabledOptions\" of " + name + " must hold strings");
    }
  }
}

}  // namespace

// Writes the shape that Deserialize reads: the active render's name, the palette id, and for each
// render its enabled options and sliders under its name. Renders are keyed by name, so two of the
// same name would share one member.
Json::Value RenderSchemes::Serialize() {
  Json::Value renders(Json::objectValue);
  for (const Render& render : m_renders) {
    Json::Value options(Json::arrayValue);
    for (const std::string& name : render.EnabledOptionNames()) options.append(name);
    Json::Value member(Json::objectValue);
    member["EnabledOptions"] = options;
    member["Sliders"] = render.Serialize();
    renders[render.GetName()] = member;
  }
  Json::Value document(Json::objectValue);
  const Render* current = GetCurrentRender();
  // An empty name stands for no current render. On reading, a name that matches no render leads to
  // the first one.
  document["ActiveRenderer"] = current ? current->GetName() : std::string();
  document["Palette"] = m_currentPaletteID;
  document["Renders"] = renders;
  return document;
}

// Takes either a JSON object or a string holding JSON text. Text that does not parse is logged and
// ignored, while a parsed document of the wrong shape makes CheckDocument throw. After that the
// palette, the state of each render and the active render are applied in this order.
void RenderSchemes::Deserialize(Json::Value document) {
  if (document.isString()) {
    const std::string text = document.asString();
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value parsed;
    std::string errors;
    if (!QX::ParseJson(builder, text, parsed, &errors)) {
      LOG_WITH_POSITION(LOG_WARNING, "Render settings not applied: the text is no JSON (%s).", errors.c_str());
      return;
    }
    document = std::move(parsed);
  }
  CheckDocument(document);

  const Json::Value& palette = document["Palette"];
  if (palette.isString()) {
    const std::string id = palette.asString();
    // An empty id clears only the stored id; no palette is looked up.
    if (id.empty()) {
      m_currentPaletteID.clear();
    } else if (id == k_transferFunctionPaletteID) {
      m_currentPaletteID = id;
      // The transfer function brings its own texture, so it is bound directly instead of being
      // looked up among the loaded palettes.
      m_transferFunction.BindTexture();
    } else {
      SelectPalette(id);
    }
  } else if (palette.isInt()) {
    // A document may give a number in place of an id; m_paletteIDs translates it.
    const auto found = m_paletteIDs.find(palette.asInt());
    if (found != m_paletteIDs.end()) {
      SelectPalette(found->second);
    } else {
      LOG_WITH_POSITION(LOG_WARNING, "Palette number %d names no palette; the current palette is kept.",
                        palette.asInt());
    }
  }

  const Json::Value& renders = document["Renders"];
  if (renders.isObject()) {
    for (const std::string& name : renders.getMemberNames()) {
      const Json::Value& member = renders[name];
      // Comparing sets makes order and repeats irrelevant: "B", "A", "A" matches a variant with
      // the options A and B. An absent list gives an empty set, which matches a variant without
      // options.
      std::set<std::string> wanted;
      for (const Json::Value& option : member["EnabledOptions"]) wanted.insert(option.asString());
      for (Render& render : m_renders) {
        if (render.GetName() != name) continue;
        render.ApplySliders(member["Sliders"]);
        // If several variants have the wanted options, the last one wins. If none has them, the
        // active variant stays, though the sliders above have been applied.
        int match = -1;
        for (int v = 0; v < render.GetVariantCount(); ++v) {
          std::set<std::string> names;
          for (const auto& [option, unused] : render.m_variants[static_cast<size_t>(v)].options) names.insert(option);
          if (names == wanted) match = v;
        }
        if (match >= 0) render.SetActiveVariant(match);
      }
    }
  }

  const std::string active = document["ActiveRenderer"].asString();
  // The first render is the fallback for a name that is absent or unknown.
  int index = 0;
  for (int i = 0; i < GetRenderCount(); ++i) {
    if (m_renders[static_cast<size_t>(i)].GetName() == active) {
      index = i;
      break;
    }
  }
  // True only when there are no renders at all, as index is otherwise within the list.
  if (index >= GetRenderCount()) return;
  // The document's own sliders and options of the render it activates were
  // applied above and stay: carrying the previous render's over them would
  // lose them. A document without that render's state activates it the way
  // switching renders does, with the previous render's look.
  const bool ownState =
      renders.isObject() && renders.isMember(m_renders[static_cast<size_t>(index)].GetName());
  ActivateRender(index, ownState);
}

// Shows or hides one channel by writing its brightness, then passes the new state on to the
// session and the project. Hiding writes kHiddenBrightness, and showing writes the value held in
// m_sliderValues. A negative channel is ignored.
void Render::ToggleIntensityByChannel(int channel, bool show, Core* core) {
  if (channel < 0) return;
  // Channels from 3 up share the fourth slot: channel 5 takes its value from slot 3 and goes to
  // the "Ch. 4" slider below.
  const int slot = std::min(channel, 3);
  const float value = show ? m_sliderValues[slot] : kHiddenBrightness;
  // Without COLORRGB, channel 0 is a single float slider. Otherwise channels 0 to 2 are components
  // of the vector slider of the same name, found in the last branch.
  if (!IsOptionEnabled("COLORRGB") && channel == 0) {
    if (FloatParameter* brightness = FindFloatParameter("Brightness")) brightness->value = value;
  } else if (channel > 2) {
    // The name has two blanks before "Ch."; the lookup text has to agree with the slider's name in
    // the scheme.
    if (FloatParameter* brightness = FindFloatParameter("Brightness  Ch. 4")) brightness->value = value;
  } else if (Vect3Parameter* brightness = FindVect3Parameter("Brightness")) {
    brightness->value[channel] = value;
  }

  // Serialised after the change, so that the text sent to the session carries the new brightness.
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), Serialize());
  if (!core) return;
  VoxelProject* project = core->GetCurrentProject();
  const NarrationPlayer* narration = core->GetNarrationPlayer();
  MultiplayerClient* client = core->GetMultiplayerClient();
  // While a narration is playing nothing is sent to the session, but the project's histogram and
  // colocalisation below are still computed anew.
  const bool playing = narration && narration->GetState() == NarrationPlayer::Playing;
  if (client && !playing) {
    if (project && project->GetIsAttached()) {
      client->UpdateAttachedShaderUniforms(text);
    } else {
      client->UpdateShaderUniforms(text);
    }
  }
  if (project) {
    project->CreateHistogram();
    project->CalculateColoc();
  }
}

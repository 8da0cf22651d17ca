// Render schemes: the renders a volume can be drawn with, read from
// "shaders/RenderSchemes.xml", with their sliders (parameters), switchable
// shader features (options), option rules and compiled shader variants; the
// palettes that colour a volume and the transfer function.
//
// OpenSchemeFile fills one process-wide catalogue at start-up: it reads the
// shader files of every allowed option combination of every render and loads
// the colour maps. A combination's GL program is built the first time it is
// used (the combinations double with every option, and most are never drawn). Each volume project then owns a RenderSchemes object,
// a copy of that catalogue: parameter values, options and the active render are
// per project, while the GL programs and colour-map textures are shared by all
// copies and live as long as the GL context.
//
// Threads: everything runs on the thread that owns the GL context; no locks.
// The catalogue is written only by OpenSchemeFile, before any project exists.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/transferfunction.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/qxshader.h"

namespace Json {
class Value;
}
namespace QX {
class Texture;
}
namespace ProjectIO {
class Project;
}
class Core;

// One slider of a render and the uniform that receives it. T is float or a
// glm vector; min, max and value are taken component by component.
template <typename T>
struct RenderParameter {
  RenderParameter() = default;
  explicit RenderParameter(std::string parameterName) : name(std::move(parameterName)) {}

  // The value the shader receives: value itself, exp(value) on a log scale,
  // and with unit also set the offset above exp(min) relative to the range,
  // at most exp(max).
  T GetValue() const;

  std::string name;
  std::string uniform;
  T value{};  // natural logarithm when logScale is set
  T min{};
  T max{};
  bool logScale = false;
  bool isDouble = false;
  bool unit = false;
  bool multiChannel = false;
  bool status = false;  // the active variant's program uses this parameter
};

template <>
float RenderParameter<float>::GetValue() const;

class RenderSchemes {
 public:
  using FloatParameter = RenderParameter<float>;

  class Render {
   public:
    using Vect2Parameter = RenderParameter<glm::vec2>;
    using Vect3Parameter = RenderParameter<glm::vec3>;
    using Vect4Parameter = RenderParameter<glm::vec4>;

    // A switchable feature. Global options of the scheme file fill only name
    // and defines; text, icon, hideif and addDivider are for the menus.
    struct Option {
      std::string name;
      std::string text;
      std::string icon;
      std::string defines;
      std::string hideif;
      std::string addDivider;
    };

    // With the option named condition on, every name of activated must be on
    // and every name of deactivated off.
    struct Rule {
      std::string condition;
      std::vector<std::string> activated;
      std::vector<std::string> deactivated;
    };

    // The sources of one option combination and, once built, its program.
    // Copies of a variant hold the same one, so they share the GL program.
    struct PendingProgram;

    // One option combination. Copies share the GL program. `shader` is filled
    // from `pending` on first use (GetShader, GetVariant).
    struct Variant {
      std::map<std::string, Option> options;
      mutable QX::Shader shader;
      std::shared_ptr<PendingProgram> pending;
    };

    Render();
    Render(const std::string& name, const std::string& fshader, const std::string& vshader,
           const std::string& defaultDefines);

    void SetOptionsAndRules(const std::vector<Option>& options, const std::map<std::string, Rule>& rules);
    std::string GetName() const { return m_name; }
    std::vector<Option>& GetOptions() { return m_options; }
    const std::map<std::string, Rule>& GetRules() const { return m_rules; }
    const std::string& GetFragmentShaderName() const { return m_fshader; }
    const std::string& GetVertexShaderName() const { return m_vshader; }
    const std::string& GetDefaultDefines() const { return m_defaultDefines; }

    std::vector<FloatParameter>& GetFloatVect() { return m_floatParameters; }
    std::vector<Vect2Parameter>& GetVect2() { return m_vect2Parameters; }
    std::vector<Vect3Parameter>& GetVect3() { return m_vect3Parameters; }
    std::vector<Vect4Parameter>& GetVect4() { return m_vect4Parameters; }

    // First parameter of that kind and name, or null.
    FloatParameter* FindFloatParameter(const std::string& name);
    Vect2Parameter* FindVect2Parameter(const std::string& name);
    Vect3Parameter* FindVect3Parameter(const std::string& name);
    Vect4Parameter* FindVect4Parameter(const std::string& name);

    // Makes the active variant's program current and uploads every parameter
    // whose uniform it has.
    void Apply();
    void ResetParametersStatus();
    // Marks the parameters of the kind matching glType that feed uniformName.
    void SetParametersStatusIfName(const char* uniformName, int glType);

    glm::vec4 GetSliderValues() const { return m_sliderValues; }
    void SetSliderValue(int index, float value);
    // Remembers the channel's brightness and RGBA thresholds (stored values).
    void SaveSliderValue(int channel);
    // On: restores the channel's remembered RGBA thresholds; off: both -4.
    void ToggleThresholdByChannel(int channel, bool on);
    // (low, high) of the data range the sliders make visible in one channel.
    glm::vec2 GetNativeThreshold(int channel, bool perChannel) const;
    // Four channels at once, clamped to [0, 1]; lanes from channelCount on are 0.
    std::pair<glm::vec4, glm::vec4> GetNativeThresholds(int channelCount) const;

    // Appends a variant for every subset of remaining the rules allow, each
    // with chosen added.
    void CompileVariants(std::vector<Option> chosen, std::vector<Option> remaining);
    // Rebuilds all variants from the render's options and globalOptions.
    void Reload(const std::vector<Option>& globalOptions);
    bool IsOptionEnabled(const std::string& name) const;
    // Switches to the variant that differs by that option; with applyRules,
    // first switches off the options the option's rule forbids.
    void EnableOption(const std::string& name, bool enable, bool applyRules);
    // Refreshes the parameters' status flags for the active variant.
    void ActivateVariant();
    void SetActiveVariant(int index);
    int GetActiveVariant() const { return m_activeVariant; }
    int GetVariantCount() const { return static_cast<int>(m_variants.size()); }
    // The variant with its program built.
    const Variant& GetVariant(int index) const;
    // The active variant's program, built on first use; null when the render
    // has no variant.
    QX::Shader* GetShader();

    // Slider document: raw slider value text by uniform name, numbers as %g.
    Json::Value Serialize() const;
    // Checks the whole document first (CheckSliders) and changes nothing
    // when it throws.
    void Deserialize(Json::Value sliders);
    // Throws the JSON library's type error unless sliders is an object (or
    // null) whose members are strings or numbers that read as finite floats.
    static void CheckSliders(const Json::Value& sliders);
    // Raw slider values as the metadata stores them: "%.5f" numbers joined
    // by one blank, by uniform name.
    std::map<std::string, std::string> ToMap() const;
    // Shows (the remembered brightness) or hides (-19) one channel's
    // brightness slider, then shares the render's sliders with the other
    // users of the session and asks for a new histogram and colocalisation.
    // Channels from 3 on are the fourth channel; negative ones change nothing.
    void ToggleIntensityByChannel(int channel, bool show, Core* core);

   private:
    friend class RenderSchemes;

    // Applies a slider document that needs no checks (made by Serialize).
    void ApplySliders(const Json::Value& sliders);
    // The names of the active variant's options, ascending.
    std::vector<std::string> EnabledOptionNames() const;
    // Builds the variant's program the first time (and again in another GL
    // context than the one it was built in); later calls only copy it into a
    // copy of the variant that has not seen it yet.
    static void BuildProgram(const Variant& variant);
    // Deletes the built programs of every variant (those of the current
    // context; others are forgotten); the next use builds them again.
    void ReleasePrograms();
    // The fragment-file suffix of one option combination.
    std::string VariantSuffix(const std::vector<Option>& chosen) const;
    // False when a rule forbids the combination.
    bool CombinationAllowed(const std::vector<Option>& chosen) const;

    std::vector<Variant> m_variants;
    int m_activeVariant = 0;
    std::string m_name;
    std::string m_defaultDefines;
    std::vector<Option> m_options;
    std::map<std::string, Rule> m_rules;
    std::string m_fshader;
    std::string m_vshader;
    std::vector<FloatParameter> m_floatParameters;
    std::vector<Vect2Parameter> m_vect2Parameters;
    std::vector<Vect3Parameter> m_vect3Parameters;
    std::vector<Vect4Parameter> m_vect4Parameters;
    glm::vec4 m_sliderValues{0.0f};
    glm::vec4 m_savedThresholdHigh{0.0f};
    glm::vec4 m_savedThresholdLow{0.0f};
  };

  // The palette id that selects the transfer function.
  static const std::string k_transferFunctionPaletteID;
  // Texture unit the volume shaders read the palette from (u_colormap).
  static constexpr int kPaletteTextureUnit = 5;
  // Folder below the user's Pictures location that holds user colour maps.
  static constexpr const char* kUserColorMapFolder = "VoxentaColorMaps";
  static constexpr int kBuiltInColorMapCount = 16;

  // Reads the scheme file into the catalogue, compiles every variant and
  // loads the colour maps. Start-up only, with the GL context current.
  static void OpenSchemeFile(const char* path);
  // Releases the catalogue's colour-map textures (shutdown, context current).
  static void Free();
  // Deletes the programs the catalogue's variants built in the current
  // context (shutdown, after every project copy of the catalogue is gone);
  // a later session builds them again in its own context.
  static void ReleasePrograms();
  // The catalogue's renders.
  static std::vector<Render>& GetRenders();

  RenderSchemes();
  RenderSchemes(const RenderSchemes&) = delete;
  RenderSchemes& operator=(const RenderSchemes&) = delete;
  ~RenderSchemes();

  // keepState false carries the active render's sliders and options over.
  void ActivateRender(int index, bool keepState);
  void IncreaseCurrentRender();
  void DecreaseCurrentRender();
  int GetCurrentRenderID() const { return m_currentRenderID; }
  // Stores the index only. Indices outside the render list are refused.
  void SetCurrentRenderID(int index);
  Render* GetCurrentRender();
  // Null for an index outside the render list.
  Render* GetRender(int index);
  int GetRenderCount() const { return static_cast<int>(m_renders.size()); }
  // The fourth render of the scheme file; null when the file has fewer.
  Render* GetSliceRender();
  void ApplyCurrentRender();

  // The state of one preset (0 and below share keys) in the project's
  // metadata: active render, palette, transfer function, and every render's
  // enabled options and sliders. Needs a render. Save answers false (and
  // logs) when the database refuses a write; it stops there.
  bool SaveShaderSettings(ProjectIO::Project& project, int preset);
  // Reads everything first, then applies it, so a damaged value throws (the
  // stream's std::runtime_error, std::invalid_argument or std::out_of_range
  // of a slider number) before anything changed. A palette that names no
  // loaded palette keeps the current one (logged).
  void LoadShaderSettings(ProjectIO::Project& project, int preset);
  // Whether the project's metadata holds render settings of that preset.
  static bool HasShaderSettings(ProjectIO::Project& project, int preset);

  // The scheme document: "ActiveRenderer", "Palette" and "Renders". Needs a render.
  Json::Value Serialize();
  // A scheme document, or a JSON string holding its text. Text that does
  // not parse changes nothing (logged). The document's shape is checked
  // before anything is applied: a wrong member type, a non-integral palette
  // number or a slider that is not a finite float throws the JSON library's
  // type error (Json::LogicError). A JSON string names a palette id, a
  // number a built-in palette; one that names nothing keeps the palette.
  // The active render keeps the sliders and options the document gives it;
  // when the document holds no member for it, it is activated as a render
  // switch does (the previous render's sliders and options carried over).
  void Deserialize(Json::Value document);

  // Palettes.
  void AddPalette(std::string& id, Raster& raster);
  void ApplyCurrentPalette();
  Raster GetRaster() const { return m_paletteRaster; }
  TransferFunction* GetTransferFunction() { return &m_transferFunction; }
  std::shared_ptr<QX::Texture> GetCurrentPalette() const;
  std::string GetCurrentPaletteID() const { return m_currentPaletteID; }
  int GetCurrentPaletteIDint() const;
  bool HasPalette(const std::string& id) const { return m_paletteTextures.count(id) != 0; }
  void NextPalette();
  void PreviousePalette();
  void SetCurrentPalette(int number);
  void SetCurrentPalette(const std::string& id);
  const std::map<std::string, std::shared_ptr<QX::Texture>>& GetPaletteTextures() const { return m_paletteTextures; }
  const std::map<std::string, Raster>& GetPaletteRasters() const { return m_paletteRasters; }
  const std::map<int, std::string>& GetPaletteIDs() const { return m_paletteIDs; }

 private:
  // The palette framebuffer with access to its colour texture.
  class PaletteFBO : public QX::FBO {
   public:
    std::shared_ptr<QX::Texture> GetColorTexture() const { return m_colorTexture; }
    bool IsInitialised() const { return m_name != kNoName; }
  };

  // Makes the palette with that id current and reads its texture back into
  // the palette raster. An id with no texture keeps the current palette and
  // is logged: false.
  bool SelectPalette(const std::string& id);

  static void LoadColorMaps();
  static void LoadBuiltInColorMaps();
  static void LoadUserColorMaps();

  int m_currentRenderID = 0;
  std::string m_currentPaletteID;
  Raster m_paletteRaster;
  std::string m_addedPaletteID;
  std::vector<Render> m_renders;
  std::map<std::string, std::shared_ptr<QX::Texture>> m_paletteTextures;
  std::map<std::string, Raster> m_paletteRasters;
  std::map<int, std::string> m_paletteIDs;
  TransferFunction m_transferFunction;
  PaletteFBO m_paletteFBO;
};

// The catalogue's palette containers, created on first use.
std::map<std::string, std::shared_ptr<QX::Texture>>& GetPalettes();
std::map<std::string, Raster>& GetPaletteRaster();
std::map<int, std::string>& GetOldPalettes();

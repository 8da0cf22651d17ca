// RenderSchemes::Render: parameters and their upload, channel memory, native
// thresholds, options, rules and shader variants, and the slider document.
#include "foundation/voxels/renderschemes/renderschemes.h"

#include <epoxy/gl.h>
#include <json/value.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxparameterreader.h"

namespace {

// Turns a slider position into the value the shader gets. A logarithmic slider holds the
// logarithm, so exp undoes it; with unit the result is rescaled so that lo gives 0 and hi gives 1.
// Example: lo 0, hi 2 and v 1 give (2.718 - 1) / (7.389 - 1), about 0.27.
float EffectiveValue(float v, float lo, float hi, bool logScale, bool unit) {
  if (!logScale) return v;
  if (!unit) return std::exp(v);
  const float expLo = std::exp(lo);
  const float expHi = std::exp(hi);
  // An empty range divides by zero; the limit then gives exp(hi).
  return std::min((std::exp(v) - expLo) / (expHi - expLo), expHi);
}

// Returns the first match or null. The pointer goes into the vector, so it must not be kept while
// parameters are added or removed.
template <typename P>
P* FindByName(std::vector<P>& list, const std::string& name) {
  for (P& parameter : list) {
    if (parameter.name == name) return &parameter;
  }
  return nullptr;
}

// Sets the flag and does not clear it for the others, so ResetParametersStatus has to run before a
// new round of marking.
template <typename P>
void MarkUniform(std::vector<P>& list, const char* uniformName) {
  for (P& parameter : list) {
    if (parameter.uniform == uniformName) parameter.status = true;
  }
}

// Compares option names and ignores the Option values, because EnableOption puts a blank Option
// into the set it looks for.
bool SameKeys(const std::map<std::string, RenderSchemes::Render::Option>& a,
              const std::map<std::string, RenderSchemes::Render::Option>& b) {
  // The sizes must match first: std::equal with three iterators reads as many elements from b as a
  // has.
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
}

// A slider number as a standard stream writes a float: %g, six digits, with
// "." whatever the process locale.
std::string FormatNumber(float value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof(text), static_cast<double>(value),
                                     std::chars_format::general, 6);
  // to_chars writes no terminating zero, so the end of the text is taken from written.ptr.
  // Examples: 0.1f gives "0.1" and 1234567 gives "1.23457e+06".
  return std::string(text, written.ptr);
}

// "%.5f", with "." whatever the process locale.
std::string FormatFixed5(float value) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof(text), static_cast<double>(value),
                                     std::chars_format::fixed, 5);
  // Only values beyond 1e58 do not fit; they are no slider values.
  if (written.ec != std::errc()) return "0.00000";
  return std::string(text, written.ptr);
}

// Writes the components with one space between them, the form that Pieces splits again. vec2(0, 1)
// gives "0 1" with FormatNumber and "0.00000 1.00000" with FormatFixed5.
template <typename V>
std::string JoinComponents(const V& value, std::string (*format)(float)) {
  std::string text;
  for (int i = 0; i < value.length(); ++i) text += (i ? " " : "") + format(value[i]);
  return text;
}

// Splits at white space; repeated blanks give no empty pieces, and blank text gives an empty list.
std::vector<std::string> Pieces(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> pieces;
  std::string piece;
  while (stream >> piece) pieces.push_back(piece);
  return pieces;
}

float ReadNumber(const std::string& text) {
  // The start value is the result for text from which Read sets nothing.
  float value = 0.0f;
  QX::ParameterReader(text).Read(value);
  return value;
}

// One bad component is enough to refuse the vector, so Apply uploads it whole or not at all.
template <typename V>
bool AllFinite(const V& value) {
  for (int i = 0; i < V::length(); ++i) {
    if (!std::isfinite(value[i])) return false;
  }
  return true;
}

constexpr const char* kColorRGB = "COLORRGB";
// Written to both thresholds of a channel that is switched off. It lies below the range 0 to 1, so
// with a plain scale the high threshold from GetNativeThresholds is clamped to 0.
constexpr float kThresholdOff = -4.0f;
// The faintest visible contribution, one step of a 16-bit value.
constexpr float kVisibleEpsilon = 0x1.0001p-16f;

}  // namespace

// A float has neither length() nor an index, so the general template below cannot serve it. The
// specialisation has to stand before the explicit instantiation of RenderParameter<float>.
template <>
float RenderParameter<float>::GetValue() const {
  return EffectiveValue(value, min, max, logScale, unit);
}

// Converts component by component, with the limits of the same component; the two scale flags
// apply to the whole vector.
template <typename T>
T RenderParameter<T>::GetValue() const {
  T result;
  for (int i = 0; i < T::length(); ++i) result[i] = EffectiveValue(value[i], min[i], max[i], logScale, unit);
  return result;
}

// GetValue is defined in this source file, so other translation units can link to it just for the
// types instantiated here. A new vector type needs its own line.
template struct RenderParameter<float>;
template struct RenderParameter<glm::vec2>;
template struct RenderParameter<glm::vec3>;
template struct RenderParameter<glm::vec4>;

using Render = RenderSchemes::Render;

Render::Render() = default;

// The saved low thresholds start at the off value, so a channel switched on before SaveSliderValue
// has run gets no lower limit within 0 to 1.
Render::Render(const std::string& name, const std::string& fshader, const std::string& vshader,
               const std::string& defaultDefines)
    : m_name(name),
      m_defaultDefines(defaultDefines),
      m_fshader(fshader),
      m_vshader(vshader),
      m_savedThresholdLow(kThresholdOff) {}

// Stores the lists and leaves the variants alone; they follow the new options after Reload.
void Render::SetOptionsAndRules(const std::vector<Option>& options, const std::map<std::string, Rule>& rules) {
  m_options = options;
  m_rules = rules;
}

// The four finders search by name, not by uniform. The same name may occur in several lists:
// "Brightness" is looked up both as a float and as a vec3, "Contrast" as a float and as a vec4.
RenderSchemes::FloatParameter* Render::FindFloatParameter(const std::string& name) {
  return FindByName(m_floatParameters, name);
}
Render::Vect2Parameter* Render::FindVect2Parameter(const std::string& name) {
  return FindByName(m_vect2Parameters, name);
}
Render::Vect3Parameter* Render::FindVect3Parameter(const std::string& name) {
  return FindByName(m_vect3Parameters, name);
}
Render::Vect4Parameter* Render::FindVect4Parameter(const std::string& name) {
  return FindByName(m_vect4Parameters, name);
}

// --- parameters ------------------------------------------------------------

void Render::Apply() {
  // GetShader also builds the program if that has not happened yet, so a GL context must be
  // current.
  QX::Shader* shader = GetShader();
  if (!shader) return;
  // The glUniform calls below write to the program in use, so this must come first.
  shader->Use();
  // A value that is not a finite number is not uploaded (the program keeps
  // what it had): loads refuse such values, and this keeps any that got in
  // another way (a host's Python, a parameter range) out of the shader.
  for (const FloatParameter& p : m_floatParameters) {
    const int location = shader->GetUniform(p.uniform).location;
    // A location of -1 means the program of the active variant has no such uniform in use; the
    // parameter is skipped.
    if (location == -1) continue;
    const float value = p.GetValue();
    if (std::isfinite(value)) glUniform1fv(location, 1, &value);
  }
  for (const Vect2Parameter& p : m_vect2Parameters) {
    const int location = shader->GetUniform(p.uniform).location;
    if (location == -1) continue;
    const glm::vec2 value = p.GetValue();
    if (AllFinite(value)) glUniform2fv(location, 1, &value.x);
  }
  for (const Vect3Parameter& p : m_vect3Parameters) {
    const int location = shader->GetUniform(p.uniform).location;
    if (location == -1) continue;
    const glm::vec3 value = p.GetValue();
    if (AllFinite(value)) glUniform3fv(location, 1, &value.x);
  }
  for (const Vect4Parameter& p : m_vect4Parameters) {
    const int location = shader->GetUniform(p.uniform).location;
    if (location == -1) continue;
    const glm::vec4 value = p.GetValue();
    if (AllFinite(value)) glUniform4fv(location, 1, &value.x);
  }
}

void Render::ResetParametersStatus() {
  for (auto& p : m_floatParameters) p.status = false;
  for (auto& p : m_vect2Parameters) p.status = false;
  for (auto& p : m_vect3Parameters) p.status = false;
  for (auto& p : m_vect4Parameters) p.status = false;
}

// The GL type picks the list, so a vec3 uniform does not mark a vec4 parameter of the same name.
// Samplers and other types have no parameters here and are ignored.
void Render::SetParametersStatusIfName(const char* uniformName, int glType) {
  switch (glType) {
    case GL_FLOAT: MarkUniform(m_floatParameters, uniformName); break;
    case GL_FLOAT_VEC2: MarkUniform(m_vect2Parameters, uniformName); break;
    case GL_FLOAT_VEC3: MarkUniform(m_vect3Parameters, uniformName); break;
    case GL_FLOAT_VEC4: MarkUniform(m_vect4Parameters, uniformName); break;
    default: break;
  }
}

void Render::SetSliderValue(int index, float value) {
  if (index < 0 || index > 3) return;
  m_sliderValues[index] = value;
}

// Remembers a channel's brightness and thresholds for later. Call it before
// ToggleThresholdByChannel switches the channel off: afterwards the sliders hold the off value,
// and that would be saved.
void Render::SaveSliderValue(int channel) {
  if (channel < 0 || channel > 3) return;
  // Brightness comes from one of three sliders: the float for channel 0 without COLORRGB, the
  // separate one for channel 3, and otherwise the channel's component of the vec3.
  if (!IsOptionEnabled(kColorRGB) && channel == 0) {
    if (const FloatParameter* brightness = FindFloatParameter("Brightness")) m_sliderValues[0] = brightness->value;
  } else if (channel > 2) {
    // The two spaces belong to the name; the search compares it exactly, here and in
    // GetNativeThreshold.
    if (const FloatParameter* brightness = FindFloatParameter("Brightness  Ch. 4")) {
      m_sliderValues[3] = brightness->value;
    }
  } else if (const Vect3Parameter* brightness = FindVect3Parameter("Brightness")) {
    m_sliderValues[channel] = brightness->value[channel];
  }
  for (const Vect4Parameter& p : m_vect4Parameters) {
    // The raw slider position is kept, not GetValue(), because ToggleThresholdByChannel writes it
    // back as a raw position.
    if (p.name == "RGBA Threshold High") m_savedThresholdHigh[channel] = p.value[channel];
    if (p.name == "RGBA Threshold Low") m_savedThresholdLow[channel] = p.value[channel];
  }
}

void Render::ToggleThresholdByChannel(int channel, bool on) {
  if (channel < 0 || channel > 3) return;
  for (Vect4Parameter& p : m_vect4Parameters) {
    if (p.name == "RGBA Threshold High") p.value[channel] = on ? m_savedThresholdHigh[channel] : kThresholdOff;
    if (p.name == "RGBA Threshold Low") p.value[channel] = on ? m_savedThresholdLow[channel] : kThresholdOff;
  }
}

// Computes the range of data values that can be seen in a channel: x is the lowest value with a
// visible contribution, y the upper threshold. With perChannel the channel's own sliders narrow
// the common ones. The result is not clamped to 0 to 1 here; GetNativeThresholds does that.
glm::vec2 Render::GetNativeThreshold(int channel, bool perChannel) const {
  if (channel < 0 || channel > 3) return glm::vec2(0.0f);
  // The finders are not const, but they are used just for reading here.
  auto* self = const_cast<Render*>(this);
  // A render without one of the sliders behaves as if that slider were neutral.
  const auto floatValue = [&](const char* name, float neutral) {
    const FloatParameter* p = self->FindFloatParameter(name);
    return p ? p->GetValue() : neutral;
  };
  const auto vec2Value = [&](const char* name, glm::vec2 neutral) {
    const Vect2Parameter* p = self->FindVect2Parameter(name);
    return p ? p->GetValue() : neutral;
  };
  const auto vec4Value = [&](const char* name, float neutral) {
    const Vect4Parameter* p = self->FindVect4Parameter(name);
    return p ? p->GetValue() : glm::vec4(neutral);
  };

  // Both contrast sliders are multiplied, also when perChannel is false; the vec4 then counts with
  // the given channel.
  const float c = floatValue("Contrast", 1.0f) * vec4Value("Contrast", 1.0f)[channel];
  glm::vec2 t = vec2Value("Threshold", glm::vec2(0.0f, 1.0f));
  float b = floatValue("Brightness", 1.0f);
  const glm::vec2 w = vec2Value("Window", glm::vec2(0.0f, 1.0f));
  float wLow = w.x;
  float wHigh = w.y;
  if (perChannel) {
    // The high limit is settled first and the low one is capped by it, so low cannot exceed high.
    // Common limits 0.1 and 0.9 with channel sliders low 0.7 and high 0.5 give high 0.5 and low
    // 0.5.
    const float high = std::min(t.y, vec4Value("RGBA Threshold High", 1.0f)[channel]);
    const float low = std::min(std::max(t.x, vec4Value("RGBA Threshold Low", 0.0f)[channel]), high);
    t = glm::vec2(low, high);
    wHigh = std::min(w.y, vec4Value("RGBA Window High", 1.0f)[channel]);
    wLow = std::min(std::max(w.x, vec4Value("RGBA Window Low", 0.0f)[channel]), wHigh);
    // The vec3 brightness covers channels 0 to 2 and the fourth has its own float slider. Either
    // one is multiplied with the common brightness.
    if (channel == 3) {
      b *= floatValue("Brightness  Ch. 4", 1.0f);
    } else {
      const Vect3Parameter* brightness = self->FindVect3Parameter("Brightness");
      b *= brightness ? brightness->GetValue()[channel] : 1.0f;
    }
  }
  const float floor = std::max(t.x, wLow);
  // Solves b * ((v - wLow) / (wHigh - wLow)) ^ c = kVisibleEpsilon for v. With b 1, c 2 and a
  // window of 0.2 to 0.6 the power is about 0.0039, so v is about 0.2016.
  const float visible = wLow + (wHigh - wLow) * std::pow(kVisibleEpsilon / b, 1.0f / c);
  // A value must pass the threshold and the window as well as be bright enough, so the highest of
  // the lower limits counts.
  return glm::vec2(std::max(visible, floor), t.y);
}

std::pair<glm::vec4, glm::vec4> Render::GetNativeThresholds(int channelCount) const {
  glm::vec4 low(0.0f);
  glm::vec4 high(0.0f);
  // A single channel uses the common sliders, and its result is copied to the four lanes. With
  // more channels each lane has its own channel's result.
  if (channelCount == 1) {
    const glm::vec2 t = GetNativeThreshold(0, false);
    low = glm::vec4(std::clamp(t.x, 0.0f, 1.0f));
    high = glm::vec4(std::clamp(t.y, 0.0f, 1.0f));
    return {low, high};
  }
  for (int i = 0; i < 4; ++i) {
    if (i >= channelCount) continue;  // lanes of missing channels stay 0
    const glm::vec2 t = GetNativeThreshold(i, true);
    low[i] = std::clamp(t.x, 0.0f, 1.0f);
    high[i] = std::clamp(t.y, 0.0f, 1.0f);
  }
  return {low, high};
}

// --- options and variants ----------------------------------------------------

std::string Render::VariantSuffix(const std::vector<Option>& chosen) const {
  // The suffix selects the fragment shader file, so the order of the chosen options matters:
  // default defines "-A" with options "B" and "C" give "-A-B-C", a different file from "-A-C-B".
  std::string suffix = m_defaultDefines;
  for (const Option& option : chosen) suffix += "-" + option.defines;
  return suffix;
}

// Accepts a combination if, for each chosen option with a rule, the options to be activated are
// present and those to be deactivated are absent. The empty combination passes.
bool Render::CombinationAllowed(const std::vector<Option>& chosen) const {
  std::set<std::string> names;
  for (const Option& option : chosen) names.insert(option.name);
  for (const Option& option : chosen) {
    // Compilation finds a rule by the option's defines.
    const auto rule = m_rules.find(option.defines);
    if (rule == m_rules.end()) continue;
    for (const std::string& name : rule->second.activated) {
      if (!names.count(name)) return false;
    }
    for (const std::string& name : rule->second.deactivated) {
      if (names.count(name)) return false;
    }
  }
  return true;
}

// Keeps the sources of one variant together with the program built from them. Variants hold it
// through a shared pointer, so copies of a variant share one build.
struct Render::PendingProgram {
  // A stage file as read; not found when the resources had no such file.
  struct Stage {
    std::string path;
    std::string text;
    bool found = false;
  };
  std::string name;
  Stage vertex;
  Stage fragment;
  bool built = false;
  // The GL context the program was built in: in another one it is built again.
  void* context = nullptr;
  QX::Shader shader;
};

namespace {

// A file that is missing is recorded in found and is not an error yet; the gap shows when the
// program is built.
RenderSchemes::Render::PendingProgram::Stage ReadStage(const std::string& path) {
  RenderSchemes::Render::PendingProgram::Stage stage;
  stage.path = path;
  const QX::FileHandle file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::Resources);
  stage.found = file.Valid();
  if (stage.found) stage.text = file.ReadAll();
  return stage;
}

// Offers the stored text as a file, so that the shader loader can run long after the resource was
// read. A stage that was not found gives an empty handle, like the unused last stage in
// BuildProgram.
QX::FileHandle StageHandle(const RenderSchemes::Render::PendingProgram::Stage& stage) {
  if (!stage.found) return QX::FileHandle();
  return QX::FileHandle(new QX::MemoryFile(stage.text.data(), stage.text.size()), stage.path);
}

}  // namespace

// Builds the program on first use, and again when another context is current. Without a current
// context a program that was built before is left as it is.
void Render::BuildProgram(const Variant& variant) {
  PendingProgram* pending = variant.pending.get();
  if (!pending) return;
  void* context = Platform::CurrentGLContext();
  if (!pending->built || (context && context != pending->context)) {
    // A stage that cannot be read or built is reported by the shader; the
    // variant stays so the variant numbering does not depend on the files.
    // The sources stay: another session's context builds them again.
    pending->shader = QX::Shader();
    pending->shader.Load("", pending->name, StageHandle(pending->vertex), StageHandle(pending->fragment),
                         QX::FileHandle());
    // Set also after a failed build, so a broken shader is not compiled again on each use; a
    // change of context or ReleasePrograms leads to a new attempt.
    pending->built = true;
    pending->context = context;
  }
  // Runs even when nothing was built just now: a copy of the variant may have triggered the build,
  // and this one still has to take over the program.
  if (variant.shader.GetProgram() != pending->shader.GetProgram()) variant.shader = pending->shader;
}

// Drops the programs but keeps the variants and their sources, so the next BuildProgram makes them
// anew. To have the programs deleted, call it while the context they were built in is current.
void Render::ReleasePrograms() {
  void* context = Platform::CurrentGLContext();
  for (Variant& variant : m_variants) {
    PendingProgram* pending = variant.pending.get();
    if (pending && pending->built) {
      // Another context's program cannot be deleted from here; it is forgotten.
      if (context && context == pending->context) pending->shader.Release();
      pending->shader = QX::Shader();
      pending->built = false;
      pending->context = nullptr;
    }
    // Outside the condition, because the shared PendingProgram may have been reset already through
    // a copy of this variant.
    variant.shader = QX::Shader();
  }
}

// Walks through the subsets of the options, first without the last option and then with it.
// Options A and B give {}, {A}, {B}, {A, B} as variants 0 to 3. The last option is chosen first,
// so the suffix of variant 3 names B before A. The number of subsets doubles with each option.
void Render::CompileVariants(std::vector<Option> chosen, std::vector<Option> remaining) {
  if (!remaining.empty()) {
    // The last option of the list is the highest bit of the variant number.
    Option last = remaining.back();
    remaining.pop_back();
    CompileVariants(chosen, remaining);
    chosen.push_back(std::move(last));
    CompileVariants(chosen, remaining);
    return;
  }
  // A refused combination gets no number and the later ones move up: if {A} is refused in the
  // example of A and B, {B} becomes variant 1.
  if (!CombinationAllowed(chosen)) return;

  Variant variant;
  for (const Option& option : chosen) variant.options.emplace(option.name, option);
  const std::string suffix = VariantSuffix(chosen);
  LogMessage(LOG_INFO, "Variant %s", suffix.c_str());
  // The sources are read now, while the resource folders are the scheme
  // file's; the program is built on first use.
  auto pending = std::make_shared<PendingProgram>();
  pending->name = m_name;
  pending->vertex = ReadStage("shaders/DVR/" + m_vshader + ".vs");
  // The suffix applies to the fragment shader; the variants of a render have the same vertex
  // shader file.
  pending->fragment = ReadStage("shaders/DVR/" + m_fshader + suffix + ".fs");
  variant.pending = std::move(pending);
  m_variants.push_back(std::move(variant));
}

// The index is not checked, so it must lie within the variant list. The reference is valid until
// Reload clears that list.
const Render::Variant& Render::GetVariant(int index) const {
  const Variant& variant = m_variants[index];
  BuildProgram(variant);
  return variant;
}

void Render::Reload(const std::vector<Option>& globalOptions) {
  m_variants.clear();
  LogMessage(LOG_INFO, "Compiling %s %s", m_vshader.c_str(), m_fshader.c_str());
  std::vector<Option> all = m_options;
  // Global options go behind the render's own, which gives them the higher bits of the variant
  // number. Changing this order renumbers the variants and changes the file names that are looked
  // for.
  all.insert(all.end(), globalOptions.begin(), globalOptions.end());
  CompileVariants({}, all);
  // The variant list may have changed: an index past it names nothing.
  if (m_activeVariant < 0 || m_activeVariant >= static_cast<int>(m_variants.size())) m_activeVariant = 0;
}

// Asks the active variant, not the option list; without a valid active variant the answer is
// false.
bool Render::IsOptionEnabled(const std::string& name) const {
  if (m_activeVariant < 0 || m_activeVariant >= static_cast<int>(m_variants.size())) return false;
  return m_variants[m_activeVariant].options.count(name) != 0;
}

// Switches to the variant whose options equal the active ones plus or minus this option. If there
// is none and rules apply, options that the rule excludes are switched off first and the change is
// tried once more. Without a match the active variant stays.
void Render::EnableOption(const std::string& name, bool enable, bool applyRules) {
  if (m_variants.empty()) return;
  if (m_activeVariant < 0 || m_activeVariant >= static_cast<int>(m_variants.size())) m_activeVariant = 0;
  std::map<std::string, Option> wanted = m_variants[m_activeVariant].options;
  if (enable == IsOptionEnabled(name)) return;
  if (enable) {
    // A blank Option is enough, since SameKeys looks at the names alone.
    wanted.emplace(name, Option{});
  } else {
    wanted.erase(name);
  }

  bool found = false;
  for (size_t i = 0; i < m_variants.size(); ++i) {
    if (SameKeys(m_variants[i].options, wanted)) {
      m_activeVariant = static_cast<int>(i);
      found = true;
      break;
    }
  }
  if (applyRules && !found) {
    // EnableOption finds a rule by the option's name.
    const auto rule = m_rules.find(name);
    // Without a rule there is nothing to give way, so the active variant stays and just the
    // parameter status is refreshed.
    if (rule == m_rules.end()) {
      ActivateVariant();
      return;
    }
    const std::vector<std::string> deactivated = rule->second.deactivated;
    for (const std::string& other : deactivated) {
      const bool ownOption = std::any_of(m_options.begin(), m_options.end(),
                                         [&](const Option& option) { return option.name == other; });
      // Options that came from the global list are left on; the render switches off just its own.
      // The nested call applies rules too, so one change can lead to others.
      if (wanted.count(other) && ownOption) EnableOption(other, false, true);
    }
    // Starts from the variant the loop has left active, and without rules, so this retry cannot
    // recurse. Example: A is active and the rule of B excludes A; with no variant {A, B}, A is
    // switched off and the retry finds {B}.
    EnableOption(name, true, false);
    return;
  }
  ActivateVariant();
}

// Marks the parameters that the active program really uses. The flags are cleared first, so
// without a shader none stays set.
void Render::ActivateVariant() {
  ResetParametersStatus();
  QX::Shader* shader = GetShader();
  if (!shader) return;
  const unsigned count = shader->GetUniformCount();
  // The shader itself holds the position of the iteration, so it must be reset before the first
  // NextUniform.
  shader->ResetUniformIterator();
  for (unsigned i = 0; i < count; ++i) {
    const char* uniformName = nullptr;
    const QX::Shader::UniformInfo* info = shader->NextUniform(uniformName);
    if (!info) break;
    // Members of uniform blocks are listed too but have no location, and cannot be set through a
    // parameter.
    if (info->location != -1) SetParametersStatusIfName(uniformName, static_cast<int>(info->type));
  }
}

void Render::SetActiveVariant(int index) {
  if (index < 0 || index >= static_cast<int>(m_variants.size())) {
    LOG_WITH_POSITION(LOG_WARNING, "Attempt to set active variant to %d ignored; only %d variants exist for current shader.",
                      index, static_cast<int>(m_variants.size()));
    return;
  }
  m_activeVariant = index;
  ActivateVariant();
}

// Returns a pointer into the variant list, or null without a valid active variant. Reload clears
// that list, so do not keep the pointer. A shader that failed to build is returned as well.
QX::Shader* Render::GetShader() {
  if (m_activeVariant < 0 || m_activeVariant >= static_cast<int>(m_variants.size())) return nullptr;
  const Variant& variant = m_variants[m_activeVariant];
  BuildProgram(variant);
  return &variant.shader;
}

// --- slider document -----------------------------------------------------------

Json::Value Render::Serialize() const {
  // Starting as an object makes a render without parameters give an empty object and not null. The
  // values are raw slider positions, because ApplySliders writes them back as such.
  Json::Value sliders(Json::objectValue);
  for (const FloatParameter& p : m_floatParameters) sliders[p.uniform] = FormatNumber(p.value);
  for (const Vect2Parameter& p : m_vect2Parameters) sliders[p.uniform] = JoinComponents(p.value, FormatNumber);
  for (const Vect3Parameter& p : m_vect3Parameters) sliders[p.uniform] = JoinComponents(p.value, FormatNumber);
  for (const Vect4Parameter& p : m_vect4Parameters) sliders[p.uniform] = JoinComponents(p.value, FormatNumber);
  return sliders;
}

// Has the same keys and raw values as Serialize, but with five fixed decimals: 0.5 becomes
// "0.50000" and 0.000001 becomes "0.00000".
std::map<std::string, std::string> Render::ToMap() const {
  std::map<std::string, std::string> map;
  for (const FloatParameter& p : m_floatParameters) map[p.uniform] = FormatFixed5(p.value);
  for (const Vect2Parameter& p : m_vect2Parameters) map[p.uniform] = JoinComponents(p.value, FormatFixed5);
  for (const Vect3Parameter& p : m_vect3Parameters) map[p.uniform] = JoinComponents(p.value, FormatFixed5);
  for (const Vect4Parameter& p : m_vect4Parameters) map[p.uniform] = JoinComponents(p.value, FormatFixed5);
  return map;
}

// The names come in the sorted order of the option map, not in the order in which the options were
// declared.
std::vector<std::string> Render::EnabledOptionNames() const {
  std::vector<std::string> names;
  if (m_activeVariant < 0 || m_activeVariant >= static_cast<int>(m_variants.size())) return names;
  for (const auto& [name, option] : m_variants[m_activeVariant].options) names.push_back(name);
  return names;
}

// Checks the whole document and throws at the first bad member; it changes nothing. Null counts as
// a document without sliders.
void Render::CheckSliders(const Json::Value& sliders) {
  if (sliders.isNull()) return;
  if (!sliders.isObject()) Json::throwLogicError("a slider document must be an object");
  for (const std::string& uniform : sliders.getMemberNames()) {
    const Json::Value& member = sliders[uniform];
    if (member.isNumeric()) {
      const double number = member.asDouble();
      // A double can be finite and still too large for a float: 1e39 passes isfinite but would
      // become infinite as a parameter.
      if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) {
        Json::throwLogicError("slider " + uniform + " is no finite float");
      }
      continue;
    }
    if (!member.isString()) Json::throwLogicError("slider " + uniform + " must be a string");
    for (const std::string& piece : Pieces(member.asString())) {
      if (!std::isfinite(ReadNumber(piece))) Json::throwLogicError("slider " + uniform + " is no finite float");
    }
  }
}

// The check runs over the whole document first, so a bad slider throws before a parameter has
// changed.
void Render::Deserialize(Json::Value sliders) {
  CheckSliders(sliders);
  ApplySliders(sliders);
}

// The number of pieces picks the list: "0.5 1" can set a vec2 parameter but not a float or vec3
// one. Unknown uniforms and other counts are passed over. It does not test the numbers itself, so
// CheckSliders should have run.
void Render::ApplySliders(const Json::Value& sliders) {
  if (!sliders.isObject()) return;
  for (const std::string& uniform : sliders.getMemberNames()) {
    const std::vector<std::string> pieces = Pieces(sliders[uniform].asString());
    const auto assign = [&](auto& list) {
      for (auto& p : list) {
        if (p.uniform != uniform) continue;
        // The index stays within pieces because the switch below passes the list whose vectors
        // have as many components as there are pieces.
        for (int i = 0; i < p.value.length(); ++i) p.value[i] = ReadNumber(pieces[static_cast<size_t>(i)]);
      }
    };
    switch (pieces.size()) {
      case 1:
        for (FloatParameter& p : m_floatParameters) {
          if (p.uniform == uniform) p.value = ReadNumber(pieces[0]);
        }
        break;
      case 2: assign(m_vect2Parameters); break;
      case 3: assign(m_vect3Parameters); break;
      case 4: assign(m_vect4Parameters); break;
      default: break;
    }
  }
}

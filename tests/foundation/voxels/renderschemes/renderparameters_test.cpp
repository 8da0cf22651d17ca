/*
 * Checks the arithmetic of render parameters without a GL context: how a slider's raw value
 * becomes its effective value, how brightness, contrast, window and threshold combine into native
 * thresholds, and how a render remembers channel sliders. Hand-worked cases cover the limits. For
 * random input the tests write parameters and results to a JSON file in a temporary home, and
 * renderschemes.py decides whether they agree. Renders are built directly with hand-filled
 * parameter lists, so no scheme file or shader is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/testjson.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using Render = RenderSchemes::Render;

// Leaves min, max and unit at their defaults. With logScale off, the value given is also the
// effective one.
RenderSchemes::FloatParameter Float(const std::string& name, float value, bool logScale = false) {
  RenderSchemes::FloatParameter p(name);
  p.uniform = "u_" + name;
  p.value = value;
  p.logScale = logScale;
  return p;
}

template <typename T>
RenderParameter<T> Vector(const std::string& name, T value) {
  RenderParameter<T> p(name);
  p.uniform = "u_" + name;
  p.value = value;
  return p;
}

TEST(RenderParameter, GetValueOnLinearLogAndUnitScales) {
  struct Case {
    float value, min, max;
    bool logScale, unit;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Log scale takes exp(value). Unit scale then subtracts exp(min), divides by exp(max) - exp(min)
  // and caps the result at exp(max). In the third case 0.25 / (1 - 0.0183) gives about 0.2547. In
  // the last, 100 / 2.35 is about 42.5 and is capped at e, about 2.718. The second case has unit
  // off and returns 0.5, below exp(min) = 1, so log scale alone does not clamp.
  const Case cases[] = {
      {0.3f, 0, 1, false, false, 0.3f},
      {std::log(0.5f), 0, 1, true, false, 0.5f},
      {std::log(std::exp(-4.0f) + 0.25f), -4, 0, true, true, 0.25f / (1.0f - std::exp(-4.0f))},
      // An empty range divides by zero: the result is the limit exp(max).
      {std::log(1.0f + 0.5f), 0, 0, true, true, 1.0f},
      {std::log(std::exp(-1.0f) + 100.0f), -1, 1, true, true, std::exp(1.0f)},
  };
  for (const Case& c : cases) {
    RenderSchemes::FloatParameter p;
    p.value = c.value;
    p.min = c.min;
    p.max = c.max;
    p.logScale = c.logScale;
    p.unit = c.unit;
    EXPECT_NEAR(p.GetValue(), c.expected, 1e-6f) << c.value << " " << c.min << " " << c.max;
    // The empty range computes 0.5 / 0, which is infinite until the cap brings it down to 1.
    EXPECT_NE(p.GetValue(), inf);
  }
  // Vectors apply the same rule component by component.
  Render::Vect3Parameter v;
  // Each component has its own range: x gives 1 / (e - 1), about 0.582, y repeats the 0.2547 case,
  // and z has an empty range and lands on exp(0) = 1.
  v.value = glm::vec3(std::log(2.0f), std::log(std::exp(-4.0f) + 0.25f), std::log(1.5f));
  v.min = glm::vec3(0, -4, 0);
  v.max = glm::vec3(1, 0, 0);
  v.logScale = true;
  v.unit = true;
  const glm::vec3 value = v.GetValue();
  EXPECT_NEAR(value.x, (2.0f - 1.0f) / (std::exp(1.0f) - 1.0f), 1e-6f);
  EXPECT_NEAR(value.y, 0.25f / (1.0f - std::exp(-4.0f)), 1e-6f);
  EXPECT_FLOAT_EQ(value.z, 1.0f);
}

class RenderParameterOracle : public vxtest::TempHomeTest {};

// v, lo and hi each point at n consecutive floats, which lets one function take a plain float (n =
// 1) or the components of a glm vector.
Json::Value ParameterJson(bool logScale, bool unit, const float* v, const float* lo, const float* hi, int n) {
  Json::Value p;
  p["log"] = logScale;
  p["unit"] = unit;
  for (int i = 0; i < n; ++i) {
    p["v"].append(v[i]);
    p["lo"].append(lo[i]);
    p["hi"].append(hi[i]);
  }
  return p;
}

TEST_F(RenderParameterOracle, GetValueMatchesNumpyOnRandomParameters) {
  // The fixed seed gives the same engine sequence on each run, so a failing case can be
  // reproduced.
  std::mt19937 random(1234);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  Json::Value cases(Json::arrayValue);
  for (int i = 0; i < 1000; ++i) {
    RenderSchemes::FloatParameter p;
    p.min = -5.0f + 6.0f * uniform(random);
    p.max = i % 10 == 0 ? p.min : p.min + 4.0f * uniform(random);  // every tenth range is empty
    // The index picks the scale: i % 4 == 0 is linear, 2 is log alone, and 1 and 3 are log with
    // unit.
    p.logScale = i % 4 != 0;
    p.unit = i % 2 == 1;
    // At least 0.001, so the logarithms below stay finite and a unit-scaled value lies above its
    // minimum.
    const float offset = 0.001f + 2.0f * uniform(random);
    // The value is built backwards from the wanted result. For log with unit, exp(value) -
    // exp(min) is the offset again; for log alone, exp(value) is the offset; a linear value is
    // drawn from inside its range.
    p.value = p.logScale && p.unit ? std::log(std::exp(p.min) + offset)
              : p.logScale        ? std::log(offset)
                                  : p.min + (p.max - p.min) * uniform(random);
    Json::Value c;
    c["v"] = p.value;
    c["lo"] = p.min;
    c["hi"] = p.max;
    c["log"] = p.logScale;
    c["unit"] = p.unit;
    // Our result travels with its inputs, so the script can compute its own answer and compare the
    // two.
    c["ours"] = p.GetValue();
    cases.append(c);
  }
  const std::string path = Home() + "/values.json";
  vxtest::WriteJson(path, cases);
  EXPECT_ORACLE_OK(vxtest::RunOracle("renderschemes.py", {"values", path}));
}

TEST_F(RenderParameterOracle, NativeThresholdsMatchNumpyOnRandomParameters) {
  std::mt19937 random(99);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const auto range = [&](float a, float b) { return a + (b - a) * uniform(random); };
  Json::Value cases(Json::arrayValue);
  for (int i = 0; i < 1000; ++i) {
    Render render("r", "f", "v", "");
    Json::Value params;
    // Each helper adds a parameter to the render and records the same numbers under a JSON key for
    // the script. Name and key are separate because the render keeps one list per kind, while the
    // JSON object is a single namespace.
    const auto addFloat = [&](const char* name, const char* key, bool logScale, float lo, float hi) {
      RenderSchemes::FloatParameter p(name);
      p.min = lo;
      p.max = hi;
      p.logScale = logScale;
      // A log slider stores the logarithm, so its effective value falls in 0.05 to 4 and stays
      // positive.
      p.value = logScale ? std::log(range(0.05f, 4.0f)) : range(lo, hi);
      render.GetFloatVect().push_back(p);
      params[key] = ParameterJson(p.logScale, false, &p.value, &p.min, &p.max, 1);
    };
    const auto addVector = [&](auto parameter, auto& list, const char* key, float lo, float hi, bool ordered) {
      parameter.min = decltype(parameter.value)(lo);
      parameter.max = decltype(parameter.value)(hi);
      for (int k = 0; k < parameter.value.length(); ++k) parameter.value[k] = range(lo, hi);
      // Threshold and Window hold a low and a high end in x and y, so a reversed random pair is
      // swapped.
      if (ordered && parameter.value[0] > parameter.value[1]) std::swap(parameter.value[0], parameter.value[1]);
      list.push_back(parameter);
      params[key] = ParameterJson(false, false, &parameter.value[0], &parameter.min[0], &parameter.max[0],
                                  parameter.value.length());
    };
    addFloat("Contrast", "Contrast", false, 0.2f, 5.0f);
    addFloat("Brightness", "Brightness", true, -4.0f, 4.0f);
    addFloat("Brightness  Ch. 4", "Brightness  Ch. 4", false, 0.05f, 4.0f);
    addVector(Render::Vect2Parameter("Threshold"), render.GetVect2(), "Threshold", 0.0f, 1.0f, true);
    addVector(Render::Vect2Parameter("Window"), render.GetVect2(), "Window", 0.0f, 1.0f, true);
    // The render has a float and a vec3 both called "Brightness". The key "Brightness3" keeps the
    // second from overwriting the first in the JSON, and "Contrast4" does the same for contrast.
    addVector(Render::Vect3Parameter("Brightness"), render.GetVect3(), "Brightness3", 0.05f, 4.0f, false);
    addVector(Render::Vect4Parameter("Contrast"), render.GetVect4(), "Contrast4", 0.2f, 5.0f, false);
    // Low ends are drawn from 0 to 0.5 and high ends from 0.5 to 1, which keeps low at or below
    // high in each channel without a swap.
    addVector(Render::Vect4Parameter("RGBA Threshold Low"), render.GetVect4(), "RGBA Threshold Low", 0.0f, 0.5f, false);
    addVector(Render::Vect4Parameter("RGBA Threshold High"), render.GetVect4(), "RGBA Threshold High", 0.5f, 1.0f,
              false);
    addVector(Render::Vect4Parameter("RGBA Window Low"), render.GetVect4(), "RGBA Window Low", 0.0f, 0.5f, false);
    addVector(Render::Vect4Parameter("RGBA Window High"), render.GetVect4(), "RGBA Window High", 0.5f, 1.0f, false);

    Json::Value c;
    c["params"] = params;
    for (int channel = 0; channel < 4; ++channel) {
      const glm::vec2 single = render.GetNativeThreshold(channel, false);
      const glm::vec2 perChannel = render.GetNativeThreshold(channel, true);
      Json::Value s(Json::arrayValue), p(Json::arrayValue);
      s.append(single.x);
      s.append(single.y);
      p.append(perChannel.x);
      p.append(perChannel.y);
      c["single"].append(s);
      c["perChannel"].append(p);
    }
    // i = 0 gives -1 and i = 5 gives 4, so channel counts of -1 and 0 are compared with the script
    // as well.
    const int count = i % 6 - 1;  // -1 to 4
    c["count"] = count;
    const auto [low, high] = render.GetNativeThresholds(count);
    for (int k = 0; k < 4; ++k) {
      c["low"].append(low[k]);
      c["high"].append(high[k]);
    }
    cases.append(c);
  }
  const std::string path = Home() + "/thresholds.json";
  vxtest::WriteJson(path, cases);
  EXPECT_ORACLE_OK(vxtest::RunOracle("renderschemes.py", {"thresholds", path}));
}

TEST(RenderParameter, NativeThresholdAtTheFaintestBrightnessIsTheWindowTop) {
  Render render("r", "f", "v", "");
  // The brightness is a hair above 2 to the power -16. Float leaves log scale off, so this is the
  // effective value.
  render.GetFloatVect() = {Float("Contrast", 2.0f), Float("Brightness", 0x1.0001p-16f)};
  render.GetVect2() = {Vector("Threshold", glm::vec2(0.1f, 0.8f)), Vector("Window", glm::vec2(0.2f, 0.6f))};
  render.GetVect4() = {Vector("Contrast", glm::vec4(1.0f))};
  // At this brightness the lower native threshold climbs to the window's top, 0.6, and the upper
  // one is the threshold's own top, 0.8.
  EXPECT_FLOAT_EQ(render.GetNativeThreshold(0, false).x, 0.6f);
  EXPECT_FLOAT_EQ(render.GetNativeThreshold(0, false).y, 0.8f);
  // Entry 1 is "Brightness". At 1000 the lower threshold drops almost to the window's bottom, 0.2,
  // though the threshold itself begins at 0.1.
  render.GetFloatVect()[1].value = 1000.0f;
  const float bright = render.GetNativeThreshold(0, false).x;
  EXPECT_GT(bright, 0.2f);
  EXPECT_LT(bright, 0.21f);

  // One channel: four equal lanes; two channels: lanes 2 and 3 are zero.
  render.GetFloatVect().push_back(Float("Brightness  Ch. 4", 1.0f));
  render.GetVect3() = {Vector("Brightness", glm::vec3(1.0f))};
  render.GetVect4().push_back(Vector("RGBA Threshold Low", glm::vec4(0.0f)));
  render.GetVect4().push_back(Vector("RGBA Threshold High", glm::vec4(1.0f)));
  render.GetVect4().push_back(Vector("RGBA Window Low", glm::vec4(0.0f)));
  render.GetVect4().push_back(Vector("RGBA Window High", glm::vec4(1.0f)));
  const auto [low1, high1] = render.GetNativeThresholds(1);
  EXPECT_EQ(low1, glm::vec4(low1.x));
  // The 0.8 comes from the two-component "Threshold". The RGBA high is 1, so a single channel does
  // not use the per-channel values.
  EXPECT_EQ(high1, glm::vec4(0.8f));
  const auto [low2, high2] = render.GetNativeThresholds(2);
  EXPECT_GT(low2.y, 0.0f);
  EXPECT_EQ(low2.z, 0.0f);
  EXPECT_EQ(low2.w, 0.0f);
  EXPECT_EQ(high2.z, 0.0f);
  EXPECT_EQ(high2.w, 0.0f);
}

TEST(RenderParameter, ChannelMemoryAndThresholdToggles) {
  Render render("r", "f", "v", "");
  render.GetFloatVect() = {Float("Brightness", 0.7f), Float("Brightness  Ch. 4", 0.4f)};
  render.GetVect3() = {Vector("Brightness", glm::vec3(0.1f, 0.2f, 0.3f))};
  render.GetVect4() = {Vector("RGBA Threshold Low", glm::vec4(0.11f, 0.12f, 0.13f, 0.14f)),
                       Vector("RGBA Threshold High", glm::vec4(0.91f, 0.92f, 0.93f, 0.94f))};

  // Nothing saved yet: switching a channel off and on gives low -4, high 0.
  render.ToggleThresholdByChannel(2, false);
  EXPECT_EQ(render.FindVect4Parameter("RGBA Threshold Low")->value.z, -4.0f);
  EXPECT_EQ(render.FindVect4Parameter("RGBA Threshold High")->value.z, -4.0f);
  render.ToggleThresholdByChannel(2, true);
  EXPECT_EQ(render.FindVect4Parameter("RGBA Threshold Low")->value.z, -4.0f);
  EXPECT_EQ(render.FindVect4Parameter("RGBA Threshold High")->value.z, 0.0f);

  // Without "COLORRGB", channel 0 remembers the float brightness; channel 3
  // the fourth channel's slider; the others the vec3's component.
  render.SaveSliderValue(0);
  render.SaveSliderValue(1);
  render.SaveSliderValue(3);
  // Channel 2 was not saved, so its lane is still 0. The others are the float 0.7, the vec3's y of
  // 0.2 and the fourth slider's 0.4.
  EXPECT_EQ(render.GetSliderValues(), glm::vec4(0.7f, 0.2f, 0.0f, 0.4f));
  render.ToggleThresholdByChannel(1, false);
  EXPECT_EQ(render.FindVect4Parameter("RGBA Threshold Low")->value.y, -4.0f);
  render.ToggleThresholdByChannel(1, true);
  // The earlier SaveSliderValue(1) also stored this channel's two thresholds, which is why 0.12
  // and 0.92 come back here while channel 2 got -4 and 0.
  EXPECT_FLOAT_EQ(render.FindVect4Parameter("RGBA Threshold Low")->value.y, 0.12f);
  EXPECT_FLOAT_EQ(render.FindVect4Parameter("RGBA Threshold High")->value.y, 0.92f);

  // Channels and indices outside 0..3 change nothing.
  const glm::vec4 before = render.GetSliderValues();
  render.SetSliderValue(4, 9.0f);
  render.SetSliderValue(-1, 9.0f);
  render.SaveSliderValue(7);
  render.ToggleThresholdByChannel(-1, false);
  EXPECT_EQ(render.GetSliderValues(), before);
  render.SetSliderValue(2, 0.5f);
  EXPECT_EQ(render.GetSliderValues().z, 0.5f);

  // Lookups are exact and per kind.
  EXPECT_EQ(render.FindFloatParameter("brightness"), nullptr);
  EXPECT_EQ(render.FindVect2Parameter("Brightness"), nullptr);
  // The result points into the render's own list, so growing or erasing from that list can leave
  // it dangling.
  EXPECT_EQ(render.FindFloatParameter("Brightness"), &render.GetFloatVect()[0]);
}

}  // namespace

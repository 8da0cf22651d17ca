/*
 * Feeds small XML strings to the render-scheme parser and checks the renders, global options and
 * log lines that come back. Every test goes through one helper, which bundles the parser's return
 * flag with its two output lists, so no scheme file on disk is involved. The first test covers a
 * full document, the next ones attribute spellings, unknown types and a catalogue without renders,
 * and the last one damaged input. Where log text matters, the capture object is created before
 * parsing so that it sees the messages.
 */
#include "foundation/voxels/renderschemes/schemefile.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/logcapture.h"

namespace {

using Render = RenderSchemes::Render;
using Option = Render::Option;

struct Parsed {
  bool ok = false;
  std::vector<Render> renders;
  std::vector<Option> globals;
};

// Passes "test.xml" only as a label for the XML text; the malformed-file warning checked further
// down quotes it. Both output lists start empty on each call, so results cannot carry over between
// parses.
Parsed Parse(const std::string& xml) {
  Parsed parsed;
  parsed.ok = RenderSchemeFile::Parse(xml, "test.xml", parsed.renders, parsed.globals);
  return parsed;
}

TEST(RenderSchemeFile, ReadsRendersParametersOptionsAndRulesInFileOrder) {
  vxtest::LogCapture log;
  Parsed parsed = Parse(R"(<?xml version="1.0"?>
<anyName>
  <render name="First" vshader="v1" fshader="f1">
    <parameter type="vec2" name="Threshold" uniform="u_t" min="0 0" max="1 1" default="0.1 0.9" double="true"/>
    <parameter type="float" name="Plain" uniform="u_plain" min="0.5" max="3" default="0.3"/>
    <option name="A" defines="DA" text="Alpha" icon="ia" hideif="B" addDivider="yes"/>
    <parameter type="vec4" name="V4" uniform="u_v4" min="1 2 3 4" max="5 6 7 8" default="1.5 2.5 3.5 4.5" multiChannel="1"/>
    <parameter type="float" name="Second" uniform="u_second"/>
    <parameter type="vec3" name="V3" uniform="u_v3" default="1 2 3"/>
    <option name="B" defines="DB"/>
    <option_rule condition="DA"><active name="B"/><inactive name="G"/><active name="A"/></option_rule>
    <option_rule condition="B"><inactive name="A"/></option_rule>
    <option_rule condition="DA"><inactive name="B"/></option_rule>
  </render>
  <global_option name="G" defines="DG" text="ignored"/>
  <render name="Second" vshader="v2" fshader="f2"><defaultDefines list="-X"/><defaultDefines list="-Y"/></render>
</anyName>)");
  // The checks from here on index into the lists, so the sizes are asserted rather than expected:
  // a failure ends the test before an out-of-range access.
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.renders.size(), 2u);
  ASSERT_EQ(parsed.globals.size(), 1u);
  EXPECT_EQ(parsed.globals[0].name, "G");
  EXPECT_EQ(parsed.globals[0].defines, "DG");
  // The document gives this global option a text of "ignored", yet the field must stay empty: for
  // globals the name and defines are kept and the text is dropped.
  EXPECT_EQ(parsed.globals[0].text, "");

  Render first = parsed.renders[0];
  EXPECT_EQ(first.GetName(), "First");
  EXPECT_EQ(first.GetVertexShaderName(), "v1");
  EXPECT_EQ(first.GetFragmentShaderName(), "f1");
  EXPECT_EQ(first.GetDefaultDefines(), "");
  EXPECT_EQ(first.GetVariantCount(), 0);
  EXPECT_EQ(first.GetActiveVariant(), 0);
  EXPECT_EQ(first.GetSliderValues(), glm::vec4(0.0f));

  // Parameters are sorted into one list per type, and file order holds within each list. Plain and
  // Second are therefore neighbours here although a vec4 and an option stand between them in the
  // document.
  ASSERT_EQ(first.GetFloatVect().size(), 2u);
  const RenderSchemes::FloatParameter& plain = first.GetFloatVect()[0];
  EXPECT_EQ(plain.name, "Plain");
  EXPECT_EQ(plain.uniform, "u_plain");
  // The default 0.3 lies below the minimum 0.5 and is kept as written, so parsing does not clamp a
  // value to its range.
  EXPECT_FLOAT_EQ(plain.value, 0.3f);
  EXPECT_FLOAT_EQ(plain.min, 0.5f);
  EXPECT_FLOAT_EQ(plain.max, 3.0f);
  EXPECT_FALSE(plain.logScale || plain.unit || plain.isDouble || plain.multiChannel || plain.status);
  const RenderSchemes::FloatParameter& second = first.GetFloatVect()[1];
  EXPECT_EQ(second.name, "Second");
  EXPECT_EQ(second.value, 0.0f);
  EXPECT_EQ(second.min, 0.0f);
  EXPECT_EQ(second.max, 0.0f);

  ASSERT_EQ(first.GetVect2().size(), 1u);
  EXPECT_EQ(first.GetVect2()[0].value, glm::vec2(0.1f, 0.9f));
  EXPECT_TRUE(first.GetVect2()[0].isDouble);
  ASSERT_EQ(first.GetVect3().size(), 1u);
  EXPECT_EQ(first.GetVect3()[0].value, glm::vec3(1, 2, 3));
  ASSERT_EQ(first.GetVect4().size(), 1u);
  EXPECT_EQ(first.GetVect4()[0].min, glm::vec4(1, 2, 3, 4));
  EXPECT_EQ(first.GetVect4()[0].max, glm::vec4(5, 6, 7, 8));
  EXPECT_EQ(first.GetVect4()[0].value, glm::vec4(1.5f, 2.5f, 3.5f, 4.5f));
  EXPECT_TRUE(first.GetVect4()[0].multiChannel);

  // Two options, not three: the global option G stays in its own list and is not copied into the
  // render.
  ASSERT_EQ(first.GetOptions().size(), 2u);
  const Option& a = first.GetOptions()[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.defines, "DA");
  EXPECT_EQ(a.text, "Alpha");
  EXPECT_EQ(a.icon, "ia");
  EXPECT_EQ(a.hideif, "B");
  EXPECT_EQ(a.addDivider, "yes");
  EXPECT_EQ(first.GetOptions()[1].name, "B");

  // The second rule for DA replaced the first one's lists.
  ASSERT_EQ(first.GetRules().size(), 2u);
  // Rules are keyed by the condition text as written. "DA" is what option A defines, while "B" is
  // an option's name, so a condition may use either form and is not rewritten to the other.
  const Render::Rule& ruleA = first.GetRules().at("DA");
  EXPECT_EQ(ruleA.condition, "DA");
  EXPECT_TRUE(ruleA.activated.empty());
  EXPECT_EQ(ruleA.deactivated, std::vector<std::string>{"B"});
  EXPECT_EQ(first.GetRules().at("B").deactivated, std::vector<std::string>{"A"});

  // The second render has two defaultDefines elements, -X and then -Y. The first one wins; they
  // are neither joined nor overwritten.
  EXPECT_EQ(parsed.renders[1].GetDefaultDefines(), "-X");
  EXPECT_EQ(parsed.renders[1].GetFloatVect().size(), 0u);

  // The log names the renders as they are read.
  EXPECT_TRUE(log.Contains("I: loading: renderArray\nI: render: First\nI: render: Second\n")) << log.Text();
}

TEST(RenderSchemeFile, BooleanAttributesAndLogScaleDefaults) {
  struct Case {
    const char* attributes;
    bool logScale;
    float value;
  };
  // With logScale on, the stored value is the natural log of the default, so 1 gives 0. If unit is
  // set too, the default counts as an offset from the minimum, which is already a logarithm: min 0
  // and default 1 give log(exp(0) + 1) = log(2). Spellings such as "True", "1", "y" and "Y" count
  // as true; "false", "0", "no" or a missing attribute count as false.
  const Case cases[] = {
      {R"(logScale="true" default="1")", true, 0.0f},
      {R"(logScale="True" default="2")", true, std::log(2.0f)},
      {R"(logScale="1" default="1")", true, 0.0f},
      {R"(logScale="y" default="1")", true, 0.0f},
      {R"(logScale="true" unit="yes" min="0" default="1")", true, std::log(2.0f)},
      {R"(logScale="true" unit="Y" min="-4" max="0" default="0.25")", true, std::log(std::exp(-4.0f) + 0.25f)},
      {R"(logScale="false" default="0.3")", false, 0.3f},
      {R"(logScale="0" default="0.3")", false, 0.3f},
      {R"(logScale="no" default="0.3")", false, 0.3f},
      {R"(default="0.3")", false, 0.3f},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(std::string("<r><render name=\"x\"><parameter type=\"float\" name=\"p\" ") +
                                c.attributes + "/></render></r>");
    ASSERT_EQ(parsed.renders.size(), 1u);
    // The attribute text is streamed into the failure message because all rows share these lines,
    // and it is what identifies the failing row.
    ASSERT_EQ(parsed.renders[0].GetFloatVect().size(), 1u) << c.attributes;
    RenderSchemes::Render render = parsed.renders[0];
    EXPECT_EQ(render.GetFloatVect()[0].logScale, c.logScale) << c.attributes;
    EXPECT_FLOAT_EQ(render.GetFloatVect()[0].value, c.value) << c.attributes;
  }
}

// Type names are case-sensitive, and an unknown or missing type does not fall back to float. The
// slider element shows that a valid type attribute is not enough: the element itself must be a
// parameter.
TEST(RenderSchemeFile, UnknownTypesAndElementsAreSkipped) {
  Parsed parsed = Parse(R"(<r><render name="x">
    <parameter type="Float" name="wrongCase"/><parameter type="vec5" name="five"/><parameter name="none"/>
    <parameter type="float" name="kept" default="2"/><slider type="float" name="notAParameter"/>
  </render></r>)");
  ASSERT_EQ(parsed.renders.size(), 1u);
  RenderSchemes::Render render = parsed.renders[0];
  ASSERT_EQ(render.GetFloatVect().size(), 1u);
  EXPECT_EQ(render.GetFloatVect()[0].name, "kept");
  EXPECT_TRUE(render.GetVect2().empty() && render.GetVect3().empty() && render.GetVect4().empty());
}

TEST(RenderSchemeFile, RootWithoutRendersGivesAnEmptyCatalogue) {
  Parsed parsed = Parse("<schemes><global_option name=\"G\" defines=\"G\"/></schemes>");
  // A root node is enough for success, even with no render below it; the empty string in the next
  // test has no root and fails.
  EXPECT_TRUE(parsed.ok);
  EXPECT_TRUE(parsed.renders.empty());
}

TEST(RenderSchemeFile, BadInputIsLoggedAndSkipped) {
  {
    vxtest::LogCapture log;
    Parsed parsed = Parse("");
    EXPECT_FALSE(parsed.ok);
    EXPECT_TRUE(log.Contains("E: No root node in document!\nFile:")) << log.Text();
  }
  {
    // The parser stops at the broken element; what precedes it is still read.
    vxtest::LogCapture log;
    Parsed parsed = Parse(R"(<r><render name="Good"><option name="A" defines="A"/></render>
      <render name="Broken"><parameter type="float" name="p" default="1"</render></r>)");
    // Malformed XML yields a warning, not a failed parse, so callers still get the renders that
    // could be read.
    EXPECT_TRUE(parsed.ok);
    // Only a lower bound is asserted, which leaves open whether the broken render also appears in
    // the list.
    ASSERT_GE(parsed.renders.size(), 1u);
    EXPECT_EQ(parsed.renders[0].GetName(), "Good");
    EXPECT_TRUE(log.Contains("W: Scheme file test.xml is malformed")) << log.Text();
  }
  {
    // A rule naming an option the render (or the file) does not have is
    // dropped; the other rules and the other renders stay.
    vxtest::LogCapture log;
    // The first rule's condition A is a valid option name, so it is dropped purely for its target
    // Nope. The third rule stays because its target G is found among the file's global options,
    // though the render itself has no G.
    Parsed parsed = Parse(R"(<r><global_option name="G" defines="G"/>
      <render name="x"><option name="A" defines="DA"/><option name="B" defines="B"/>
        <option_rule condition="A"><inactive name="Nope"/></option_rule>
        <option_rule condition="Missing"><inactive name="A"/></option_rule>
        <option_rule condition="DA"><active name="G"/><inactive name="B"/></option_rule>
      </render><render name="y"/></r>)");
    ASSERT_EQ(parsed.renders.size(), 2u);
    RenderSchemes::Render render = parsed.renders[0];
    ASSERT_EQ(render.GetRules().size(), 1u);
    EXPECT_EQ(render.GetRules().begin()->first, "DA");
    EXPECT_TRUE(log.Contains("option rule A names the unknown option 'Nope'; rule ignored")) << log.Text();
    EXPECT_TRUE(log.Contains("option rule Missing names the unknown option 'Missing'")) << log.Text();
  }
}

}  // namespace

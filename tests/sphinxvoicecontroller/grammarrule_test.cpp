/*
 * Checks that trees of phrases and groups render as a regular expression and as JSGF, and that the
 * registry turns the roots registered for a state into one named rule. The table from RenderCases
 * serves twice: once against the expected texts, and once to feed the generated grammars to the
 * decoder's command line tool. The registry does not keep roots alive, so a test has to hold them
 * for as long as it wants them rendered.
 */
#include "sphinxvoicecontroller/grammarrule.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/python.h"
#include "support/temphome.h"

namespace VoiceCmd {
namespace {

std::shared_ptr<GrammarPhrase> Phrase(const std::string& text, bool capturing = false, bool optional = false) {
  auto phrase = std::make_shared<GrammarPhrase>(text, capturing);
  phrase->SetOptional(optional);
  return phrase;
}

// The kind is a plain int, which lets a case pass a value that is no known kind. Children render
// in the order given.
std::shared_ptr<GrammarGroup> Group(int kind, bool capturing, std::vector<std::shared_ptr<GrammarRule>> children) {
  auto group = std::make_shared<GrammarGroup>(kind, capturing);
  for (auto& child : children) group->AddChild(child);
  return group;
}

struct RenderCase {
  const char* name;
  std::shared_ptr<GrammarRule> rule;
  std::string regex;
  std::string jsgf;
};

std::vector<RenderCase> RenderCases() {
  using G = GrammarGroup;
  auto optionalGroup = Group(G::Alternatives, false, {Phrase("red"), Phrase("green")});
  optionalGroup->SetOptional(true);
  // Capturing changes only the regex; the JSGF is the same with or without it. An optional part
  // takes its leading space inside, as in "(?: (room))?", so leaving it out leaves no stray space.
  // A phrase starting with a zero character counts as empty. A group whose children are all empty
  // gives kEmptyRuleText, while one without children gives an empty string.
  return {
      {"phrase", Phrase("two photon"), "two photon", "two photon"},
      {"capturing optional phrase", Phrase("room", true, true), "(?: (room))?", "[room]"},
      {"capturing alternatives", Group(G::Alternatives, true, {Phrase("annotation"), Phrase("room")}),
       "(annotation|room)", "(annotation|room)"},
      {"plain alternatives", Group(G::Alternatives, false, {Phrase("annotation"), Phrase("room")}),
       "(?:annotation|room)", "(annotation|room)"},
      {"sequence with optional tail", Group(G::Sequence, false, {Phrase("show"), Phrase("room", false, true)}),
       "show(?: room)?", "show [room]"},
      {"capturing sequence", Group(G::Sequence, true, {Phrase("show"), Phrase("room")}), "(show room)", "show room"},
      {"optional alternatives", optionalGroup, "(?: (?:red|green))?", "[(red|green)]"},
      {"empty children skipped", Group(G::Alternatives, false, {Phrase(""), Phrase("blue")}), "(?:blue)", "(blue)"},
      {"all children empty", Group(G::Sequence, false, {Phrase(""), Phrase(std::string(1, '\0') + "x")}),
       kEmptyRuleText, kEmptyRuleText},
      {"no children", Group(G::Sequence, true, {}), "", ""},
      {"unknown kind", Group(7, false, {Phrase("room")}), kEmptyRuleText, kEmptyRuleText},
  };
}

TEST(GrammarRule, RendersAsRegexAndJsgf) {
  for (const RenderCase& c : RenderCases()) {
    EXPECT_EQ(c.rule->ToRegex(), c.regex) << c.name;
    EXPECT_EQ(c.rule->ToJsgf(), c.jsgf) << c.name;
  }
}

TEST(GrammarRule, OptionalTailMatchesWithAndWithoutIt) {
  auto rule = Group(GrammarGroup::Sequence, false, {Phrase("show"), Phrase("room", true, true)});
  // The pattern is "show(?: (room))?". The outer group does not capture, so the word is match 1.
  const std::regex pattern(rule->ToRegex());
  std::smatch match;
  // The match results point into this string, so it must be a named variable that outlives them.
  const std::string both = "show room";
  ASSERT_TRUE(std::regex_match(both, match, pattern));
  EXPECT_EQ(match[1], "room");
  EXPECT_TRUE(std::regex_match(std::string("show"), pattern));
  EXPECT_FALSE(std::regex_match(std::string("showroom"), pattern));
}

TEST(GrammarRule, StateRuleOfAnOpenedVolume) {
  // The full text below is compared using the same constant, so a change to the header would go
  // unnoticed without this length.
  EXPECT_EQ(std::string(kJsgfHeader).size(), 65u);
  GrammarRegistry registry;
  // The alternatives bring one pair of brackets and the sequence none; the outer pair in the
  // expected text is added around the registered root.
  auto root = Group(GrammarGroup::Sequence, false,
                    {Group(GrammarGroup::Alternatives, true, {Phrase("annotation"), Phrase("room")})});
  registry.RegisterRule(DenseVoxelViewer, root);
  const auto rule = registry.BuildStateRule(DenseVoxelViewer);
  EXPECT_EQ(rule->GetName(), "DenseVoxelViewer");
  EXPECT_FALSE(rule->IsEmpty());
  EXPECT_EQ(rule->ToJsgfText("Tovrin_Grammar"),
            std::string(kJsgfHeader) +
                "grammar Tovrin_Grammar;\n\npublic <DenseVoxelViewer> = ((annotation|room));\n");
  EXPECT_EQ(rule->ToJsgfRule(false), "<DenseVoxelViewer> = ((annotation|room))");
}

TEST(GrammarRule, ExpiredRootsAreDropped) {
  GrammarRegistry registry;
  auto kept = Group(GrammarGroup::Sequence, false, {Phrase("room")});
  {
    // The only owner ends with this block, so the root is already dead when the rule is built.
    auto gone = Group(GrammarGroup::Sequence, false, {Phrase("annotation")});
    registry.RegisterRule(DenseVoxelViewer, gone);
    registry.RegisterRule(DenseVoxelViewer, kept);
  }
  EXPECT_EQ(registry.BuildStateRule(DenseVoxelViewer)->ToJsgfRule(true), "public <DenseVoxelViewer> = (room)");
  kept.reset();
  // With no live root left the result is still a rule with its name, not null, and its right-hand
  // side is blank.
  const auto none = registry.BuildStateRule(DenseVoxelViewer);
  EXPECT_TRUE(none->IsEmpty());
  EXPECT_EQ(none->ToJsgfRule(true), "public <DenseVoxelViewer> = ");
  // Registering a dead root changes nothing; an unnamed state stays unnamed.
  registry.RegisterRule(DenseVoxelViewer, std::weak_ptr<GrammarRule>());
  EXPECT_TRUE(registry.BuildStateRule(DenseVoxelViewer)->IsEmpty());
  EXPECT_EQ(registry.BuildStateRule(9)->GetName(), "");
}

// Every grammar text the rules make is one the decoder's own tools accept.
TEST(GrammarRule, DecoderToolsAcceptTheGeneratedGrammars) {
  vxtest::TempDir dir;
  int index = 0;
  for (const RenderCase& c : RenderCases()) {
    // These cases have no usable grammar text to hand to the tool.
    if (c.jsgf.empty() || c.jsgf == kEmptyRuleText) continue;
    const std::string path = dir.Path() + "/g" + std::to_string(index++) + ".gram";
    vxtest::WriteFile(path, NamedGrammarRule("DenseVoxelViewer", c.rule).ToJsgfText("voicecommands"));
    // The top rule is the grammar name, a dot and the rule name, so both must match the names
    // written to the file above.
    const vxtest::ProcessResult result = vxtest::RunProcess(
        {"sphinx_jsgf2fsg", "-jsgf", path, "-toprule", "voicecommands.DenseVoxelViewer", "-fsg", path + ".fsg"});
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.output;
  }
  // Keeps the test from passing because everything was skipped: of the eleven cases three are left
  // out and eight reach the tool.
  EXPECT_GT(index, 5);
}

}  // namespace
}  // namespace VoiceCmd

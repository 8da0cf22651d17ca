// Voice command grammars as small rule trees built in code. One tree renders
// two ways: as an ECMAScript regular expression that takes a recognised phrase
// apart into its captured words, and as JSGF text that the recogniser turns
// into its finite-state search.
//
// Ownership: every node lives in a std::shared_ptr of its concrete type (the
// base has no virtual destructor on purpose; the shared pointer's deleter
// destroys the concrete node). The registry holds roots weakly: an owner that
// goes away takes its rule with it.
//
// Threads: main thread only; plain string building.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace VoiceCmd {

// Voice states; their names are also the recogniser's search names.
enum VoiceState : int { DefaultCommands = 0, MainMenuFilter = 1, DenseVoxelViewer = 2 };

class GrammarRule {
 public:
  virtual std::string ToRegex() const = 0;
  virtual std::string ToJsgf() const = 0;
  virtual bool IsCapturing() const = 0;
  virtual bool IsPhrase() const = 0;
  virtual void SetOptional(bool optional) = 0;
  virtual bool IsOptional() const = 0;
  virtual bool IsEmpty() const = 0;

 protected:
  GrammarRule() = default;
  ~GrammarRule() = default;
};

class GrammarGroup : public GrammarRule {
 public:
  enum Kind : int { Alternatives = 0, Sequence = 1 };

  GrammarGroup(int kind, bool capturing);

  // Appends a plain phrase; returns the group so that calls chain.
  GrammarGroup& AddPhrase(const std::string& text);
  GrammarGroup& AddChild(std::shared_ptr<GrammarRule> child);
  void Clear();

  std::string ToRegex() const override;
  std::string ToJsgf() const override;
  bool IsCapturing() const override { return m_isCapturing; }
  bool IsPhrase() const override { return false; }
  void SetOptional(bool optional) override { m_isOptional = optional; }
  bool IsOptional() const override { return m_isOptional; }
  bool IsEmpty() const override;

 private:
  std::vector<std::shared_ptr<GrammarRule>> m_children;
  bool m_isCapturing;
  bool m_isOptional = false;
  int32_t m_kind;
};

class GrammarPhrase : public GrammarRule {
 public:
  // text: one word or several separated by single blanks, all words the
  // pronunciation dictionary knows.
  GrammarPhrase(const std::string& text, bool capturing);

  std::string ToRegex() const override;
  std::string ToJsgf() const override;
  bool IsCapturing() const override { return m_isCapturing; }
  bool IsPhrase() const override { return true; }
  void SetOptional(bool optional) override { m_isOptional = optional; }
  bool IsOptional() const override { return m_isOptional; }
  bool IsEmpty() const override;

 private:
  std::string m_text;
  bool m_isCapturing;
  bool m_isOptional = false;
};

class NamedGrammarRule {
 public:
  NamedGrammarRule(const std::string& name, std::shared_ptr<GrammarRule> rule);

  std::string GetName() const { return m_name; }
  bool IsEmpty() const;
  // One rule definition without its closing semicolon.
  std::string ToJsgfRule(bool isPublic) const;
  // A whole grammar holding this one public rule.
  std::string ToJsgfText(const std::string& grammarName) const;

 private:
  std::string m_name;
  std::shared_ptr<GrammarRule> m_rule;
};

class GrammarRegistry {
 public:
  GrammarRegistry();

  // An expired rule is ignored.
  void RegisterRule(int state, std::weak_ptr<GrammarRule> rule);
  // The live roots of the state as alternatives, named after the state;
  // expired roots are dropped for good.
  std::shared_ptr<NamedGrammarRule> BuildStateRule(int state);

 private:
  std::map<int, std::vector<std::weak_ptr<GrammarRule>>> m_rules;
  std::map<int, std::string> m_stateNames;
};

// Rendered where a group with children contributes nothing.
extern const char* const kEmptyRuleText;
// The first 65 characters of every generated grammar.
extern const char* const kJsgfHeader;
// The search name of each voice state.
const std::map<int, std::string>& StateNames();

}  // namespace VoiceCmd

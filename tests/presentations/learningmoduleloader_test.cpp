// Learning modules from XML files: one table of fixture files and what the
// loader makes of them, then the defaults of the records and the exercises'
// flags, and a menu exercise deleted through its base.
#include "presentations/learningmoduleloader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "presentations/exercises.h"
#include "qxframework/qxevents.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

// A module as "name: kind(points) ..." with each kind's data in brackets.
std::string Describe(const LearningModule& module) {
  // Flattens a module into one line, so that a whole file's result can be compared as strings. A
  // module without a name or exercises gives just ":".
  std::string out = module.GetName() + ":";
  for (const LearningModule::ExerciseInfo& info : module.GetExercises()) {
    const IExercise& e = *info.exercise;
    // The number in front is the exercise's type as stored: 0 menu, 1 multiple choice, 2
    // controller, 3 prompt, 4 mesh selection. A prompt "Read" with one point and the explanation
    // "Then go on" becomes "3(Read|Then go on|1)".
    out += " " + std::to_string(info.type) + "(" + e.GetPrompt() + "|" + e.GetExplanation() + "|" +
           std::to_string(e.GetPoints()) + ")";
    // The kind is taken from the object itself and not from the type number, so a mismatch between
    // the two shows in the text. A prompt exercise matches no branch and gets no brackets.
    if (auto* menu = dynamic_cast<const MenuExercise*>(&e)) {
      for (const auto& v : menu->GetEvents())
        out += "[" + v.action + "," + v.argument + "," + v.checked + "," + v.pressed + "," + v.prompt + "]";
    } else if (auto* choice = dynamic_cast<const MultipleChoiceExercise*>(&e)) {
      for (const auto& option : choice->GetOptions()) out += "[" + option + "]";
      // The answer follows the options after an equals sign, as in "[a][b]=b".
      out += "=" + choice->GetAnswer();
    } else if (auto* controller = dynamic_cast<const ControllerExercise*>(&e)) {
      // Prints the button's number, then + for a press and - for a release. The Trigger with
      // action "untouch" comes out as [4-], and a button without an action counts as pressed.
      for (const auto& step : controller->GetSteps())
        out += "[" + std::to_string(int(step.button)) + (step.press ? "+" : "-") + "]";
    } else if (auto* mesh = dynamic_cast<const MeshSelectionExercise*>(&e)) {
      out += "[" + mesh->GetMeshName() + "]";
    }
    // Checked here so that it covers the exercises of every module described.
    EXPECT_EQ(info.version, 1);
  }
  return out;
}

class LearningModuleLoaderTest : public vxtest::TempHomeTest {
 protected:
  // Puts the text into the temporary home folder and returns the path, ready for the loader. Using
  // a name again within a test replaces that file.
  std::string Write(const std::string& name, const std::string& xml) {
    const std::string path = Home() + "/" + name;
    vxtest::WriteFile(path, xml);
    return path;
  }
};

TEST_F(LearningModuleLoaderTest, FixtureFiles) {
  // The modules are listed in file order, as Describe writes them. The error is the loader's whole
  // message, with one line for each tag it did not know.
  struct Case {
    const char* what;
    std::string xml;
    std::vector<std::string> modules;
    std::string error;
  };
  // Missing points count as 1, "0x10" as 16 and "abc" as 0. An unknown tag costs only itself: of
  // six buttons the misspelt "trigger" is dropped and five steps remain. An empty event is kept
  // with five empty fields. Children of prompt and mesh selection exercises are passed over
  // without a line, unlike those of the other kinds.
  const std::vector<Case> cases = {
      {"two modules in order, one empty",
       "<LearningModule name=\"First\"><PromptExercise prompt=\"Read\" explanation=\"Then go "
       "on\"/></LearningModule>"
       "<!-- a comment --><LearningModule/>",
       {"First: 3(Read|Then go on|1)", ":"},
       ""},
      {"modules under another root",
       "<Modules><LearningModule name=\"Hidden\"/></Modules>",
       {},
       "  Modules is an invalid tag\n"},
      {"points missing, hexadecimal, not a number",
       "<LearningModule name=\"P\"><PromptExercise/><PromptExercise points=\"0x10\"/>"
       "<PromptExercise points=\"abc\"/><PromptExercise points=\"7\"/></LearningModule>",
       {"P: 3(||1) 3(||16) 3(||0) 3(||7)"},
       ""},
      {"buttons: lower-case trigger, untouch",
       "<LearningModule name=\"C\"><ControllerExercise prompt=\"Press\" points=\"2\">"
       "<button value=\"Grip\"/><button value=\"trigger\"/><button value=\"Trigger\" action=\"untouch\"/>"
       "<button value=\"AdditionalButton\" action=\"press\"/><button value=\"Menu\"/><button "
       "value=\"Touchpad\"/>"
       "<knob/></ControllerExercise></LearningModule>",
       {"C: 2(Press||2)[2+][4-][1+][0+][3+]"},
       "  trigger is not a recognized button\n  knob is not a recognized ControllerExercise tag\n"},
      {"every kind with its data; unknown exercise and option tags",
       "<LearningModule name=\"All\">"
       "<MenuExercise prompt=\"Open\"><event action=\"open\" argument=\"a\" checked=\"true\" "
       "pressed=\"false\" "
       "prompt=\"Go\"/><event/><note/></MenuExercise>"
       "<MultipleChoiceExercise prompt=\"Q\" answer=\"b\"><option value=\"a\"/><option value=\"b\"/><choice/>"
       "</MultipleChoiceExercise>"
       "<Quiz/>"
       "<MeshSelectionExercise prompt=\"Pick\" name=\"Lobe\"><ignored/></MeshSelectionExercise>"
       "<PromptExercise><child/></PromptExercise>"
       "</LearningModule>",
       {"All: 0(Open||1)[open,a,true,false,Go][,,,,] 1(Q||1)[a][b]=b 4(Pick||1)[Lobe] 3(||1)"},
       "  note is not a recognized MenuExercise tag\n  choice is not a recognized MultipleChoiceExercise "
       "tag\n"
       "  Quiz is not a recognized exercise type\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new loader for each case, because messages add up over the loads of one loader.
    LearningModuleLoader loader(nullptr);
    std::vector<std::string> described;
    for (const LearningModule& module : loader.LoadFromXML(Write("modules.xml", c.xml)))
      described.push_back(Describe(module));
    EXPECT_EQ(described, c.modules);
    EXPECT_EQ(loader.GetErrorMessage(), c.error);
  }
}

TEST_F(LearningModuleLoaderTest, ErrorMessagesReplaceOrAccumulate) {
  // Its address serves as the context. The loader only has to pass it on.
  int context = 0;
  LearningModuleLoader loader(&context);
  {
    vxtest::LogCapture log;
    EXPECT_TRUE(loader.LoadFromXML(Home() + "/missing.xml").empty());
    EXPECT_TRUE(loader.LoadFromXML(Home() + "/missing.xml").empty());
    // The text stands there once after two failed loads, so a missing file replaces the message
    // and does not add to it.
    EXPECT_EQ(loader.GetErrorMessage(), "  The file is invalid");
    // The log, in contrast, gets a line for each attempt, with the full path.
    EXPECT_EQ(log.Count("Missing file: " + Home() + "/missing.xml"), 2);
  }
  // Two files with unknown tags leave both files' lines; a good load clears nothing.
  const auto first = loader.LoadFromXML(Write("a.xml", "<Intro/><LearningModule name=\"x\"/>"));
  // The unknown tag beside it does not cost the file its valid module.
  ASSERT_EQ(first.size(), 1u);
  loader.LoadFromXML(Write("b.xml", "<LearningModule><Oops/></LearningModule>"));
  loader.LoadFromXML(Write("c.xml", "<LearningModule/>"));
  // The text for a missing file has no line end, so the first unknown tag follows directly behind
  // it. The lines of the two files keep the order in which they were loaded.
  EXPECT_EQ(loader.GetErrorMessage(),
            "  The file is invalid  Intro is an invalid tag\n"
            "  Oops is not a recognized exercise type\n");
  // Broken XML replaces the message with the parser's description.
  EXPECT_TRUE(
      loader.LoadFromXML(Write("bad.xml", "<LearningModule><PromptExercise></LearningModule>")).empty());
  // Nothing of the earlier messages is left in front.
  EXPECT_EQ(loader.GetErrorMessage(), "  Start-end tags mismatch");
  // The context reaches every exercise.
  const auto modules =
      loader.LoadFromXML(Write("d.xml", "<LearningModule><PromptExercise/></LearningModule>"));
  ASSERT_EQ(modules.size(), 1u);
  // The same pointer comes back, not just an equal value.
  EXPECT_EQ(modules[0].GetExercises()[0].exercise->GetContext(), &context);
}

TEST_F(LearningModuleLoaderTest, HostileXmlGivesLinesAndNoCrash) {
  std::string deep;
  // 200000 tags opened inside each other and none closed. A parser that calls itself for each
  // level without a limit could run out of stack here.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  // Both the module's name and an attribute of an unknown tag are 10 << 20, that is 10485760,
  // characters long.
  std::string big = "<LearningModule name=\"" + std::string(10 << 20, 'n') + "\"><Bogus" +
                    std::string(" x=\"") + std::string(10 << 20, 'v') + "\"/></LearningModule>";
  LearningModuleLoader loader(nullptr);
  EXPECT_TRUE(loader.LoadFromXML(Write("deep.xml", deep)).empty());
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // message begins with two blanks. The parser's exact wording is left open.
  EXPECT_EQ(loader.GetErrorMessage().rfind("  ", 0), 0u);
  // The same depth again, this time below an exercise, so that the parser meets it inside an
  // otherwise ordinary module.
  std::string nested =
      "<LearningModule name=\"n\"><PromptExercise>" + deep + "</PromptExercise></LearningModule>";
  EXPECT_TRUE(loader.LoadFromXML(Write("nested.xml", nested)).empty());
  const auto modules = loader.LoadFromXML(Write("big.xml", big));
  ASSERT_EQ(modules.size(), 1u);
  // The long name arrives whole and is not cut off.
  EXPECT_EQ(modules[0].GetName().size(), size_t(10 << 20));
  // Searched for and not compared, since a load that succeeds keeps the text of the failed ones
  // before it.
  EXPECT_NE(loader.GetErrorMessage().find("  Bogus is not a recognized exercise type\n"), std::string::npos);
}

TEST(LearningModuleRecords, Defaults) {
  const LearningModule::ExerciseInfo info;
  EXPECT_EQ(info.version, 1);
  // None of the numbers 0 to 4 that loaded exercises carry, so a record that was not filled in can
  // be told apart.
  EXPECT_EQ(info.type, 2048);
  EXPECT_EQ(info.exercise, nullptr);
  const IExercise::Results results;
  EXPECT_EQ(results.explanation, "N/A");
  EXPECT_EQ(results.elapsedTimeSeconds, 0.0f);
  EXPECT_EQ(results.earnedPoints, 0);
  // One point, the same as an exercise gets when its XML names none.
  EXPECT_EQ(results.possiblePoints, 1);
  EXPECT_EQ(results.selectedAnswer, "N/A");
  EXPECT_EQ(results.correctAnswer, "N/A");
  EXPECT_EQ(LearningModule().GetVersion(), k_learningModuleVersion);
  EXPECT_EQ(LearningModule("m").GetName(), "m");
}

TEST(LearningModuleRecords, CopiesShareExercisesAndInitFillsResults) {
  LearningModule module("m");
  auto exercise =
      std::make_shared<MultipleChoiceExercise>(nullptr, "Which?", "", 4, std::vector<std::string>{"a"}, "a");
  // The leading 1 is the record's version, followed by the type and the shared exercise.
  module.AddExercise({1, LearningModule::MultipleChoiceExerciseType, exercise});
  const LearningModule copy = module;
  // Copying a module copies the pointers and not the exercises, so results recorded through one
  // copy show in the other.
  EXPECT_EQ(copy.GetExercises()[0].exercise, exercise);
  // Multiple choice can be done without a headset, while a prompt exercise asks for one even when
  // built with its defaults.
  EXPECT_FALSE(exercise->RequiresVR());
  EXPECT_TRUE(PromptExercise().RequiresVR());
  exercise->Init(nullptr);
  // The explanation given was empty, so Init puts the prompt in its place. The mesh exercise below
  // has one, and there "Because" is kept over the prompt "p".
  EXPECT_EQ(exercise->GetResults().explanation, "Which?");
  EXPECT_EQ(exercise->GetResults().possiblePoints, 4);
  MeshSelectionExercise mesh(nullptr, "p", "Because", 2, "lobe");
  mesh.Init(nullptr);
  EXPECT_EQ(mesh.GetResults().explanation, "Because");
}

TEST(LearningModuleRecords, ResetClearsTheFlagsAndKeepsTheResults) {
  PromptExercise exercise(nullptr, "Read", "", 3);
  exercise.Init(nullptr);
  exercise.Start();
  exercise.ElapseTime(1.5f);
  exercise.Complete();
  // Makes sure the flag was set, as a Reset that does nothing would otherwise pass the checks
  // below.
  ASSERT_TRUE(exercise.GetIsCompleted());
  exercise.Reset();
  EXPECT_FALSE(exercise.GetIsStarted());
  EXPECT_FALSE(exercise.GetIsCompleted());
  // The time and the possible points outlive the reset. Code that needs clean results cannot rely
  // on Reset for that.
  EXPECT_EQ(exercise.GetResults().elapsedTimeSeconds, 1.5f);
  EXPECT_EQ(exercise.GetResults().possiblePoints, 3);
}

// A receiver of GUI actions that counts them.
struct Counter : QX::EventReceiver<QX::BasicEvents::GUIAction> {
  int count = 0;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction&) override { ++count; }
};

TEST(LearningModuleRecords, MenuExerciseDeletedThroughItsBaseLeavesTheChannel) {
  QX::EventManager events;
  // Subscribed ahead of the exercise, so its count shows that the channel still delivers after the
  // other receiver has gone.
  Counter before;
  events.Subscribe<QX::BasicEvents::GUIAction>(&before);
  IExercise* exercise = new MenuExercise(nullptr, "Open", "", 1, {{"open", "", "", "", ""}});
  // The channel takes a receiver, which the base pointer does not offer, so the cast goes to the
  // concrete class first.
  events.Subscribe<QX::BasicEvents::GUIAction>(dynamic_cast<MenuExercise*>(exercise));
  // Deleting through the base reaches the menu exercise's own cleanup only with a virtual
  // destructor. That cleanup has to take the receiver off the channel.
  delete exercise;
  // A receiver left behind would be called here after its deletion.
  events.SendEvent(QX::BasicEvents::GUIAction{"open"});
  EXPECT_EQ(before.count, 1);
  std::shared_ptr<IExercise> held = std::make_shared<MenuExercise>();
  events.Subscribe<QX::BasicEvents::GUIAction>(static_cast<MenuExercise*>(held.get()));
  // Drops the sole owner, so the exercise is destroyed here, before the next event is sent.
  held.reset();
  events.SendEvent(QX::BasicEvents::GUIAction{"again"});
  // One more than before: the second event reached the counter as well.
  EXPECT_EQ(before.count, 2);
}

}  // namespace

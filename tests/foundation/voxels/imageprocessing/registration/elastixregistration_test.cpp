#include "foundation/voxels/imageprocessing/registration/elastixregistration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;
using Series = std::vector<std::string>;

// A stand-in for the elastix program: records its working folder and its
// arguments (NUL-separated) and "registers" by copying the moving image as the last stage's result,
// after FAKE_ELASTIX_DELAY seconds; FAKE_ELASTIX_FAIL makes it fail instead.
constexpr const char* kFakeElastix = R"sh(#!/bin/sh
printf '%s\0' "$(pwd -P)" "$@" >> "$FAKE_ELASTIX_ARGS"
if [ -n "$FAKE_ELASTIX_FAIL" ]; then
  echo "Reading images..."
  echo "ERROR: $FAKE_ELASTIX_FAIL"
  echo "Errors occurred!"
  exit 3
fi
while [ $# -gt 0 ]; do
  case "$1" in
    -m) moving=$2; shift ;;
    -out) out=$2; shift ;;
  esac
  shift
done
sleep "${FAKE_ELASTIX_DELAY:-0}"
exec /bin/cp "$moving" "$out/result.2.${moving##*.}"
)sh";

class ElastixRegistrationTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    vxtest::AddProgramDataToResources();
    // Work folders land below a temporary folder whose name needs quoting in
    // any shell.
    m_tmp = Home() + "/tmp dir 'q\"/-x";
    fs::create_directories(m_tmp);
    setenv("TMPDIR", m_tmp.c_str(), 1);
    m_savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  }

  void TearDown() override {
    // No write of one test may run on into the next.
    TaskManager::GetInstance()->WaitUntilIdle();
    setenv("PATH", m_savedPath.c_str(), 1);
    for (const char* name : {"FAKE_ELASTIX_ARGS", "FAKE_ELASTIX_DELAY", "FAKE_ELASTIX_FAIL"}) unsetenv(name);
    TempHomeTest::TearDown();
  }

  // Series written by the oracle: series k is series 0 shifted by k * (3, -2, 1).
  std::vector<Series> MakeSeries(const std::string& dtype, int count) {
    const std::string folder = Home() + "/in-" + dtype;
    const vxtest::ProcessResult made =
        vxtest::RunOracle("registration.py", {"series", folder, dtype, std::to_string(count)});
    EXPECT_ORACLE_OK(made);
    std::vector<Series> series(count);
    std::istringstream lines(made.output);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      series.at(std::stoul(line.substr(0, tab))).push_back(line.substr(tab + 1));
    }
    return series;
  }

  // Puts the fake elastix first on the PATH.
  void UseFakeElastix(const std::string& delaySeconds = "0") {
    const std::string bin = Home() + "/fake bin";
    fs::create_directories(bin);
    vxtest::WriteFile(bin + "/elastix", kFakeElastix);
    chmod((bin + "/elastix").c_str(), 0755);
    setenv("PATH", (bin + ":" + m_savedPath).c_str(), 1);
    setenv("FAKE_ELASTIX_ARGS", ArgsFile().c_str(), 1);
    setenv("FAKE_ELASTIX_DELAY", delaySeconds.c_str(), 1);
  }

  std::string ArgsFile() const { return Home() + "/elastix-args"; }

  // The program's stage files, as shipped but for their iteration counts,
  // in a resource folder of this test, which takes their place.
  void UseShippedStagesWithFewerIterations() {
    const std::string folder = Home() + "/stages";
    fs::create_directories(folder + "/registration");
    const std::string shipped = "(MaximumNumberOfIterations 256)";
    const std::string fewer = "(MaximumNumberOfIterations " + std::to_string(kTestIterations) + ")";
    for (const char* stage : {"translation.txt", "affine.txt", "bspline.txt"}) {
      std::string text = vxtest::ReadFile(std::string(VOXENTA_DATA_DIR) + "/registration/" + stage);
      const size_t at = text.find(shipped);
      ASSERT_NE(at, std::string::npos) << stage << " has no iteration count of " << shipped;
      text.replace(at, shipped.size(), fewer);
      vxtest::WriteFile(folder + "/registration/" + stage, text);
    }
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(folder);
  }

  static constexpr int kTestIterations = 16;

  std::vector<std::string> Targets(int count, const std::string& extension = ".tif") const {
    std::vector<std::string> targets;
    for (int i = 0; i < count; ++i) targets.push_back(Home() + "/-out 'q\" " + std::to_string(i) + extension);
    return targets;
  }

  // Polls until the progress reaches 1; false after the timeout.
  static bool WaitUntilDone(const ElastixRegistration& registration, double seconds = 600) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (registration.GetProgress() < 1.0f) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Each target holds its series stretched over 0..65535 as unsigned 16-bit.
  static void ExpectStretched(const std::vector<std::string>& targets, const std::vector<Series>& series) {
    std::vector<std::string> args = {"stretched"};
    for (size_t i = 0; i < targets.size(); ++i) {
      if (i > 0) args.push_back("--");
      args.push_back(targets[i]);
      args.insert(args.end(), series.at(i).begin(), series.at(i).end());
    }
    EXPECT_ORACLE_OK(vxtest::RunOracle("registration.py", args));
  }

  std::string m_tmp;
  std::string m_savedPath;
};

// The real elastix program with the stage files in data/, each limited to
// kTestIterations iterations per resolution (a small shift needs no more):
// signed and unsigned series, registered at the same time by two objects.
TEST_F(ElastixRegistrationTest, AlignsShiftedSeriesAndStretchesThemToUnsigned16Bit) {
  UseShippedStagesWithFewerIterations();
  const std::vector<std::string> types = {"int16", "uint16"};
  std::map<std::string, std::vector<Series>> series;
  std::map<std::string, std::unique_ptr<ElastixRegistration>> registrations;
  std::map<std::string, std::vector<std::string>> targets;
  for (const std::string& type : types) {
    series[type] = MakeSeries(type, 2);
    registrations[type] = std::make_unique<ElastixRegistration>();
    for (const Series& s : series[type]) ASSERT_TRUE(registrations[type]->AddImageSeries(s));
    targets[type] = {Home() + "/" + type + " fixed 'q\".tif", Home() + "/" + type + " -registered.tif"};
    ASSERT_TRUE(registrations[type]->WriteRegisteredFiles(targets[type]));
  }
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(WaitUntilDone(*registrations[type]));
    EXPECT_EQ(registrations[type]->GetProgress(), 1.0f);
    ASSERT_EQ(registrations[type]->GetFailure(), "");
    ExpectStretched({targets[type][0]}, {series[type][0]});
    std::vector<std::string> args = {"aligned", targets[type][0], targets[type][1]};
    args.insert(args.end(), series[type][1].begin(), series[type][1].end());
    const vxtest::ProcessResult aligned = vxtest::RunOracle("registration.py", args);
    EXPECT_ORACLE_OK(aligned);
    std::cout << type << ": " << aligned.output;
  }
  // The work folders are gone.
  EXPECT_TRUE(fs::is_empty(m_tmp));
}

// Every pixel type, and DICOM slices, are stretched over 0..65535 the same
// way; the registered images here are the fake's copies of the moving series.
TEST_F(ElastixRegistrationTest, StretchesEveryPixelTypeToTheFull16BitRange) {
  UseFakeElastix();
  std::vector<std::string> allTargets;
  std::vector<Series> allSeries;
  for (const std::string type : {"uint8", "int8", "int16", "uint16", "float32", "dicom"}) {
    SCOPED_TRACE(type);
    const std::vector<Series> series = MakeSeries(type, 2);
    ElastixRegistration registration;
    for (const Series& s : series) ASSERT_TRUE(registration.AddImageSeries(s));
    const std::vector<std::string> targets = {Home() + "/" + type + "-0.tif", Home() + "/" + type + "-1.tif"};
    ASSERT_TRUE(registration.WriteRegisteredFiles(targets));
    ASSERT_TRUE(WaitUntilDone(registration, 60));
    ASSERT_EQ(registration.GetFailure(), "");
    allTargets.insert(allTargets.end(), targets.begin(), targets.end());
    allSeries.insert(allSeries.end(), series.begin(), series.end());
  }
  ExpectStretched(allTargets, allSeries);
}

TEST_F(ElastixRegistrationTest, ReportsProgressPerSeriesAndRefusesMisuse) {
  // Each progress value lasts one run of the fake: long enough to be seen
  // by a sampling thread on a loaded machine.
  UseFakeElastix("1");
  const std::vector<Series> series = MakeSeries("uint16", 4);
  ElastixRegistration registration;
  EXPECT_EQ(registration.GetProgress(), 0.0f);
  for (const Series& s : series) ASSERT_TRUE(registration.AddImageSeries(s));
  {
    vxtest::LogCapture log;
    EXPECT_FALSE(registration.AddImageSeries(series[0]));
    EXPECT_TRUE(log.Contains("E: ")) << log.Text();
    EXPECT_TRUE(log.Contains("Cannot register more than four images.")) << log.Text();
    EXPECT_TRUE(log.Contains("File:")) << log.Text();
  }
  {
    vxtest::LogCapture log;
    EXPECT_FALSE(registration.WriteRegisteredFiles(Targets(3)));
    EXPECT_TRUE(
        log.Contains("Number of target paths given for registration must match number of images for "
                     "registration."))
        << log.Text();
  }
  EXPECT_EQ(registration.GetProgress(), 0.0f);

  const std::vector<std::string> targets = Targets(4);
  ASSERT_TRUE(registration.WriteRegisteredFiles(targets));
  {
    vxtest::LogCapture log;
    EXPECT_FALSE(registration.WriteRegisteredFiles(targets)) << "a second write while the first runs";
    EXPECT_TRUE(log.Contains("E: ")) << log.Text();
  }
  // Every value the progress takes after the start.
  std::vector<float> seen = {registration.GetProgress()};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.back() < 1.0f && std::chrono::steady_clock::now() < end) {
    const float now = registration.GetProgress();
    if (now != seen.back()) seen.push_back(now);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (seen.front() == 0.0f) seen.erase(seen.begin());
  // The last step may end just below 1 before the task reports its end.
  if (seen.size() > 1 && seen[seen.size() - 2] > 0.999f) seen.erase(seen.end() - 2);
  std::ostringstream text;
  for (float value : seen) text << value << " ";
  ASSERT_EQ(seen.size(), 4u) << text.str();
  const float expected[] = {0.1f, 0.4f, 0.7f};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(seen[i], expected[i], 1e-5) << text.str();
  EXPECT_EQ(seen[3], 1.0f);
  EXPECT_EQ(registration.GetFailure(), "");
  ExpectStretched(targets, series);

  // A written set stays: writing again with other targets works.
  const std::vector<std::string> again = Targets(4, ".nrrd");
  ASSERT_TRUE(registration.WriteRegisteredFiles(again));
  ASSERT_TRUE(WaitUntilDone(registration, 60));
  EXPECT_EQ(registration.GetFailure(), "");
  for (const std::string& target : again) EXPECT_TRUE(fs::is_regular_file(target)) << target;
}

// Arguments reach elastix as they are (no shell), all relative to one private
// work folder below TMPDIR, which is removed afterwards.
TEST_F(ElastixRegistrationTest, PassesArgumentsUnchangedFromAPrivateWorkFolder) {
  UseFakeElastix();
  const std::vector<Series> series = MakeSeries("uint16", 3);
  ElastixRegistration registration;
  for (const Series& s : series) ASSERT_TRUE(registration.AddImageSeries(s));
  ASSERT_TRUE(registration.WriteRegisteredFiles(Targets(3)));
  ASSERT_TRUE(WaitUntilDone(registration, 60));
  ASSERT_EQ(registration.GetFailure(), "");

  const std::string recorded = vxtest::ReadFile(ArgsFile());
  std::vector<std::string> args;
  for (size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(recorded.substr(start, end - start));
  }
  ASSERT_EQ(args.size(), 2u * 13u);
  const std::string work = args[0];
  EXPECT_EQ(work.rfind(m_tmp + "/voxenta-registration-", 0), 0u) << work;
  for (int run = 0; run < 2; ++run) {
    std::vector<std::string> expected = {
        work, "-f", "fixed.mha", "-m", "moving.mha", "-out", "result-" + std::to_string(run + 1)};
    for (const char* stage : {"translation.txt", "affine.txt", "bspline.txt"}) {
      expected.push_back("-p");
      expected.push_back(stage);
    }
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(args[run * 13 + i], expected[i]) << i;
  }
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::is_empty(m_tmp));
}

TEST_F(ElastixRegistrationTest, OneSeriesWritesNothingWithAWarning) {
  UseFakeElastix();
  const std::vector<Series> series = MakeSeries("uint16", 1);
  ElastixRegistration registration;
  ASSERT_TRUE(registration.AddImageSeries(series[0]));
  vxtest::LogCapture log;
  const std::vector<std::string> targets = Targets(1);
  ASSERT_TRUE(registration.WriteRegisteredFiles(targets));
  ASSERT_TRUE(WaitUntilDone(registration, 60));
  EXPECT_EQ(registration.GetProgress(), 1.0f);
  EXPECT_EQ(registration.GetFailure(), "");
  EXPECT_FALSE(fs::exists(targets[0]));
  EXPECT_FALSE(fs::exists(ArgsFile())) << "elastix ran";
  EXPECT_TRUE(log.Contains("W: ")) << log.Text();
}

// Each failure ends the write with progress 1 and a reason the host can read.
TEST_F(ElastixRegistrationTest, FailuresEndTheWriteWithProgressOneAndAReason) {
  const std::vector<Series> series = MakeSeries("uint16", 2);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> targets;
    std::vector<std::string> reasonParts;
  };
  const std::string emptyBin = Home() + "/empty bin";
  fs::create_directories(emptyBin);
  const std::string missingFolder = Home() + "/no such folder/out.tif";
  const std::vector<Case> cases = {
      {"elastix missing",
       [&] { setenv("PATH", emptyBin.c_str(), 1); },
       Targets(2),
       {"Cannot run the registration program", "elastix", "No such file or directory"}},
      {"elastix fails",
       [&] {
         UseFakeElastix();
         setenv("FAKE_ELASTIX_FAIL", "Too many samples map outside", 1);
       },
       Targets(2),
       {"exit status 3", "ERROR: Too many samples map outside"}},
      {"fixed target in a missing folder",
       [&] { UseFakeElastix(); },
       {missingFolder, Targets(2)[1]},
       {missingFolder, "No such file or directory"}},
      {"registered target in a missing folder",
       [&] { UseFakeElastix(); },
       {Targets(2)[0], missingFolder},
       {missingFolder}},
      {"unknown target format", [&] { UseFakeElastix(); }, Targets(2, ".unknown"), {"out 'q\" 0.unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ElastixRegistration registration;
    for (const Series& s : series) ASSERT_TRUE(registration.AddImageSeries(s));
    vxtest::LogCapture log;
    ASSERT_TRUE(registration.WriteRegisteredFiles(c.targets));
    ASSERT_TRUE(WaitUntilDone(registration, 60));
    EXPECT_EQ(registration.GetProgress(), 1.0f);
    const std::string failure = registration.GetFailure();
    for (const std::string& part : c.reasonParts) EXPECT_NE(failure.find(part), std::string::npos) << failure;
    EXPECT_TRUE(log.Contains("E: ")) << log.Text();
    // No half-written file and no staging folder is left behind.
    for (const auto& entry : fs::directory_iterator(Home())) {
      EXPECT_NE(entry.path().filename().string().rfind(".voxenta-write-", 0), 0u) << entry.path();
    }
    EXPECT_TRUE(fs::is_empty(m_tmp));
    setenv("PATH", m_savedPath.c_str(), 1);
    unsetenv("FAKE_ELASTIX_FAIL");
  }
}

TEST_F(ElastixRegistrationTest, UnreadableSeriesThrowsNamingTheFileAndAppendsNothing) {
  const vxtest::ProcessResult made = vxtest::RunOracle("registration.py", {"broken", Home() + "/broken"});
  ASSERT_ORACLE_OK(made);
  std::map<std::string, Series> broken;
  std::istringstream lines(made.output);
  for (std::string name, index, path;
       std::getline(lines, name, '\t') && std::getline(lines, index, '\t') && std::getline(lines, path);) {
    broken[name].push_back(path);
  }
  const std::string missing = Home() + "/broken/missing.tif";
  const std::vector<std::pair<Series, std::string>> cases = {
      {{missing}, missing},
      {{broken["truncated"][0], missing}, missing},
      {broken["truncated"], broken["truncated"][1]},
      {broken["text"], broken["text"][2]},
      {broken["size"], ""},
      {{}, ""},
  };
  ElastixRegistration registration;
  for (const auto& [names, culprit] : cases) {
    SCOPED_TRACE(names.empty() ? "no names" : names.back());
    try {
      registration.AddImageSeries(names);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      if (!culprit.empty()) {
        EXPECT_NE(std::string(e.what()).find("\"" + culprit + "\""), std::string::npos) << e.what();
      }
    }
  }
  // Nothing was appended: no target is the right count.
  EXPECT_TRUE(registration.WriteRegisteredFiles({}));
  ASSERT_TRUE(WaitUntilDone(registration, 60));
}

// The task shares only its own record with the object: destroying the object
// while the task runs leaves the task to finish on its own (run under
// AddressSanitizer by the sanitize label).
TEST_F(ElastixRegistrationTest, DestroyedWhileWritingConcurrently) {
  UseFakeElastix("1");
  const std::vector<Series> series = MakeSeries("int16", 3);
  const std::vector<std::string> targets = Targets(3);
  {
    ElastixRegistration registration;
    for (const Series& s : series) ASSERT_TRUE(registration.AddImageSeries(s));
    ASSERT_TRUE(registration.WriteRegisteredFiles(targets));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (registration.GetProgress() < 0.1f && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_LT(registration.GetProgress(), 1.0f);
  }
  TaskManager::GetInstance()->WaitUntilIdle();
  ExpectStretched(targets, series);
}

// A stand-in for an elastix run that never ends: it waits on a helper of its
// own, whose process id it leaves in FAKE_ELASTIX_PID.
constexpr const char* kHangingElastix = R"sh(#!/bin/sh
sleep 60 &
echo $! > "$FAKE_ELASTIX_PID"
wait
)sh";

// The registration time limit for one test.
class RegistrationTimeLimit {
 public:
  explicit RegistrationTimeLimit(int seconds) { ConfigManager::SetVariable(kSetting, seconds); }
  ~RegistrationTimeLimit() { ConfigManager::ResetVariable(kSetting); }

 private:
  static constexpr const char* kSetting = "registrationTimeoutSeconds";
};

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool HasEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A write that does not complete leaves every target as it was and nothing
// beside them.
void ExpectTargetsUnchanged(const std::vector<std::string>& targets, const std::vector<std::string>& before,
                            const std::string& home) {
  for (size_t i = 0; i < targets.size(); ++i) {
    if (before[i].empty()) EXPECT_FALSE(fs::exists(targets[i])) << targets[i];
    else EXPECT_EQ(vxtest::ReadFile(targets[i]), before[i]) << targets[i];
  }
  for (const auto& entry : fs::directory_iterator(home)) {
    EXPECT_NE(entry.path().filename().string().rfind(".voxenta-write-", 0), 0u) << entry.path();
  }
}

TEST_F(ElastixRegistrationTest, ARunPastTheTimeLimitIsStoppedWithItsHelpersAndFailsTheWrite) {
  const std::string bin = Home() + "/hanging bin";
  fs::create_directories(bin);
  vxtest::WriteFile(bin + "/elastix", kHangingElastix);
  chmod((bin + "/elastix").c_str(), 0755);
  setenv("PATH", (bin + ":" + m_savedPath).c_str(), 1);
  const std::string pidFile = Home() + "/elastix-helper-pid";
  setenv("FAKE_ELASTIX_PID", pidFile.c_str(), 1);
  const RegistrationTimeLimit limit(1);

  const std::vector<Series> series = MakeSeries("uint16", 3);
  ElastixRegistration registration;
  for (const Series& s : series) ASSERT_TRUE(registration.AddImageSeries(s));
  // Targets from an earlier write stay as they were.
  const std::vector<std::string> targets = Targets(3);
  const std::vector<std::string> before = {"earlier 0", "earlier 1", ""};
  vxtest::WriteFile(targets[0], before[0]);
  vxtest::WriteFile(targets[1], before[1]);
  vxtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(registration.WriteRegisteredFiles(targets));
  ASSERT_TRUE(WaitUntilDone(registration, 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(registration.GetProgress(), 1.0f);
  const std::string failure = registration.GetFailure();
  EXPECT_NE(failure.find("within the time limit of 1 s"), std::string::npos) << failure;
  EXPECT_NE(failure.find("registrationTimeoutSeconds"), std::string::npos) << failure;
  EXPECT_TRUE(log.Contains("E: ")) << log.Text();
  ExpectTargetsUnchanged(targets, before, Home());
  EXPECT_TRUE(fs::is_empty(m_tmp));

  int helper = 0;
  std::ifstream(pidFile) >> helper;
  ASSERT_GT(helper, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!HasEnded(helper) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(HasEnded(helper)) << "elastix's own helper " << helper << " is still running";
  unsetenv("FAKE_ELASTIX_PID");
}

// The work folder, which holds elastix's input, is removed while elastix
// runs: the write fails, and the fixed image written before is not left
// behind as if the set were complete.
TEST_F(ElastixRegistrationTest, AWorkFolderThatVanishesWhileElastixRunsFailsTheWriteCleanly) {
  UseFakeElastix("2");
  const std::vector<Series> series = MakeSeries("uint16", 2);
  ElastixRegistration registration;
  for (const Series& s : series) ASSERT_TRUE(registration.AddImageSeries(s));
  const std::vector<std::string> targets = Targets(2);
  vxtest::LogCapture log;
  ASSERT_TRUE(registration.WriteRegisteredFiles(targets));
  // The fake records its working folder first, then waits.
  std::string work;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (work.empty() && std::chrono::steady_clock::now() < end) {
    const std::string recorded = fs::exists(ArgsFile()) ? vxtest::ReadFile(ArgsFile()) : std::string();
    const size_t nul = recorded.find('\0');
    if (nul != std::string::npos) work = recorded.substr(0, nul);
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(work.empty());
  ASSERT_EQ(work.rfind(m_tmp + "/voxenta-registration-", 0), 0u) << work;
  fs::remove_all(work);

  ASSERT_TRUE(WaitUntilDone(registration, 20));
  EXPECT_EQ(registration.GetProgress(), 1.0f);
  EXPECT_FALSE(registration.GetFailure().empty());
  EXPECT_TRUE(log.Contains("E: ")) << log.Text();
  ExpectTargetsUnchanged(targets, {"", ""}, Home());
  EXPECT_TRUE(fs::is_empty(m_tmp));
}

}  // namespace

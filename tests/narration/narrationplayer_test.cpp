// The narration player on a real session core: the countdown and the start
// state of a recording, saving it as a narration file (read back by an
// independent reader), a recording played back into a fresh world state, the
// frame clock, playing into a session (against the stand-in server), trimming,
// redubbing, restoring, the refusals, the fades of a presentation's items,
// and streams from other users that do not hold together.
#include "narration/narrationplayer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glm/gtc/matrix_transform.hpp>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/audioscene.h"
#include "capture/capturemanager.h"
#include "capture/keyframecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "datalibraries/narrationlibrary.h"
#include "datalibraries/presentationlibrary.h"
#include "foundation/voxels/raster.h"
#include "multiplayer/multiplayerclient.h"
#include "presentations/presentationmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "statesync/istateprocessor.h"
#include "statesync/largerecordstore.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/records.h"
#include "support/resources.h"
#include "support/sessionserver.h"
#include "vrscene/hud.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using T = IStateProcessor::Types;
using StateSync::WorldState;

// At 60 frames a second this step is well under the half second beyond which the player holds its
// clock, so playback moves on at every such update.
constexpr float kFrame = 1.0f / 60.0f;

// Builds one chunk of a stream: 8 bytes of time, 4 bytes of record length, then the records. The
// head is therefore 12 bytes, the number the reading loops below test for. With empty records the
// result is a bare head of length 0, which is still a chunk with a due time.
std::string Chunk(double time, const std::string& records) {
  std::string out;
  vxtest::Append(out, time);
  vxtest::Append(out, static_cast<uint32_t>(records.size()));
  return out + records;
}
std::string Skybox(int32_t value) {
  return vxtest::Record(static_cast<uint32_t>(T::SkyboxID), value);
}
std::string Chairs(uint8_t count) {
  return vxtest::Record(static_cast<uint32_t>(T::ChairCount), count);
}
// A voice record as a narration holds it: slot, time stamp, size, samples.
std::string Voice(double stamp, int16_t sample) {
  // The head of the record takes 20 bytes: type 4, slot 4, stamp 8 and size 4. The tests rely on
  // this when they read the first sample at offset 20.
  std::string record = vxtest::Record(static_cast<uint32_t>(T::UserAudioBuffer), int32_t{0}, stamp,
                                      static_cast<uint32_t>(NarrationPlayer::kAudioBufferBytes));
  // The size is in bytes and a sample takes two, so the loop runs over half of it: 2708 bytes are
  // 1354 samples, all of the same value, so that an old voice can be told from a new one.
  for (size_t i = 0; i < NarrationPlayer::kAudioBufferBytes / 2; ++i) vxtest::Append(record, sample);
  return record;
}

// An invalid handle gives an empty string, so a search in the result fails as an ordinary
// expectation instead of reading through a bad pointer.
std::string Bytes(const QX::FileHandle& file) {
  return file.Valid() ? std::string(file.GetPointerConst(), file.GetSize()) : std::string();
}

// The world state as a peer would see it: fixed block and sections.
std::string Form(const WorldState& world) {
  return std::string(reinterpret_cast<const char*>(world.GetFixedBlock()), WorldState::kFixedBlockSize) +
         world.GetLargeRecordStore().GetBytes();
}

// Takes the skybox of a reset world from the code under test instead of a fixed number, so the
// tests for "nothing applied yet" hold if that default changes.
int32_t FreshSkybox() {
  WorldState fresh;
  fresh.Reset();
  return fresh.Read<int32_t>(WorldState::SKYBOX_ID);
}

// Appends its name to a shared list at each call, so several counters on one list show the order
// of the calls. The list is held by bare pointer and must outlive the counter, and the counter
// must be taken off the player before it goes out of scope.
struct Counter : CSharpCallback {
  std::vector<std::string>* log;
  std::string name;
  Counter(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  void PerformVoidCallback() override { log->push_back(name); }
};

// Builds a whole core for each test and reaches the player, the client and the world through it.
// The helpers write streams into the library and read the files back through Python, so a mistake
// shared by the player's writer and reader does not go unseen.
class NarrationPlayerTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    // The base class may skip the test. A return here leaves the core null, which is why TearDown
    // checks it before use.
    if (IsSkipped()) return;
    // These settings go in before the core is constructed, so whatever it reads from them while it
    // is built already has the test's values.
    ConfigManager::SetVariable("localUDP", 0);
    ConfigManager::SetVariable("multiplayerClientTCPFirstPort", 0);
    ConfigManager::SetVariable("multiplayerClientTCPLastPort", 0);
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    // Reloads the library so that its list matches the folder as this test finds it.
    m_core->GetNarrationLibrary()->ReloadLibrary();
  }
  void TearDown() override {
    if (m_core) {
      m_core->GetMultiplayerClient()->Disconnect();
      m_core->GetMultiplayerClient()->Deinit();
    }
    // The client is disconnected and shut down while the core still exists. Then the core ends,
    // and last the base class clears up what the core was standing on.
    vxtest::EndCoreSession(m_core);
    vxtest::ShippedSessionTest::TearDown();
  }
  NarrationPlayer& Player() { return *m_core->GetNarrationPlayer(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  WorldState& World() { return *m_core->GetWorldState(); }
  // One application frame: the session client's tick, then the player's.
  void Frame(float dt = kFrame) {
    Client().Update(dt);
    Player().Update(dt);
  }
  // A library narration holding the stream; its name.
  std::string Store(const std::string& name, const std::string& stream, int duration = 0) {
    // The stream goes through the library's own writer, so Play finds the narration as it would
    // any saved one. An empty stream is left unwritten, which gives a narration with no chunks.
    QX::FileHandle recording(new MemoryFileAppenable());
    if (!stream.empty()) recording.Write(stream.data(), stream.size());
    const std::string path = m_core->GetNarrationLibrary()->CreateNarrationFile(
        1, name, recording, duration, {}, {}, QX::FileHandle(new MemoryFileAppenable()));
    EXPECT_FALSE(path.empty());
    // The name is taken from the file that was created, not from the argument, so the callers play
    // and inspect exactly that file.
    return fs::path(path).stem().string();
  }
  fs::path FileOf(const std::string& name) { return NarrationLibrary::Folder() / (name + ".vxn"); }
  std::map<std::string, std::string> Dump(const fs::path& file) {
    // The file is parsed by a separate script, and its output comes back as a map from key to
    // value. A test that asks for a missing key with at() fails with an exception.
    const auto result = vxtest::RunOracle("narrationfile.py", {"dump", file.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return vxtest::KeyValueLines(result.output);
  }
  // The recording bytes of a narration file, through the independent reader.
  std::string Recording(const fs::path& file) {
    // The bytes travel as hex, since a recording holds zeros and line ends that would not pass
    // through text output unharmed. The loop below turns two digits at a time back into one byte,
    // for example "59" into 89.
    const auto result = vxtest::RunPython(R"(
import sys
sys.path.insert(0, sys.argv[2])
import narrationfile
sys.stdout.write(narrationfile.read(open(sys.argv[1], "rb").read())["recording"].hex())
)",
                                          {file.string(), std::string(VOXENTA_ORACLES_DIR)});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string out;
    // The condition i + 1 < size leaves out a single character at the end, so substr always gets a
    // full pair.
    for (size_t i = 0; i + 1 < result.output.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(result.output.substr(i, 2), nullptr, 16)));
    return out;
  }

  std::unique_ptr<Core> m_core;
};

// ---- Recording ----

TEST_F(NarrationPlayerTest, TheCountdownShowsWholeSecondsThenRecordsTheStartState) {
  // With short frames every second is shown. Steps of 1.5 s jump over the 2, so the countdown must
  // show the second it has reached and not count its messages.
  const struct {
    float dt;
    std::vector<std::string> shown;
  } cases[] = {{kFrame, {" 3 ", " 2 ", " 1 "}}, {1.5f, {" 3 ", " 1 "}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt);
    Player().RecordWithCountdown("Take");
    Player().RecordWithCountdown("Other");  // a countdown runs: nothing changes
    EXPECT_EQ(Player().GetRecordingName(), "Take");
    std::vector<std::string> shown;
    // The limit of 10 messages ends the loop if the countdown keeps writing text without starting
    // to record.
    while (Player().GetState() == NarrationPlayer::Idle && shown.size() < 10) {
      // The text is cleared before each frame, so what is found afterwards was written in that
      // frame. The expected list holds each number once, which means the player writes a number
      // when it changes and not in every frame.
      m_core->GetHUD()->SetMessageText("");
      Frame(c.dt);
      const std::string text = m_core->GetHUD()->GetMessageText();
      if (!text.empty()) shown.push_back(text);
    }
    EXPECT_EQ(shown, c.shown);
    ASSERT_EQ(Player().GetState(), NarrationPlayer::Recording);
    EXPECT_EQ(Player().GetCurrentRecordingName(), "Take");
    // The interfaces hide for the two updates in which the thumbnail is taken.
    EXPECT_TRUE(Player().InterfacesShouldHide());
    Frame();
    EXPECT_TRUE(Player().InterfacesShouldHide());
    Frame();
    EXPECT_FALSE(Player().InterfacesShouldHide());
    // Without a project the start state names none: "\n".
    WorldState replay;
    replay.Reset();
    // A second handle over the same bytes has its own read position, so replaying the start state
    // does not move the player's handle. No frame may run while it is in use, since a frame
    // appends to the recording.
    QX::FileHandle stream(new MemoryFileNoCopy(Player().GetNarrationStream().GetPointerConst(),
                                               Player().GetNarrationStream().GetSize()));
    // Walks the chunks: a 12 byte head, then records up to the end that the head gives. The inner
    // loop needs that end because a chunk carries no count of its records.
    while (stream.Tell() + 12 <= stream.GetSize()) {
      double time = 0;
      uint32_t length = 0;
      stream.ReadDouble(time);
      stream.ReadUInt(length);
      const size_t end = stream.Tell() + length;
      while (stream.Tell() < end) ASSERT_TRUE(StateProcessorRegister::ProcessState(&replay, stream, false));
    }
    std::string opened;
    replay.GetLargeRecordStore().Read(StateSync::LargeRecordStore::OPENED_PROJECT, opened);
    EXPECT_EQ(opened, "\n");
    ASSERT_TRUE(Player().StopRecording());
    // Discarding brings the player back to Idle. The next case depends on it, as its loop runs
    // while the state is Idle and would otherwise collect nothing.
    Player().DiscardRecording();
  }
}

// A client left initialised by a server search still starts the stream's
// clock at 0.
TEST_F(NarrationPlayerTest, RecordingAfterAServerSearchStartsTheClockAtZero) {
  Client().Init();
  // Thirty seconds pass on the client's clock before recording begins. A recording that took over
  // this clock would have its first chunk near 30 and not near 0.
  for (int i = 0; i < 30; ++i) Client().Update(1.0f);
  ASSERT_EQ(Client().GetState(), MultiplayerClient::Initialised);
  // A value unlike the default, so that the reset at the start of the recording can be seen.
  World().Write<int32_t>(WorldState::SKYBOX_ID, 77);
  Player().RecordWithCountdown("Fresh");
  while (Player().GetState() != NarrationPlayer::Recording) Frame(0.5f);
  EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), FreshSkybox()) << "the world state starts afresh";
  Frame();
  double first = -1;
  // The stream opens with the time of its first chunk, so its first 8 bytes are that double.
  std::memcpy(&first, Player().GetNarrationStream().GetPointerConst(), 8);
  EXPECT_LT(first, 0.1);
  ASSERT_TRUE(Player().StopRecording());
  // Well under a second has been recorded, and the duration counts whole seconds, so it is 0.
  EXPECT_EQ(Player().GetRecordedDurationSeconds(), 0);
}

TEST_F(NarrationPlayerTest, SavingWritesTheNarrationWithItsSortedFilesAndFlippedThumbnail) {
  Player().RecordWithCountdown("Lesson");
  while (Player().GetState() != NarrationPlayer::Recording) Frame(0.5f);
  // The thumbnail receiver wants 160 x 90; it gets rows 0..89 valued by row.
  std::shared_ptr<CaptureReciever> receiver = m_core->GetCaptureManager()->GetCaptureReceiver();
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->GetSize(), glm::ivec2(160, 90));
  Raster frame = Raster::ConstructEmpty(Raster::R8, glm::ivec3(160, 90, 1));
  // Each row is filled with its own number. Rows run from 0 to 89, which fits a byte, and R8 has
  // one byte per pixel, so 160 bytes are one row. A flipped picture then starts with 89, which is
  // 59 in hex, and ends with 00.
  for (int y = 0; y < 90; ++y) std::memset(frame.GetScanLinePtr(y, 0), y, 160);
  receiver->PushFrame(std::move(frame));
  // The names come out of order and one comes twice. The saved list must be sorted and hold
  // zeta.png once.
  for (const char* name : {"zeta.png", "alpha.png", "zeta.png"}) Player().RequireSupplementalFile(name);
  // 13 frames of 0.25 s make 3.25 s, which is stored as 3. Each frame stays below the half second
  // limit of the clock.
  for (int i = 0; i < 13; ++i) Frame(0.25f);  // 3.25 s
  ASSERT_TRUE(Player().StopRecording());
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Recorded);
  EXPECT_EQ(Client().GetState(), MultiplayerClient::Disconnected);
  EXPECT_EQ(m_core->GetHUD()->GetMessageText(), "Select \"Save\" or \"Delete\"");
  ASSERT_TRUE(Player().SaveRecording());
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
  EXPECT_EQ(Player().GetRecordingNames(), std::vector<std::string>{"Lesson"});
  EXPECT_EQ(Player().GetRecordingDurationSeconds("Lesson"), 3);
  EXPECT_EQ(Player().GetRecordingRequiredSupplementalFiles("Lesson"),
            (std::vector<std::string>{"alpha.png", "zeta.png"}));
  EXPECT_TRUE(Player().GetRecordingRequiredProjects("Lesson").empty());
  // The same facts are checked again in the file itself, since the player's answers above could
  // come from what it holds in memory.
  const auto fields = Dump(FileOf("Lesson"));
  EXPECT_EQ(fields.at("formatVersion"), "1");
  EXPECT_EQ(fields.at("duration"), "3");
  EXPECT_EQ(fields.at("supplementary"), "alpha.png|zeta.png");
  EXPECT_EQ(fields.at("previewRaster"), "0 160 90 1");
  const std::string voxels = fields.at("previewVoxels");
  EXPECT_EQ(voxels.substr(0, 2), "59") << "the last row (89) first";
  EXPECT_EQ(voxels.substr(voxels.size() - 2), "00");
  // Splitting the recording into chunks with the independent parser is the whole check here: a
  // stream that does not divide cleanly makes the script end with an error.
  const auto chunks = vxtest::RunPython(R"(
import sys
sys.path.insert(0, sys.argv[2])
import narration, narrationfile
narration.chunks(narrationfile.read(open(sys.argv[1], "rb").read())["recording"])
)",
                                        {FileOf("Lesson").string(), std::string(VOXENTA_ORACLES_DIR)});
  EXPECT_EQ(chunks.exitCode, 0) << chunks.output;
}

// The microphone's buffers reach the recording as plain voice chunks, and a
// redubbing playback instead of the session.
TEST_F(NarrationPlayerTest, TheMicrophoneFeedsTheRecordingAndTheRedub) {
  std::vector<int16_t> samples(NarrationPlayer::kAudioBufferBytes / 2, 321);
  Player().RecordWithCountdown("Voice");
  while (Player().GetState() != NarrationPlayer::Recording) Frame(0.5f);
  Frame();
  // Marks the end of the recording so far, so the search below looks at what came after the
  // microphone's buffer and not at the start state.
  const size_t before = Player().GetNarrationStream().GetSize();
  m_core->GetAudioScene()->TakeCapturedBuffer(samples.data());
  Frame();
  const std::string added(Player().GetNarrationStream().GetPointerConst() + before,
                          Player().GetNarrationStream().GetSize() - before);
  // A record without a payload is its 4 type bytes, which serve as the pattern to search for.
  const std::string voiceType = vxtest::Record(static_cast<uint32_t>(T::UserAudioBuffer));
  const size_t at = added.find(voiceType);
  ASSERT_NE(at, std::string::npos);
  int16_t first = 0;
  // Skips the 20 bytes of type, slot, stamp and size to reach the first sample. The value 321
  // comes back unchanged when the voice is stored uncompressed and unencrypted.
  std::memcpy(&first, added.data() + at + 20, 2);
  EXPECT_EQ(first, 321) << "recorded voice stays plain";
  ASSERT_TRUE(Player().StopRecording());
  Player().DiscardRecording();

  // The second chunk at 0.5 s keeps the narration playing after the first update, so the redub
  // output can be read before the playback ends.
  ASSERT_TRUE(Player().Play(Store("Redub", Chunk(0.0, Skybox(1)) + Chunk(0.5, Skybox(2)))));
  Player().SetIsRedubbingAudio(true);
  m_core->GetAudioScene()->TakeCapturedBuffer(samples.data());
  Player().Update(kFrame);
  const std::string redub = Bytes(Player().GetRedubOutput());
  EXPECT_NE(redub.find(voiceType), std::string::npos);
  Player().StopPlaying();
}

// ---- Playback ----

// Setter calls recorded at known times and played back in 1/60 s frames into
// a fresh world state end as applying the same calls directly.
TEST_F(NarrationPlayerTest, APlayedRecordingEndsAsApplyingItsChangesDirectly) {
  Player().RecordWithCountdown("Trip");
  while (Player().GetState() != NarrationPlayer::Recording) Frame(0.5f);
  Frame();
  // After one frame the stream holds the start state. Its size here separates that state from the
  // changes made by the script below.
  const size_t startBytes = Player().GetNarrationStream().GetSize();
  // The reference: the start state, then the same calls written locally.
  WorldState reference;
  reference.Reset();
  {
    // This handle points into the player's own buffer. The enclosing block ends it before more
    // frames append to that buffer.
    QX::FileHandle start(new MemoryFileNoCopy(Player().GetNarrationStream().GetPointerConst(), startBytes));
    while (start.Tell() + 12 <= startBytes) {
      // Steps over the 8 bytes of time, which do not matter here, as the start state is applied in
      // one go.
      start.Seek(start.Tell() + 8);
      uint32_t length = 0;
      start.ReadUInt(length);
      const size_t end = start.Tell() + length;
      while (start.Tell() < end) ASSERT_TRUE(StateProcessorRegister::ProcessState(&reference, start, false));
    }
  }
  // This client works on the reference world and is never connected, so its calls write straight
  // into that world. The same setters are used on both sides, and a difference at the end must
  // come from recording or playing.
  MultiplayerClient direct(&reference);
  // A turn about the z axis with a shift of (1, 2, 3) fills the matrix with unequal numbers, so
  // swapped rows and columns or a lost shift would show up in the comparison.
  glm::mat4 turn = glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 0, 1));
  turn[3] = glm::vec4(1, 2, 3, 1);
  // One script drives both clients, so the two worlds cannot get different calls. Frames without
  // an entry change nothing.
  auto script = [&](MultiplayerClient& c, int frame) {
    if (frame == 5) c.UpdateSkyboxID(3);
    if (frame == 9) {  // two changes in one frame: one chunk
      c.UpdateChairCount(6);
      c.UpdateProjectTransform(turn);
    }
    if (frame == 40) c.UpdateOpenedProject("Cells");
    if (frame == 41) c.UpdateSkyboxID(12);
  };
  // The calls come before the frame, so the tick of that same frame finds the changes and records
  // them.
  for (int frame = 0; frame < 60; ++frame) {
    script(Client(), frame);
    script(direct, frame);
    Frame();
  }
  ASSERT_TRUE(Player().StopRecording());
  ASSERT_TRUE(Player().SaveRecording());

  ASSERT_TRUE(Player().Play("Trip"));
  EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), FreshSkybox()) << "played into a fresh state";
  // The loop stops as soon as the last byte is read, while the player is still playing. The worlds
  // are compared at that point, and the further frame below then lets the player find the end of
  // the stream.
  const QX::FileHandle& stream = Player().GetNarrationStream();
  int frames = 0;
  while (stream.Tell() < stream.GetSize() && frames++ < 200) Frame();
  // About 60 frames were recorded at the same step, so the playback should need about as many. The
  // limit of 200 above ends the loop if the stream is not consumed.
  EXPECT_LT(frames, 80);
  EXPECT_EQ(Form(World()), Form(reference));
  Frame();
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle) << "the end of the stream stops";
}

// The frame clock: equal-time chunks in one update, long frames hold it.
TEST_F(NarrationPlayerTest, TheClockAppliesWhatIsDueAndSkipsLongFrames) {
  const std::string name =
      Store("Clock", Chunk(0.0, Skybox(1)) + Chunk(0.5, Skybox(2)) + Chunk(0.5, Chairs(4)) + Chunk(1.0, "") +
                         Chunk(1.2, Skybox(5)) + Chunk(5.0, Skybox(8)));
  // Each row gives the step and what must hold after it. A step of exactly 0.5 s still counts,
  // while 0.6 s leaves the clock at 0. The sums are 0 + 0.5 + 0.5 + 0.2 = 1.2.
  const struct {
    float dt;
    double elapsed;
    int32_t skybox;
    uint8_t chairs;
  } steps[] = {
      {0.0f, 0.0, 1, 0}, {0.6f, 0.0, 1, 0},  // more than half a second: no advance
      {0.5f, 0.5, 2, 4},                     // both chunks at 0.5 in one update
      {0.5f, 1.0, 2, 4},                     // the empty chunk applies nothing
      {0.2f, 1.2, 5, 4},
  };
  ASSERT_TRUE(Player().Play(name));
  for (const auto& s : steps) {
    Player().Update(s.dt);
    EXPECT_NEAR(Player().GetElapsedSeconds(), s.elapsed, 1e-6) << s.dt;
    EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), s.skybox) << s.elapsed;
    EXPECT_EQ(World().Read<uint8_t>(WorldState::CHAIR_COUNT), s.chairs) << s.elapsed;
  }
  // Fast forward lasts one advance.
  Player().SetNextTimeMultiplier(3.0f);
  Player().SetFastForwardPressed(true);
  Player().Update(0.1f);
  EXPECT_NEAR(Player().GetElapsedSeconds(), 1.5, 1e-6);
  EXPECT_EQ(Player().GetNextTimeMultiplier(), 1.0f);
  Player().Update(0.1f);
  EXPECT_NEAR(Player().GetElapsedSeconds(), 1.6, 1e-6);
  // From 1.6 the seventh step reaches 5.1 and applies the chunk at 5.0. The remaining steps let
  // the player find the end and show that updates while idle do no harm to the result.
  for (int i = 0; i < 10; ++i) Player().Update(0.5f);
  EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), 8);
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
}

TEST_F(NarrationPlayerTest, PlayWhilePlayingStopsTheFirstWithItsCallback) {
  const std::string a = Store("First", Chunk(0.0, Skybox(1)) + Chunk(9.0, Skybox(2)));
  const std::string b = Store("Second", Chunk(0.0, Skybox(3)) + Chunk(9.0, Skybox(4)));
  std::vector<std::string> calls;
  Counter play(&calls, "play"), stop(&calls, "stop");
  Player().SetNarrationPlayCallback(&play);
  Player().SetNarrationStopCallback(&stop);
  ASSERT_TRUE(Player().Play(a));
  Player().Update(kFrame);
  ASSERT_TRUE(Player().Play(b));
  // The first narration's stop is reported before the second one's play, so a listener never sees
  // two running at once.
  EXPECT_EQ(calls, (std::vector<std::string>{"play", "stop", "play"}));
  EXPECT_EQ(Player().GetPlayingName(), b);
  Player().Update(kFrame);
  EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), 3);
  // The second narration is still playing when the test ends. Without these two lines a stop
  // during TearDown could call counters that no longer exist.
  Player().SetNarrationPlayCallback(nullptr);
  Player().SetNarrationStopCallback(nullptr);
}

TEST_F(NarrationPlayerTest, RefusalsLogTheirReasonAndKeepTheState) {
  // The chunk at 5.0 s keeps this narration from ending by itself in the cases below.
  const std::string name = Store("Short", Chunk(0.0, Skybox(1)) + Chunk(5.0, Skybox(2)));
  const struct {
    const char* what;
    int state;
    std::function<bool(NarrationPlayer&)> call;
    const char* message;
  } cases[] = {
      {"pause idle", NarrationPlayer::Idle, [](NarrationPlayer& p) { return p.PausePlaying(); },
       "Must be playing to pause. Not pausing."},
      {"resume playing", NarrationPlayer::Playing, [](NarrationPlayer& p) { return p.ResumePlaying(); },
       "Must be paused to resume. Not resuming."},
      {"stop idle", NarrationPlayer::Idle, [](NarrationPlayer& p) { return p.StopPlaying(); },
       "NarrationPlayer is in wrong state to stop playing."},
      {"trim playing", NarrationPlayer::Playing, [](NarrationPlayer& p) { return p.TrimRemaining(); },
       "Must be paused to trim narration. Not trimming."},
      {"stop recording idle", NarrationPlayer::Idle, [](NarrationPlayer& p) { return p.StopRecording(); },
       "NarrationPlayer is in wrong state to stop recording."},
      {"record while playing", NarrationPlayer::Playing, [](NarrationPlayer& p) { return p.Record(); },
       "NarrationPlayer is in wrong state for recording."},
      {"play while recording", NarrationPlayer::Recording, [&](NarrationPlayer& p) { return p.Play(name); },
       "NarrationPlayer is in wrong state for playing."},
      {"play a missing one", NarrationPlayer::Idle, [](NarrationPlayer& p) { return p.Play("../Short"); },
       "Recording named '../Short' not found. Not playing."},
  };
  // Each case checks three things: the call returns false, the log gives the reason, and the state
  // is the one from before the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.state == NarrationPlayer::Playing) {
      ASSERT_TRUE(Player().Play(name));
    } else {
      // SetState puts the player into a state without running a recording. That is enough for the
      // refusals, but it must be undone by SetState below and not by a normal stop.
      Player().SetState(c.state);
    }
    // The capture starts after the player has been put into its state, so messages from the setup
    // cannot be taken for the refusal.
    vxtest::LogCapture log;
    EXPECT_FALSE(c.call(Player()));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_EQ(Player().GetState(), c.state);
    if (c.state == NarrationPlayer::Playing) Player().StopPlaying();
    Player().SetState(NarrationPlayer::Idle);
  }
  // A missing narration leaves a paused one paused where it was.
  ASSERT_TRUE(Player().Play(name));
  Player().Update(0.1f);
  ASSERT_TRUE(Player().PausePlaying());
  // The read position is kept for comparison. A Play that gave up the paused stream before looking
  // for the new name would fail the two checks after it.
  const size_t at = Player().GetNarrationStream().Tell();
  EXPECT_FALSE(Player().Play("Missing"));
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Paused);
  ASSERT_TRUE(Player().GetNarrationStream().Valid());
  EXPECT_EQ(Player().GetNarrationStream().Tell(), at);
  ASSERT_TRUE(Player().StopPlaying());
  // A countdown started while playing ends in Record's refusal.
  ASSERT_TRUE(Player().Play(name));
  Player().RecordWithCountdown("Late");
  vxtest::LogCapture log;
  // Four seconds are enough for the countdown of three. Steps of 1 s are too long for the playback
  // clock, so the narration stays where it is and is still playing at the end.
  for (int i = 0; i < 4; ++i) Player().Update(1.0f);
  EXPECT_TRUE(log.Contains("NarrationPlayer is in wrong state for recording.")) << log.Text();
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Playing);
}

// Trimming keeps exactly the chunks played and the whole seconds elapsed.
TEST_F(NarrationPlayerTest, TrimKeepsThePlayedPrefixAndItsSeconds) {
  std::string stream;
  std::vector<size_t> ends;
  // Chunks lie at 0, 0.5, 1.0 and so on up to 20.0. Entry i of ends is the offset just after chunk
  // i, so a prefix of that length holds chunks 0 to i.
  for (int i = 0; i <= 40; ++i) {
    stream += Chunk(i * 0.5, Skybox(i));
    ends.push_back(stream.size());
  }
  const std::string name = Store("Trim", stream, 20);
  ASSERT_TRUE(Player().Play(name));
  // 127 steps of 0.1 s reach 12.7 s. The last chunk due is number 25, at 12.5 s, and the next
  // would come at 13.0. The stored duration drops the fraction and is 12.
  for (int i = 0; i < 127; ++i) Player().Update(0.1f);
  ASSERT_TRUE(Player().PausePlaying());
  EXPECT_NEAR(Player().GetElapsedSeconds(), 12.7, 1e-3);
  ASSERT_TRUE(Player().TrimRemaining());
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
  EXPECT_EQ(Dump(FileOf(name)).at("duration"), "12");
  EXPECT_EQ(Recording(FileOf(name)), stream.substr(0, ends[25])) << "chunks 0 .. 12.5 s";
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(NarrationLibrary::Folder()))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// A trim whose file cannot be written keeps the narration whole and paused.
TEST_F(NarrationPlayerTest, AFailedTrimKeepsTheNarration) {
  std::string stream;
  for (int i = 0; i <= 20; ++i) stream += Chunk(i * 0.5, Skybox(i));
  const std::string name = Store("Keep", stream, 10);
  const std::string before = Recording(FileOf(name));
  ASSERT_TRUE(Player().Play(name));
  for (int i = 0; i < 30; ++i) Player().Update(0.1f);
  ASSERT_TRUE(Player().PausePlaying());
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the
  // process. The old limit is kept here to be put back.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Lowers just the soft limit, which the process may raise again up to the hard one. A file can
  // now grow to 64 bytes, too few for this narration.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  vxtest::LogCapture log;
  // The result is stored and checked after the limit is restored. A failed check could otherwise
  // leave the limit in force, and the Python processes started below would inherit it.
  const bool trimmed = Player().TrimRemaining();
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(trimmed);
  EXPECT_TRUE(log.Contains("could not be trimmed")) << log.Text();
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Paused);
  EXPECT_EQ(Recording(FileOf(name)), before);
  EXPECT_EQ(Dump(FileOf(name)).at("duration"), "10");
  // The failed attempt must leave the player able to try again from the same place. The clock
  // stands at 3 s, so the duration changes from 10 to 3.
  ASSERT_TRUE(Player().TrimRemaining()) << "the same trim once the disk takes it";
  EXPECT_EQ(Dump(FileOf(name)).at("duration"), "3");
}

// The recording has five chunks, two of them old voice. After a full playback with redubbing on,
// the file holds the three other chunks and one new voice chunk for each of the five times.
TEST_F(NarrationPlayerTest, RedubbingReplacesEveryVoiceRecord) {
  const std::string stream = Chunk(0.0, Skybox(1)) + Chunk(0.1, Voice(0.1, 7)) + Chunk(0.2, Chairs(3)) +
                             Chunk(0.3, Voice(0.3, 7)) + Chunk(0.4, Skybox(2));
  const std::string name = Store("Dub", stream, 1);
  ASSERT_TRUE(Player().Play(name));
  Player().SetIsRedubbingAudio(true);
  std::vector<int16_t> samples(NarrationPlayer::kAudioBufferBytes / 2, -5);
  for (int i = 0; i < 10; ++i) {
    // A buffer is offered before every update, so one is at hand whenever a chunk falls due. The
    // stamps from 100 upwards are far from any chunk time; the script below checks that the saved
    // records carry the chunk's time instead.
    Player().UpdateAudioBuffer(samples.data(), NarrationPlayer::kAudioBufferBytes, 100.0 + i);
    Player().Update(0.05f);
  }
  // Ten steps of 0.05 s pass the last chunk at 0.4 s and reach the end of the stream. The test
  // makes no call to save: the file read next was rewritten when the playback ended.
  ASSERT_EQ(Player().GetState(), NarrationPlayer::Idle);
  const std::string redubbed = Recording(FileOf(name));
  // A voice chunk must consist of one record: 20 bytes of head and 2708 of samples make 2728. The
  // samples must all be -5, so a leftover 7 from the old voice fails the script.
  const auto parsed = vxtest::RunPython(R"(
import struct, sys
sys.path.insert(0, sys.argv[2])
import narration
voices = other = 0
for time, records in narration.chunks(bytes.fromhex(sys.argv[1])):
    if records[:4] == struct.pack("<I", 400):
        assert len(records) == 2728, len(records)
        slot, stamp, size = struct.unpack_from("<idI", records, 4)
        assert (slot, stamp, size) == (0, time, 2708)
        assert set(struct.unpack_from("<1354h", records, 20)) == {-5}
        voices += 1
    else:
        other += 1
print(voices, other)
)",
                                        {vxtest::Hex(redubbed), std::string(VOXENTA_ORACLES_DIR)});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
  EXPECT_EQ(parsed.output.substr(0, parsed.output.find('\n')), "5 3")
      << "old voice gone, new voice per chunk";
}

// The flag for restoring outlives the playback when the recording names a project that is not
// open. With "\n", which names none, there is nothing to wait for and the flag is cleared.
TEST_F(NarrationPlayerTest, RestoringEndsOnlyWithTheRecordedProjectsOpen) {
  const struct {
    std::string opened;
    bool restoringAfter;
  } cases[] = {{"\n", false}, {"Cells", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    // The record gives the length of the text first, then the text itself, appended on the next
    // line without a terminating zero.
    std::string record = vxtest::Record(static_cast<uint32_t>(T::OpenedProject), int32_t(c.opened.size()));
    record += c.opened;
    const std::string name = Store("Restore" + std::to_string(c.restoringAfter), Chunk(0.0, record));
    ASSERT_TRUE(Player().RestoreState(name));
    EXPECT_TRUE(Player().GetIsRestoringState());
    for (int i = 0; i < 3 && Player().GetState() != NarrationPlayer::Idle; ++i) Frame();
    EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
    EXPECT_EQ(Player().GetIsRestoringState(), c.restoringAfter);
    // Clears the flag by hand, since the second case leaves it set.
    Player().SetIsRestoringState(false);
  }
}

// ---- Presentation items ----

// A presentation's narration item holding the stream.
PresentationFile::Narration Item(const std::string& name, const std::string& stream) {
  PresentationFile::Narration item;
  item.narrationName = name;
  item.narrationRecording.Write(stream.data(), stream.size());
  return item;
}

// Nothing here deletes the project. It is handed to the core after Init, and the fade tests watch
// GetProject to see whether the player has closed it.
void OpenProject(Core& core) {
  auto* project = new VoxelProject(&core);
  project->Init();
  core.SetProject(project);
}

// The curtain the HUD would draw next; -1 when the frame left it alone.
constexpr float kUntouched = -1.0f;

// Follows one item through both fades, frame by frame. The fade-out holds the clock at 0 and the
// old world in place. When it reaches 0 the projects are closed, and from the next frame on the
// chunks play while the fade-in runs down.
TEST_F(NarrationPlayerTest, APresentationItemFadesOutClosesTheProjectsAndFadesInWhileItPlays) {
  const std::string stream = Chunk(0.0, Skybox(1)) + Chunk(0.5, Skybox(2)) + Chunk(30.0, Skybox(9));
  OpenProject(*m_core);
  std::vector<std::string> calls;
  Counter playing(&calls, "playing");
  Player().SetNarrationPlayingCallback(&playing);
  Player().SetNextTimeMultiplier(2.0f);
  ASSERT_TRUE(Player().PlayPresentation(Item("Item", stream)));
  EXPECT_EQ(Player().GetNextTimeMultiplier(), 2.0f) << "a multiplier set before is kept";
  EXPECT_EQ(Player().GetFadeOutSeconds(), NarrationPlayer::kFadeSeconds);
  EXPECT_EQ(Player().GetFadeInSeconds(), 0.0f);

  const int32_t fresh = FreshSkybox();
  // The curtain values fit two simple rules: min(1, 2 - fadeOut) on the way out and min(1, fadeIn)
  // on the way in. With 1.5 s of fade-out left the opacity is 0.5, and with 1.0 s left it is
  // already 1. The clock moves by 0.5 s times the multiplier 2, so 1.0 per frame from the sixth
  // frame.
  const struct {
    float dt;
    float fadeOut, fadeIn, opacity;
    double elapsed;
    int32_t skybox;
    bool projectOpen;
    bool updateEnded;  // before the spin, the menus and the playing callback
  } frames[] = {
      {0.5f, 1.5f, 0.0f, 0.5f, 0.0, fresh, true, true},       // nothing applied while it fades out
      {0.6f, 1.5f, 0.0f, 0.5f, 0.0, fresh, true, true},       // a long frame does not move the fade
      {0.5f, 1.0f, 0.0f, 1.0f, 0.0, fresh, true, true},
      {0.5f, 0.5f, 0.0f, 1.0f, 0.0, fresh, true, true},
      {0.5f, 0.0f, 2.0f, 1.0f, 0.0, fresh, false, true},      // black: the projects close
      {0.5f, 0.0f, 1.5f, 1.0f, 1.0, 2, false, false},         // the chunks play while it fades in
      {0.5f, 0.0f, 1.0f, 1.0f, 2.0, 2, false, false},
      {0.5f, 0.0f, 0.5f, 0.5f, 3.0, 2, false, false},
      {0.5f, 0.0f, 0.0f, 0.0f, 4.0, 2, false, false},
      {0.5f, 0.0f, 0.0f, kUntouched, 5.0, 2, false, false},   // the fades are over
  };
  for (size_t i = 0; i < std::size(frames); ++i) {
    const auto& f = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    // The curtain is set to a value outside 0 to 1 before the update, so the check can tell a
    // frame that wrote an opacity from one that left it alone.
    m_core->GetHUD()->SetFadeOpacity(kUntouched);
    calls.clear();
    Player().Update(f.dt);
    EXPECT_FLOAT_EQ(Player().GetFadeOutSeconds(), f.fadeOut);
    EXPECT_FLOAT_EQ(Player().GetFadeInSeconds(), f.fadeIn);
    EXPECT_FLOAT_EQ(m_core->GetHUD()->GetFadeOpacity(), f.opacity);
    EXPECT_NEAR(Player().GetElapsedSeconds(), f.elapsed, 1e-6);
    EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), f.skybox);
    EXPECT_EQ(m_core->GetProject() != nullptr, f.projectOpen);
    EXPECT_EQ(calls.empty(), f.updateEnded);
  }
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Playing);
  // The multiplier is still 2 after ten frames. It falls back to 1 after one advance when fast
  // forward is pressed, which is not the case here.
  EXPECT_EQ(Player().GetNextTimeMultiplier(), 2.0f);
  Player().SetNarrationPlayingCallback(nullptr);
  ASSERT_TRUE(Player().StopPlaying());
}

TEST_F(NarrationPlayerTest, PlayStartsWithoutFadesAndLeavesNoFadeBehind) {
  const std::string stream = Chunk(0.0, Skybox(1)) + Chunk(30.0, Skybox(9));
  const std::string name = Store("Plain", stream);
  const struct {
    const char* title;
    std::function<void(NarrationPlayer&)> before;
  } cases[] = {
      {"from idle", [](NarrationPlayer&) {}},
      {"over an item paused while it fades out",
       [&](NarrationPlayer& player) {
         // An ASSERT that fails in this lambda leaves the lambda and not the test, so the checks
         // after it would still run.
         ASSERT_TRUE(player.PlayPresentation(Item("Item", stream)));
         player.Update(0.5f);
         ASSERT_TRUE(player.PausePlaying());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    c.before(Player());
    // Set before Play to show the difference from PlayPresentation: Play puts the multiplier back
    // to 1, while an item keeps it.
    Player().SetNextTimeMultiplier(2.0f);
    ASSERT_TRUE(Player().Play(name));
    EXPECT_EQ(Player().GetNextTimeMultiplier(), 1.0f);
    EXPECT_EQ(Player().GetFadeOutSeconds(), 0.0f);
    EXPECT_EQ(Player().GetFadeInSeconds(), 0.0f);
    m_core->GetHUD()->SetFadeOpacity(kUntouched);
    Player().Update(kFrame);
    EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), 1) << "the first chunk plays at once";
    EXPECT_EQ(m_core->GetHUD()->GetFadeOpacity(), kUntouched);
    ASSERT_TRUE(Player().StopPlaying());
  }
  // A stop in the middle of a fade ends it.
  ASSERT_TRUE(Player().PlayPresentation(Item("Item", stream)));
  // Leaves 1.5 s of fade-out, so the zeros checked below can come from the stop alone.
  Player().Update(0.5f);
  ASSERT_TRUE(Player().StopPlaying());
  EXPECT_EQ(Player().GetFadeOutSeconds(), 0.0f);
  EXPECT_EQ(Player().GetFadeInSeconds(), 0.0f);
}

TEST_F(NarrationPlayerTest, APauseHoldsTheFadeAndAFilmSkipsIt) {
  const std::string stream = Chunk(0.0, Skybox(1)) + Chunk(30.0, Skybox(9));
  const int32_t fresh = FreshSkybox();

  // Paused in the fade-out: the curtain stays and nothing is applied.
  ASSERT_TRUE(Player().PlayPresentation(Item("Item", stream)));
  Player().Update(0.5f);
  ASSERT_TRUE(Player().PausePlaying());
  // Three steps of 0.5 s would use up the remaining 1.5 s if the pause did not hold it. The
  // opacity is reset in each round and must come back as 0.5, so the curtain is drawn anew in
  // every paused frame.
  for (int i = 0; i < 3; ++i) {
    m_core->GetHUD()->SetFadeOpacity(kUntouched);
    Player().Update(0.5f);
    EXPECT_FLOAT_EQ(Player().GetFadeOutSeconds(), 1.5f);
    EXPECT_FLOAT_EQ(m_core->GetHUD()->GetFadeOpacity(), 0.5f);
    EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), fresh);
  }
  ASSERT_TRUE(Player().ResumePlaying());
  Player().Update(0.5f);
  EXPECT_FLOAT_EQ(Player().GetFadeOutSeconds(), 1.0f);
  ASSERT_TRUE(Player().StopPlaying());

  // While a film is captured the item plays at once, without curtain, and
  // the projects stay.
  OpenProject(*m_core);
  // Capturing has to be on both when the item starts and during its first update. It is switched
  // off again before the checks, so a failure does not leave it on.
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  ASSERT_TRUE(Player().PlayPresentation(Item("Item", stream)));
  m_core->GetHUD()->SetFadeOpacity(kUntouched);
  Player().Update(kFrame);
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
  EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), 1);
  EXPECT_EQ(m_core->GetHUD()->GetFadeOpacity(), kUntouched);
  EXPECT_NE(m_core->GetProject(), nullptr);
  ASSERT_TRUE(Player().StopPlaying());
}

TEST_F(NarrationPlayerTest, APlayedPresentationFadesIntoItsNarration) {
  const fs::path folder = QX::Location::GetFolder(QX::Location::ProgramData) / PresentationLibrary::kFolder;
  fs::create_directories(folder);
  std::string hex;
  // The bytes are taken as unsigned char. With a signed char, values from 128 up would give a
  // negative index into the digits.
  for (unsigned char c : Chunk(0.0, Skybox(3)) + Chunk(30.0, Skybox(9))) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // The extra pair of braces around the narration matters: the inner list of key and value pairs
  // becomes an object, and the outer one makes it an array with a single entry. The order then
  // refers to that entry by its index 0.
  const json spec = {{"version", 3}, {"narrations", {{{"name", "A"}, {"recording", hex}}}}, {"order", {0}}};
  const vxtest::ProcessResult made =
      vxtest::RunOracle("presentation.py", {"build", spec.dump(), (folder / "talk.vxp").string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // The file was written behind the library's back, so the library must read its folder again
  // before "talk" can be found by name.
  m_core->GetPresentationLibrary()->ReloadLibrary();
  PresentationManager& presentations = *m_core->GetPresentationManager();
  ASSERT_TRUE(presentations.PlayPresentation("talk"));
  EXPECT_EQ(Player().GetPlayingName(), "A");
  EXPECT_EQ(Player().GetFadeOutSeconds(), NarrationPlayer::kFadeSeconds);
  // Four steps of 0.5 s use up the 2 s of fade-out exactly. The projects are closed by then, but
  // no chunk has been applied. The fifth step applies the chunk at 0.0 with 1.5 s of fade-in left,
  // so the curtain is still fully drawn.
  for (int i = 0; i < 4; ++i) {
    Player().Update(0.5f);
    presentations.Update();
  }
  EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), FreshSkybox()) << "still behind the curtain";
  Player().Update(0.5f);
  EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), 3);
  EXPECT_FLOAT_EQ(m_core->GetHUD()->GetFadeOpacity(), 1.0f);
  presentations.StopPlaying();
  // Stopping the player when it is not playing is refused, so the state is asked first.
  if (Player().GetState() == NarrationPlayer::Playing) Player().StopPlaying();
}

// ---- Streams from other users ----

TEST_F(NarrationPlayerTest, MalformedStreamsStopAtTheBrokenChunk) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string cutRecord = Skybox(9);
  // A skybox record has 8 bytes: 4 of type and 4 of value. Cut to 6, it ends in the middle of its
  // value, while the chunk's length matches the 6 bytes that are there.
  cutRecord.resize(6);
  std::string huge = Chunk(0.1, Skybox(9));
  // The length is chosen close to the largest 32-bit number. The broken chunk's records start at
  // byte 32 of the stream, and 32 + 0xFFFFFFF0 would wrap round to 16 in 32-bit arithmetic, a
  // position inside the stream. The bounds check must not be fooled by that sum.
  const uint32_t claimed = 0xFFFFFFF0u;
  std::memcpy(huge.data() + 8, &claimed, 4);
  // Skybox 9 marks what must not be applied in any of the cases. A damaged head or time ends the
  // stream at that point, while a damaged record costs the rest of its chunk and the next chunk
  // still plays.
  const struct {
    const char* what;
    std::string tail;
    int32_t skybox;  // after the stream
  } cases[] = {
      {"a length past the end", huge, 1},
      {"a head cut short", std::string("\x01\x02\x03", 3), 1},
      {"a NaN time", Chunk(nan, Skybox(9)), 1},
      {"a falling time", Chunk(0.2, Skybox(4)) + Chunk(0.1, Skybox(9)), 4},
      // The chunk stops at an unknown type; the next chunk reads from its head.
      {"an unknown record type",
       Chunk(0.1, vxtest::Record(uint32_t{9999}, int32_t{0}) + Skybox(9)) + Chunk(0.2, Skybox(6)), 6},
      {"a record cut short", Chunk(0.1, cutRecord) + Chunk(0.2, Skybox(7)), 7},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every stream starts with a sound chunk that sets skybox 1, so a result of 1 means that
    // playing began and then stopped at the damage.
    const std::string name = Store("Broken" + std::to_string(n++), Chunk(0.0, Skybox(1)) + c.tail);
    vxtest::LogCapture log;
    ASSERT_TRUE(Player().Play(name));
    // Ten steps of 0.1 s go well past the last chunk at 0.2 s. The player must reach Idle by
    // itself, whatever the damage.
    for (int i = 0; i < 10 && Player().GetState() != NarrationPlayer::Idle; ++i) Player().Update(0.1f);
    EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
    EXPECT_EQ(World().Read<int32_t>(WorldState::SKYBOX_ID), c.skybox);
    EXPECT_FALSE(log.Text().empty());
  }
  // An empty stream (trimmed before its first chunk) ends by itself.
  ASSERT_TRUE(Player().Play(Store("Empty", "")));
  Player().Update(kFrame);
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
}

TEST_F(NarrationPlayerTest, RecordingNamesStayInsideTheNarrationFolder) {
  // The names try to leave the folder, to name a subfolder in two spellings, and to name the
  // parent itself. Recording and saving must succeed all the same, with the file placed directly
  // in the narration folder.
  for (const char* hostile : {"../escape", "a/b", "c\\d", ".."}) {
    SCOPED_TRACE(hostile);
    Player().RecordWithCountdown(hostile);
    while (Player().GetState() != NarrationPlayer::Recording) Frame(1.0f);
    ASSERT_TRUE(Player().StopRecording());
    ASSERT_TRUE(Player().SaveRecording());
    // The saved path is taken relative to the folder above the narrations. Both sides are made
    // canonical, which resolves ".." and links, so the comparison is between real places and not
    // between spellings.
    const fs::path saved =
        fs::weakly_canonical(NarrationLibrary::Folder().parent_path() / Player().GetSavedPath());
    EXPECT_EQ(saved.parent_path(), fs::weakly_canonical(NarrationLibrary::Folder()));
  }
  EXPECT_FALSE(fs::exists(NarrationLibrary::Folder().parent_path() / "escape.vxn"));
}

// Filming the playing narration: the next free "<name>N.mp4" in the Videos
// folder (films already there stay as they are), 16:9 at the resolution
// rounded to even numbers, and nothing without a playback.
TEST_F(NarrationPlayerTest, RecordVideoFilmsBesideEarlierFilms) {
  // Without a playback the call is refused and must not leave a receiver behind in the capture
  // manager.
  EXPECT_FALSE(Player().RecordVideo());
  EXPECT_EQ(m_core->GetCaptureManager()->GetCaptureReceiver(), nullptr);
  ConfigManager::SetVariable("videoCaptureResolution", 480);
  Store("Intro", Chunk(0.0, Skybox(1)) + Chunk(5.0, Skybox(2)));
  const fs::path videos = QX::FileSystem::GetAbsolutePath(QX::FileSystem::Path(), QX::Location::UserVideos);
  fs::create_directories(videos);
  // Each earlier film holds its own file name as text, so the end of the test can see whether one
  // was overwritten. With Intro.mp4 and Intro2.mp4 taken, the next free name is Intro3.mp4.
  for (const char* earlier : {"Intro.mp4", "Intro2.mp4"}) std::ofstream(videos / earlier) << earlier;
  ASSERT_TRUE(Player().Play("Intro"));
  ASSERT_TRUE(Player().RecordVideo());
  EXPECT_EQ(fs::path(Player().GetVideoPath()), videos / "Intro3.mp4");
  auto receiver = m_core->GetCaptureManager()->GetCaptureReceiver();
  ASSERT_NE(receiver, nullptr);
  // 480 lines at 16:9 would be 853.33 pixels wide, which comes down to the even number 852.
  EXPECT_EQ(receiver->GetSize(), glm::ivec2(852, 480));
  EXPECT_FALSE(receiver->IsDone());
  EXPECT_TRUE(m_core->GetKeyFrameManager()->GetShouldStartCapture());
  // The manager and the test both hold the receiver. Both let go of it before the test looks for
  // the film on disk.
  m_core->GetCaptureManager()->SetReciever(nullptr);
  receiver.reset();
  EXPECT_TRUE(fs::is_regular_file(videos / "Intro3.mp4"));
  for (const char* earlier : {"Intro.mp4", "Intro2.mp4"}) {
    std::ifstream in(videos / earlier);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, earlier);
  }
}

// ---- Into a session ----

using FakeServer = vxtest::SessionServer;

// Plays three records of chosen sizes while connected and looks at what reached the server. A
// datagram holds 1400 bytes, 34 of them header, so 1366 bytes of records just fit and 1367 have to
// be split.
TEST_F(NarrationPlayerTest, PlayedIntoASessionChunksLeaveAsDatagramsOrFragments) {
  FakeServer server;
  ASSERT_TRUE(server.Running());
  const json info = server.Call({{"op", "info"}});
  // The server picks its ports, so they are asked for and put into the settings before the client
  // connects.
  ConfigManager::SetVariable("multiplayerServerPort", info["udp"].get<int>());
  ConfigManager::SetVariable("multiplayerTCPBasePort", info["tcpBase"].get<int>());
  // Opaque record bytes: the server, not the player, reads them.
  const std::vector<size_t> sizes = {100, 1366, 1367};
  std::string stream;
  for (size_t i = 0; i < sizes.size(); ++i)
    stream += Chunk(0.1 * (i + 1), std::string(sizes[i], char('a' + i)));
  const std::string name = Store("Session", stream);

  ServerInfo loopback;
  loopback.address = 0x7F000001;
  Client().Init();
  Client().Connect(loopback, "");
  ASSERT_EQ(Client().GetState(), MultiplayerClient::Connected);
  ASSERT_TRUE(Player().Play(name));
  World().Write<uint8_t>(WorldState::NARRATION_STATE, NarrationPlayer::Playing);
  // Counts what the server has received up to now, so the traffic of connecting is left out of the
  // search.
  const size_t since = server.Received().size();
  // 30 frames of 0.02 s give 0.6 s, enough to pass the last chunk at 0.3 s.
  for (int i = 0; i < 30; ++i) {
    World().Write<uint8_t>(WorldState::NARRATION_STATE, NarrationPlayer::Playing);
    Frame(0.02f);
  }
  // Other traffic (positions, pings) shares the wire, so wait for the three
  // records themselves rather than for a byte count.
  std::map<char, std::vector<json>> byFill;
  const bool arrived = vxtest::PollUntil(
      [&] {
        // The client goes on ticking while the test waits, with a step of 0 so that its time does
        // not advance.
        Client().Update(0.0f);
        const json got = server.Received(since);
        // Every round fetches the whole list since the mark again, so the groups are emptied
        // first. Otherwise a datagram would be counted once per round.
        byFill.clear();
        for (const json& d : got) {
          const std::string body = d["body"].get<std::string>();
          if (d["type"].get<int>() != 104 || body.size() < 2) continue;
          // The body arrives as hex, so its last two digits are its last byte. That byte is the
          // fill letter, for instance 61 for 'a', and this holds for a fragment of the record as
          // well as for a whole one.
          const char fill = static_cast<char>(std::stoi(body.substr(body.size() - 2), nullptr, 16));
          if (fill >= 'a' && fill <= 'c') byFill[fill].push_back(d);
        }
        // The third record counts as arrived once two of its fragments are there, since its letter
        // on a single datagram would not show that it was split.
        return !byFill['a'].empty() && !byFill['b'].empty() && byFill['c'].size() >= 2;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  ASSERT_TRUE(arrived) << "records seen: " << byFill['a'].size() << " " << byFill['b'].size() << " "
                       << byFill['c'].size();
  ASSERT_EQ(byFill['a'].size(), 1u);
  EXPECT_EQ(byFill['a'][0]["size"].get<size_t>(), 34u + 100u);
  EXPECT_EQ(byFill['a'][0]["sequence"].get<uint32_t>(), 0u) << "a header of its own, every field 0";
  ASSERT_EQ(byFill['b'].size(), 1u);
  // 34 bytes of header and 1366 of records fill the datagram to the last byte, and it must still
  // leave as one piece.
  EXPECT_EQ(byFill['b'][0]["size"].get<size_t>(), 1400u);
  ASSERT_GE(byFill['c'].size(), 2u) << "1367 bytes leave as fragments";
  EXPECT_GT(byFill['c'][0]["groupSize"].get<int>(), 1);
}

}  // namespace

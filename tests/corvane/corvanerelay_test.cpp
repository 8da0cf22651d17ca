// The data-sharing relay against the loopback upload-address and storage
// stand-in (tests/oracles/corvane_server.py), which logs every request and
// keeps every uploaded body. Page addresses are taken apart and decoded by
// Python's base64, zips are listed by zipinfo and read by Python's zipfile.
#include "corvane/corvanerelay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "online/userauthenticator.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/location.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"
#include "vrscene/roommanager.h"

namespace {

namespace fs = std::filesystem;

const std::string kFailure = CorvaneRelay::kFailureText;

// Splits a page address at "/" and decodes its last four fields with
// Python's base64. A Base64 field may itself hold "/", so the one way of
// grouping the segments into valid fields is searched for.
const char* const kDecodePage = R"(
import base64, binascii, sys
page = sys.argv[1]
head, rest = page.split("/upload/", 1)
kind, rest = rest.split("/", 1)
segs = rest.split("/")
def field(text, word):
    if word and text == word:
        return word.encode()
    if len(text) % 4:
        return None
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error:
        return None
found = []
def walk(i, words, got):
    if not words:
        if i == len(segs):
            found.append(got)
        return
    for j in range(i + 1, len(segs) + 1):
        value = field("/".join(segs[i:j]), words[0])
        if value is not None:
            walk(j, words[1:], got + [value])
walk(0, [None, "noThumbnail", "noNotes", None], [])
assert len(found) == 1, found
print("site=" + head)
print("kind=" + kind)
for key, value in zip(["data", "thumbnail", "notes", "name"], found[0]):
    print(key + "=" + value.hex())
)";

struct Page {
  std::string site, kind, data, thumbnail, notes, name;
};

Page DecodePage(const std::string& page) {
  const vxtest::ProcessResult result = vxtest::RunPython(kDecodePage, {page});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::map<std::string, std::string> values = vxtest::KeyValueLines(result.output);
  return Page{values["site"], values["kind"], values["data"], values["thumbnail"], values["notes"], values["name"]};
}

class RecordingBar : public CSharpCallback {
 public:
  void PerformVoidCallback() override { calls.push_back("close"); }
  void PerformVoidCallbackStringArg(std::string text) override { calls.push_back("open " + text); }
  void PerformVoidCallbackFloatArg(float value) override { values.push_back(value); }
  std::vector<std::string> calls;
  std::vector<float> values;
};

// Every file below the folder, as paths relative to it.
std::set<std::string> FilesBelow(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), folder).string());
  }
  return files;
}

class CorvaneRelayTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_store = Home() + "/store";
    fs::create_directories(m_store);
    StartServer("normal");
    m_relay.SetRoomManager(&m_room, nullptr);
  }
  void TearDown() override {
    m_server.reset();
    SettingsHomeTest::TearDown();
  }

  void StartServer(const std::string& mode) {
    m_server.reset();
    m_log = Home() + "/requests" + std::to_string(m_starts++) + ".log";
    m_server = std::make_unique<vxtest::PyServer>(
        "corvane_server.py", std::vector<std::string>{"--log", m_log, "--store", m_store, "--mode", mode});
    ASSERT_TRUE(m_server->Running());
    ConfigManager::SetVariable("corvaneUploadAddress", m_server->Url(""));
    ConfigManager::SetVariable("corvaneSiteAddress", std::string("http://site.invalid"));
  }

  std::vector<Json::Value> Requests() const {
    return fs::exists(m_log) ? vxtest::ReadJsonLines(m_log) : std::vector<Json::Value>();
  }
  std::vector<Json::Value> Requests(const std::string& method) const {
    std::vector<Json::Value> found;
    for (const Json::Value& request : Requests()) {
      if (request["method"].asString() == method) found.push_back(request);
    }
    return found;
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = Home() + "/" + name;
    vxtest::WriteFile(path, bytes);
    return path;
  }

  // Folders the relay made for its files, left behind.
  static std::vector<std::string> LeftTemporaryFolders() {
    std::vector<std::string> left;
    const fs::path folder = QX::Location::GetFolder(QX::Location::LocalAppData);
    if (!fs::exists(folder)) return left;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("CorvaneUpload.", 0) == 0) left.push_back(entry.path().string());
    }
    return left;
  }

  std::string m_store;
  std::string m_log;
  int m_starts = 0;
  std::unique_ptr<vxtest::PyServer> m_server;
  RoomManager m_room;
  CorvaneRelay m_relay;
};

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return bytes;
}

std::string PngBytes() { return std::string("\x89PNG\r\n\x1a\n", 8) + Pattern(300, 3); }

std::string Base64Of(const std::string& bytes) {
  const vxtest::ProcessResult result =
      vxtest::RunPython("import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())",
                        {vxtest::Hex(bytes)});
  std::string text = result.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// The address request names the folder, the encoded file name and the size;
// the PUT carries the public-read header and the file's bytes; the page holds
// the data address without its query, the notes cut to 700 bytes and the name.
TEST_F(CorvaneRelayTest, UploadsTheFileThroughItsOneTimeAddressAndDescribesItOnThePage) {
  const std::string bytes = Pattern(70000, 1);
  const std::string path = Write("my deck+1.vxp", bytes);
  const std::string notes = Pattern(1000, 2);
  vxtest::LogCapture log;
  const std::string page = m_relay.HandleUpload("presentations", "Brain scan", "", false, false, path, notes);
  EXPECT_FALSE(log.Contains("X-Signature")) << "the one-time address reached the log";

  const std::vector<Json::Value> gets = Requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["path"].asString(), "/getUrlUpload/presentations/my%20deck%2B1.vxp/70000/");
  const std::vector<Json::Value> puts = Requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["acl"].asString(), "public-read");
  EXPECT_EQ(vxtest::ReadFile(puts[0]["stored"].asString()), bytes);

  const Page decoded = DecodePage(page);
  EXPECT_EQ(decoded.site, "http://site.invalid");
  EXPECT_EQ(decoded.kind, "presentation");
  EXPECT_EQ(decoded.data, vxtest::Hex(m_server->Url("/store/1")));
  EXPECT_EQ(decoded.thumbnail, vxtest::Hex("noThumbnail"));
  EXPECT_EQ(decoded.notes, vxtest::Hex(notes.substr(0, 700)));
  EXPECT_EQ(decoded.name, vxtest::Hex("Brain scan"));
  EXPECT_EQ(vxtest::ReadFile(path), bytes);

  // Without notes and with an address that has no query.
  StartServer("noquery");
  const Page plain = DecodePage(m_relay.HandleUpload("projects", "b", "", false, false, path, ""));
  EXPECT_EQ(plain.kind, "project");
  EXPECT_EQ(plain.data, vxtest::Hex(m_server->Url("/store/1")));
  EXPECT_EQ(plain.notes, vxtest::Hex("noNotes"));
}

// A project is zipped with its companion (".vxm", else ".bak"), stored
// without compression; the thumbnail picture is written, uploaded to
// "thumbnails" and both files are gone afterwards; the caller's files stay.
TEST_F(CorvaneRelayTest, ZipsTheProjectWithItsCompanionAndRemovesOnlyItsOwnFiles) {
  struct Case {
    std::vector<std::string> companions;
    std::string expected;  // the second entry's extension, empty for none
  };
  const std::vector<Case> cases = {{{".vxm", ".bak"}, ".vxm"}, {{".bak"}, ".bak"}, {{}, ""}};
  const std::string png = PngBytes();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string folder = Home() + "/proj" + std::to_string(round);
    fs::create_directories(folder);
    std::map<std::string, std::string> callerFiles;
    // The project file keeps another name than the item: the entries are named after the item.
    callerFiles[folder + "/saved.vxg"] = Pattern(5000, 10 + round);
    callerFiles[folder + "/Scan_ForUpload.zip"] = "a user's own zip";
    for (const std::string& extension : c.companions) callerFiles[folder + "/Scan" + extension] = Pattern(3000, 20 + round) + extension;
    for (const auto& [path, bytes] : callerFiles) vxtest::WriteFile(path, bytes);
    const size_t before = Requests("PUT").size();

    const std::string page = m_relay.HandleUpload("projects", "Scan", Base64Of(png), false, true,
                                                  folder + "/saved.vxg", "");
    const std::vector<Json::Value> puts = Requests("PUT");
    ASSERT_EQ(puts.size(), before + 2);
    const std::vector<Json::Value> gets = Requests("GET");
    EXPECT_EQ(gets[gets.size() - 2]["path"].asString(),
              "/getUrlUpload/thumbnails/Scan_thumbnailForUpload.png/" + std::to_string(png.size()) + "/");
    EXPECT_EQ(gets.back()["path"].asString().rfind("/getUrlUpload/projects/Scan_ForUpload.zip/", 0), 0u);
    EXPECT_EQ(vxtest::ReadFile(puts[before]["stored"].asString()), png);
    const std::string zip = puts[before + 1]["stored"].asString();

    const vxtest::ProcessResult listing = vxtest::RunProcess({"zipinfo", "-1", zip});
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    std::string expectedList = "Scan.vxg\n";
    if (!c.expected.empty()) expectedList += "Scan" + c.expected + "\n";
    EXPECT_EQ(listing.output, expectedList);
    const vxtest::ProcessResult check = vxtest::RunPython(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist(): print(i.filename + '=' + str(i.compress_type) + ':' + z.read(i).hex())\n",
        {zip});
    ASSERT_EQ(check.exitCode, 0) << check.output;
    const std::map<std::string, std::string> entries = vxtest::KeyValueLines(check.output);
    EXPECT_EQ(entries.at("Scan.vxg"), "0:" + vxtest::Hex(callerFiles[folder + "/saved.vxg"]));
    if (!c.expected.empty()) {
      EXPECT_EQ(entries.at("Scan" + c.expected), "0:" + vxtest::Hex(callerFiles[folder + "/Scan" + c.expected]));
    }

    const Page decoded = DecodePage(page);
    EXPECT_EQ(decoded.thumbnail, vxtest::Hex(m_server->Url("/store/" + std::to_string(2 * round + 1))));
    EXPECT_EQ(decoded.data, vxtest::Hex(m_server->Url("/store/" + std::to_string(2 * round + 2))));
    for (const auto& [path, bytes] : callerFiles) EXPECT_EQ(vxtest::ReadFile(path), bytes) << path;
    EXPECT_TRUE(LeftTemporaryFolders().empty());
    ++round;
  }
}

// A user's ".zip" and thumbnail file whose paths hold "ForUpload" are
// uploaded and kept.
TEST_F(CorvaneRelayTest, KeepsTheCallersFilesWhateverTheirNames) {
  const std::string path = Write("Deck_ForUpload.zip", "zip bytes");
  const std::string thumbnail = Write("Deck_thumbnailForUpload.png", PngBytes());
  vxtest::LogCapture log;
  const Page decoded = DecodePage(m_relay.HandleUpload("presentations", "Deck", thumbnail, true, false, path, "n"));
  EXPECT_EQ(decoded.thumbnail, vxtest::Hex(m_server->Url("/store/1")));
  EXPECT_EQ(decoded.data, vxtest::Hex(m_server->Url("/store/2")));
  EXPECT_EQ(vxtest::ReadFile(path), "zip bytes");
  EXPECT_EQ(vxtest::ReadFile(thumbnail), PngBytes());
  EXPECT_TRUE(log.Contains("We won't delete something we didn't create"));
}

// The room's bar opens with the title, moves between 0 and 1 and closes.
TEST_F(CorvaneRelayTest, ShowsTheUploadInTheRoomsProgressBar) {
  RecordingBar bar;
  m_room.SetProgressBarCallback(&bar);
  m_room.SetUpdateProgressBarCallback(&bar);
  m_room.SetCloseProgressBarCallback(&bar);
  const std::string path = Home() + "/big.bin";
  {
    std::string block = Pattern(1 << 20, 5);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  const Page decoded = DecodePage(m_relay.HandleUpload("presentations", "Big", "", false, false, path, ""));
  EXPECT_EQ(decoded.data, vxtest::Hex(m_server->Url("/store/1")));
  EXPECT_EQ(bar.calls, (std::vector<std::string>{"open " + std::string(CorvaneRelay::kProgressTitle), "close"}));
  EXPECT_FALSE(m_room.HasProgressBar());
  ASSERT_FALSE(bar.values.empty());
  for (float percent : bar.values) {
    EXPECT_GT(percent, 0.0f);
    EXPECT_LT(percent, 100.0f);  // the room shows fractions as percent
  }
  EXPECT_EQ(fs::file_size(Requests("PUT")[0]["stored"].asString()), 50u << 20);
  m_room.SetProgressBarCallback(nullptr);
  m_room.SetUpdateProgressBarCallback(nullptr);
  m_room.SetCloseProgressBarCallback(nullptr);
}

// Logged out the site itself; logged in its explore page of the user.
TEST_F(CorvaneRelayTest, GivesTheExplorePageOfTheLoggedInUser) {
  UserAuthenticator authenticator;
  m_relay.SetRoomManager(&m_room, &authenticator);
  EXPECT_EQ(m_relay.CorvaneAddress(), "http://site.invalid");
  const std::string loginLog = Home() + "/login.log";
  vxtest::PyServer login("login_server.py", {"--log", loginLog, "--mode", "normal"});
  ASSERT_TRUE(login.Running());
  ConfigManager::SetVariable("loginServerAddress", login.Url(""));
  ASSERT_EQ(authenticator.LogIn({"ada@lab.org", "pw", false}), UserAuthenticator::kLoggedIn);
  EXPECT_EQ(m_relay.CorvaneAddress(), "http://site.invalid/explore/tok-ada@lab.org/ada@lab.org/");
  ConfigManager::SetVariable("corvaneSiteAddress", std::string());
  EXPECT_EQ(m_relay.CorvaneAddress(), "");
}

// Unreadable, oversized or refused files and failed requests or transfers
// give the failure text in place of the address; an oversized file is
// never asked for; the relay writes nothing outside its private folder.
TEST_F(CorvaneRelayTest, PutsTheFailureTextInPlaceOfAnyAddressThatFailed) {
  const std::string good = Write("good.bin", "good bytes");
  const std::string sparse = Home() + "/huge.bin";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(CorvaneRelay::kMaxFileBytes)), 0);
    ::close(fd);
  }
  struct Case {
    const char* what;
    std::string mode;
    std::string path;
    bool uploadSetting;
    size_t requests;  // requests the server receives
  };
  const std::vector<Case> cases = {
      {"missing file", "normal", Home() + "/missing.bin", true, 0},
      {"folder", "normal", Home() + "/store", true, 0},
      {"2 GiB", "normal", sparse, true, 0},
      {"no upload server", "normal", good, false, 0},
      {"answer without url", "nourl", good, true, 1},
      {"answer not JSON", "notjson", good, true, 1},
      {"refused PUT", "putfail", good, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer(c.mode);
    if (!c.uploadSetting) ConfigManager::SetVariable("corvaneUploadAddress", std::string());
    const Page decoded = DecodePage(m_relay.HandleUpload("presentations", "x", "", false, false, c.path, ""));
    EXPECT_EQ(decoded.data, vxtest::Hex(kFailure));
    EXPECT_EQ(Requests().size(), c.requests);
  }
  EXPECT_EQ(vxtest::ReadFile(good), "good bytes");

  // Thumbnails that are not Base64 or not PNG are not uploaded.
  StartServer("normal");
  for (const std::string& thumbnail : {std::string("not base64!"), Base64Of("GIF89a....")}) {
    const Page decoded = DecodePage(m_relay.HandleUpload("presentations", "x", thumbnail, false, false, good, ""));
    EXPECT_EQ(decoded.thumbnail, vxtest::Hex(kFailure));
  }
  EXPECT_EQ(Requests("GET").size(), 2u);

  // A project that cannot be read is not published as an empty zip.
  const Page noProject = DecodePage(m_relay.HandleUpload("projects", "x", "", false, true, Home() + "/none.vxg", ""));
  EXPECT_EQ(noProject.data, vxtest::Hex(kFailure));

  // No site address: nothing is sent and there is no page.
  ConfigManager::SetVariable("corvaneSiteAddress", std::string());
  const size_t before = Requests().size();
  EXPECT_EQ(m_relay.HandleUpload("presentations", "x", "", false, false, good, ""), "");
  EXPECT_EQ(Requests().size(), before);
}

// Names that would leave the folder or break a path become one plain file
// name; the files and zip entries stay in the relay's private folder and
// the page still carries the name as given.
TEST_F(CorvaneRelayTest, HostileNamesStayOneFileNameInThePrivateFolder) {
  const std::string folder = Home() + "/p";
  fs::create_directories(folder);
  vxtest::WriteFile(folder + "/a.vxg", "project");
  const std::set<std::string> homeBefore = FilesBelow(Home());
  const std::vector<std::string> names = {"../../escape", "..", std::string("nul\0byte", 8), std::string(300, 'n'),
                                          "a/b\\c"};
  const std::string png = Base64Of(PngBytes());
  for (const std::string& name : names) {
    SCOPED_TRACE(vxtest::Hex(name));
    const std::string safe = CorvaneRelay::SafeFileName(name);
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_EQ(safe.find('\0'), std::string::npos);
    EXPECT_NE(safe, "..");
    EXPECT_LE(safe.size(), 100u);
    const Page decoded = DecodePage(m_relay.HandleUpload("projects", name, png, false, true, folder + "/a.vxg", ""));
    EXPECT_EQ(decoded.name, vxtest::Hex(name));
    EXPECT_NE(decoded.data, vxtest::Hex(kFailure));
    EXPECT_NE(decoded.thumbnail, vxtest::Hex(kFailure));
    const vxtest::ProcessResult listing = vxtest::RunProcess({"zipinfo", "-1", Requests("PUT").back()["stored"].asString()});
    EXPECT_EQ(listing.output, safe + ".vxg\n");
  }
  // Only the server's own log and stored bodies are new.
  for (const std::string& file : FilesBelow(Home())) {
    if (homeBefore.count(file)) continue;
    EXPECT_TRUE(file.rfind("store/", 0) == 0 || file.rfind("requests", 0) == 0) << file;
  }
  EXPECT_TRUE(LeftTemporaryFolders().empty());
  EXPECT_EQ(CorvaneRelay::SafeFileName("Brain scan µm"), "Brain scan µm");
}

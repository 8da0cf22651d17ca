// The molecular downloader against a loopback HTTPS stand-in of the
// structure archive (tests/oracles/structure_archive.py), which serves a
// folder under /download/ and logs every request, with a certificate made by
// openssl and trusted through the authority setting. The cache files are read
// back with the independent record reader (tests/oracles/molecule_record.py)
// and compared with gemmi's reading of the served file.
#include "molecules/moleculardownloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glm/glm.hpp>

#include "configsettings/configmanager.h"
#include "molecules/mmcifmoleculeparser.h"
#include "molecules/moleculerecord.h"
#include "online/urlservice.h"
#include "platform/messagebox.h"
#include "qxframework/qxfilesystem/location.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One self-signed certificate for the whole run: the HTTP service reads the
// trusted authority once, when it starts.
struct Authority {
  vxtest::TempDir dir;
  std::string cert = dir.File("cert.pem");
  std::string key = dir.File("key.pem");
  bool made = false;
  Authority() {
    made = vxtest::RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                               "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert})
               .exitCode == 0;
  }
};
const Authority& SharedAuthority() {
  static const Authority authority;
  return authority;
}

// Every file of a folder, name to bytes (none when it is missing).
std::map<std::string, std::string> FilesIn(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = vxtest::ReadFile(entry.path().string());
  return files;
}

// A chain's atoms ("NAME RESIDUE SEQUENCE" and the position) and residues
// ("RESIDUE SEQUENCE"), as the two readers give them.
struct ChainContent {
  std::vector<std::string> atoms;
  std::vector<glm::vec3> positions;
  std::vector<std::string> residues;
};
using Content = std::map<std::string, ChainContent>;

bool operator==(const ChainContent& a, const ChainContent& b) {
  if (a.atoms != b.atoms || a.residues != b.residues || a.positions.size() != b.positions.size()) return false;
  for (size_t i = 0; i < a.positions.size(); ++i) {
    if (glm::any(glm::greaterThan(glm::abs(a.positions[i] - b.positions[i]), glm::vec3(1e-3f)))) return false;
  }
  return true;
}
void PrintTo(const ChainContent& c, std::ostream* out) {
  *out << c.atoms.size() << " atoms, " << c.residues.size() << " residues";
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::istringstream split(line);
  for (std::string field; std::getline(split, field, separator);) fields.push_back(field);
  return fields;
}

std::string Trim(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// mmcif_fixture.py's lines CHAIN|NAME|RESIDUE|NUMBER|X|Y|Z.
Content FromGemmi(const std::string& output) {
  Content content;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> f = Split(line, '|');
    if (f.size() != 7) continue;
    ChainContent& chain = content[f[0]];
    chain.atoms.push_back(f[1] + " " + f[2] + " " + f[3]);
    chain.positions.emplace_back(std::stof(f[4]), std::stof(f[5]), std::stof(f[6]));
    const std::string residue = f[2] + " " + f[3];
    if (chain.residues.empty() || chain.residues.back() != residue) chain.residues.push_back(residue);
  }
  return content;
}

// molecule_record.py's reading: the chains' own atom lists and residues.
Content Decoded(const std::string& output) {
  Content content;
  std::istringstream lines(output);
  ChainContent* chain = nullptr;
  bool chainAtoms = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("chain ", 0) == 0) {
      chain = &content[Trim(line.substr(6, 2))];
      chainAtoms = true;
    } else if (line.rfind("residue ", 0) == 0 && chain) {
      chainAtoms = false;
      const std::vector<std::string> f = Split(line.substr(12), ' ');
      chain->residues.push_back(Trim(line.substr(8, 3)) + " " + f.at(0));
    } else if (line.rfind("atom ", 0) == 0 && chain && chainAtoms) {
      const std::vector<std::string> f = Split(line.substr(5), '|');
      chain->atoms.push_back(Trim(f.at(0)) + " " + Trim(f.at(1)) + " " + f.at(3));
      chain->positions.emplace_back(std::stof(f.at(4)), std::stof(f.at(5)), std::stof(f.at(6)));
    }
  }
  return content;
}

class MolecularDownloaderTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    ASSERT_TRUE(SharedAuthority().made);
    ConfigManager::SetVariable("httpCaFile", SharedAuthority().cert);
    Boxes().clear();
    m_previous = Platform::SetMessageBoxHandler(&Record);
    fs::create_directories(Served());
  }
  void TearDown() override {
    m_archive.reset();
    Platform::SetMessageBoxHandler(m_previous);
    SettingsHomeTest::TearDown();
  }

  static std::vector<std::string>& Boxes() {
    static std::vector<std::string> boxes;
    return boxes;
  }
  static int Record(const Platform::MessageBoxRequest& request) {
    Boxes().push_back(request.caption + ": " + request.text);
    return Platform::IDOK;
  }

  fs::path Served() const { return fs::path(Home()) / "archive"; }
  fs::path Documents() const { return QX::Location::GetFolder(QX::Location::Documents); }
  fs::path Cache() const { return QX::Location::GetFolder(QX::Location::ProgramData); }

  // Starts the archive over Served() and points the base-address setting at it.
  void StartArchive(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {Served().string(), "--log", Log(), "--cert", SharedAuthority().cert, "--key",
                                     SharedAuthority().key};
    args.insert(args.end(), extra.begin(), extra.end());
    m_archive = std::make_unique<vxtest::PyServer>("structure_archive.py", args);
    ASSERT_TRUE(m_archive->Running());
    ConfigManager::SetVariable("moleculeDownloadBaseAddress", m_archive->SecureUrl("/download/"));
  }
  std::string Log() const { return Home() + "/requests.log"; }
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(Log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A user's own "1ABC.pdb" in Documents and a good cache "1ABC.bin".
  void PlaceExistingFiles() {
    fs::create_directories(Documents());
    vxtest::WriteFile((Documents() / "1ABC.pdb").string(), "the user's own file\n");
    Molecule molecule;
    molecule.name = "kept";
    ASSERT_TRUE(WriteCachedMolecule("1ABC", molecule));
  }

  // gemmi's fixture files: fixture.pdb, plain.cif; returns gemmi's atom lines.
  std::string WriteFixture() {
    const vxtest::ProcessResult oracle = vxtest::RunOracle("mmcif_fixture.py", {"write", m_fixture.Path()});
    EXPECT_ORACLE_OK(oracle);
    return oracle.output;
  }

  vxtest::TempDir m_fixture;
  std::unique_ptr<vxtest::PyServer> m_archive;
  // The process-wide dictionary belongs to the one test that loads it.
  HetDictionary m_empty;

 private:
  Platform::MessageBoxHandler m_previous = nullptr;
};

// After a 404 for the ".pdb" file the ".cif" file is read with the mmCIF
// reader; the cache decodes to gemmi's atoms, residue by residue.
TEST_F(MolecularDownloaderTest, CifAfterA404IsCachedUnderTheUpperCaseId) {
  const std::string gemmi = WriteFixture();
  fs::copy_file(m_fixture.File("plain.cif"), Served() / "1ABC.cif");
  StartArchive();

  MolecularDownloader downloader(m_empty);
  EXPECT_EQ(downloader.GetParsingPercentage(), 0);
  ASSERT_TRUE(downloader.DownloadPDB("1abc")) << (Boxes().empty() ? "" : Boxes().back());
  EXPECT_EQ(downloader.GetState(), MolecularDownloader::Loaded);
  EXPECT_GT(downloader.GetParsingPercentage(), 0);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"/download/1ABC.pdb", "/download/1ABC.cif"}));
  EXPECT_TRUE(Boxes().empty());
  // Only the download and the cache, each under the one normalised ID.
  const auto documents = FilesIn(Documents());
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents.begin()->first, "1ABC.cif");
  EXPECT_EQ(documents.begin()->second, vxtest::ReadFile(m_fixture.File("plain.cif")));
  auto cache = FilesIn(Cache());
  cache.erase("config.xml");  // the settings share the folder
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->first, "1ABC.bin");

  // The cache is the record of the mmCIF reader's own molecule...
  MMCIFMoleculeParser parser(m_empty);
  const Molecule* direct = parser.Parse(m_fixture.File("plain.cif"));
  ASSERT_NE(direct, nullptr);
  ASSERT_TRUE(WriteCachedMolecule("direct", *direct));
  EXPECT_EQ(vxtest::ReadFile((Cache() / "1ABC.bin").string()), vxtest::ReadFile((Cache() / "DIRECT.bin").string()));

  // ...and its atoms and residues, read by the independent reader, are gemmi's.
  const vxtest::ProcessResult decoded =
      vxtest::RunOracle("molecule_record.py", {"read", (Cache() / "1ABC.bin").string()});
  ASSERT_ORACLE_OK(decoded);
  EXPECT_EQ(Decoded(decoded.output), FromGemmi(gemmi));
}

// Whatever fails, the user's "1ABC.pdb" and the good "1ABC.bin" stay byte for
// byte, and nothing of the attempt is left behind.
TEST_F(MolecularDownloaderTest, FailuresKeepExistingFilesAndLeaveNothing) {
  WriteFixture();
  fs::create_directories(Served() / "sub");
  vxtest::WriteFile((Served() / "2BAD.pdb").string(), "");  // the reader refuses an empty file
  vxtest::WriteFile((Served() / "1ABC.bin").string(), "not asked for");
  StartArchive();
  PlaceExistingFiles();
  const auto documents = FilesIn(Documents());
  const auto cache = FilesIn(Cache());

  const struct {
    std::string id;
    std::vector<std::string> requests;
    std::string box;
  } cases[] = {
      {"1abc", {"/download/1ABC.pdb", "/download/1ABC.cif"}, "Failed to download 1ABC Response: 404\n"},
      {"2bad", {"/download/2BAD.pdb"}, ""},  // served, but the reader refuses it
      {"../x", {}, "Failed to download: a structure ID is 4 to 12 letters and digits\n"},
      {"a/b", {}, "Failed to download: a structure ID is 4 to 12 letters and digits\n"},
      {"", {}, "Failed to download: a structure ID is 4 to 12 letters and digits\n"},
      {std::string(200, 'a'), {}, "Failed to download: a structure ID is 4 to 12 letters and digits\n"},
      {"1ab\xc3\xa9", {}, "Failed to download: a structure ID is 4 to 12 letters and digits\n"},
      {"1abc.pdb", {}, "Failed to download: a structure ID is 4 to 12 letters and digits\n"},
      {"%2e%2e", {}, "Failed to download: a structure ID is 4 to 12 letters and digits\n"},
  };
  MolecularDownloader downloader(m_empty);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 20));
    Boxes().clear();
    fs::remove(Log());
    EXPECT_FALSE(downloader.DownloadPDB(c.id));
    EXPECT_EQ(downloader.GetState(), MolecularDownloader::Failed);
    EXPECT_EQ(Requests(), c.requests);
    if (!c.box.empty()) {
      ASSERT_FALSE(Boxes().empty());
      EXPECT_EQ(Boxes().front(), "Notification: " + c.box);
    }
    EXPECT_EQ(FilesIn(Documents()), documents);
    EXPECT_EQ(FilesIn(Cache()), cache);
  }
}

TEST_F(MolecularDownloaderTest, BaseAddressMustBeHttpsDownloadPath) {
  WriteFixture();
  fs::copy_file(m_fixture.File("fixture.pdb"), Served() / "1ABC.pdb");
  StartArchive();
  const std::string good = m_archive->SecureUrl("/download/");
  for (const std::string& base : {std::string(), m_archive->Url("/download/"), m_archive->SecureUrl("/files/"),
                                  m_archive->SecureUrl("/download")}) {
    SCOPED_TRACE(base);
    ConfigManager::SetVariable("moleculeDownloadBaseAddress", base);
    Boxes().clear();
    MolecularDownloader downloader(m_empty);
    EXPECT_FALSE(downloader.DownloadPDB("1ABC"));
    EXPECT_EQ(downloader.GetState(), MolecularDownloader::Failed);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], "Notification: Failed to download 1ABC Response: 0\n");
  }
  EXPECT_TRUE(Requests().empty());
  ConfigManager::SetVariable("moleculeDownloadBaseAddress", good);
  MolecularDownloader downloader(m_empty);
  EXPECT_TRUE(downloader.DownloadPDB("1ABC"));
  EXPECT_EQ(Requests(), std::vector<std::string>{"/download/1ABC.pdb"});
  EXPECT_TRUE(fs::is_regular_file(Cache() / "1ABC.bin"));
  EXPECT_EQ(vxtest::ReadFile((Documents() / "1ABC.pdb").string()), vxtest::ReadFile(m_fixture.File("fixture.pdb")));
}

// A cancel ends the wait at once even though the archive answers only after
// 10 s; what the transfer brings in later is removed.
TEST_F(MolecularDownloaderTest, CancelFromAnotherThreadEndsADelayedDownloadAtOnce) {
  WriteFixture();
  fs::copy_file(m_fixture.File("fixture.pdb"), Served() / "1ABC.pdb");
  StartArchive({"--delay", "10"});
  PlaceExistingFiles();
  const auto documents = FilesIn(Documents());
  const auto cache = FilesIn(Cache());

  MolecularDownloader downloader(m_empty);
  bool result = true;
  Clock::time_point returned;
  std::thread caller([&] {
    result = downloader.DownloadPDB("1ABC");
    returned = Clock::now();
  });
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (Requests().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(downloader.GetState(), MolecularDownloader::Downloading);
  const Clock::time_point cancelled = Clock::now();
  downloader.Cancel();
  caller.join();
  EXPECT_LT(returned - cancelled, std::chrono::milliseconds(200));
  EXPECT_FALSE(result);
  EXPECT_EQ(downloader.GetState(), MolecularDownloader::Failed);
  EXPECT_EQ(Requests(), std::vector<std::string>{"/download/1ABC.pdb"});

  // The archive goes away; once the transfer has ended nothing of it is left.
  m_archive->Stop();
  const Clock::time_point settle = Clock::now() + std::chrono::seconds(5);
  while (!WebUtils::Service::GetInstance().Finished() && Clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(FilesIn(Documents()), documents);
  EXPECT_EQ(FilesIn(Cache()), cache);
}

// Local files: the reader by the exact extension, the cache under the whole
// stem in upper case.
TEST_F(MolecularDownloaderTest, LocalFilesAreCachedUnderTheirStem) {
  WriteFixture();
  const struct {
    std::string name;
    const char* source;
    bool loaded;
    std::string cached;
  } cases[] = {
      {"1abc.pdb", "fixture.pdb", true, "1ABC.bin"}, {"1abc.PDB", "fixture.pdb", false, ""},
      {"a.b.cif", "plain.cif", true, "A.B.bin"},     {"2xyz.ent", "fixture.pdb", true, "2XYZ.bin"},
      {"1abc.bin", "fixture.pdb", false, ""},        {"noext", "fixture.pdb", false, ""},
  };
  vxtest::TempDir local;
  MolecularDownloader downloader(m_empty);
  downloader.Cancel();
  EXPECT_EQ(downloader.GetState(), MolecularDownloader::Cancelled);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : FilesIn(Cache())) fs::remove(Cache() / name);
    const std::string path = local.File(c.name);
    fs::copy_file(m_fixture.File(c.source), path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(downloader.LoadPDB(path), c.loaded);
    EXPECT_EQ(downloader.GetState(), c.loaded ? MolecularDownloader::Loaded : MolecularDownloader::Failed);
    std::vector<std::string> cached;
    for (const auto& [name, bytes] : FilesIn(Cache())) cached.push_back(name);
    EXPECT_EQ(cached, c.loaded ? std::vector<std::string>{c.cached} : std::vector<std::string>{});
  }
}

}  // namespace

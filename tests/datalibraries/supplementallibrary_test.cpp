// The supplemental library: pictures stored upright within the long side
// (PIL as the oracle), the active-files list and its setting, one naming rule
// for lookups, slide-show archives read by zipinfo, unzip and Python's
// zipfile, and hostile archives and pictures that must change nothing.
#include "datalibraries/supplementallibrary.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using vxtest::RunOracle;
using vxtest::RunProcess;
using Files = std::map<int, std::vector<fs::path>>;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value, false);
  return value;
}

// Every path below a folder with its bytes ("" for folders).
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    tree[it->path().lexically_relative(folder).generic_string()] = it->is_directory() ? "" : ReadText(it->path());
  }
  return tree;
}

// The names in a folder.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename());
  }
  return names;
}

class SupplementalLibraryTest : public vxtest::SettingsHomeTest {
 protected:
  fs::path Root() const { return FolderLibrary::Root(); }
  fs::path Folder() const { return SupplementalLibrary::Folder(); }
  fs::path Outside(const std::string& name) const { return fs::path(Home()) / "outside" / name; }
  // Writes the index file so that the library loads these positions.
  void WriteIndex(const std::vector<std::pair<std::string, int>>& entries) {
    Json::Value index(Json::arrayValue);
    for (const auto& [path, position] : entries) {
      Json::Value element;
      element["index"] = position;
      element["path"] = path;
      index.append(element);
    }
    Write(Root() / SupplementalLibrary::kIndexFile, Json::StyledWriter().write(index));
  }
  std::map<std::string, std::string> Look(const fs::path& picture) {
    const auto result = RunOracle("slideshow.py", {"look", picture.string()});
    EXPECT_ORACLE_OK(result);
    return vxtest::KeyValueLines(result.output);
  }
  Json::Value ArchiveInfo(const fs::path& archive) {
    const auto result = RunOracle("slideshow.py", {"info", archive.string()});
    EXPECT_ORACLE_OK(result);
    return ParseJson(result.output);
  }
  // A deck: a subfolder with a picture and an empty folder, a card, a text
  // file and the user's own "indices.json".
  void MakeDeck() {
    Write(Folder() / "deck/sub/x.png", "picture x");
    fs::create_directories(Folder() / "deck/sub/empty");
    Write(Folder() / "deck/a.vxc", std::string("card\0bytes", 10));
    Write(Folder() / "deck/notes.txt", "notes");
    Write(Folder() / "deck/indices.json", "the user's own");
  }
};

TEST_F(SupplementalLibraryTest, FileFormatsComeFromTheExtension) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"a.png", 1}, {"a.PNG", 1}, {"dir/a.Png", 1}, {"a.vxc", 2}, {"a.VXC", 2},  {"a.jpg", 0},
      {"a.pdf", 0}, {"a.pngx", 0}, {"deck", 3},     {"a/deck", 3}, {"a.png/b", 3},
  };
  for (const auto& [path, code] : cases) EXPECT_EQ(SupplementalLibrary::GetFileFormat(path), code) << path;
}

TEST_F(SupplementalLibraryTest, AddFileStoresPicturesUprightWithinTheLongSide) {
  struct Case {
    int w, h;
    const char* mode;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {4000, 3000, "RGB", "1080x810"}, {1920, 1080, "RGBA", "1080x607"}, {1081, 10, "RGB", "1080x9"},
      {1080, 1080, "RGB", "1080x1080"}, {3000, 2, "L", "1080x1"},       {40, 30, "I;16", "40x30"},
      {30, 40, "P", "30x40"},
  };
  SupplementalLibrary library;
  library.ReloadLibrary();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.mode);
    const fs::path source = Outside("in.png");
    fs::create_directories(source.parent_path());
    ASSERT_ORACLE_OK(RunOracle("slideshow.py", {"png", std::to_string(c.w), std::to_string(c.h), c.mode,
                                                 source.string()}));
    const std::string entry = library.AddFile(source, "s" + std::to_string(c.w) + "_");
    ASSERT_EQ(entry, "supplemental/s" + std::to_string(c.w) + "_in.png");
    const auto stored = Look(Root() / entry);
    EXPECT_EQ(stored.at("size"), c.stored);
    // Quadrants keep their places: no picture is stored upside down or mirrored.
    const auto original = Look(source);
    for (const char* quadrant : {"tl", "tr", "bl", "br"}) {
      if (c.h >= 4) { EXPECT_EQ(stored.at(quadrant), original.at(quadrant)) << quadrant; }
    }
    if (c.w == 1080) { EXPECT_ORACLE_OK(RunOracle("slideshow.py", {"same", source.string(), (Root() / entry).string()})); }
  }
  EXPECT_EQ(library.GetFiles()[SupplementalLibrary::kPng].size(), cases.size());
}

TEST_F(SupplementalLibraryTest, AddFileCopiesOtherFilesAndNeverListsAPathTwice) {
  Write(Folder() / "first.txt", "already there");
  SupplementalLibrary library;
  library.ReloadLibrary();
  library.SetIsActiveDirectoryDirty(false);

  const std::string card = std::string("\x00\x01vxc card\xff", 11);
  Write(Outside("talk.vxc"), card);
  EXPECT_EQ(library.AddFile(Outside("talk.vxc"), ""), "supplemental/talk.vxc");
  EXPECT_EQ(ReadText(Folder() / "talk.vxc"), card);
  // Each new file goes after the entries the folder held before.
  EXPECT_EQ(library.GetIndexByPath("supplemental/talk.vxc"), 1);
  EXPECT_TRUE(library.GetIsActiveDirectoryDirty());
  // The dirty flag stays until the consumer clears it.
  EXPECT_TRUE(library.GetIsActiveDirectoryDirty());
  library.SetIsActiveDirectoryDirty(false);
  EXPECT_FALSE(library.GetIsActiveDirectoryDirty());

  // The same name again, and a name a user's file holds: free names, nothing replaced.
  Write(Outside("talk.vxc"), "second");
  EXPECT_EQ(library.AddFile(Outside("talk.vxc"), ""), "supplemental/talk_1.vxc");
  Write(Outside("first.txt"), "mine");
  EXPECT_EQ(library.AddFile(Outside("first.txt"), ""), "supplemental/first_1.txt");
  EXPECT_EQ(ReadText(Folder() / "talk.vxc"), card);
  EXPECT_EQ(ReadText(Folder() / "first.txt"), "already there");
  ASSERT_ORACLE_OK(RunOracle("slideshow.py", {"png", "8", "8", "RGB", Outside("p.png").string()}));
  EXPECT_EQ(library.AddFile(Outside("p.png"), ""), "supplemental/p.png");
  EXPECT_EQ(library.AddFile(Outside("p.png"), ""), "supplemental/p_1.png");

  const Files files = library.GetFiles();
  EXPECT_EQ(files.at(SupplementalLibrary::kCard),
            (std::vector<fs::path>{"supplemental/talk.vxc", "supplemental/talk_1.vxc"}));
  EXPECT_EQ(files.at(SupplementalLibrary::kPng), (std::vector<fs::path>{"supplemental/p.png", "supplemental/p_1.png"}));
  EXPECT_EQ(files.at(SupplementalLibrary::kOther),
            (std::vector<fs::path>{"supplemental/first.txt", "supplemental/first_1.txt"}));
  // A reload lists the same files once each.
  library.ReloadLibrary();
  EXPECT_EQ(library.GetFiles(), files);
}

TEST_F(SupplementalLibraryTest, HostilePicturesAreRefusedAndChangeNothing) {
  SupplementalLibrary library;
  library.ReloadLibrary();
  fs::create_directories(Outside(""));
  ASSERT_ORACLE_OK(RunOracle("slideshow.py", {"huge", Outside("huge.png").string()}));
  ASSERT_ORACLE_OK(RunOracle("slideshow.py", {"broken", Outside("broken.png").string()}));
  Write(Outside("noise.png"), "not a picture at all");
  fs::create_directories(Outside("folder.png"));
  const std::string index = ReadText(Root() / SupplementalLibrary::kIndexFile);
  for (const char* name : {"huge.png", "broken.png", "noise.png", "folder.png", "missing.png"}) {
    vxtest::LogCapture log;
    EXPECT_EQ(library.AddFile(Outside(name), ""), "") << name;
    EXPECT_FALSE(log.Text().empty()) << name;
  }
  EXPECT_TRUE(library.GetFiles().empty());
  EXPECT_TRUE(Tree(Folder()).empty());
  EXPECT_EQ(ReadText(Root() / SupplementalLibrary::kIndexFile), index);
  // Prefixes cannot lead out of the folder.
  Write(Outside("a.txt"), "a");
  EXPECT_EQ(library.AddFile(Outside("a.txt"), "../../"), "supplemental/_.._a.txt");
}

TEST_F(SupplementalLibraryTest, ActiveFilesFollowThePositionsAndLandInTheSettings) {
  Write(Folder() / "deck/a.png", "a");
  Write(Folder() / "deck/b.vxc", "b");
  Write(Folder() / "deck/sub/x.png", "x");
  Write(Folder() / "deck/sub/y.png", "y");
  Write(Folder() / "other.png", "o");
  WriteIndex({{"supplemental/deck", 0}, {"supplemental/other.png", 1}, {"supplemental/deck/sub", 0},
              {"supplemental/deck/a.png", 1}, {"supplemental/deck/b.vxc", 2}, {"supplemental/deck/sub/x.png", 1},
              {"supplemental/deck/sub/y.png", 0}});
  SupplementalLibrary library;
  library.ReloadLibrary();
  // The whole library: the deck (its subfolder first) before other.png.
  const std::vector<fs::path> all = {"supplemental/deck/sub/y.png", "supplemental/deck/sub/x.png",
                                     "supplemental/deck/a.png", "supplemental/deck/b.vxc", "supplemental/other.png"};
  EXPECT_EQ(library.GetActiveFilesList(), all);

  library.SetIsActiveDirectoryDirty(false);
  library.SetActiveFilesList("deck");
  EXPECT_EQ(library.GetActivePath(), fs::path("deck"));
  EXPECT_EQ(library.GetActiveFilesList(), std::vector<fs::path>(all.begin(), all.end() - 1));
  EXPECT_TRUE(library.GetIsActiveDirectoryDirty());
  EXPECT_EQ(vxtest::SavedSettings().at(SupplementalLibrary::kActiveSetting), "deck");

  // Two entries at one position: the later in the folder's listing is shown.
  WriteIndex({{"supplemental/deck/b.vxc", 1}});
  library.ReloadLibrary();
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(Folder() / "deck")) order.push_back(entry.path().filename());
  const std::string later = std::find(order.begin(), order.end(), "a.png") > std::find(order.begin(), order.end(), "b.vxc")
                                ? "a.png" : "b.vxc";
  EXPECT_EQ(library.GetActiveFilesList(),
            (std::vector<fs::path>{"supplemental/deck/sub/y.png", "supplemental/deck/sub/x.png",
                                   "supplemental/deck/" + later}));

  // A removed file leaves the list; the active directory survives a restart.
  library.RemoveFile("supplemental/deck/sub/x.png");
  EXPECT_EQ(library.GetActiveFilesList().front(), fs::path("supplemental/deck/sub/y.png"));
  EXPECT_EQ(library.GetActiveFilesList().size(), 2u);
  SupplementalLibrary restarted;
  restarted.ReloadLibrary();
  EXPECT_EQ(restarted.GetActivePath(), fs::path("deck"));
  EXPECT_EQ(restarted.GetActiveFilesList(), library.GetActiveFilesList());

  // A missing folder lists nothing and is remembered all the same.
  library.SetActiveFilesList("gone");
  EXPECT_TRUE(library.GetActiveFilesList().empty());
  EXPECT_EQ(vxtest::SavedSettings().at(SupplementalLibrary::kActiveSetting), "gone");
}

TEST_F(SupplementalLibraryTest, HostileActiveDirectoriesListNothingOutside) {
  Write(fs::path(Home()) / "secret/passwd.png", "secret");
  Write(Folder() / "deck/a.png", "a");
  fs::create_directory_symlink(fs::path(Home()) / "secret", Folder() / "deck/link");
  SupplementalLibrary library;
  library.ReloadLibrary();
  for (const char* directory : {"../..", "/etc", "deck/../..", "deck/link"}) {
    library.SetActiveFilesList(directory);
    EXPECT_TRUE(library.GetActiveFilesList().empty()) << directory;
  }
  // The link in a listed folder is not followed either.
  library.SetActiveFilesList("deck");
  EXPECT_EQ(library.GetActiveFilesList(), (std::vector<fs::path>{"supplemental/deck/a.png"}));
}

TEST_F(SupplementalLibraryTest, HasFileAndGetPathFollowOneRule) {
  Write(Folder() / "deck/slide.PNG", "p");
  Write(Folder() / "deck/slide.pdf", "d");
  Write(Folder() / "Talk.vxc", "c");
  SupplementalLibrary library;
  library.ReloadLibrary();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"slide.png", "supplemental/deck/slide.PNG"}, {"slide.PNG", "supplemental/deck/slide.PNG"},
      {"slide.pdf", "supplemental/deck/slide.pdf"}, {"slide.jpg", ""},
      {"Slide.png", ""},                            {"talk.vxc", ""},
      {"Talk.VXC", "supplemental/Talk.vxc"},        {"slide", ""},
  };
  for (const auto& [name, path] : cases) {
    EXPECT_EQ(library.GetPath(name), path) << name;
    EXPECT_EQ(library.HasFile(name), !path.empty()) << name;
  }
}

TEST_F(SupplementalLibraryTest, ExportWritesAStoredArchiveThatToolsRead) {
  MakeDeck();
  SupplementalLibrary library;
  library.ReloadLibrary();
  fs::create_directories(Outside(""));
  ASSERT_TRUE(library.ExportSlideShow("supplemental/deck", Outside("Deck")));
  const fs::path archive = Outside("Deck.vxSlides");

  const auto test = RunProcess({"unzip", "-t", archive.string()});
  EXPECT_EQ(test.exitCode, 0) << test.output;
  const auto listing = RunProcess({"zipinfo", archive.string()});
  EXPECT_EQ(listing.exitCode, 0) << listing.output;
  EXPECT_EQ(listing.output.find("defN"), std::string::npos) << listing.output;

  const Json::Value info = ArchiveInfo(archive);
  const Json::Value& entries = info["entries"];
  ASSERT_EQ(entries.size(), 6u);  // sub/, sub/empty/, a.vxc, notes.txt, sub/x.png, indices.json
  bool filesBegun = false;
  std::set<std::string> names;
  for (const Json::Value& entry : entries) {
    const std::string name = entry["name"].asString();
    names.insert(name);
    EXPECT_EQ(entry["method"].asInt(), 0) << name;
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    if (!entry["folder"].asBool()) filesBegun = true;
    else EXPECT_FALSE(filesBegun) << name << " comes after a file";
  }
  EXPECT_EQ(entries[entries.size() - 1]["name"].asString(), "indices.json");
  EXPECT_EQ(names, (std::set<std::string>{"sub/", "sub/empty/", "sub/x.png", "a.vxc", "notes.txt", "indices.json"}));

  // indices.json: the files, then the folders, relative to the deck.
  const Json::Value& indices = info["indices"];
  ASSERT_EQ(indices.size(), 5u);
  std::set<std::string> paths;
  for (Json::ArrayIndex i = 0; i < indices.size(); ++i) {
    const std::string path = indices[i]["path"].asString();
    paths.insert(path);
    EXPECT_EQ(indices[i]["index"].asInt(), library.GetIndexByPath("supplemental/deck/" + path)) << path;
    EXPECT_EQ(SupplementalLibrary::GetFileFormat(path) == 3, i >= 3) << path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"sub", "sub/empty", "sub/x.png", "a.vxc", "notes.txt"}));
  // The user's own indices.json is neither replaced nor deleted.
  EXPECT_EQ(ReadText(Folder() / "deck/indices.json"), "the user's own");

  // An existing archive is never replaced; a file is copied as it is.
  const std::string before = ReadText(archive);
  EXPECT_FALSE(library.ExportSlideShow("supplemental/deck", Outside("Deck")));
  EXPECT_EQ(ReadText(archive), before);
  EXPECT_TRUE(library.ExportSlideShow("supplemental/deck/a.vxc", Outside("card.copy")));
  EXPECT_EQ(ReadText(Outside("card.copy")), std::string("card\0bytes", 10));
  // An empty folder: one entry holding null.
  fs::create_directories(Folder() / "blank");
  ASSERT_TRUE(library.ExportSlideShow("supplemental/blank", Outside("Blank")));
  const Json::Value blank = ArchiveInfo(Outside("Blank.vxSlides"));
  ASSERT_EQ(blank["entries"].size(), 1u);
  EXPECT_TRUE(blank["indices"].isNull());
  // Nothing is left behind by an export that fails.
  EXPECT_FALSE(library.ExportSlideShow("supplemental/deck", Outside("missing/Deck")));
  EXPECT_FALSE(fs::exists(Outside("missing")));
  std::set<std::string> outside;
  for (const auto& entry : fs::directory_iterator(Outside(""))) outside.insert(entry.path().filename());
  EXPECT_EQ(outside, (std::set<std::string>{"Deck.vxSlides", "card.copy", "Blank.vxSlides"}));
}

TEST_F(SupplementalLibraryTest, ExportThenImportReproducesTheFolder) {
  MakeDeck();
  fs::remove(Folder() / "deck/indices.json");
  Write(Folder() / "keep.png", "k");
  SupplementalLibrary library;
  library.ReloadLibrary();
  // Positions that differ from the listing's.
  library.UpdateIndex(0, library.GetIndexByPath("supplemental/deck/notes.txt"), "supplemental/deck/notes.txt");
  std::map<std::string, int> positions;
  for (const auto& [path, index] : library.GetIndexMap()) {
    const std::string text = path.generic_string();
    if (text.rfind("supplemental/deck/", 0) == 0) positions[text.substr(18)] = index;
  }
  const auto tree = Tree(Folder() / "deck");
  fs::create_directories(Outside(""));
  ASSERT_TRUE(library.ExportSlideShow("supplemental/deck", Outside("Deck")));

  // A fresh installation.
  fs::rename(Folder(), fs::path(Home()) / "original");
  fs::remove(Root() / SupplementalLibrary::kIndexFile);
  Write(Folder() / "keep.png", "k");
  Write(Folder() / "later.vxc", "l");
  SupplementalLibrary fresh;
  fresh.ReloadLibrary();
  const std::vector<fs::path> imported = fresh.ImportSlideShow(Outside("Deck.vxSlides"));
  ASSERT_EQ(imported.size(), positions.size() + 1);
  EXPECT_EQ(imported[0], fs::path("supplemental/Deck"));
  EXPECT_EQ(Tree(Folder() / "Deck"), tree);
  const auto diff = RunProcess({"diff", "-r", (fs::path(Home()) / "original/deck").string(), (Folder() / "Deck").string()});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  for (const auto& [path, index] : positions) EXPECT_EQ(fresh.GetIndexByPath("supplemental/Deck/" + path), index) << path;
  EXPECT_EQ(fresh.GetIndexByPath("supplemental/Deck"), 2);  // after keep.png and later.vxc
  const Files files = fresh.GetFiles();
  EXPECT_EQ(files.at(SupplementalLibrary::kCard).size(), 2u);
  const std::vector<fs::path> folders = fresh.GetFolders();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), fs::path("supplemental/Deck/sub")), 1);

  // Again: a new folder beside it, the first one untouched.
  Write(Folder() / "Deck/notes.txt", "edited");
  const std::vector<fs::path> again = fresh.ImportSlideShow(Outside("Deck.vxSlides"));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], fs::path("supplemental/Deck_1"));
  EXPECT_EQ(ReadText(Folder() / "Deck/notes.txt"), "edited");
  EXPECT_EQ(Tree(Folder() / "Deck_1"), tree);
  EXPECT_EQ(fresh.GetIndexByPath("supplemental/Deck_1"), 3);
  // A reload reads the same entries back.
  const auto indexMap = fresh.GetIndexMap();
  SupplementalLibrary reread;
  reread.ReloadLibrary();
  EXPECT_EQ(reread.GetIndexMap(), indexMap);
}

TEST_F(SupplementalLibraryTest, ImportReadsBackslashesAsFolders) {
  const fs::path archive = Outside("Win.vxSlides");
  fs::create_directories(archive.parent_path());
  ASSERT_ORACLE_OK(RunOracle("slideshow.py", {"make", "backslash", archive.string()}));
  SupplementalLibrary library;
  library.ReloadLibrary();
  const std::vector<fs::path> imported = library.ImportSlideShow(archive);
  EXPECT_EQ(imported, (std::vector<fs::path>{"supplemental/Win", "supplemental/Win/sub/deeper/a.png",
                                             "supplemental/Win/b.vxc", "supplemental/Win/sub",
                                             "supplemental/Win/sub/deeper"}));
  EXPECT_EQ(Tree(Folder() / "Win"), (std::map<std::string, std::string>{
                                        {"b.vxc", "B"}, {"sub", ""}, {"sub/deeper", ""}, {"sub/deeper/a.png", "A"}}));
  EXPECT_EQ(library.GetIndexByPath("supplemental/Win/sub/deeper/a.png"), 1);
  EXPECT_EQ(library.GetIndexByPath("supplemental/Win/sub"), 2);
}

TEST_F(SupplementalLibraryTest, HostileArchivesAreRefusedAndChangeNothing) {
  Write(Folder() / "keep.png", "k");
  SupplementalLibrary library;
  library.ReloadLibrary();
  const QX::ZipReader::UnpackLimits defaults = QX::ZipReader::GetUnpackLimits();
  QX::ZipReader::UnpackLimits tight = defaults;
  tight.maxEntries = 5;
  tight.maxExpandedBytes = 2 << 20;
  QX::ZipReader::SetUnpackLimits(tight);
  const std::string index = ReadText(Root() / SupplementalLibrary::kIndexFile);
  const auto libraryBefore = Tree(Folder());
  const auto rootBefore = Names(Root());
  const auto homeBefore = Names(Home());
  for (const char* kind : {"parent", "absolute", "nul", "link", "many", "big", "cd", "notjson", "outside",
                           "absolutejson"}) {
    SCOPED_TRACE(kind);
    const fs::path archive = fs::path(Home()) / (std::string(kind) + ".vxSlides");
    ASSERT_ORACLE_OK(RunOracle("slideshow.py", {"make", kind, archive.string()}));
    vxtest::LogCapture log;
    EXPECT_TRUE(library.ImportSlideShow(archive).empty());
    EXPECT_TRUE(log.Contains("is not imported")) << log.Text();
    fs::remove(archive);
    EXPECT_EQ(Tree(Folder()), libraryBefore);
    EXPECT_EQ(Names(Root()), rootBefore);  // no temporary folder is left
    EXPECT_EQ(Names(Home()), homeBefore);
    EXPECT_EQ(ReadText(Root() / SupplementalLibrary::kIndexFile), index);
    EXPECT_EQ(library.GetFolders().size(), 0u);
  }
  QX::ZipReader::SetUnpackLimits(defaults);
  EXPECT_TRUE(library.ImportSlideShow(fs::path(Home()) / "missing.vxSlides").empty());
}

TEST_F(SupplementalLibraryTest, ConcurrentAddsKeepNamesAndPositionsDistinct) {
  SupplementalLibrary library;
  library.ReloadLibrary();
  // The settings' callback may call the library: it runs after the lock is gone.
  std::atomic<int> callbacks = 0;
  ConfigManager::SetVariableChangedCallback([&] {
    library.GetActiveFilesList();
    ++callbacks;
  });
  Write(Outside("same.txt"), "same");
  constexpr int kThreads = 4, kAdds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) library.AddFile(Outside("same.txt"), "");
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kAdds; ++i) {
      library.SetActiveFilesList("");
      library.GetFiles();
    }
  });
  for (std::thread& thread : threads) thread.join();
  ConfigManager::SetVariableChangedCallback(nullptr);

  const std::vector<fs::path> files = library.GetFiles()[SupplementalLibrary::kOther];
  ASSERT_EQ(files.size(), size_t{kThreads * kAdds});
  std::set<int> positions;
  for (const fs::path& file : files) positions.insert(library.GetIndexByPath(file));
  EXPECT_EQ(positions.size(), files.size());
  EXPECT_EQ(*positions.rbegin(), kThreads * kAdds - 1);
  EXPECT_EQ(std::set<fs::path>(files.begin(), files.end()).size(), files.size());
  EXPECT_EQ(library.GetActiveFilesList().size(), files.size());
  EXPECT_GT(callbacks.load(), 0);  // writes of one value may be taken together
  EXPECT_EQ(ParseJson(ReadText(Root() / SupplementalLibrary::kIndexFile)).size(), files.size());
}

}  // namespace

// The PACS server list in the settings, and the study search and load
// against DCMTK's dcmqrscp on 127.0.0.1, with DCMTK's findscu as the
// reference for what the PACS lists.
#include "pacs/dicomquery.h"

#include <chrono>
#include <fstream>

#include "configsettings/configmanager.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "pacs/detail/dicomquery.h"
#include "pacs/pacstesting.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using pacstest::Dcmqrscp;
using pacstest::Names;

// The order matches the DicomEntry initialisers used for the filters below. Findscu() builds its
// rows in the same order, with the Study Instance UID in the place of studyID.
std::vector<std::string> Fields(const DicomEntry& e) {
  return {e.name, e.id, e.studyDate, e.studyID, e.studyDescription, e.modality};
}

// The order of the entries is kept, so comparing two results also compares the order of the
// studies.
std::vector<std::vector<std::string>> Rows(const std::vector<DicomEntry>& entries) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& entry : entries) rows.push_back(Fields(entry));
  return rows;
}

// One setting's value in the saved config.xml, as Python's xml reads it.
std::string SavedSetting(const std::string& name) {
  const std::string path = QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  // The value is written as raw UTF-8 bytes with no newline added, so a trailing newline in the
  // result belongs to the setting itself. A name that is not in the file gives an empty string.
  const auto read = vxtest::RunPython(
      "import sys, xml.etree.ElementTree as E\n"
      "for e in E.parse(sys.argv[1]).getroot():\n"
      "    if e.get('name') == sys.argv[2]: sys.stdout.buffer.write(e.get('value').encode())\n",
      {path, name});
  EXPECT_ORACLE_OK(read);
  return read.output;
}

class DICOMQueryTest : public vxtest::SettingsHomeTest {
 protected:
  // A test's callback may capture its local variables by reference, and these are gone by now. It
  // is cleared first so that no change of a setting during the base teardown can reach them.
  void TearDown() override {
    ConfigManager::SetVariableChangedCallback(nullptr);
    SettingsHomeTest::TearDown();
  }
};

TEST_F(DICOMQueryTest, ServerListRoundTripsInOrderAsStyledJson) {
  // The second entry needs escaping in JSON and in XML, and the last one shows that a server with
  // only empty fields is still kept as an entry.
  const std::vector<DicomServerInfo> servers = {
      {"Radiology", "RAD_PACS", "pacs.example.org", "104"},
      {"Café \"north\" & <old>", "NORTH", "10.0.0.7", "11112"},
      {"", "", "", ""},
  };
  int changes = 0;
  // Counts change notices: one save of the whole list must give exactly one, however many servers
  // it holds.
  ConfigManager::SetVariableChangedCallback([&] { ++changes; });
  DICOMQuery::SaveServers(servers);
  EXPECT_EQ(changes, 1);
  const auto loaded = DICOMQuery::LoadServers();
  ASSERT_EQ(loaded.size(), servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(loaded[i].name, servers[i].name);
    EXPECT_EQ(loaded[i].aeTitle, servers[i].aeTitle);
    EXPECT_EQ(loaded[i].host, servers[i].host);
    EXPECT_EQ(loaded[i].port, servers[i].port);
  }
  // The saved file, as Python's xml reads it, holds the styled text
  // (the writer escapes non-ASCII characters).
  EXPECT_EQ(SavedSetting("dicomServerJsonStr"),
            "[\n"
            "   {\n      \"aeTitle\" : \"RAD_PACS\",\n      \"host\" : \"pacs.example.org\",\n"
            "      \"name\" : \"Radiology\",\n      \"port\" : \"104\"\n   },\n"
            "   {\n      \"aeTitle\" : \"NORTH\",\n      \"host\" : \"10.0.0.7\",\n"
            "      \"name\" : \"Caf\\u00e9 \\\"north\\\" & <old>\",\n      \"port\" : \"11112\"\n   },\n"
            "   {\n      \"aeTitle\" : \"\",\n      \"host\" : \"\",\n      \"name\" : \"\",\n"
            "      \"port\" : \"\"\n   }\n"
            "]\n");

  // An empty list is stored as JSON null rather than as [], and loading has to read that as no
  // servers.
  DICOMQuery::SaveServers({});
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(SavedSetting("dicomServerJsonStr"), "null\n");
  EXPECT_TRUE(DICOMQuery::LoadServers().empty());
}

TEST_F(DICOMQueryTest, MalformedStoredServerListsNeverThrow) {
  // Builds [{"name":"s0"},{"name":"s1"},...] with a comma before each object but the first, so the
  // last server is s9999.
  std::string many = "[";
  for (int i = 0; i < 10000; ++i) many += std::string(i ? "," : "") + "{\"name\":\"s" + std::to_string(i) + "\"}";
  many += "]";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;  // "name|aeTitle|host|port" per server
  };
  // Scalars become text, so 1.5 gives "1.5" and true gives "true"; a null or absent member gives
  // an empty field, hence "kept|||". A member that is an array or object drops its whole server,
  // as with "ok". For an outer object the values are taken as servers and the keys ignored.
  const Case cases[] = {
      {"empty", "", {}},
      {"null", "null", {}},
      {"broken", "[{\"name\": \"a\"", {}},
      {"a bare string", "\"text\"", {}},
      {"numbers and booleans as members", "[{\"name\": true, \"aeTitle\": false, \"host\": 1.5, \"port\": 104}]",
       {"true|false|1.5|104"}},
      {"nested arrays and objects are left out",
       "[[1, 2], 7, \"x\", {\"name\": {\"a\": 1}}, {\"name\": \"ok\", \"port\": [104]}, "
       "// a comment\n {\"name\": \"kept\", \"host\": null}]",
       {"kept|||"}},
      {"an object of servers", "{\"b\": {\"name\": \"one\"}}", {"one|||"}},
      {"invalid UTF-8", "[{\"name\": \"\xff\xfe\", \"port\": \"104\"}]", {"\xff\xfe|||104"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text goes straight into the setting, past SaveServers, which would only store
    // well-formed lists.
    ConfigManager::SetVariable("dicomServerJsonStr", c.text);
    std::vector<std::string> got;
    for (const auto& s : DICOMQuery::LoadServers()) got.push_back(s.name + "|" + s.aeTitle + "|" + s.host + "|" + s.port);
    // Invalid UTF-8 may be refused by the parser; it must not throw.
    if (std::string(c.name) == "invalid UTF-8" && got.empty()) continue;
    EXPECT_EQ(got, c.expected);
  }
  ConfigManager::SetVariable("dicomServerJsonStr", many);
  const auto loaded = DICOMQuery::LoadServers();
  ASSERT_EQ(loaded.size(), 10000u);
  // The size and the last name together show that a long list is neither cut short nor reordered.
  EXPECT_EQ(loaded.back().name, "s9999");
}

// A response carrying a data set with the given attributes.
QRResponse* Response(std::vector<std::pair<DcmTagKey, std::string>> values) {
  // The caller owns the response and has to delete it; DCMTK's QRResponse frees its data set in
  // its destructor.
  auto* response = new QRResponse;
  // The DICOM status Pending, which a C-FIND response carrying a match has.
  response->m_status = 0xFF00;
  response->m_dataset = new DcmDataset;
  // A backslash separates values in DICOM, so the C++ literal "CT\\SR" is stored as the two values
  // CT and SR.
  for (const auto& [tag, value] : values) response->m_dataset->putAndInsertOFStringArray(tag, value.c_str());
  return response;
}

TEST_F(DICOMQueryTest, WalkListsEveryStudyWhateverItLacks) {
  // Far beyond the 64 characters DICOM allows for a person name, so a fixed-size buffer on the way
  // would show as a shortened name.
  const std::string longName(5000, 'N');
  OFList<QRResponse*> responses;
  responses.push_back(Response({{DCM_StudyInstanceUID, "1.1"}, {DCM_PatientName, "A^B"}, {DCM_PatientID, "P1"},
                                {DCM_StudyDate, "20250101"}, {DCM_StudyDescription, "head"},
                                {DCM_ModalitiesInStudy, "CT\\SR"}}));
  responses.push_back(Response({{DCM_StudyInstanceUID, "1.2"}, {DCM_PatientName, "C^D"}, {DCM_PatientID, "P2"}}));
  responses.push_back(Response({{DCM_StudyInstanceUID, "1.3"}, {DCM_PatientID, "P3"},
                                {DCM_ModalitiesInStudy, "MR"}}));
  responses.push_back(Response({{DCM_SpecificCharacterSet, "ISO_IR 192"}, {DCM_StudyInstanceUID, "1.4"},
                                {DCM_PatientName, longName + "\\Müller^Jörg"}}));
  // It has no data set, so the walk has to pass over it: five responses, four studies.
  auto* final = new QRResponse;  // the status-only end of the C-FIND
  responses.push_back(final);

  pacstest::RetrieveLog log("dcmtk.dcmnet");
  std::vector<DicomEntry> result;
  pacs::detail::WalkStudyResponses(EC_Normal, responses, result);
  // Missing attributes become empty strings and never shift the other fields. Values with a
  // backslash come back whole, not just their first part.
  const std::vector<std::vector<std::string>> expected = {
      {"A^B", "P1", "20250101", "1.1", "head", "CT\\SR"},
      {"C^D", "P2", "", "1.2", "", ""},
      {"", "P3", "", "1.3", "", "MR"},
      {longName + "\\Müller^Jörg", "", "", "1.4", "", ""},
  };
  EXPECT_EQ(Rows(result), expected);
  EXPECT_TRUE(log.Contains("There are 4 studies available")) << log.Text();
  EXPECT_FALSE(log.Contains("Unable to retrieve all studies")) << log.Text();

  // A failed C-FIND lists nothing.
  std::vector<DicomEntry> none;
  // The same responses with a failed condition: the condition decides, not what the list holds.
  pacs::detail::WalkStudyResponses(DIMSE_NODATAAVAILABLE, responses, none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(log.Contains("Unable to retrieve all studies: ")) << log.Text();
  // The walk only reads the responses. They served two calls and are still the test's to free.
  for (QRResponse* response : responses) delete response;
}

TEST_F(DICOMQueryTest, UnreachableOrBadServerGivesAnEmptyListQuickly) {
  ConfigManager::SetVariable("dicomTimeout", 2);
  {
    pacstest::RetrieveLog log("dcmtk.dcmnet");
    const auto start = std::chrono::steady_clock::now();
    // FreePort() closes its socket again, so nothing is expected to listen on this port and the
    // connection fails.
    const auto result = DICOMQuery().Query({"none", "PACS", "127.0.0.1", std::to_string(pacstest::FreePort())}, {});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_TRUE(result.empty());
    const std::string text = log.Text();
    // The steps run on after a failure, each logging its own message: association, C-ECHO,
    // presentation context, C-FIND.
    const size_t negotiation = text.find("Unable to negotiate association: ");
    const size_t echo = text.find("Could not process C-ECHO with the server: ");
    const size_t context = text.find("There is no uncompressed presentation context for Study Root FIND");
    const size_t retrieval = text.find("Unable to retrieve all studies: ");
    // Only the last position needs this check. A missing message gives npos, the largest size_t,
    // so an absent earlier one would fail its "less than" comparison below.
    ASSERT_NE(retrieval, std::string::npos) << text;
    EXPECT_LT(negotiation, echo) << text;
    EXPECT_LT(echo, context) << text;
    EXPECT_LT(context, retrieval) << text;
  }
  // Ports that are not 1-65535 are refused before any connection.
  for (const char* port : {"abc", "70000", "0", "", "-1", "104x", "99999999999"}) {
    SCOPED_TRACE(port);
    pacstest::RetrieveLog log("dcmtk.dcmnet");
    std::vector<DicomEntry> result;
    // The port is text, so the number must span all of it: "104x" starts with a valid port, and
    // "99999999999" does not fit a 32-bit int. Neither may throw.
    EXPECT_NO_THROW(result = DICOMQuery().Query({"bad", "PACS", "127.0.0.1", port}, {}));
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(log.Contains("Bad port")) << log.Text();
    // The unreachable server above did log a failed negotiation; its absence here shows that no
    // association was tried.
    EXPECT_FALSE(log.Contains("negotiate")) << log.Text();
  }
}

// The studies on the test PACS: patient ID, name, date, Study Instance UID,
// description, modalities.
const char* const kStudies =
    "P1\tDoe^John\t20250101\t1.2.826.0.1.3680043.8.498.8101\tChest\tCT,SR\n"
    "P2\tDoe^Jane\t20250315\t1.2.826.0.1.3680043.8.498.8102\t\tMR\n"
    "P3\tSmith^Ann\t20260101\t1.2.826.0.1.3680043.8.498.8103\tHead\tCT\n"
    "P4\tMüller^Jörg\t20240607\t1.2.826.0.1.3680043.8.498.8104\tKnie\tMR\n";

// Gives each test a PACS of its own, loaded with the studies above. Files, server and settings are
// set up in that order, since each step uses what the one before produced.
class DICOMQueryPacsTest : public DICOMQueryTest {
 protected:
  void SetUp() override {
    DICOMQueryTest::SetUp();
    // One port for two places: the PACS host table, which tells a C-MOVE where to send the files,
    // and our dicomStorePort setting. They have to agree or a load receives nothing.
    m_storePort = pacstest::FreePort();
    vxtest::WriteFile(Home() + "/studies.tsv", kStudies);
    const auto written = vxtest::RunOracle("dicom_fixtures.py", {"--studies", Home() + "/s", Home() + "/studies.tsv"});
    // A fatal failure in SetUp keeps GoogleTest from running the test body.
    ASSERT_ORACLE_OK(written);
    // Each entry is a modality, a SOP Instance UID and a file path, split at white space.
    std::ifstream list(Home() + "/s/instances.txt");
    pacstest::Instance instance;
    while (list >> instance.modality >> instance.uid >> instance.file) m_instances.push_back(instance);
    m_pacs = std::make_unique<Dcmqrscp>(Home() + "/pacs", m_storePort);
    m_pacs->Load(m_instances);
    // The PACS knows a move destination by its title, so this must be the title written into its
    // host table.
    ConfigManager::SetVariable("aeTitle", pacstest::kOwnTitle);
    ConfigManager::SetVariable("dicomStorePort", m_storePort);
    ConfigManager::SetVariable("dicomTimeout", 5);
  }
  void TearDown() override {
    // The server keeps its database and log below Home(), so it is killed before the base
    // teardown.
    m_pacs.reset();
    DICOMQueryTest::TearDown();
  }

  DicomServerInfo Server() const { return {"test", "PACS", "127.0.0.1", std::to_string(m_pacs->Port())}; }

  // What findscu lists for the same keys, read from its response files with
  // pydicom, one row per study in the order of the responses.
  std::vector<std::vector<std::string>> Findscu(const DicomEntry& filter) {
    // A new folder for each call, because the script below reads every file it finds there.
    const std::string out = Home() + "/find" + std::to_string(++m_finds);
    std::filesystem::create_directories(out);
    // StudyID and StudyDescription are sent without a value, which asks for them without
    // filtering. The filter's own values for these two are left out on purpose, as Query() is
    // expected to do the same.
    const auto find = vxtest::RunProcess(
        {"findscu", "-S", "-aet", pacstest::kOwnTitle, "-aec", "PACS", "-X", "-od", out, "-k",
         "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID", "-k", "PatientName=" + filter.name, "-k",
         "PatientID=" + filter.id, "-k", "StudyDate=" + filter.studyDate, "-k", "StudyID", "-k", "StudyDescription",
         "-k", "ModalitiesInStudy=" + filter.modality, "127.0.0.1", std::to_string(m_pacs->Port())});
    EXPECT_EQ(find.exitCode, 0) << find.output;
    // DICOM pads values to an even length with a space or a NUL, which is stripped before
    // comparing. The bytes are not decoded, so the character encoding is compared too.
    const auto read = vxtest::RunPython(
        "import sys, os, pydicom\n"
        "folder = sys.argv[1]\n"
        "def raw(ds, k):\n"
        "    if k not in ds: return b''\n"
        "    return (ds.get_item(k).value or b'').rstrip(b' \\0')\n"
        "for name in sorted(os.listdir(folder)):\n"
        "    ds = pydicom.dcmread(os.path.join(folder, name), force=True)\n"
        "    row = [raw(ds, k) for k in ('PatientName', 'PatientID', 'StudyDate', 'StudyInstanceUID',\n"
        "                                'StudyDescription', 'ModalitiesInStudy')]\n"
        "    sys.stdout.buffer.write(b'\\x1e'.join(row) + b'\\n')\n",
        {out});
    EXPECT_ORACLE_OK(read);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(read.output);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> row;
      size_t at = 0;
      // Each separator ends one field, and two in a row give an empty one, as for the missing
      // description of P2.
      for (size_t sep; (sep = line.find('\x1e', at)) != std::string::npos; at = sep + 1) {
        row.push_back(line.substr(at, sep - at));
      }
      // What follows the last separator is the modality field, which may be empty; without this a
      // row would have five fields instead of six.
      row.push_back(line.substr(at));
      rows.push_back(row);
    }
    return rows;
  }

  int m_storePort = 0;
  int m_finds = 0;
  std::vector<pacstest::Instance> m_instances;
  std::unique_ptr<Dcmqrscp> m_pacs;
};

TEST_F(DICOMQueryPacsTest, QueryListsWhatFindscuListsForEachFilter) {
  struct Case {
    const char* name;
    DicomEntry filter;
    size_t studies;
  };
  // "Doe*" matches P1 and P2. The date range also gives P1 and P2, with P1's 20250101 on its
  // inclusive lower end. The UID 9.9.9 belongs to no study, so it would give 0 instead of 4 if it
  // were sent.
  const Case cases[] = {
      {"every field empty", {}, 4},
      {"patient ID", {"", "P2", "", "", "", ""}, 1},
      {"name with a wildcard", {"Doe*", "", "", "", "", ""}, 2},
      {"date range", {"", "", "20250101-20251231", "", "", ""}, 2},
      {"study ID and description are not sent", {"", "", "", "9.9.9", "nothing like it", ""}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pacstest::RetrieveLog log("dcmtk.dcmnet");
    const auto result = DICOMQuery().Query(Server(), c.filter);
    EXPECT_EQ(result.size(), c.studies) << log.Text();
    // The fixed count guards against both sides being wrong in the same way, such as two empty
    // lists.
    EXPECT_EQ(Rows(result), Findscu(c.filter)) << log.Text();
    EXPECT_TRUE(log.Contains("There are " + std::to_string(c.studies) + " studies available")) << log.Text();
  }
  // Named by the Study Instance UID; text passed on as received (UTF-8).
  // dcmqrscp keeps no Modalities in Study, so that field stays empty here
  // (the walk test covers a multi-valued one).
  const auto rows = Rows(DICOMQuery().Query(Server(), {}));
  const std::vector<std::vector<std::string>> some = {
      {"Doe^John", "P1", "20250101", "1.2.826.0.1.3680043.8.498.8101", "Chest", ""},
      {"Müller^Jörg", "P4", "20240607", "1.2.826.0.1.3680043.8.498.8104", "Knie", ""},
  };
  for (const auto& row : some) {
    // Looks for the whole row anywhere in the result; the order was already compared with
    // findscu's above.
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row[0];
  }
}

TEST_F(DICOMQueryPacsTest, LoadRefillsTheReceivingFolderOnlyForAGoodPort) {
  const std::string tempDCM = pacstest::MakeTempDCM();
  // A marker: it must survive a refused load and be gone after a good one.
  vxtest::WriteFile(tempDCM + "/old.dcm", "an earlier study");

  for (const char* port : {"abc", "70000", "0"}) {
    SCOPED_TRACE(port);
    vxtest::LogCapture log;
    pacstest::RetrieveLog retrieve;
    DicomServerInfo server = Server();
    server.port = port;
    EXPECT_NO_THROW(DICOMQuery().Load(server, "P1", "1.2.826.0.1.3680043.8.498.8101"));
    EXPECT_TRUE(log.Contains("Could not load study 1.2.826.0.1.3680043.8.498.8101 from 127.0.0.1")) << log.Text();
    EXPECT_EQ(Names(tempDCM), std::vector<std::string>{"old.dcm"});
    // The refusal is reported in the application's log, while the retrieve's DCMTK logger stays
    // silent because no retrieve was started.
    EXPECT_EQ(retrieve.Text(), "");
  }

  pacstest::RetrieveLog log;
  DICOMQuery().Load(Server(), "P1", "1.2.826.0.1.3680043.8.498.8101");
  // Files are named "<storage class>.<SOP Instance UID>".
  std::vector<std::string> expected;
  for (const auto& instance : m_instances) {
    // The dot at the end of the prefix keeps out a study whose UID merely begins with the same
    // digits, such as one ending in 81011.
    if (instance.uid.rfind("1.2.826.0.1.3680043.8.498.8101.", 0) == 0) expected.push_back(instance.uid);
  }
  std::sort(expected.begin(), expected.end());
  // P1 was written with CT and SR, one instance each. Without this check two empty lists would
  // compare equal.
  ASSERT_EQ(expected.size(), 2u);
  std::vector<std::string> received;
  // Cuts at the first dot, so "CT.1.2.826..." becomes "1.2.826...". A left-over "old.dcm" would
  // become "dcm" and break the comparison.
  for (const auto& name : Names(tempDCM)) received.push_back(name.substr(name.find('.') + 1));
  // Names() sorted by storage class first, so the bare UIDs have to be sorted again.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, expected) << log.Text();
}

TEST_F(DICOMQueryPacsTest, StalledPacsEndsTheQueryAfterTheDimseLimit) {
  // Replaces the 5 from SetUp; the lower time bound below depends on this value.
  ConfigManager::SetVariable("dicomTimeout", 2);
  pacstest::RetrieveLog log("dcmtk.dcmnet");
  bool stopped = false;
  // Runs inside the logging call, so the PACS is halted at the moment the request is announced,
  // with the association already open. The flag makes it happen once.
  log.onMessage = [&](const std::string& message) {
    if (!stopped && message.find("Sending C-FIND Request") != std::string::npos) {
      stopped = true;
      // A halted process keeps its connection open but never answers, so no network error ends the
      // wait, only the time limit.
      m_pacs->Stop();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  const auto result = DICOMQuery().Query(Server(), {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // If the message was never seen, the PACS was not halted and the times below mean nothing.
  ASSERT_TRUE(stopped) << log.Text();
  EXPECT_TRUE(result.empty());
  // At least the 2 seconds of dicomTimeout, which shows that the limit ended the query and not an
  // early failure.
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 10.0) << log.Text();
  EXPECT_TRUE(log.Contains("Unable to retrieve all studies: ")) << log.Text();
}

}  // namespace

namespace {

TEST_F(DICOMQueryPacsTest, HostCommandsSaveSearchAndLoad) {
  const std::string port = std::to_string(m_pacs->Port());
  // Each command is a process of its own, so the later ones can find "Local" only through the
  // saved settings.
  const auto saved = vxtest::RunProcess({VOXENTA_CONVERT_EXE, "pacs-servers", "Local", "PACS", "127.0.0.1", port});
  EXPECT_EQ(saved.exitCode, 0) << saved.output;
  EXPECT_NE(saved.output.find("server\tLocal\tPACS\t127.0.0.1\t" + port + "\n"), std::string::npos) << saved.output;

  const auto all = vxtest::RunProcess({VOXENTA_CONVERT_EXE, "pacs-query", "Local"});
  EXPECT_NE(all.output.find("studies 4\n"), std::string::npos) << all.output;
  // The arguments after the server name are filter fields, with the patient ID second; empty ones
  // do not restrict the search.
  const auto one = vxtest::RunProcess({VOXENTA_CONVERT_EXE, "pacs-query", "Local", "", "P3", "", ""});
  // The line ends in a tab because the modality, its last field, is empty with this PACS.
  EXPECT_NE(one.output.find("study\tSmith^Ann\tP3\t20260101\t1.2.826.0.1.3680043.8.498.8103\tHead\t\n"),
            std::string::npos)
      << one.output;
  EXPECT_NE(one.output.find("studies 1\n"), std::string::npos) << one.output;

  const auto loaded =
      vxtest::RunProcess({VOXENTA_CONVERT_EXE, "pacs-load", "Local", "P3", "1.2.826.0.1.3680043.8.498.8103"});
  EXPECT_EQ(loaded.exitCode, 0) << loaded.output;
  // Matched as one fragment, so the count has to follow directly after the single file of P3's CT
  // study.
  EXPECT_NE(loaded.output.find("file CT.1.2.826.0.1.3680043.8.498.8103.1.1\nfiles 1\n"), std::string::npos)
      << loaded.output;
  // A server name that is not in the saved list makes the command fail with exit code 1.
  EXPECT_EQ(vxtest::RunProcess({VOXENTA_CONVERT_EXE, "pacs-load", "Nobody", "P3", "1.2"}).exitCode, 1);
}

}  // namespace

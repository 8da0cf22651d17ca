// The Python module _pyvoxenta, generated from the classes' own headers.
// Typemaps only for glm vectors (sequences of numbers in, tuples out),
// standard strings, containers and paths; numpy arrays pass as Python
// objects to the bridge functions; std::map results arrive as dicts and
// std::pair results as tuples. C++ exceptions become Python exceptions.
%module(package="") pyvoxenta

%{
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "datalibraries/volumelibrary.h"
#include "datasuppliers/datasuppliers.h"
#include "executiondriver/executiondriver.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/bossdbreader.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/imageprocessing/registration/elastixregistration.h"
#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/emptyreader.h"
#include "foundation/voxels/imageprocessing/filters/readerfilters.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/readerfactories.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "ipc/nngdialer.h"
#include "multiplayer/multiplayerclient.h"
#include "multiplayer/multiplayerserver.h"
#include "multiplayer/serversecretaryrelay.h"
#include "online/versionchecker.h"
#include "usagereporter/usagereporter.h"
#include "online/userauthenticator.h"
#include "corvane/corvanerelay.h"
#include "aws/ec2handler.h"
#include "aws/s3handler.h"
#include "aws/ssmhandler.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/projectio.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "pyvoxenta/pyvoxenta.h"
#include "vxapplication/boostinit.h"
#include "vxapplication/vxapplication.h"
#include "vrscene/roommanager.h"

#include <climits>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <type_traits>
%}

%include <exception.i>
// 64-bit Linux: int64_t is long, as the library's declarations see it.
#define SWIGWORDSIZE64
%include <stdint.i>
%include <std_shared_ptr.i>
%include <std_string.i>
%include <std_vector.i>
%include <std_shared_ptr.i>

%exception {
  try {
    $action
  } catch (const std::invalid_argument& e) {
    SWIG_exception(SWIG_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    SWIG_exception(SWIG_IndexError, e.what());
  } catch (const std::exception& e) {
    SWIG_exception(SWIG_RuntimeError, e.what());
  } catch (...) {
    SWIG_exception(SWIG_RuntimeError, "unknown C++ exception");
  }
}

%template(StringVector) std::vector<std::string>;
%template(IntVector) std::vector<int>;
%template(FloatVector) std::vector<float>;

// Text in: str only; a NUL inside it is refused (it would cut a path short).
%typemap(in) std::string {
  if (!PyUnicode_Check($input)) SWIG_exception_fail(SWIG_TypeError, "expects a str");
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize($input, &length);
  if (!text) SWIG_fail;
  if (std::strlen(text) != size_t(length)) SWIG_exception_fail(SWIG_ValueError, "text holds a NUL character");
  $1.assign(text, size_t(length));
}
%typemap(in) const std::string& (std::string temp) {
  if (!PyUnicode_Check($input)) SWIG_exception_fail(SWIG_TypeError, "expects a str");
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize($input, &length);
  if (!text) SWIG_fail;
  if (std::strlen(text) != size_t(length)) SWIG_exception_fail(SWIG_ValueError, "text holds a NUL character");
  temp.assign(text, size_t(length));
  $1 = &temp;
}
%typemap(freearg) std::string, const std::string& ""
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING) std::string, const std::string& {
  $1 = PyUnicode_Check($input) ? 1 : 0;
}

// A message payload is raw bytes: it ends with a NUL and may hold more.
%typemap(in) const std::string& payload (std::string temp) {
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_Check($input)) {
    if (PyBytes_AsStringAndSize($input, &data, &length) < 0) SWIG_fail;
    temp.assign(data, size_t(length));
  } else if (PyUnicode_Check($input)) {
    const char* text = PyUnicode_AsUTF8AndSize($input, &length);
    if (!text) SWIG_fail;
    temp.assign(text, size_t(length));
  } else {
    SWIG_exception_fail(SWIG_TypeError, "expects bytes or a str");
  }
  $1 = &temp;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING) const std::string& payload {
  $1 = (PyBytes_Check($input) || PyUnicode_Check($input)) ? 1 : 0;
}

// Paths: str (or os.PathLike) in, str out.
%typemap(in) std::filesystem::path {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter($input, &encoded)) SWIG_fail;
  $1 = std::filesystem::path(std::string(PyBytes_AS_STRING(encoded), size_t(PyBytes_GET_SIZE(encoded))));
  Py_DECREF(encoded);
}
%typemap(in) const std::filesystem::path& (std::filesystem::path temp) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter($input, &encoded)) SWIG_fail;
  temp = std::filesystem::path(std::string(PyBytes_AS_STRING(encoded), size_t(PyBytes_GET_SIZE(encoded))));
  Py_DECREF(encoded);
  $1 = &temp;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING) std::filesystem::path, const std::filesystem::path& {
  $1 = (PyUnicode_Check($input) || PyBytes_Check($input)) ? 1 : 0;
}
%typemap(out) std::filesystem::path {
  $result = PyUnicode_DecodeFSDefault($1.string().c_str());
}

// glm vectors: a sequence of numbers in, a tuple out.
%{
#include <cstring>
// Fills v from a sequence of exactly v.length() numbers (integers only for
// integer vectors); false with a Python exception set otherwise.
template <typename V>
bool VxSequenceToGlm(PyObject* input, V& v) {
  constexpr int n = V::length();
  constexpr bool integer = std::is_integral_v<typename V::value_type>;
  PyObject* items = PySequence_Fast(input, "expects a sequence of numbers");
  if (!items) return false;
  bool ok = PySequence_Fast_GET_SIZE(items) == n;
  if (!ok) PyErr_Format(PyExc_ValueError, "expects a sequence of %d numbers", n);
  for (int i = 0; ok && i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    if (integer ? !PyLong_Check(item) : !(PyLong_Check(item) || PyFloat_Check(item))) {
      PyErr_Format(PyExc_TypeError, integer ? "expects %d integers" : "expects %d numbers", n);
      ok = false;
    } else if (integer) {
      const long value = PyLong_AsLong(item);
      if (value < INT_MIN || value > INT_MAX) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "integer out of range");
        ok = false;
      }
      v[i] = static_cast<typename V::value_type>(value);
    } else {
      v[i] = static_cast<typename V::value_type>(PyFloat_AsDouble(item));
    }
    if (PyErr_Occurred()) ok = false;
  }
  Py_DECREF(items);
  return ok;
}
template <typename V>
PyObject* VxGlmToTuple(const V& v) {
  PyObject* tuple = PyTuple_New(V::length());
  for (int i = 0; tuple && i < V::length(); ++i) {
    PyTuple_SET_ITEM(tuple, i, std::is_integral_v<typename V::value_type> ? PyLong_FromLong(long(v[i]))
                                                                           : PyFloat_FromDouble(double(v[i])));
  }
  return tuple;
}
%}

%define VX_GLM_VECTOR(TYPE, N)
%typemap(in) TYPE {
  if (!VxSequenceToGlm($input, $1)) SWIG_fail;
}
%typemap(in) const TYPE& (TYPE temp) {
  if (!VxSequenceToGlm($input, temp)) SWIG_fail;
  $1 = &temp;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER) TYPE, const TYPE& {
  $1 = (PySequence_Check($input) && !PyUnicode_Check($input) && PySequence_Size($input) == N) ? 1 : 0;
  if (!$1) PyErr_Clear();
}
%typemap(out) TYPE {
  $result = VxGlmToTuple($1);
}
%typemap(out) const TYPE& {
  $result = VxGlmToTuple(*$1);
}
%enddef

VX_GLM_VECTOR(glm::ivec2, 2)
VX_GLM_VECTOR(glm::ivec3, 3)
VX_GLM_VECTOR(glm::vec2, 2)
VX_GLM_VECTOR(glm::vec3, 3)
VX_GLM_VECTOR(glm::vec4, 4)
VX_GLM_VECTOR(glm::dvec3, 3)

// Results that are maps and pairs: dicts and tuples of their values.
%{
#include <map>
#include <utility>
inline PyObject* VxToPython(bool v) { return PyBool_FromLong(v); }
inline PyObject* VxToPython(int v) { return PyLong_FromLong(v); }
inline PyObject* VxToPython(unsigned int v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* VxToPython(long v) { return PyLong_FromLong(v); }
inline PyObject* VxToPython(const std::string& v) {
  return PyUnicode_DecodeUTF8(v.data(), Py_ssize_t(v.size()), "surrogateescape");
}
inline PyObject* VxToPython(const glm::vec3& v) { return VxGlmToTuple(v); }
template <typename A, typename B>
PyObject* VxToPython(const std::pair<A, B>& pair) {
  PyObject* first = VxToPython(pair.first);
  PyObject* second = first ? VxToPython(pair.second) : nullptr;
  if (!second) {
    Py_XDECREF(first);
    return nullptr;
  }
  PyObject* tuple = PyTuple_Pack(2, first, second);
  Py_DECREF(first);
  Py_DECREF(second);
  return tuple;
}
// Values converted by `value` (a new reference, or null with an exception set).
template <typename K, typename V, typename F>
PyObject* VxMapToDict(const std::map<K, V>& map, F value) {
  PyObject* dict = PyDict_New();
  for (auto it = map.begin(); dict && it != map.end(); ++it) {
    PyObject* key = VxToPython(it->first);
    PyObject* item = key ? value(it->second) : nullptr;
    if (!item || PyDict_SetItem(dict, key, item) < 0) Py_CLEAR(dict);
    Py_XDECREF(key);
    Py_XDECREF(item);
  }
  return dict;
}
template <typename K, typename V>
PyObject* VxToPython(const std::map<K, V>& map) {
  return VxMapToDict(map, [](const V& v) { return VxToPython(v); });
}
%}

%define VX_TO_PYTHON(TYPE...)
%typemap(out) TYPE {
  $result = VxToPython($1);
  if (!$result) SWIG_fail;
}
%typemap(out) const TYPE& {
  $result = VxToPython(*$1);
  if (!$result) SWIG_fail;
}
%enddef

VX_TO_PYTHON(std::pair<int, int>)
VX_TO_PYTHON(std::pair<bool, bool>)
VX_TO_PYTHON(std::pair<bool, glm::vec3>)
VX_TO_PYTHON(std::map<std::string, int>)
VX_TO_PYTHON(std::map<std::string, int64_t>)
VX_TO_PYTHON(std::map<std::string, std::pair<int, int>>)
VX_TO_PYTHON(std::map<int, glm::vec3>)
VX_TO_PYTHON(std::map<unsigned int, glm::vec3>)

// Attributes SWIG does not parse; the library's exported names stay as they are.
#define __attribute__(x)

// Members whose types the module does not carry.
%ignore DataProvider::DataProvider(std::shared_ptr<IReader>);
%ignore DataProvider::GetReader;
%ignore DataProvider::operator=;
%ignore Raster::operator=;
%ignore Raster::ConstructFromData;
%ignore Raster::AssignMemoryReservation;
%ignore Raster::GetScanLinePtr;
%ignore Raster::Raster(Raster&&);
%ignore DataProvider::DataProvider(DataProvider&&);
%ignore ProjectIO::Project::Project(Project&&);
%ignore ProjectIO::Project::operator=;
%ignore ProjectIO::Project::Project(std::shared_ptr<ProjectImplInterface>);
%ignore ProjectIO::Project::GetBlock(int, int, bool, std::function<bool()>);
%ignore ConversionDriver::operator=;
%ignore NNGDialer::SendMessage(const void*, size_t);
%ignore ProjectIO::Project::GetReserver;
%ignore ProjectIO::Project::GetDBAccessor;
%ignore ProjectIO::Project::GetImpl;
%ignore ProjectIO::ProjectImplInterface;
%ignore ExecutionDriver::SetCloseToBackground;  // declared, not defined
%ignore LabViewFacade_Terminate;
%ignore PyInit_logger;

%include "foundation/voxels/raster.h"
%include "projectfileio/datatypes.h"
%include "foundation/voxels/ireader.h"
%include "foundation/voxels/dataprovider.h"
%include "foundation/voxels/readerfactories.h"

// Derived sources: the filter and empty-reader factories. The reader classes
// behind them take readers the module does not carry; a script chains
// providers instead.
%{
// Refused before a source is made: a provider without a reader cannot be
// read, a channel the source lacks reads as zeros, and a shape no raster
// type has reads as nothing.
static void VxCheckSource(const DataProvider& source) {
  if (!source.Valid()) throw std::invalid_argument("the source has no reader");
}
static void VxCheckChannel(const DataProvider& source, int channel) {
  VxCheckSource(source);
  const int count = int(source.GetChannelsCount());
  if (channel < 0 || channel >= count)
    throw std::invalid_argument("channel " + std::to_string(channel) + " is not one of the source's " +
                                std::to_string(count) + " channel(s)");
}
static void VxCheckTransform(const DataProvider& source, float scale, float offset) {
  VxCheckSource(source);
  if (!std::isfinite(scale) || !std::isfinite(offset)) throw std::invalid_argument("scale and offset must be finite");
}
static void VxCheckShape(ProjectIO::Channels channels, ProjectIO::DataType type) {
  if (int(channels) < 1 || int(channels) > 4) throw std::invalid_argument("channels must be 1 to 4");
  if (int(type) < int(ProjectIO::UINT8) || int(type) > int(ProjectIO::FLOAT))
    throw std::invalid_argument("not a data type");
}
%}
%define VX_CHECKED(NAME, CHECK)
%exception NAME {
  try {
    CHECK;
    $action
  } catch (const std::invalid_argument& e) {
    SWIG_exception(SWIG_ValueError, e.what());
  } catch (const std::exception& e) {
    SWIG_exception(SWIG_RuntimeError, e.what());
  }
}
%enddef
VX_CHECKED(ExtractChannel(DataProvider, int), VxCheckChannel(arg1, arg2))
VX_CHECKED(Invert(DataProvider), VxCheckSource(arg1))
VX_CHECKED(ConvertTo16Bit(DataProvider), VxCheckSource(arg1))
VX_CHECKED(ConvertToFloat(DataProvider), VxCheckSource(arg1))
VX_CHECKED(ConvertTo8Bit(DataProvider), VxCheckSource(arg1))
VX_CHECKED(ApplyTransform(DataProvider, float, float), VxCheckTransform(arg1, arg2, arg3))
VX_CHECKED(Combine2(DataProvider, DataProvider), VxCheckSource(arg1); VxCheckSource(arg2))
VX_CHECKED(Combine3(DataProvider, DataProvider, DataProvider), VxCheckSource(arg1); VxCheckSource(arg2);
           VxCheckSource(arg3))
VX_CHECKED(Combine4(DataProvider, DataProvider, DataProvider, DataProvider), VxCheckSource(arg1);
           VxCheckSource(arg2); VxCheckSource(arg3); VxCheckSource(arg4))
VX_CHECKED(OpenEmptyReader(const glm::ivec3&, ProjectIO::Channels, ProjectIO::DataType, int),
           VxCheckShape(arg2, arg3))

DataProvider Combine2(DataProvider a, DataProvider b);
DataProvider Combine3(DataProvider a, DataProvider b, DataProvider c);
DataProvider Combine4(DataProvider a, DataProvider b, DataProvider c, DataProvider d);
DataProvider ExtractChannel(DataProvider p, int channel);
DataProvider Invert(DataProvider p);
DataProvider ConvertTo16Bit(DataProvider p);
DataProvider ConvertToFloat(DataProvider p);
DataProvider ConvertTo8Bit(DataProvider p);
DataProvider ApplyTransform(DataProvider p, float scale, float offset);
DataProvider OpenEmptyReader(const glm::ivec3& size, ProjectIO::Channels channels, ProjectIO::DataType type,
                             int frameCount);
DataProvider OpenEmptyReader();

%include "projectfileio/coordinateframe.h"
%include "projectfileio/projectimplinterface.h"
%include "projectfileio/projectio.h"
%include "foundation/voxels/conversion/conversiondriver.h"

// A BossDB channel as a volume source: browsing, opening and the provider
// that conversion reads. The service's address, token and time limit come
// from the settings ("bossdbBaseUrl", "bossdbToken", "bossdbTimeoutSeconds")
// or from SetServiceSettings; the settings in force are not handed out.
%ignore BossDB::GetServiceSettings;
%ignore BossDB::kDefaultToken;
%ignore BossDBReader::operator=;
%include "foundation/voxels/bossdbreader.h"

// Registration of up to three series with a first one by elastix.
%include "foundation/voxels/imageprocessing/registration/elastixregistration.h"

// The settings store: what a menu writes (mesh creation options such as
// "mcSimpl", the BossDB service settings), saved at once.
class ConfigManager {
 public:
  static void LoadConfig();
  static void SetVariable(const char* name, bool value);
  static void SetVariable(const char* name, int value);
  static void SetVariable(const char* name, float value);
  static void SetVariable(const char* name, const std::string& value);
  template <typename T>
  static T GetVariable(const char* name);
};
%template(GetBoolVariable) ConfigManager::GetVariable<bool>;
%template(GetIntVariable) ConfigManager::GetVariable<int>;
%template(GetFloatVariable) ConfigManager::GetVariable<float>;
%include "vxapplication/boostinit.h"
%include "multiplayer/serverinfo.h"
%template(ServerInfoVector) std::vector<ServerInfo>;
%include "vxapplication/vxapplication.h"
%include "executiondriver/executiondriver.h"
// The meeting room: whether it is shown (pictures of the data alone), and
// whether its screen shows a picture (1) or text (0).
class RoomManager {
 public:
  void SetRoomVisibleState(int state);
  int GetRoomVisibleState() const;
  int GetDisplayState() const;
};
// The room relay: the rooms of this build, private rooms by access code,
// fresh access codes and scheduled rooms. Each call waits for the relay.
%include "multiplayer/serversecretaryrelay.h"
%template(PrivateRoomInfoVector) std::vector<PrivateRoomInfo>;
// The usage log of a session ("metrics.json"): reported at construction
// when an earlier run left one, saved at once and every 30 s of Update time.
class UsageReporter {
 public:
  UsageReporter(const std::string& build, const std::string& accountId);
  void Update(float dt);
  void LogEvent(const std::string& name);
  void UpdateLogTime(const std::string& name, float dt);
  int GetBuildNumber() const;
  float GetRunTime() const;
  void Save();
  static std::string GetLogPath();
};
// Whether a newer build exists (asked at construction, answered in the
// background) and its installer's name.
class VersionChecker {
 public:
  enum UpdateState { NoAnswer = 0, NoVersionInfo = 1, UpToDate = 2, UpdateAvailable = 3 };
  VersionChecker(const std::string& build, const std::string& accountId);
  void CheckForUpdate();
  int GetBuildNumber() const;
  bool IsLocalBuild() const;
  UpdateState IsUpdateAvailable() const;
  std::string GetUpdateInstallerName() const;
  int AskShouldUpdate() const;
};
// The back-end log-in: LogIn(fields) with e-mail, password and remember-me,
// LogInWithToken, and the user token and cloud credentials it keeps (log-in
// address: setting loginServerAddress). Each log-in waits for the server.
%feature("flatnested") UserAuthenticator::UserCredentials;
%feature("flatnested") UserAuthenticator::LoginFields;
%include "online/userauthenticator.h"
// Publishing on the data-sharing site: HandleUpload uploads an item (a
// project zipped with its companion when zipProject) and returns its upload
// page; CorvaneAddress gives the site or the user's explore page (settings
// corvaneUploadAddress, corvaneSiteAddress). Each call waits for its uploads.
class CorvaneRelay {
 public:
  CorvaneRelay();
  void SetRoomManager(RoomManager* roomManager, UserAuthenticator* userAuthenticator);
  std::string CorvaneAddress() const;
  std::string HandleUpload(const std::string& kind, const std::string& name, const std::string& thumbnail,
                           bool thumbnailIsFile, bool zipProject, const std::string& dataPath,
                           const std::string& notes);
};
// The user's cloud machines (tagged with the user id of the log-in's role)
// and remote commands, with the credentials of the UserAuthenticator given;
// SetCredentials after each log-in. Endpoints: settings ec2Endpoint and
// ssmEndpoint. Each request waits for the service.
%feature("flatnested") EC2Handler::InstanceDetails;
class EC2Handler {
 public:
  struct InstanceDetails {
    std::string instanceID;
    std::string instanceState;
  };
  explicit EC2Handler(UserAuthenticator* owner);
  void SetCredentials();
  void ClearCredentials();
  std::vector<EC2Handler::InstanceDetails> DescribeInstances();
  bool StartInstance(const std::string& instanceId);
  bool StopInstance(const std::string& instanceId);
  const std::string& GetUserId() const;
};
%template(InstanceDetailsVector) std::vector<EC2Handler::InstanceDetails>;
// The user's cloud files (endpoint: setting s3Endpoint). Update runs the
// queue: call it, as the application's frame does, until GetIsInProgress
// turns false.
class S3Handler {
 public:
  explicit S3Handler(UserAuthenticator* owner);
  void SetCredentials();
  void ClearCredentials();
  std::map<std::string, int64_t> ListFiles();
  bool DeleteS3File(const std::filesystem::path& name);
  void AddDownloadTask(const std::filesystem::path& source, const std::filesystem::path& destination);
  void AddUploadTask(const std::filesystem::path& source, const std::filesystem::path& destination);
  bool CancelTransfer(const std::filesystem::path& source, const std::filesystem::path& destination);
  bool GetIsInProgress();
  float GetProgress() const;
  void Update();
};
class SSMHandler {
 public:
  explicit SSMHandler(UserAuthenticator* owner);
  void SetCredentials();
  void ClearCredentials();
  bool SendPowerShellCommand(const std::string& instanceId, const std::string& commands,
                             const std::string& workingDirectory);
};
// Hosting a shared session: Run opens the ports of the settings and starts
// the server's thread; Stop closes them again.
%feature("flatnested") MultiplayerServer::ClientInfo;
class MultiplayerServer {
 public:
  struct ClientInfo {
    uint32_t ip;
    uint32_t port;
    uint32_t loss;
    std::string name;
  };
  MultiplayerServer();
  ~MultiplayerServer();
  bool Run();
  bool Run(const std::string& name);
  void Stop();
  bool IsRunning() const;
  std::string GetServerName() const;
  std::string GetAccessCode() const;
  void SetAccessCode(const std::string& code);
  void SetUpdateSecretary(bool enabled);
  const std::vector<MultiplayerServer::ClientInfo>& GetClientInfo();
  uint16_t GetUDPPort() const;
  uint16_t GetTCPPort(int slot) const;
};
%template(ServerClientInfoVector) std::vector<MultiplayerServer::ClientInfo>;
// The user's project library: entries are plain values copied in and out.
%feature("flatnested") VolumeLibrary::LibraryEntry;
%ignore VolumeLibrary::GetLifetime;
%include "datalibraries/volumelibrary.h"
%template(LibraryEntryVector) std::vector<VolumeLibrary::LibraryEntry>;
// The back-end catalogue of shared presentations and project views; each
// call waits for the back end.
%include "datasuppliers/datasuppliers.h"
// The narration library: narrations in folders, in the user's order. A
// rewrite from a record stays native (the record is not bound).
%typemap(out) std::vector<std::filesystem::path> {
  $result = PyList_New(0);
  const std::vector<std::filesystem::path>& paths = $1;
  for (const std::filesystem::path& path : paths) {
    PyObject* text = PyUnicode_DecodeFSDefault(path.string().c_str());
    PyList_Append($result, text);
    Py_DECREF(text);
  }
}
%ignore NarrationLibrary::UpdateNarrationFile;
%ignore NarrationLibrary::NarrationLibrary(const NarrationLibrary&);
%ignore NarrationLibrary::operator=;
%include "datalibraries/narrationlibrary.h"
// The script, teleprompter and shader-setting libraries.
%include "pyvoxenta/libraries.i"
%include "pyvoxenta/supplemental.i"
// The key-frame timeline: a host sets and plays the time, moves, jumps
// between and deletes the key frame under it, and shows the rotation pivot;
// the application's frames play it. The tracks stay inside.
%{
#include "keyframemanager/keyframemanager.h"
%}
%nodefaultctor KeyFrameManager;
%nodefaultdtor KeyFrameManager;
class KeyFrameManager {
 public:
  int32_t GetTime() const;
  int32_t GetLastTime() const;
  int32_t GetTotalTime() const;
  int32_t GetEndTime() const;
  void SetTime(int32_t time, bool apply);
  std::pair<int, int> GetKeyFrameTime(int track) const;
  void SetTimeAndMoveKeyFrame(int track, int32_t time);
  void JumpTimeToKeyFrame(int track, bool forward);
  void DeleteCurrentKeyFrame(int track);
  void DeleteAllKeyFrames();
  bool GetPlayIntroSequence() const;
  void SetPlayIntroSequence(bool play);
  bool GetPlayKeyFrameSequence() const;
  void SetPlayKeyFrameSequence(bool play);
  bool GetIsCapturing() const;
  bool GetAreKeyFramesActive() const;
  void SetAreKeyFramesActive(bool active);
  void SetShowRotationHandle(bool show);
  bool GetShowRotationHandle() const;
  glm::vec3 GetRotationDirection() const;
  void ResetCameraTransformation();
};
%include "core/core.h"
// A project's render schemes: the render and its sliders a host chooses.
// The shader variants, the option lists and the JSON documents stay inside.
%feature("flatnested") RenderSchemes::Render;
%naturalvar RenderParameter::value;
%ignore RenderSchemes::Render::Option;
%ignore RenderSchemes::Render::Rule;
%ignore RenderSchemes::Render::PendingProgram;
%ignore RenderSchemes::Render::Variant;
%ignore RenderSchemes::Render::SetOptionsAndRules;
%ignore RenderSchemes::Render::GetOptions;
%ignore RenderSchemes::Render::GetRules;
%ignore RenderSchemes::Render::CompileVariants;
%ignore RenderSchemes::Render::Reload;
%ignore RenderSchemes::Render::GetVariant;
%ignore RenderSchemes::Render::Serialize;
%ignore RenderSchemes::Render::Deserialize;
%ignore RenderSchemes::Render::CheckSliders;
%ignore RenderSchemes::Serialize;
%ignore RenderSchemes::Deserialize;
%ignore RenderSchemes::GetRenders;
%include "foundation/voxels/renderschemes/renderschemes.h"
%template(FloatParameter) RenderParameter<float>;
%template(Vect2Parameter) RenderParameter<glm::vec2>;
%template(Vect3Parameter) RenderParameter<glm::vec3>;
%template(Vect4Parameter) RenderParameter<glm::vec4>;

// A project's meshes: creation runs on the manager's pool and finishes in
// the application's frames (HasPendingTasks turns false); the new meshes are
// temporary members of the set until SaveNewMeshes stores them.
%shared_ptr(MeshSet)
%shared_ptr(SurfaceMesh)
%nodefaultctor MeshSet;
%nodefaultctor SurfaceMesh;
%nodefaultctor MeshManager;
class SurfaceMesh {
 public:
  std::string GetName() const;
  bool IsTemporary() const;
  int GetVertexCount() const;
  int GetIndexCount() const;
};
%template(SurfaceMeshVector) std::vector<std::shared_ptr<SurfaceMesh>>;
class MeshSet {
 public:
  std::vector<std::shared_ptr<SurfaceMesh>> GetMeshes() const;
  bool IsLoadQueueEmpty();
  void RemoveTemporaryMeshes();
};
class MeshManager {
 public:
  bool HasPendingTasks();
  void SetDepthLevel(int32_t level);
  void SetSegmentation(bool value);
  void SaveNewMeshes(std::shared_ptr<MeshSet> set);
};

%include "projects/baseproject.h"
%include "projects/voxelproject/voxelproject.h"
// The session's wire calls and the test clock stay native.
%ignore MultiplayerClient::SetWallClock;
%ignore MultiplayerClient::ProcessUDPPacket;
%ignore MultiplayerClient::ProcessTCPPacket;
%ignore MultiplayerClient::PushUpdatePacket;
%ignore MultiplayerClient::WritePendingPacketFragments;
%ignore MultiplayerClient::NewUDPPacketHeader;
%ignore MultiplayerClient::CheckUpdatePacketSize;
%ignore MultiplayerClient::SetterRecords;
%ignore MultiplayerClient::SetterRecord;
%include "multiplayer/multiplayerclient.h"
%include "ipc/nngdialer.h"
%include "pyvoxenta/pyvoxenta.h"

// Regions, masks and the project's annotations and traces.
%include "pyvoxenta/annotations.i"

// Presentation files and learning modules.
%include "pyvoxenta/presentations.i"

// Captured pictures as PNG and JPEG bytes, resized, and written as PNG, JPEG
// and TIFF files (the callers' completion functions stay C++).
%{
#include "capture/saveimage.h"
%}
%typemap(out) std::string Raster2PNG, std::string Raster2JPEG {
  $result = PyBytes_FromStringAndSize($1.data(), Py_ssize_t($1.size()));
}
%feature("compactdefaultargs") WritePngFile;
%feature("compactdefaultargs") WriteJpegFile;
%typemap(in, numinputs=0) PictureWrittenCallback done ""
%include "capture/saveimage.h"

// Molecules from PDB text files.
%include "pyvoxenta/molecules.i"

// The PACS server list, the study search and the retrieve of one study.
%{
#include "pacs/dicomquery.h"
#include "pacs/movescu.h"
%}
// The list types first, so that the operations take and give Python lists.
struct DicomServerInfo;
struct DicomEntry;
%template(DicomServerInfoVector) std::vector<DicomServerInfo>;
%template(DicomEntryVector) std::vector<DicomEntry>;
%include "pacs/dicomquery.h"
%include "pacs/movescu.h"

// The controller tutorial: a host starts and stops it; the application's
// frames advance and draw it.
%{
#include "tutorial/tutorial.h"
%}
%nodefaultctor Tutorial;
%nodefaultdtor Tutorial;
%ignore Tutorial::Step;
%ignore Tutorial::GetSteps;
%ignore Tutorial::Init;
%ignore Tutorial::Update;
%include "tutorial/tutorial.h"

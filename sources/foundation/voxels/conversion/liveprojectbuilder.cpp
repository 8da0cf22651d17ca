/*
 * Grows a voxel project while its images are still being acquired, either from groups of TIFF
 * files appearing in a watched directory or from frames the host pushes from memory. A poll picks
 * the next file group and hands the slow part to a pool job, which runs a ConversionDriver and
 * sleeps until it reaches 100 percent. Host and jobs meet in one shared State, whose busy flag
 * holds back further polls until the job has ended. The first file group of an empty project also
 * fixes its block size, channels and data type; pushed frames read these from the header.
 */
#include "foundation/voxels/conversion/liveprojectbuilder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/imageprocessing/filters/readerfilters.h"
#include "foundation/voxels/tiffreader.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectimplstandard.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "taskmanager/taskmanager.h"

namespace fs = std::filesystem;

// Jobs hold this through their own shared_ptr, so it outlives a builder that is destroyed during a
// conversion.
struct LiveProjectBuilder::State {
  ProjectIO::Project m_project;
  std::function<void()> m_clearCache;
  std::string m_liveDirectory;  // with a separator appended; empty when none is configured
  int32_t m_filesPerImage = 0;
  // Set before a job is queued and cleared as the job ends, so a poll in between cannot start a
  // second conversion of the same group.
  std::atomic<bool> m_isBusy{false};
  std::atomic<bool> m_isNewProject{false};
  int32_t m_droppedFrames = 0;
  // Stays at -1 until a conversion succeeds; a failed one leaves the previous value.
  std::atomic<float> m_lastFrameSeconds{-1.0f};

  // Main thread: size and modification time of live files at the last poll.
  std::map<std::string, std::pair<uintmax_t, int64_t>> m_seen;

  std::mutex m_mutex;
  // Path, size and time of each file in the last group that failed. Touching any of the files
  // changes the signature and so permits another attempt.
  std::string m_failedSignature;                   // guarded by m_mutex
  std::unique_ptr<ConversionDriver> m_running;     // guarded by m_mutex
  std::atomic<bool> m_abandoned{false};

  // Null when the project has another back end, so callers test the result before using it.
  ProjectIO::ProjectImplStandard* Backend() const {
    return dynamic_cast<ProjectIO::ProjectImplStandard*>(m_project.GetImpl());
  }

  // Leaves out the busy flag, the poll history, the failed signature and the running driver. A
  // copy therefore starts idle and has to see a file in two polls of its own before converting it.
  void CopyValuesFrom(const State& other) {
    m_project = other.m_project;
    m_clearCache = other.m_clearCache;
    m_liveDirectory = other.m_liveDirectory;
    m_filesPerImage = other.m_filesPerImage;
    m_isNewProject = other.m_isNewProject.load();
    m_droppedFrames = other.m_droppedFrames;
    m_lastFrameSeconds = other.m_lastFrameSeconds.load();
  }
};

namespace {

bool IsTiffName(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".tif" || ext == ".tiff";
}

// The work receives an empty slot that it may fill with a follow-up function; file groups leave it
// empty, pushed frames use it to clear the cache.
void RunOnPool(std::function<void(std::function<void()>&)> work) {
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(std::move(work)));
}

}  // namespace

// Halves all axes, rounding up, until the voxel count fits one leaf block, then rounds each axis
// up to a multiple of 4. For 1001 x 1001 x 201, about 201 million voxels exceed 67108864, one
// halving gives 501 x 501 x 101, and the result is 504 x 504 x 104 with pyramidHeight 1. The
// 64-bit axes keep the product from overflowing int.
glm::ivec3 LiveProjectBuilder::FirstBlockSize(glm::ivec3 size, int& pyramidHeight) {
  int64_t x = size.x, y = size.y, z = size.z;
  pyramidHeight = 0;
  while (x * y * z > int64_t(ConversionDriver::GetMaxBlockSize())) {
    x = x / 2 + x % 2;
    y = y / 2 + y % 2;
    z = z / 2 + z % 2;
    ++pyramidHeight;
  }
  auto up4 = [](int64_t v) { return int((v + 3) / 4 * 4); };
  return {up4(x), up4(y), up4(z)};
}

LiveProjectBuilder::LiveProjectBuilder(ProjectIO::Project project, std::function<void()> clearCache)
    : m_state(std::make_shared<State>()) {
  State& st = *m_state;
  st.m_project = std::move(project);
  st.m_clearCache = std::move(clearCache);
  if (!st.m_project.IsBound()) return;
  ProjectIO::DBAccessor db = st.m_project.GetDBAccessor();
  const std::string dir = db.GetValueOrDefault("liveDirectory", std::string());
  st.m_liveDirectory = dir.empty() ? std::string() : dir + "/";
  std::string raw;
  // The value is stored as four raw bytes. A missing or shorter entry leaves 0, which Update
  // treats as not configured.
  if (db.Get("liveFilesPerImage", raw) && raw.size() >= 4) std::memcpy(&st.m_filesPerImage, raw.data(), 4);
  ProjectIO::ProjectImplStandard* impl = st.Backend();
  if (!impl) {
    if (!st.m_liveDirectory.empty())
      LogMessage(LOG_ERROR, "Live building needs a project of the standard back end; %s is not one.",
                 st.m_project.GetProjectName().c_str());
    // An empty directory makes Update return before it does any work.
    st.m_liveDirectory.clear();
    return;
  }
  ProjectIO::MainHeader header = impl->GetMainHeader();
  // A zero block size means no image has defined the geometry yet; the first file group will.
  st.m_isNewProject = header.blockSize == glm::ivec3(0);
  if (st.m_isNewProject) {
    header.frameCount = 0;
    if (impl->SetMainHeader(header)) OverwriteProjectHeader();
  }
}

LiveProjectBuilder::LiveProjectBuilder(const LiveProjectBuilder& other) : m_state(std::make_shared<State>()) {
  m_state->CopyValuesFrom(*other.m_state);
}

LiveProjectBuilder::LiveProjectBuilder(LiveProjectBuilder&& other) noexcept = default;

LiveProjectBuilder& LiveProjectBuilder::operator=(const LiveProjectBuilder& other) {
  if (this != &other) {
    auto state = std::make_shared<State>();
    state->CopyValuesFrom(*other.m_state);
    m_state = std::move(state);
  }
  return *this;
}

LiveProjectBuilder& LiveProjectBuilder::operator=(LiveProjectBuilder&& other) noexcept = default;

// Does not wait for jobs. The lock is needed because a job resets m_running from its own thread.
LiveProjectBuilder::~LiveProjectBuilder() {
  if (!m_state) return;  // moved from
  // Jobs keep the state alive; nobody will read what they produce any more.
  m_state->m_abandoned = true;
  std::lock_guard<std::mutex> lock(m_state->m_mutex);
  if (m_state->m_running) m_state->m_running->Cancel();
}

float LiveProjectBuilder::GetLastFrameSeconds() const { return m_state->m_lastFrameSeconds.load(); }
int32_t LiveProjectBuilder::GetDroppedFramesCount() const { return m_state->m_droppedFrames; }

bool LiveProjectBuilder::OverwriteProjectHeader() {
  ProjectIO::ProjectImplStandard* impl = m_state->Backend();
  return impl && impl->OverwriteProjectHeader();
}

// Fills a time point without image data; only one the back end accepted counts as dropped.
void LiveProjectBuilder::AddDummyTimepoint(int32_t timepoint) {
  ProjectIO::ProjectImplStandard* impl = m_state->Backend();
  if (impl && impl->AddDummyTimepoint(timepoint)) ++m_state->m_droppedFrames;
}

// Does at most one conversion per call. A file's position in the filtered listing decides its
// group and time point, so files must not appear ahead of those already converted.
void LiveProjectBuilder::Update() {
  State& st = *m_state;
  // Fewer than one file per time point cannot form a group: not configured.
  if (st.m_isBusy || st.m_liveDirectory.empty() || st.m_filesPerImage < 1 || !st.Backend()) return;
  std::vector<std::string> listed;
  QX::FileSystem::GetFileList(st.m_liveDirectory + "*", listed, true);
  std::vector<std::string> names;
  for (std::string& name : listed)
    if (IsTiffName(name)) names.push_back(std::move(name));

  const int64_t n = int64_t(names.size()), l = st.m_filesPerImage;
  const int64_t t = st.m_project.GetFrameCount();
  // c is the number of files in complete groups and s the start of the newest such group. With l =
  // 2, n = 7 and t = 1, c is 6 and s is 4: files 2 and 3 become a dummy, files 4 and 5 are
  // converted, and file 6 waits for its partner. Group 0 is exempt from skipping.
  const int64_t c = n - n % l, s = c - l;
  for (int64_t m = l * t; m < n; m += l) {
    if (m > 0 && m < s) {
      // Conversions append at the end, so a skipped group must occupy its frame or later images
      // would land on the wrong time point.
      const int before = st.m_project.GetFrameCount();
      AddDummyTimepoint(int32_t(m / l));
      if (st.m_project.GetFrameCount() != before + 1) return;  // refused (reported)
      continue;
    }
    if (m + l > n) continue;  // the group is still incomplete
    // A file still being written must not be converted: a file counts once
    // its size and time have not changed since the previous poll.
    std::vector<std::string> paths;
    std::string signature;
    bool ready = true;
    for (int64_t i = 0; i < l; ++i) {
      const std::string path = st.m_liveDirectory + names[size_t(m + i)];
      std::error_code ec;
      const uintmax_t size = fs::file_size(path, ec);
      const auto time = fs::last_write_time(path, ec);
      if (ec || size == 0) {
        ready = false;
        continue;
      }
      const std::pair<uintmax_t, int64_t> seen{size, int64_t(time.time_since_epoch().count())};
      auto it = st.m_seen.find(path);
      if (it == st.m_seen.end() || it->second != seen) ready = false;
      // Recorded even when the group is not ready, and the loop goes on after an unready file, so
      // one poll notes every readable file of the group.
      st.m_seen[path] = seen;
      signature += path + "|" + std::to_string(seen.first) + "|" + std::to_string(seen.second) + "\n";
      paths.push_back(path);
    }
    if (!ready) return;
    {
      std::lock_guard<std::mutex> lock(st.m_mutex);
      if (signature == st.m_failedSignature) return;  // failed before and unchanged since
    }
    AddTimepoint(paths, signature);
    return;
  }
}

void LiveProjectBuilder::AddTimepoint(const std::vector<std::string>& files, const std::string& signature) {
  m_state->m_isBusy = true;
  // The job captures the state, not this, because the builder may be moved or destroyed before it
  // runs.
  std::shared_ptr<State> st = m_state;
  RunOnPool([st, files, signature](std::function<void()>&) {
    auto fail = [&](const std::string& why) {
      LogMessage(LOG_ERROR, "Live time point from %s was not added: %s", files.front().c_str(), why.c_str());
      std::lock_guard<std::mutex> lock(st->m_mutex);
      st->m_failedSignature = signature;
    };
    try {
      std::vector<DataProvider> providers;
      for (const std::string& file : files) {
        auto reader = std::make_shared<TIFFReader>();
        reader->OpenFile(file);
        providers.emplace_back(reader);
      }
      DataProvider input = providers[0];
      if (providers.size() == 2) input = Combine2(providers[0], providers[1]);
      if (providers.size() == 3) input = Combine3(providers[0], providers[1], providers[2]);
      if (providers.size() == 4) input = Combine4(providers[0], providers[1], providers[2], providers[3]);
      ConversionDriver driver(false);
      {
        std::lock_guard<std::mutex> lock(st->m_mutex);
        // The copy shares its implementation with driver, so the destructor's Cancel through
        // m_running reaches the conversion under way here.
        st->m_running = std::make_unique<ConversionDriver>(driver);
      }
      ProjectIO::ProjectImplStandard* impl = st->Backend();
      // The header has to be in place before the driver appends to the project. The flag drops
      // only after the header is written, so a failure up to here lets a later group set it up.
      if (st->m_isNewProject) {
        ProjectIO::MainHeader header;
        header.blockSize = FirstBlockSize(input.GetSize(), header.pyramidHeight);
        header.frameCount = 0;
        header.channels = input.GetChannelsCount();
        header.dataType = input.GetDataType();
        if (!impl || !impl->SetMainHeader(header) || !impl->OverwriteProjectHeader())
          throw std::runtime_error("the project's header could not be set up");
        st->m_isNewProject = false;
      }
      // Compared after the run: success must have added exactly one frame.
      const int before = st->m_project.GetFrameCount();
      driver.SetInput(input);
      driver.SetOutput(st->m_project);
      driver.AddTimepoint();
      while (driver.GetPercentage() < 100.0f) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      {
        std::lock_guard<std::mutex> lock(st->m_mutex);
        st->m_running.reset();
      }
      // The percentage reaches 100 on failure too, so leaving the wait loop proves nothing by
      // itself.
      if (driver.HasFailed())
        fail(driver.GetLastError());
      else if (st->m_project.GetFrameCount() != before + 1)
        fail("its root block was not written");
      else
        st->m_lastFrameSeconds = driver.GetElapsedTime();
    } catch (const std::exception& error) {
      fail(error.what());
    } catch (...) {
      fail("unknown error");
    }
    {
      // Covers the paths that threw before the reset above; a second reset does nothing.
      std::lock_guard<std::mutex> lock(st->m_mutex);
      st->m_running.reset();
    }
    st->m_isBusy = false;
  });
}

// The host must keep the voxel data alive until *done turns true. That happens once the voxels are
// copied, before they are written to the project, and does not signal success.
void LiveProjectBuilder::AddDataFrame(const DataFrame& frame, bool* done) {
  m_state->m_isBusy = true;
  if (done) *done = false;
  std::shared_ptr<State> st = m_state;
  RunOnPool([st, frame, done](std::function<void()>& completion) {
    bool copied = false;
    try {
      ProjectIO::ProjectImplStandard* impl = st->Backend();
      if (!impl) throw std::runtime_error("the project is not a standard block file");
      const ProjectIO::MainHeader header = impl->GetMainHeader();
      // The frame's bytes are copied without conversion, so they must already have the project's
      // sample type.
      const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(
          ProjectIO::DataType(header.dataType), ProjectIO::Channels(header.channels));
      Raster raster = Raster::ConstructEmpty(type, frame.dataSize);
      if (!raster.Valid() || !frame.data) throw std::runtime_error("the frame holds no voxels");
      const size_t b = raster.GetBytesPerVoxel(), k = size_t(header.channels), n = frame.channels.size();
      // Bytes per sample. With b = 6 and k = 3, s is 2; a frame carrying only channel 2 then
      // writes voxel x at byte 6x + 4 of the row.
      const size_t s = b / k;
      const glm::ivec3 d = frame.dataSize;
      // Host rows are not padded; the raster's are.
      for (int z = 0; z < d.z; ++z)
        for (int y = 0; y < d.y; ++y) {
          unsigned char* row = raster.GetScanLinePtr(y, z);
          // Voxels before this row in the unpadded host data: for 5 x 4 x 3 voxels, y = 2 and z =
          // 1 give (1 * 4 + 2) * 5 = 30.
          const size_t rowVoxel = (size_t(z) * d.y + y) * d.x;
          if (n == k) {
            std::memcpy(row, frame.data + rowVoxel * b, size_t(d.x) * b);
            continue;
          }
          if (s != 1 && s != 2 && s != 4) continue;
          for (size_t i = 0; i < n; ++i) {
            const int channel = frame.channels[i];
            // Channels the project does not have are ignored.
            if (channel < 0 || size_t(channel) >= k) continue;
            for (int x = 0; x < d.x; ++x)
              std::memcpy(row + size_t(x) * b + size_t(channel) * s, frame.data + ((rowVoxel + x) * n + i) * s, s);
          }
        }
      if (n != k && (s != 1 && s != 2 && s != 4)) throw std::runtime_error("the project's sample size is not supported");
      if (done) *done = true;
      copied = true;
      ConversionDriver driver(false);
      driver.SetOutput(st->m_project);
      driver.AddImageFragment(raster, frame.transformation, frame.timepointIndex);
      while (driver.GetPercentage() < 100.0f) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (driver.HasFailed()) throw std::runtime_error(driver.GetLastError());
      st->m_lastFrameSeconds = driver.GetElapsedTime();
    } catch (const std::exception& error) {
      LogMessage(LOG_ERROR, "Pushed frame for time point %d was not written: %s", frame.timepointIndex, error.what());
    }
    // The host may wait for this flag: it is set whatever happened.
    if (done && !copied) *done = true;
    st->m_isBusy = false;
    // Handed over after errors as well, when some blocks may already have been rewritten and
    // cached ones be stale.
    completion = [st] {
      if (!st->m_abandoned && st->m_clearCache) st->m_clearCache();
    };
  });
}

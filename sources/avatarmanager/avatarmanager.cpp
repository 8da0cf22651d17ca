/*
 * Fetches, caches, loads and draws glTF avatars for the local user and for the other user slots.
 * Update compares the URLs in the world state with the key held for each slot and starts a
 * download or a parse as a task. A parsed model comes back through a completion, which stages its
 * buffers, lets a task fill them and then stores model, buffers and textures under one key. Draw
 * looks that key up and shows nothing until the model is there. Completions make GL calls and
 * change the maps without a lock, so they have to run on the GL thread.
 */
#include "avatarmanager/avatarmanager.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include <epoxy/gl.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "avatarmanager/gltfcheck.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/memorymanagement/largebuffer.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "online/requestwaiter.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxscene/qxmeshbuffer.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"

namespace {

// The local user's model is stored under this fixed key whatever its URL; the other users' models
// are stored under their cache file names, so slots with the same file share one model.
const std::string kOwnKey = "avatar";
// KeyOf returns a reference, so its answer for an id out of range needs a string that outlives the
// call.
const std::string kNoKey;
const char* const kVertexAttributes[] = {"POSITION", "NORMAL", "TEXCOORD_0"};
const char* const kTargetSlots[] = {"TARGET_0", "TARGET_1", "TARGET_2", "TARGET_3"};
// Seconds a failed download or load waits before the next attempt, doubled per failure.
constexpr double kFirstBackOff = 2.0;
// Sparse patches up to this many elements are written element by element.
constexpr int kLargestSparsePatch = 256;
// Node trees deeper than this are not drawn further (the check refuses cycles).
constexpr int kMaxNodeDepth = 64;

// Each entry of targets is an index into a primitive's morph targets and goes with the weight at
// the same position. Position 0 is scaled by the mouth opening, and position 1 is overwritten by
// the blink when blinks is set.
struct Expression {
  int32_t targets[4];
  glm::vec4 weights;
  bool blinks;
};

const Expression& ExpressionOf(Avatar::Emotion emotion) {
  static const Expression kHappy{{0, 2, 1, 0}, {2.0f, 0.0f, 0.45f, 0.0f}, true};
  static const Expression kSad{{0, 2, 30, 40}, {2.0f, 0.0f, 0.5f, 0.5f}, true};
  static const Expression kAngry{{0, 30, 41, 42}, {2.0f, 0.75f, 0.5f, 0.5f}, false};
  // Holds at 1 the weight that a blink drives from 0 to 1 and back, with blinking off so that
  // nothing overwrites it.
  static const Expression kClosed{{0, 2, 0, 0}, {2.0f, 1.0f, 0.0f, 0.0f}, false};
  static const Expression kNeutral{{0, 2, 0, 0}, {2.0f, 0.0f, 0.0f, 0.0f}, true};
  switch (emotion) {
    case Avatar::Happy:
    case Avatar::Party:
      return kHappy;
    case Avatar::Sad:
      return kSad;
    case Avatar::Angry:
      return kAngry;
    case Avatar::EyesClosed:
      return kClosed;
    default:
      return kNeutral;
  }
}

std::string CachePath(const std::string& name) { return "avatars/" + name; }

QX::FileSystem::Path CacheFile(const std::string& name) {
  return QX::FileSystem::GetAbsolutePath(CachePath(name), QX::Location::LocalAppData);
}

bool EnsureCacheFolder() {
  if (QX::FileSystem::IsDirectory("avatars", QX::Location::LocalAppData)) return true;
  return QX::FileSystem::MkDir(QX::FileSystem::GetAbsolutePath("avatars", QX::Location::LocalAppData));
}

// 32-bit FNV-1a: a stable short digest of the whole URL.
uint32_t UrlDigest(const std::string& url) {
  uint32_t hash = 2166136261u;
  // Reading the characters as unsigned keeps bytes above 127 from being sign-extended into the
  // hash, which would make the result depend on the platform's char.
  for (unsigned char c : url) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// Mapping, unmapping and direct uploads all take their target from here, so a buffer is unmapped
// at the same target it was mapped at.
GLenum ViewTarget(const tinygltf::BufferView& view) {
  // glTF lets a view leave its target out; only vertex data is read that way.
  return view.target == TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER ? GL_ELEMENT_ARRAY_BUFFER : GL_ARRAY_BUFFER;
}

// Where the renderer draws on the CPU, buffers live in system memory anyway
// (pages of ours cost the draws nothing) and a new buffer's store is
// cleared page by page in the frame that makes it; a GPU's driver keeps
// buffers in its own memory, there mapping is the cheap way.
bool TakesPinnedPages() {
  if (!epoxy_has_gl_extension("GL_AMD_pinned_memory")) return false;
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return renderer && (std::strstr(renderer, "llvmpipe") || std::strstr(renderer, "softpipe"));
}

// The first sparse accessor over view index; null when none.
const tinygltf::Accessor* SparseAccessorOf(const tinygltf::Model& model, size_t index) {
  for (const tinygltf::Accessor& accessor : model.accessors)
    if (accessor.bufferView == static_cast<int>(index) && accessor.sparse.isSparse) return &accessor;
  return nullptr;
}

// The buffer index and the offset are used as they stand, so the model must have been validated
// before it gets here.
const unsigned char* ViewBytes(const tinygltf::Model& model, const tinygltf::BufferView& view) {
  return model.buffers[static_cast<size_t>(view.buffer)].data.data() + view.byteOffset;
}

glm::mat4 NodeMatrix(const tinygltf::Node& node) {
  // glTF and glm both store matrices column by column, so the sixteen values are copied in order.
  // A node with a matrix does not use its separate translation, rotation and scale.
  if (node.matrix.size() == 16) {
    glm::mat4 m;
    for (int i = 0; i < 16; ++i) glm::value_ptr(m)[i] = static_cast<float>(node.matrix[static_cast<size_t>(i)]);
    return m;
  }
  glm::mat4 t(1.0f), r(1.0f), s(1.0f);
  if (node.translation.size() == 3)
    t = glm::translate(glm::mat4(1.0f), glm::vec3(node.translation[0], node.translation[1], node.translation[2]));
  // glTF stores a quaternion as x, y, z, w while glm's constructor takes w first, hence index 3 in
  // front.
  if (node.rotation.size() == 4)
    r = glm::mat4_cast(glm::quat(static_cast<float>(node.rotation[3]), static_cast<float>(node.rotation[0]),
                                 static_cast<float>(node.rotation[1]), static_cast<float>(node.rotation[2])));
  if (node.scale.size() == 3)
    s = glm::scale(glm::mat4(1.0f), glm::vec3(node.scale[0], node.scale[1], node.scale[2]));
  // Applied to a vertex from right to left: scale, then rotation, then translation, as glTF
  // prescribes. A part the node leaves out stays the identity.
  return t * r * s;
}

// Half a turn about the vertical axis, lowered to the head's pivot.
const glm::mat4 kModelCorrection(glm::vec4(-1, 0, 0, 0), glm::vec4(0, 1, 0, 0), glm::vec4(0, 0, -1, 0),
                                 glm::vec4(0, -0.648f, 0, 1));

// A uniform without a location is skipped and set is not called, so its value is not worked out
// either. The shader must be in use already, since the glUniform calls act on the current program.
void SetUniform(const QX::Shader* shader, const char* name, const std::function<void(int)>& set) {
  const int location = shader->GetUniform(name).location;
  if (location >= 0) set(location);
}

}  // namespace

// Shared between the destructor and the threads that run DownloadAvatar. Both members change under
// the one mutex, so a request is either in the list the destructor copies or is turned away
// because stopping is set.
struct AvatarManager::Downloads {
  std::mutex mutex;
  bool stopping = false;
  std::vector<WebUtils::UrlRequest> running;
};

// A model on its way from the parse to its GL buffers. QueueUpload fills it in, Write copies the
// bytes on a pool thread and FinishUpload takes it back on the GL thread. These steps follow one
// another, so the struct needs no lock.
struct AvatarManager::StagedUpload {
  int userId = -1;
  std::string key;
  std::shared_ptr<tinygltf::Model> model;
  // The pool writes into pages of its own, which become the buffers' stores;
  // otherwise into mapped buffers.
  bool pinned = false;
  // One per view (pinned: made when the pages are adopted); a view without
  // bytes has a buffer but nothing to write.
  std::vector<GLuint> buffers;
  // Where each view's bytes go, by view index. An entry is null when the view has no bytes or
  // could not be mapped, and Write and Unmap skip it.
  std::vector<void*> memory;
  std::shared_ptr<unsigned char> pages;

  // Any one thread, no GL. False when the pages could not be allocated.
  bool Write() {
    const size_t views = model->bufferViews.size();
    if (pinned) {
      // Every view on a page of its own: drivers take only page-aligned memory.
      constexpr size_t kPage = 4096;
      // Rounds up to whole pages: 5000 bytes become (5000 + 4095) & ~4095 = 8192, while 4096 stays
      // 4096 and 0 stays 0. The mask works only because kPage is a power of two.
      auto pageUp = [](size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); };
      size_t total = 0;
      for (const tinygltf::BufferView& view : model->bufferViews) total += pageUp(view.byteLength);
      // The extra page pays for moving the start up to a page boundary, which can cost as much as
      // 4095 bytes.
      pages = AllocateLargeBuffer(total + kPage, false);
      if (!pages) return false;
      auto at = reinterpret_cast<uintptr_t>(pages.get());
      at = (at + kPage - 1) & ~uintptr_t{kPage - 1};
      // A pinned upload arrives with this list empty and gets its addresses here; a mapped one had
      // it filled by QueueUpload. The copy loop below then serves both.
      memory.assign(views, nullptr);
      for (size_t i = 0; i < views; ++i) {
        const size_t bytes = model->bufferViews[i].byteLength;
        if (bytes == 0) continue;
        memory[i] = reinterpret_cast<void*>(at);
        at += pageUp(bytes);
      }
    }
    for (size_t i = 0; i < memory.size(); ++i) {
      if (!memory[i]) continue;
      const tinygltf::BufferView& view = model->bufferViews[i];
      auto* to = static_cast<unsigned char*>(memory[i]);
      // The sparse values go in after the plain copy, which would otherwise overwrite them.
      std::memcpy(to, ViewBytes(*model, view), view.byteLength);
      if (const tinygltf::Accessor* sparse = SparseAccessorOf(*model, i))
        AvatarGltf::ApplySparse(*model, *sparse, to, view.byteLength);
    }
    return true;
  }
  // GL thread, mapped buffers: false when the driver lost what was written.
  bool Unmap() const {
    if (pinned) return true;
    // The loop does not stop at the first failure: a buffer left mapped could not be used, so each
    // mapped one is unmapped and the result only remembers that something was lost.
    bool kept = true;
    for (size_t i = 0; i < memory.size(); ++i)
      if (memory[i] && !QX::MeshBuffer::UnmapBuffer(ViewTarget(model->bufferViews[i]), buffers[i])) kept = false;
    return kept;
  }
};

AvatarManager::AvatarManager(Core* core)
    : m_core(core),
      m_taskManager(new TaskManager()),
      m_userKeys(kUserSlots),
      m_downloads(std::make_shared<Downloads>()),
      m_random(std::random_device{}()) {
  // The id -1 is the local user. Other users get a timer in Draw, the first time they are drawn
  // with an expression that blinks.
  m_blinkTimers[-1] = RandomBlinkTime();
}

AvatarManager::~AvatarManager() {
  // Downloads running on the pool end now rather than at their timeout.
  std::vector<WebUtils::UrlRequest> running;
  {
    std::lock_guard<std::mutex> lock(m_downloads->mutex);
    m_downloads->stopping = true;
    // Cancelling works on a copy, outside the lock, because a download that ends needs the same
    // mutex to take its request off the list.
    running = m_downloads->running;
  }
  for (WebUtils::UrlRequest& request : running) WebUtils::Service::GetInstance().Cancel(request);
  // Stopping the tasks has to come before the staged uploads are unmapped below, since a copy
  // still running writes through those addresses.
  m_taskManager->Stop();
  delete m_taskManager;
  // Copies the pool never made leave their buffers mapped. Pages under
  // buffers are kept when no context is current: a draw may still read them.
  if (!Platform::HasCurrentGLContext()) {
    // The vector is allocated and never deleted, so no static destructor frees the pages at exit
    // either.
    static auto* const kept = new std::vector<std::shared_ptr<unsigned char>>();
    for (auto& pages : m_pages) kept->push_back(std::move(pages.second));
    return;
  }
  for (const auto& staged : m_staged) {
    staged->Unmap();
    if (!staged->buffers.empty())
      glDeleteBuffers(static_cast<GLsizei>(staged->buffers.size()), staged->buffers.data());
  }
  // The pages are freed with m_pages after this body ends, so the draws that may read them have to
  // be finished first.
  if (!m_pages.empty()) glFinish();
}

float AvatarManager::RandomBlinkTime() { return std::uniform_real_distribution<float>(5.0f, 15.0f)(m_random); }

bool AvatarManager::IsAllowedUrl(const std::string& url) {
  // The HTTP layer's rule for where a transfer may go: https anywhere, http
  // only to a loopback host (the tests' servers).
  return WebUtils::IsRedirectAllowed(url, url, false);
}

// Builds the file name from the last URL segment up to its last dot, the version and a digest. A
// URL ending in /abc.glb with version 3 gives "abc.3-", eight hex digits and ".glb". The digest
// covers the whole URL, which keeps apart equal segments from different places, and the version
// gives a changed file at the same URL a new name.
std::string AvatarManager::CacheName(const std::string& url, uint8_t version) {
  const size_t slash = url.find_last_of("/\\");
  std::string segment = slash == std::string::npos ? url : url.substr(slash + 1);
  const size_t point = segment.rfind('.');
  if (point != std::string::npos) segment.resize(point + 1);
  // The name is a peer's text: one plain file name in the cache folder.
  if (segment.size() > 64) segment.erase(0, segment.size() - 64);
  for (char& c : segment) {
    // isalnum is undefined for negative values other than EOF, so the cast is needed for bytes
    // above 127.
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  // The dash, eight hex digits and the terminator take 10 of the 16 bytes.
  char digest[16];
  std::snprintf(digest, sizeof(digest), "-%08x", UrlDigest(url));
  return segment + std::to_string(version) + digest + ".glb";
}

bool AvatarManager::HasUserAvatar(int userId) const {
  if (userId == -1) return m_models.count(kOwnKey) != 0;
  if (userId < 0 || userId >= kUserSlots) return false;
  // A slot's key is set only for a model that is stored, or is being stored in the same call, so a
  // key that is not empty is enough of an answer.
  return !m_userKeys[static_cast<size_t>(userId)].empty();
}

const std::string& AvatarManager::KeyOf(int userId) const {
  // Any negative id means the local user here, while HasUserAvatar accepts only -1.
  if (userId < 0) return kOwnKey;
  if (userId >= kUserSlots) return kNoKey;
  return m_userKeys[static_cast<size_t>(userId)];
}

uint32_t AvatarManager::GetBuffer(const std::string& key, int bufferView) const {
  const auto model = m_buffers.find(key);
  // GL does not give out 0 as a buffer name, so 0 can stand for an unknown key or view.
  if (model == m_buffers.end()) return 0;
  const auto buffer = model->second.find(bufferView);
  return buffer == model->second.end() ? 0 : buffer->second;
}

bool AvatarManager::GetBlinkTimer(int userId, float& seconds) const {
  const auto timer = m_blinkTimers.find(userId);
  if (timer == m_blinkTimers.end()) return false;
  seconds = timer->second;
  return true;
}

bool AvatarManager::MayTry(const std::map<std::string, Retry>& retries, const std::string& name) const {
  const auto retry = retries.find(name);
  if (retry == retries.end()) return true;
  // m_clock is the sum of the dt values given to Update, so a waiting time passes only while
  // Update is being called. A name that has used up kMaxAttempts is refused however long ago it
  // failed.
  return retry->second.attempts < kMaxAttempts && m_clock >= retry->second.notBefore;
}

void AvatarManager::NoteFailure(std::map<std::string, Retry>& retries, const std::string& name) {
  Retry& retry = retries[name];
  ++retry.attempts;
  // The exponent starts at 0, so the first failure waits 2 seconds, the second 4 and the third 8,
  // each counted from the moment the failure is noted.
  retry.notBefore = m_clock + kFirstBackOff * std::pow(2.0, retry.attempts - 1);
  if (retry.attempts >= kMaxAttempts)
    LogMessage(LOG_WARNING, "Giving up on the avatar %s after %d attempts", name.c_str(), retry.attempts);
}

// The task body parses into a model that nothing else reads yet, so it needs no lock. Its
// completion hands the result to OnModelLoaded, which touches the maps and GL. For the local user
// fileName is ignored, as both key and path are fixed.
void AvatarManager::AddModel(int userId, const std::string& fileName) {
  auto model = std::make_shared<tinygltf::Model>();
  const std::string key = userId == -1 ? kOwnKey : fileName;
  const std::string path = userId == -1 ? CachePath("avatar.glb") : CachePath(fileName);
  auto* task = new TaskManager::Task([this, userId, key, path, model](std::function<void()>& completion) {
    const std::string file = QX::FileSystem::GetAbsolutePath(path, QX::Location::LocalAppData).string();
    std::string why, warn;
    const bool ok = AvatarGltf::LoadFile(file, kMaxAvatarBytes, *model, why, warn);
    if (!warn.empty()) LogMessage(LOG_INFO, "Warn: %s\n", warn.c_str());
    if (!ok) LogMessage(LOG_INFO, "Err: %s\n", why.c_str());
    completion = [this, userId, ok, key, model, file] { OnModelLoaded(userId, ok, key, model, file); };
  });
  m_taskManager->AddTask(task);
}

void AvatarManager::OnModelLoaded(int userId, bool ok, const std::string& key,
                                  const std::shared_ptr<tinygltf::Model>& model, const std::string& path) {
  const bool slot = userId >= 0 && userId < kUserSlots;
  // The bit is cleared here only when the slot's load ends here, by failure or because the model
  // exists already. In the remaining case FinishUpload clears it. Clearing it sooner would let
  // Update start the same load again, as the slot's key is not set yet.
  if (slot && (!ok || m_models.count(key))) m_pendingLoads &= ~(1u << userId);
  if (!ok) {
    LogMessage(LOG_INFO, "Failed to load the avatar.\n");
    // Our own cache file: drop it so that it is fetched again, not parsed every frame.
    std::error_code error;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // keep the failure from being noted.
    std::filesystem::remove(path, error);
    NoteFailure(m_loadRetries, key);
    return;
  }
  m_loadRetries.erase(key);
  // Another slot with the same file loaded it meanwhile.
  if (slot && m_models.count(key)) {
    m_userKeys[static_cast<size_t>(userId)] = key;
    return;
  }
  // The slot stays pending until its model is stored.
  QueueUpload(userId, key, model);
}

// The direct way, taken by FinishUpload when staging did not work. The old objects go first,
// because both uploads replace the names in the maps and the old ones could then no longer be
// deleted.
void AvatarManager::UploadModel(const std::string& key, const std::shared_ptr<tinygltf::Model>& model) {
  ReleaseObjects(key);
  m_models[key] = model;
  UploadBuffers(key, *model);
  UploadTextures(key, *model);
}

void AvatarManager::QueueUpload(int userId, const std::string& key, const std::shared_ptr<tinygltf::Model>& model) {
  auto staged = std::make_shared<StagedUpload>();
  staged->userId = userId;
  staged->key = key;
  staged->model = model;
  // A pinned upload makes no GL object yet; its buffers are generated in AdoptPages, once the
  // pages are written.
  staged->pinned = m_pinnedUploads && TakesPinnedPages();
  bool mapped = true;
  if (!staged->pinned) {
    // A new buffer's store is allocated, and on some drivers cleared, here.
    const size_t views = model->bufferViews.size();
    staged->buffers.assign(views, 0);
    staged->memory.assign(views, nullptr);
    if (views > 0) glGenBuffers(static_cast<GLsizei>(views), staged->buffers.data());
    // Stops at the first view that cannot be mapped. The entries after it stay null, and
    // FinishUpload unmaps those that did succeed before deleting the buffers.
    for (size_t i = 0; i < views && mapped; ++i) {
      const tinygltf::BufferView& view = model->bufferViews[i];
      if (view.byteLength == 0) continue;
      staged->memory[i] = QX::MeshBuffer::MapFreshBuffer(ViewTarget(view), staged->buffers[i],
                                                         static_cast<int64_t>(view.byteLength));
      mapped = staged->memory[i] != nullptr;
    }
  }
  // Listed until FinishUpload takes it out, so that the destructor can find the buffers of a copy
  // that never ran.
  m_staged.insert(staged);
  if (!mapped) {
    LogMessage(LOG_INFO, "Avatar buffers could not be mapped; uploading them at once.\n");
    // Passing false makes FinishUpload discard the staged buffers and upload straight from the
    // model.
    FinishUpload(staged, false);
    return;
  }
  // Ahead of the downloads and parses still waiting: the copy is short.
  m_taskManager->AddTaskFirst(new TaskManager::Task(
      [this, staged](std::function<void()>& completion) {
        // False here means that the pages could not be allocated; FinishUpload then takes the
        // direct way, as it does when the task itself fails.
        const bool written = staged->Write();
        completion = [this, staged, written] { FinishUpload(staged, written); };
      },
      {},
      [this, staged](const std::string&) { FinishUpload(staged, false); }));
}

// Each staged upload ends here, whether it was written or not. In both cases the slot stops
// pending and the model gets stored; a failure only changes how its bytes reach GL.
void AvatarManager::FinishUpload(const std::shared_ptr<StagedUpload>& staged, bool written) {
  m_staged.erase(staged);
  // GL does not draw from a buffer that is still mapped, so this comes before the buffers are put
  // to use, and before they are deleted too.
  const bool kept = staged->Unmap();
  const int userId = staged->userId;
  if (userId >= 0 && userId < kUserSlots) {
    m_pendingLoads &= ~(1u << userId);
    // The key is set ahead of the model, but both happen within this call, so no draw comes
    // between them.
    m_userKeys[static_cast<size_t>(userId)] = staged->key;
  }
  if (!kept) LogMessage(LOG_INFO, "The driver lost the avatar's mapped buffers; uploading them again.\n");
  // The order of the tests matters: AdoptPages runs only on pages that were written. When it fails
  // it has deleted its buffers and emptied the list, so the deletion below does not meet the same
  // names again.
  if (!written || !kept || (staged->pinned && !AdoptPages(*staged))) {
    if (!staged->buffers.empty())
      glDeleteBuffers(static_cast<GLsizei>(staged->buffers.size()), staged->buffers.data());
    UploadModel(staged->key, staged->model);
    return;
  }
  // Matters for the local user above all, whose key stays the same from one file to the next and
  // may still hold the previous avatar's objects.
  ReleaseObjects(staged->key);
  m_models[staged->key] = staged->model;
  // The pages are the buffers' own storage and must live as long as the buffers, so they are kept
  // under the same key and ReleaseObjects frees both.
  if (staged->pages) m_pages[staged->key] = std::move(staged->pages);
  std::map<int, uint32_t>& buffers = m_buffers[staged->key];
  for (size_t i = 0; i < staged->buffers.size(); ++i) buffers[static_cast<int>(i)] = staged->buffers[i];
  UploadTextures(staged->key, *staged->model);
}

bool AvatarManager::AdoptPages(StagedUpload& staged) {
  const size_t views = staged.memory.size();
  staged.buffers.assign(views, 0);
  if (views > 0) glGenBuffers(static_cast<GLsizei>(views), staged.buffers.data());
  bool taken = true;
  for (size_t i = 0; i < views && taken; ++i) {
    // A view without bytes keeps its generated name but gets no store.
    if (!staged.memory[i]) continue;
    const auto bytes = static_cast<GLint64>(staged.model->bufferViews[i].byteLength);
    glBindBuffer(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, staged.buffers[i]);
    // With this target the driver does not copy: the memory passed in becomes the buffer's store.
    glBufferData(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, static_cast<GLsizeiptr>(bytes), staged.memory[i],
                 GL_STATIC_DRAW);
    GLint64 size = 0;
    // The size is read back to learn whether the driver took the memory. A new buffer has size 0,
    // and a refused call leaves it so, which differs from bytes because empty views were skipped.
    glGetBufferParameteri64v(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, GL_BUFFER_SIZE, &size);
    taken = size == bytes;
  }
  glBindBuffer(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, 0);
  if (taken) return true;
  // The refusal's error is ours to clear.
  glGetError();
  LogMessage(LOG_INFO, "The driver refused the avatar's pages; uploading them at once.\n");
  glDeleteBuffers(static_cast<GLsizei>(views), staged.buffers.data());
  // Emptied so that FinishUpload does not delete the same names a second time.
  staged.buffers.clear();
  return false;
}

// A key that holds nothing is fine, so this can run before a first upload. The entry in m_models
// is left alone; the callers replace it themselves.
void AvatarManager::ReleaseObjects(const std::string& key) {
  const auto buffers = m_buffers.find(key);
  if (buffers != m_buffers.end()) {
    for (const auto& view : buffers->second) glDeleteBuffers(1, &view.second);
    m_buffers.erase(buffers);
  }
  // The pages go only after the buffers that lie over them.
  const auto pages = m_pages.find(key);
  if (pages != m_pages.end()) {
    // A draw still queued may read the deleted buffers' pages.
    glFinish();
    m_pages.erase(pages);
  }
  const auto textures = m_textures.find(key);
  if (textures != m_textures.end()) {
    if (!textures->second.empty())
      glDeleteTextures(static_cast<GLsizei>(textures->second.size()), textures->second.data());
    m_textures.erase(textures);
  }
}

void AvatarManager::UploadBuffers(const std::string& key, const tinygltf::Model& model) {
  std::map<int, uint32_t> buffers;
  // Declared outside the loop so that its memory is used again for the next large patch.
  std::vector<unsigned char> patched;
  for (size_t i = 0; i < model.bufferViews.size(); ++i) {
    const tinygltf::BufferView& view = model.bufferViews[i];
    const unsigned char* bytes = ViewBytes(model, view);
    const tinygltf::Accessor* sparse = SparseAccessorOf(model, i);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    const GLenum target = ViewTarget(view);
    glBindBuffer(target, buffer);
    // Up to 256 patched elements cost one small GL call each. From 257 on, the view is copied,
    // patched in memory and sent in a single call instead. The model's own bytes stay unpatched
    // either way.
    if (sparse && sparse->sparse.count > kLargestSparsePatch) {
      patched.assign(bytes, bytes + view.byteLength);
      AvatarGltf::ApplySparse(model, *sparse, patched.data(), patched.size());
      glBufferData(target, static_cast<GLsizeiptr>(patched.size()), patched.data(), GL_STATIC_DRAW);
    } else {
      glBufferData(target, static_cast<GLsizeiptr>(view.byteLength), bytes, GL_STATIC_DRAW);
      // A few patched elements go straight into the buffer: no copy of the whole view.
      if (sparse) {
        AvatarGltf::ForEachSparseElement(model, *sparse, [&](uint64_t at, const unsigned char* value, uint64_t size) {
          glBufferSubData(target, static_cast<GLintptr>(at), static_cast<GLsizeiptr>(size), value);
        });
      }
    }
    glBindBuffer(target, 0);
    // Stored by view index, because accessors name their view that way and DrawMesh looks the
    // buffer up with accessor.bufferView.
    buffers[static_cast<int>(i)] = buffer;
  }
  m_buffers[key] = std::move(buffers);
}

void AvatarManager::UploadTextures(const std::string& key, const tinygltf::Model& model) {
  std::vector<GLuint> names(model.textures.size(), 0);
  if (!names.empty()) glGenTextures(static_cast<GLsizei>(names.size()), names.data());
  // Unit 10 is the one DrawMesh uses for base textures, so binding here leaves the textures on the
  // other units alone.
  glActiveTexture(GL_TEXTURE10);
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  // Rows of one- and three-component images are not padded.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (size_t i = 0; i < model.textures.size(); ++i) {
    glBindTexture(GL_TEXTURE_2D, names[i]);
    // No mipmaps are made, so the filter has to be one that needs none. GL's default minifying
    // filter uses them and would leave the texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    const tinygltf::Image& image = model.images[static_cast<size_t>(model.textures[i].source)];
    static const GLenum kFormats[] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
    // The table is indexed by component count less one: 3 components take entry 2, GL_RGB. The
    // clamp keeps an odd count inside the table.
    const GLenum format = kFormats[std::clamp(image.component, 1, 4) - 1];
    const GLenum type = image.bits == 16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, format, type, image.image.data());
  }
  // Puts back the value read above, since the pixel store state is shared by all uploads in the
  // context.
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glBindTexture(GL_TEXTURE_2D, 0);
  m_textures[key] = std::move(names);
}

// Blocks its thread until the transfer ends or m_downloadTimeout has passed. True means that the
// file is in the cache. Another user's file is then found by a later Update, which loads it; the
// local user's goes on to AddModel at once.
bool AvatarManager::DownloadAvatar(const std::string& url, uint8_t version, int userId, bool forOtherUser) {
  if (!IsAllowedUrl(url)) {
    LOG_WITH_POSITION(LOG_WARNING, "Avatar URL refused (https only): %s", url.c_str());
    return false;
  }
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  WebUtils::UrlRequest request;
  request.SetMethod(WebUtils::UrlRequest::GET);
  request.SetUrl(url);
  request.SetMaxBodySize(kMaxAvatarBytes);
  // The callback holds a reference of its own, so the waiter stays alive even if this function
  // returns before the service calls back.
  auto waiter = std::make_shared<WebUtils::RequestWaiter>();
  request.SetCallback([waiter](WebUtils::UrlResponsePtr) { waiter->Signal(); });
  {
    std::lock_guard<std::mutex> lock(m_downloads->mutex);
    if (m_downloads->stopping) return false;
    m_downloads->running.push_back(request);
  }
  const WebUtils::UrlResponsePtr response = service.AddRequest(request);
  const bool ended = waiter->WaitFor(m_downloadTimeout);
  if (!ended) service.Cancel(request);
  {
    std::lock_guard<std::mutex> lock(m_downloads->mutex);
    auto& running = m_downloads->running;
    // Taken off the list whatever the outcome, ahead of the returns below, so that none of them
    // leaves an ended request behind for the destructor.
    running.erase(std::remove_if(running.begin(), running.end(),
                                 [&](const WebUtils::UrlRequest& other) { return other.IsSameRequest(request); }),
                  running.end());
  }
  if (!ended) {
    // The service calls back once for every request, a cancelled one too.
    waiter->WaitFor(std::chrono::seconds(5));
    LOG_WITH_POSITION(LOG_WARNING, "Avatar download timed out: %s", url.c_str());
    return false;
  }
  if (!response->IsSucceeded() || response->GetStatus() != 200) {
    LOG_WITH_POSITION(LOG_WARNING, "Avatar download failed (status %d): %s", response->GetStatus(), url.c_str());
    return false;
  }
  std::string body;
  response->GetDataAsString(body);
  // A server can answer 200 with a page of text. Checking before the write keeps such a body from
  // replacing a file already in the cache.
  if (!AvatarGltf::LooksLikeGlb(body)) {
    LOG_WITH_POSITION(LOG_WARNING, "Avatar download is no binary glTF file: %s", url.c_str());
    return false;
  }
  if (!EnsureCacheFolder()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot create the avatar cache folder");
    return false;
  }
  const std::string name = forOtherUser ? CacheName(url, version) : "avatar.glb";
  if (SWCP::detail::ReplaceFileContent(CacheFile(name).string(), body) != SWCP::detail::WriteResult::Written) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot write the avatar cache file %s", name.c_str());
    return false;
  }
  if (forOtherUser) return true;
  // Downloading the same URL again raises the version by one, and 255 wraps to 0 so that it fits
  // the uint8_t CacheName takes. A new URL starts again at 0.
  if (ConfigManager::GetVariable<std::string>("avatarGlbURL") == url) {
    ConfigManager::SetVariable("avatarGlbVersion", (ConfigManager::GetVariable<int>("avatarGlbVersion") + 1) % 256);
  } else {
    ConfigManager::SetVariable("avatarGlbURL", url);
    ConfigManager::SetVariable("avatarGlbVersion", 0);
  }
  AddModel(userId, "");
  return true;
}

void AvatarManager::Update(float dt) {
  m_clock += dt;
  m_taskManager->Update();
  for (auto& timer : m_blinkTimers) {
    // The timer is allowed to fall below zero and gets its new time, 5 to 15 seconds, on the
    // following update. Draw turns the last 0.4 seconds before zero into the blink.
    if (timer.second >= 0.0f) {
      timer.second -= dt;
    } else {
      timer.second = RandomBlinkTime();
    }
  }

  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  NarrationPlayer* narration = m_core ? m_core->GetNarrationPlayer() : nullptr;
  if (!client || !world || !world->HasFixedBlock()) return;
  const int ownSlot = client->GetUserId();
  const int narrationState = narration ? narration->GetState() : 0;
  // Slot 0 is a slot too: a user there loads the others' avatars.
  const bool inSession = ownSlot >= 0;
  if (!(inSession || narrationState == 2 || narrationState == 3) || !world->IsActive()) return;

  const uint32_t slots = client->GetClientSlots();
  const std::vector<std::string> urls = world->GetUserAvatarURLs();
  // Without its key slot 0 counts as having no avatar. The model stays in m_models and is used
  // again if the same URL and version come back.
  if (urls[0].empty() && !m_userKeys[0].empty()) m_userKeys[0].clear();
  // A slot takes one step in a pass: a missing file starts a download, a file in the cache starts
  // a parse, and a model already stored just gives the slot its key. A new avatar therefore needs
  // a second pass after its download before it is parsed.
  for (int i = 0; i < kUserSlots; ++i) {
    // The pending masks hold one bit per slot, so kUserSlots may not exceed 32.
    const uint32_t bit = 1u << i;
    if (inSession && i == ownSlot) continue;
    const std::string& url = urls[static_cast<size_t>(i)];
    if (url.empty() || (i != 0 && !(slots & bit)) || ((m_pendingDownloads | m_pendingLoads) & bit)) continue;
    const uint8_t version = world->GetUserAvatarVersion(i);
    const std::string name = CacheName(url, version);
    std::string& key = m_userKeys[static_cast<size_t>(i)];
    // The name contains both URL digest and version, so a change of either starts a new fetch.
    // Until that is done the slot keeps its old key and goes on showing the old avatar.
    if (key == name) continue;
    if (QX::FileSystem::IsFile(CachePath(name), QX::Location::LocalAppData)) {
      if (m_models.count(name)) {
        key = name;
      } else if (MayTry(m_loadRetries, name)) {
        // Set before the task is queued, so that the next pass does not queue the same load while
        // this one waits.
        m_pendingLoads |= bit;
        AddModel(i, name);
      }
      continue;
    }
    // A file that failed to load was deleted; it is fetched again only when
    // its load may be tried again.
    if (!IsAllowedUrl(url) || m_downloading.count(name) || !MayTry(m_downloadRetries, name) ||
        !MayTry(m_loadRetries, name))
      continue;
    m_pendingDownloads |= bit;
    // Slots with the same URL and version share one file name. The name is marked so that only one
    // of them downloads; the others find the file in the cache on a later pass.
    m_downloading.insert(name);
    // Carries the result from the task body to the completion. It is shared because both run after
    // this pass of the loop has ended.
    auto succeeded = std::make_shared<bool>(false);
    auto* task = new TaskManager::Task([this, url, version, i, succeeded](std::function<void()>&) {
      *succeeded = DownloadAvatar(url, version, i, true);
    });
    task->completion = [this, bit, name, succeeded] {
      // Both marks are removed on failure too, or the slot would stay blocked. What holds the next
      // attempt back is then the retry entry alone.
      m_pendingDownloads &= ~bit;
      m_downloading.erase(name);
      if (*succeeded) {
        m_downloadRetries.erase(name);
      } else {
        NoteFailure(m_downloadRetries, name);
      }
    };
    m_taskManager->AddTask(task);
  }
}

// Built on the first draw: the manager is made with Core, before any GL
// context may be current.
void AvatarManager::LoadShader() {
  // Set before the outcome is known, so a shader that fails to build is not asked for again in
  // each frame.
  m_shaderLoaded = true;
  m_shader = QX::ShaderManager::GetInstance().GetShader("Avatar.fs", "Avatar.vs");
  const char* const locations[][2] = {{"POSITION", "a_pos"},     {"NORMAL", "a_normal"},
                                      {"TEXCOORD_0", "a_uv"},    {"TARGET_0", "a_target0"},
                                      {"TARGET_1", "a_target1"}, {"TARGET_2", "a_target2"},
                                      {"TARGET_3", "a_target3"}};
  // Without a linked program the names all get -1, which bindAttribute in DrawMesh takes as an
  // attribute to leave out.
  const GLuint program = m_shader && m_shader->IsLinked() ? m_shader->GetProgram() : 0;
  for (const auto& entry : locations)
    m_attributeLocations[entry[0]] = program ? glGetAttribLocation(program, entry[1]) : -1;
}

// Stores the user, matrix, mouth and expression in members, which DrawModel, DrawNode and DrawMesh
// then read. One draw must therefore be finished before the next begins.
void AvatarManager::Draw(QX::Camera* camera, int userId, glm::mat4 transform, float mouthOpen,
                         Avatar::Emotion emotion) {
  m_drawUserId = userId;
  m_modelMatrix = transform;
  // The opening is doubled and then limited: 0.3 gives 0.6, and anything from 0.5 up gives 1.
  m_mouthOpen = std::clamp(mouthOpen * 2.0f, 0.0f, 1.0f);
  if (!m_shaderLoaded) LoadShader();
  if (!m_shader || !m_shader->IsLinked() || !camera) return;
  m_shader->Use();
  SetUniform(m_shader, "u_VP", [&](int at) {
    const glm::mat4 vp = camera->GetProjectionMatrix() * camera->GetViewMatrix();
    glUniformMatrix4fv(at, 1, GL_FALSE, glm::value_ptr(vp));
  });
  SetUniform(m_shader, "u_eyePosition", [&](int at) { glUniform3fv(at, 1, glm::value_ptr(camera->GetPosition())); });

  const auto found = m_models.find(KeyOf(userId));
  if (found == m_models.end() || !found->second) return;
  const Expression& expression = ExpressionOf(emotion);
  std::copy(std::begin(expression.targets), std::end(expression.targets), std::begin(m_morphTargets));
  m_morphWeights = expression.weights;
  if (expression.blinks) {
    const auto timer = m_blinkTimers.find(userId);
    if (timer != m_blinkTimers.end()) {
      // A pulse over the timer's last 0.4 seconds. At 0.4 left the weight is 1 - |1 - 2| = 0, at
      // 0.3 it is 0.5, at 0.2 it peaks at 1, and at 0 it is 0 again. The min keeps it at 0 for the
      // rest of the time.
      m_morphWeights[1] = 1.0f - std::min(std::abs(1.0f - 5.0f * timer->second), 1.0f);
    } else {
      m_blinkTimers[userId] = RandomBlinkTime();
    }
  }
  glDisable(GL_FRAMEBUFFER_SRGB);
  DrawModel(*found->second);
  // Switched on again without looking at the earlier state, so callers are expected to have it
  // enabled.
  glEnable(GL_FRAMEBUFFER_SRGB);
}

void AvatarManager::DrawModel(const tinygltf::Model& model) {
  if (model.scenes.empty()) return;
  // defaultScene is negative when the file names none; the first scene is used then.
  const size_t scene = model.defaultScene >= 0 ? static_cast<size_t>(model.defaultScene) : 0;
  // Reset for each model, since the index left by the previous one would refer to other meshes.
  m_deferredMesh = -1;
  for (int node : model.scenes[scene].nodes) DrawNode(model, node, m_modelMatrix * kModelCorrection, 0);
  // Blending mixes with what is already in the framebuffer, so the deferred mesh is drawn after
  // the opaque ones. Its matrix was kept along with it because the walk over the nodes is over by
  // now.
  if (m_deferredMesh >= 0) {
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    DrawMesh(model, m_deferredMesh, m_deferredMatrix);
    glDisable(GL_BLEND);
  }
}

void AvatarManager::DrawNode(const tinygltf::Model& model, int index, const glm::mat4& parent, int depth) {
  if (depth > kMaxNodeDepth) return;
  const tinygltf::Node& node = model.nodes[static_cast<size_t>(index)];
  const glm::mat4 world = parent * NodeMatrix(node);
  if (node.mesh >= 0) {
    const tinygltf::Mesh& mesh = model.meshes[static_cast<size_t>(node.mesh)];
    const tinygltf::Primitive* first = mesh.primitives.empty() ? nullptr : &mesh.primitives[0];
    // The first primitive's material decides for the whole mesh, which fits DrawMesh, as that
    // draws only the first primitive.
    const bool blended = first && first->material >= 0 &&
                         model.materials[static_cast<size_t>(first->material)].alphaMode == "BLEND";
    if (blended) {
      m_deferredMesh = node.mesh;
      m_deferredMatrix = world;
    } else {
      DrawMesh(model, node.mesh, world);
    }
  }
  for (int child : node.children) DrawNode(model, child, world, depth + 1);
}

void AvatarManager::DrawMesh(const tinygltf::Model& model, int meshIndex, const glm::mat4& world) {
  const tinygltf::Mesh& mesh = model.meshes[static_cast<size_t>(meshIndex)];
  if (mesh.name == "Wolf3D_Hands" || mesh.primitives.empty()) return;
  const tinygltf::Primitive& primitive = mesh.primitives[0];
  if (primitive.indices < 0 || !AvatarGltf::IsDrawnMode(primitive.mode)) return;
  // Buffers and textures are looked up by the key of the user being drawn, so model must be the
  // one stored under that key.
  const std::string& key = KeyOf(m_drawUserId);
  const auto buffers = m_buffers.find(key);
  if (buffers == m_buffers.end()) return;
  auto bufferOf = [&](const tinygltf::Accessor& accessor) {
    const auto found = buffers->second.find(accessor.bufferView);
    return found == buffers->second.end() ? 0u : found->second;
  };
  std::vector<GLint> enabled;
  auto bindAttribute = [&](int accessorIndex, int location) {
    const tinygltf::Accessor& accessor = model.accessors[static_cast<size_t>(accessorIndex)];
    const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
    glBindBuffer(GL_ARRAY_BUFFER, bufferOf(accessor));
    if (location < 0) return;
    const int components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(accessor.type));
    // The pointer call records the buffer bound at this moment, so the bind above must come first.
    // The buffer starts at the view's first byte, which leaves only the accessor's own offset to
    // add. A stride of 0 means tightly packed both in glTF and in GL.
    glVertexAttribPointer(static_cast<GLuint>(location), components, static_cast<GLenum>(accessor.componentType),
                          accessor.normalized ? GL_TRUE : GL_FALSE, static_cast<GLsizei>(view.byteStride),
                          reinterpret_cast<const void*>(accessor.byteOffset));
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    // Remembered so that just these arrays are disabled after the draw.
    enabled.push_back(location);
  };
  for (const auto& attribute : primitive.attributes) {
    const bool used = std::any_of(std::begin(kVertexAttributes), std::end(kVertexAttributes),
                                  [&](const char* name) { return attribute.first == name; });
    if (!used) continue;
    bindAttribute(attribute.second, m_attributeLocations[attribute.first]);
  }
  const bool morphs = !primitive.targets.empty();
  glm::vec4 weights(0.0f);
  if (morphs) {
    // Happy with a mouth opening of 0.3 gives |0.6 * 2.0| = 1.2 for the mouth, then the blink,
    // 0.45 and 0. The loop below sets a weight to 0 when its target cannot be bound.
    weights = glm::vec4(std::abs(m_mouthOpen * m_morphWeights[0]), m_morphWeights[1], m_morphWeights[2],
                        m_morphWeights[3]);
    for (int i = 0; i < 4; ++i) {
      // The slot i picks the shader attribute and target picks the data. For Sad, slot 2 feeds
      // morph target 30 to the attribute of TARGET_2.
      const int target = m_morphTargets[i];
      // An avatar with fewer targets than the expression names shows that slot neutral.
      if (target < 0 || static_cast<size_t>(target) >= primitive.targets.size()) {
        weights[i] = 0.0f;
        continue;
      }
      const auto position = primitive.targets[static_cast<size_t>(target)].find("POSITION");
      if (position == primitive.targets[static_cast<size_t>(target)].end()) {
        // A target may move only normals, say. Nothing is bound for this slot then, so its weight
        // has to be 0.
        weights[i] = 0.0f;
        continue;
      }
      bindAttribute(position->second, m_attributeLocations[kTargetSlots[i]]);
    }
  }
  const tinygltf::Accessor& indices = model.accessors[static_cast<size_t>(primitive.indices)];
  // With an index buffer bound, the last argument of glDrawElements is a byte offset into that
  // buffer and not an address.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, bufferOf(indices));

  SetUniform(m_shader, "u_W", [&](int at) { glUniformMatrix4fv(at, 1, GL_FALSE, glm::value_ptr(world)); });
  // These two numbers must match the texture units activated further down, GL_TEXTURE10 and
  // GL_TEXTURE11.
  SetUniform(m_shader, "u_texture", [](int at) { glUniform1i(at, 10); });
  SetUniform(m_shader, "u_normalTexture", [](int at) { glUniform1i(at, 11); });
  SetUniform(m_shader, "u_t", [&](int at) { glUniform4fv(at, 1, glm::value_ptr(weights)); });

  // UploadTextures made one name per entry of model.textures in the same order, so a material's
  // texture index can be used here directly.
  const std::vector<GLuint>& textures = m_textures[key];
  const tinygltf::Material* material =
      primitive.material >= 0 ? &model.materials[static_cast<size_t>(primitive.material)] : nullptr;
  const int normalTexture = material ? material->normalTexture.index : -1;
  const int baseTexture = material ? material->pbrMetallicRoughness.baseColorTexture.index : -1;
  // Sent for each mesh, because the uniform keeps the value of the mesh drawn before.
  SetUniform(m_shader, "u_useNormalTexture", [&](int at) { glUniform1i(at, normalTexture >= 0 ? 1 : 0); });
  if (normalTexture >= 0) {
    glActiveTexture(GL_TEXTURE11);
    glBindTexture(GL_TEXTURE_2D, textures[static_cast<size_t>(normalTexture)]);
  }
  if (baseTexture >= 0) {
    glActiveTexture(GL_TEXTURE10);
    glBindTexture(GL_TEXTURE_2D, textures[static_cast<size_t>(baseTexture)]);
  }
  glDrawElements(static_cast<GLenum>(primitive.mode), static_cast<GLsizei>(indices.count),
                 static_cast<GLenum>(indices.componentType), reinterpret_cast<const void*>(indices.byteOffset));
  glActiveTexture(GL_TEXTURE10);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (normalTexture >= 0) {
    glActiveTexture(GL_TEXTURE11);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // An array left enabled would make later draws read from the avatar's buffers, which
  // ReleaseObjects may have deleted by then.
  for (GLint location : enabled) glDisableVertexAttribArray(static_cast<GLuint>(location));
  QX::FrameStatistics::Get().AddDrawCall();
  QX::FrameStatistics::Get().AddTriangles(static_cast<int>(indices.count / 3));
}

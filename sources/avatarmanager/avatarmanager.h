// AvatarManager: the users' 3-D avatars (binary glTF files). Models are
// downloaded into the "avatars" cache folder of LocalAppData, parsed and
// checked on a private pool, uploaded to GL and drawn on the main thread with
// mouth, emotion and blinking. The seat functions below place remote users
// on the meeting-room chairs in mirror mode.
//
// Avatar files come from session peers: URLs must be https (http only to a
// loopback host), bodies are capped, timed and must start as a GLB; cache
// names carry a hash of the whole URL; a file is refused unless it is
// self-contained and every index in it lies inside its tables. Failed
// downloads and loads back off and give up after a few attempts; a cache
// file that does not load is deleted.
//
// Threads: every member runs on the main thread with the GL context
// current. The pool parses into its task's own model and downloads other
// users' files; completions run in Update.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class Core;
class RoomManager;
class TaskManager;
namespace QX {
class Camera;
class Shader;
}  // namespace QX
namespace tinygltf {
class Model;
}

namespace Avatar {
enum Emotion : int32_t { Neutral = 0, Happy = 1, Sad = 2, Angry = 3, Party = 4, EyesClosed = 5 };
}

class AvatarManager {
 public:
  static constexpr int kUserSlots = 32;
  // Largest avatar body or cache file taken.
  static constexpr uint64_t kMaxAvatarBytes = uint64_t{32} << 20;
  // Attempts at one download or load before the manager gives up on it.
  static constexpr int kMaxAttempts = 4;

  explicit AvatarManager(Core* core);
  ~AvatarManager();
  AvatarManager(const AvatarManager&) = delete;
  AvatarManager& operator=(const AvatarManager&) = delete;

  // Queues the parse of a cached model: the own avatar for userId -1
  // (fileName ignored), else the cache file fileName for slot userId.
  void AddModel(int userId, const std::string& fileName = "");
  // Downloads url synchronously (at most the download timeout). For another
  // user the body is cached under CacheName(url, version); for the own
  // avatar it becomes "avatars/avatar.glb", the settings "avatarGlbURL" and
  // "avatarGlbVersion" follow and the model is loaded. False when the URL is
  // refused, the transfer fails or the body is no GLB or cannot be written;
  // nothing is changed then.
  bool DownloadAvatar(const std::string& url, uint8_t version = 0, int userId = -1, bool forOtherUser = false);
  // -1: the own model has loaded; a slot: the slot shows a model.
  bool HasUserAvatar(int userId) const;
  // Runs finished loads and downloads, counts the blink timers down and
  // starts the downloads and loads the session's avatar URLs need.
  void Update(float dt);
  // Stores a parsed and checked model under key and uploads its buffers and
  // textures at once (what was stored under key before is released).
  void UploadModel(const std::string& key, const std::shared_ptr<tinygltf::Model>& model);
  // What a finished load does, so that neither allocating nor filling GL
  // memory runs in a frame: on a CPU renderer that takes memory of ours as a
  // buffer's store (GL_AMD_pinned_memory; llvmpipe does), the pool copies
  // the model's views (sparse patches applied) into fresh pages and the
  // Update after that hands them to new buffers; elsewhere fresh buffers are
  // mapped here, the pool copies into them and that Update unmaps them.
  // That Update also uploads the textures and stores the model under key
  // (for a slot userId >= 0 the slot shows it then). Where this fails the
  // model is uploaded at once instead.
  void QueueUpload(int userId, const std::string& key, const std::shared_ptr<tinygltf::Model>& model);
  // Models queued and waiting for their copy.
  size_t GetPendingUploads() const { return m_staged.size(); }
  // Whether QueueUpload may give the driver the pool's pages (on by default
  // where the driver can); off, it maps the buffers.
  void SetPinnedUploads(bool allowed) { m_pinnedUploads = allowed; }
  // Draws the model of slot userId (-1 own) at transform.
  void Draw(QX::Camera* camera, int userId, glm::mat4 transform, float mouthOpen, Avatar::Emotion emotion);

  // The cache file name of another user's model: the URL's last segment up
  // to and with its last point, the version, a short hash of the whole URL
  // and ".glb"; characters other than letters, digits, "-", "_" and "." are
  // replaced by "_".
  static std::string CacheName(const std::string& url, uint8_t version);
  // Whether an avatar may be fetched from url: https, or http to a loopback host.
  static bool IsAllowedUrl(const std::string& url);

  // What Draw last set (for tests and the statistics overlay).
  const glm::vec4& GetMorphWeights() const { return m_morphWeights; }
  float GetMouthOpen() const { return m_mouthOpen; }
  const std::string& GetUserKey(int slot) const { return m_userKeys[static_cast<size_t>(slot)]; }
  size_t GetModelCount() const { return m_models.size(); }
  uint32_t GetPendingDownloads() const { return m_pendingDownloads; }
  uint32_t GetPendingLoads() const { return m_pendingLoads; }
  // GL buffer of a model's buffer view; 0 when none.
  uint32_t GetBuffer(const std::string& key, int bufferView) const;
  // Seconds until the slot's next blink; false when it has no timer.
  bool GetBlinkTimer(int userId, float& seconds) const;
  void SetBlinkTimer(int userId, float seconds) { m_blinkTimers[userId] = seconds; }
  // Longest DownloadAvatar waits for its transfer.
  void SetDownloadTimeout(std::chrono::milliseconds timeout) { m_downloadTimeout = timeout; }

 private:
  void LoadShader();
  struct Retry {
    int attempts = 0;
    double notBefore = 0.0;
  };
  // The transfers DownloadAvatar waits for, cancelled when the manager goes.
  struct Downloads;

  void OnModelLoaded(int userId, bool ok, const std::string& key, const std::shared_ptr<tinygltf::Model>& model,
                     const std::string& path);
  // A model's view buffers between QueueUpload and its Update.
  struct StagedUpload;
  void FinishUpload(const std::shared_ptr<StagedUpload>& staged, bool written);
  // New buffers over the pool's pages; false, none left, when the driver refuses one.
  static bool AdoptPages(StagedUpload& staged);
  // Deletes the GL buffers and textures stored under key.
  void ReleaseObjects(const std::string& key);
  void UploadBuffers(const std::string& key, const tinygltf::Model& model);
  void UploadTextures(const std::string& key, const tinygltf::Model& model);
  // False while a failed download or load of name waits out its back-off or
  // after it gave up.
  bool MayTry(const std::map<std::string, Retry>& retries, const std::string& name) const;
  void NoteFailure(std::map<std::string, Retry>& retries, const std::string& name);
  float RandomBlinkTime();
  void DrawModel(const tinygltf::Model& model);
  void DrawNode(const tinygltf::Model& model, int node, const glm::mat4& parent, int depth);
  void DrawMesh(const tinygltf::Model& model, int mesh, const glm::mat4& world);
  const std::string& KeyOf(int userId) const;

  Core* m_core;
  TaskManager* m_taskManager;
  std::map<std::string, std::map<int, uint32_t>> m_buffers;
  std::map<std::string, int> m_attributeLocations;
  QX::Shader* m_shader = nullptr;
  bool m_shaderLoaded = false;
  int32_t m_morphTargets[4] = {0, 2, 0, 0};
  std::vector<std::string> m_userKeys;
  std::unordered_map<std::string, std::vector<uint32_t>> m_textures;
  std::unordered_map<std::string, std::shared_ptr<tinygltf::Model>> m_models;
  std::unordered_map<int, float> m_blinkTimers;
  uint32_t m_pendingDownloads = 0;
  uint32_t m_pendingLoads = 0;
  int32_t m_drawUserId = -1;
  int32_t m_deferredMesh = -1;
  glm::mat4 m_deferredMatrix{1.0f};
  glm::mat4 m_modelMatrix{1.0f};
  glm::vec4 m_morphWeights{0.0f};
  float m_mouthOpen = 0.0f;

  // Cache names being downloaded (two slots never write one file at once).
  std::set<std::string> m_downloading;
  std::map<std::string, Retry> m_downloadRetries;
  std::map<std::string, Retry> m_loadRetries;
  double m_clock = 0.0;
  std::chrono::milliseconds m_downloadTimeout{30000};
  std::shared_ptr<Downloads> m_downloads;
  std::set<std::shared_ptr<StagedUpload>> m_staged;
  bool m_pinnedUploads = true;
  // The memory behind a model's buffers when they were made over our pages.
  std::unordered_map<std::string, std::shared_ptr<unsigned char>> m_pages;
  std::mt19937 m_random;
};

// The point the seats face and the mirror mode brings the viewer's eye to.
inline glm::vec3 GetRoomFocusPoint() { return glm::vec3(0.0f, -0.9f, 1.3f); }
// Head position on the chair of a seat (the other users in slot order) when
// the room has ten chairs; the origin otherwise.
glm::vec3 GetSeatPosition(int seatIndex, RoomManager* room);
// Turns a head transform towards the table and puts it on the user's seat.
void GetSeatTransform(glm::mat4& transform, int userSlot, int ownSlot, RoomManager* room);
// The same turn, but the transform's own offset is kept and moved to the seat.
void TransformToSeat(glm::mat4& transform, int userSlot, int ownSlot, RoomManager* room);

// DVIDClient: reads 8-bit planes of arbitrary orientation from a DVID server
// through the process's HTTP service (online/urlservice.h).
//
// A plane of width x height pixels is sampled at
//   p(i, j) = centre + (i - width / 2) * d1 + (j - height / 2) * d2
// (real division), each pixel taking the voxel nearest to p (docs/dvid_slice.md).
// The voxels come from the data's raw GET
//   <server>/api/node/<uuid>/<data name>/raw/0_1_2/<sx>_<sy>_<sz>/<ox>_<oy>_<oz>
// in boxes aligned to DVID's 32-voxel blocks, each box no larger than
// kMaxBoxVoxels, so a plane of any orientation costs bounded memory.
//
// Only http and https servers without user information are used; UUID and
// data name are percent-encoded path segments; no credentials are sent.
//
// Threads: GetArbitraryImage runs on one thread at a time (the caller's own
// worker); Cancel may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <glm/vec3.hpp>
#include <mutex>
#include <string>

#include "online/urlrequest.h"

namespace WebUtils {
class Service;
}

class DVIDClient {
 public:
  static constexpr int kBlockSize = 32;
  static constexpr int64_t kMaxBoxVoxels = int64_t{1} << 22;
  // Largest plane edge in pixels (also far below GL's texture limits).
  static constexpr int kMaxPlaneEdge = 8192;

  // The server address without trailing slashes, or "" (with why set) when it
  // is not an http or https URL the client may use.
  static std::string NormaliseServer(const std::string& server, std::string* why = nullptr);

  // service null: the process-wide HTTP service (started on first use).
  DVIDClient(std::string server, std::string uuid, std::string dataName,
             WebUtils::Service* service = nullptr);
  DVIDClient(const DVIDClient&) = delete;
  DVIDClient& operator=(const DVIDClient&) = delete;

  // False when the server was refused at construction.
  bool IsUsable() const { return !m_server.empty(); }
  const std::string& GetServer() const { return m_server; }

  // Fills width * height bytes at buffer, row after row. False, with a log
  // line, when any piece could not be read; the buffer is then partly written.
  bool GetArbitraryImage(int width, int height, const glm::ivec3& centre, const glm::dvec3& d1,
                         const glm::dvec3& d2, uint8_t* buffer);
  // The running fetch ends soon (failed) and later ones fail at once.
  void Cancel();

  // The raw GET of one box.
  std::string RawUrl(const glm::ivec3& size, const glm::ivec3& offset) const;

 private:
  struct Tile {
    int i0, j0, i1, j1;  // pixels [i0, i1) x [j0, j1)
  };
  bool FetchTile(const Tile& tile, int width, int height, const glm::dvec3& origin, const glm::dvec3& d1,
                 const glm::dvec3& d2, uint8_t* buffer);
  // GETs the box into out (exactly its voxel count); false with a log line.
  bool FetchBox(const glm::ivec3& size, const glm::ivec3& offset, std::string& out);

  std::string m_server;
  std::string m_uuid;
  std::string m_dataName;
  WebUtils::Service* m_service;
  std::atomic<bool> m_cancelled{false};
  std::mutex m_requestMutex;
  WebUtils::UrlRequest m_running = WebUtils::UrlRequest::Empty();  // guarded by m_requestMutex
};

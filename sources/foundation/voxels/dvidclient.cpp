/*
 * Samples a plane of any orientation out of a remote voxel volume. GetArbitraryImage checks
 * server, names, plane size and coordinate range before a request goes out, then hands the whole
 * plane to FetchTile. That method halves the plane until the box around each piece is small
 * enough, lets FetchBox download the box and copies one voxel per pixel into the caller's buffer.
 * FetchBox blocks its thread until the service calls back. Cancel shares m_cancelled and
 * m_requestMutex with it and is final: the flag is not reset, so further fetches need a new
 * client.
 */
#include "foundation/voxels/dvidclient.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "online/requestwaiter.h"
#include "online/urlpathjoin.h"
#include "online/urlservice.h"
#include "qxframework/qxassert.h"

namespace {

using WebUtils::UrlRequest;
using WebUtils::UrlResponsePtr;

// Coordinates beyond this are refused: DVID speaks 32-bit voxel coordinates,
// and block-aligned box corners must not overflow.
constexpr double kMaxCoordinate = 1 << 30;

// Rounds toward minus infinity, where C++ division rounds toward zero: -1 / 32 is 0, but voxel -1
// lies in block -1. The divisor must be positive.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A "." or ".." segment would be folded away by the URL's path rules.
bool IsDotSegment(const std::string& segment) {
  return segment == "." || segment == "..";
}

std::string Triple(int64_t a, int64_t b, int64_t c) {
  return std::to_string(a) + "_" + std::to_string(b) + "_" + std::to_string(c);
}

}  // namespace

std::string DVIDClient::NormaliseServer(const std::string& server, std::string* why) {
  auto refuse = [&](const char* reason) {
    if (why) *why = reason;
    return std::string();
  };
  const std::string lower = Lower(server);
  size_t schemeEnd = 0;
  if (lower.rfind("http://", 0) == 0) {
    schemeEnd = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    schemeEnd = 8;
  } else {
    return refuse("only http and https servers are used");
  }
  // RawUrl appends path segments to this address; after a '?' or '#' they would become part of the
  // query or fragment instead of the path.
  for (const char c : server) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return refuse("the address holds spaces or control characters");
    if (c == '?' || c == '#' || c == '\\')
      return refuse("the address holds a query, a fragment or a backslash");
  }
  const size_t hostEnd = std::min(server.find('/', schemeEnd), server.size());
  // Only the part before the first slash is searched for '@', so a path may contain one.
  const std::string authority = server.substr(schemeEnd, hostEnd - schemeEnd);
  if (authority.empty()) return refuse("the address names no host");
  if (authority.find('@') != std::string::npos) return refuse("the address carries user information");
  // Only the scheme is lowered; host and path keep their case, since paths can be case-sensitive.
  std::string normal = lower.substr(0, schemeEnd) + server.substr(schemeEnd);
  while (normal.size() > schemeEnd && normal.back() == '/') normal.pop_back();
  if (why) why->clear();
  return normal;
}

DVIDClient::DVIDClient(std::string server, std::string uuid, std::string dataName, WebUtils::Service* service)
    : m_uuid(std::move(uuid)), m_dataName(std::move(dataName)), m_service(service) {
  std::string why;
  // An empty m_server is the lasting mark of a refused address: IsUsable reads it and
  // GetArbitraryImage then fails before any request.
  m_server = NormaliseServer(server, &why);
  if (m_server.empty())
    LOG_WITH_POSITION(LOG_WARNING, "DVID server \"%s\" not used: %s", server.c_str(), why.c_str());
}

// The size comes before the offset: size (64, 64, 32) at offset (-32, 0, 96) ends in
// "raw/0_1_2/64_64_32/-32_0_96".
std::string DVIDClient::RawUrl(const glm::ivec3& size, const glm::ivec3& offset) const {
  std::string url =
      UrlPathJoin(m_server, "api", "node", WebUtils::UrlEncode(m_uuid), WebUtils::UrlEncode(m_dataName),
                  "raw", "0_1_2", Triple(size.x, size.y, size.z), Triple(offset.x, offset.y, offset.z));
  url.pop_back();  // no final slash
  return url;
}

void DVIDClient::Cancel() {
  std::lock_guard<std::mutex> lock(m_requestMutex);
  // The flag is set under the same lock that FetchBox holds while it tests the flag and records
  // m_running, so no request can slip in between. Holding the lock across the service call does
  // not block the request's callback, which only signals its waiter.
  m_cancelled.store(true);
  if (!m_running.IsValid()) return;
  WebUtils::Service& service = m_service ? *m_service : WebUtils::Service::GetInstance();
  service.Cancel(m_running);
}

bool DVIDClient::FetchBox(const glm::ivec3& size, const glm::ivec3& offset, std::string& out) {
  WebUtils::Service& service = m_service ? *m_service : WebUtils::Service::GetInstance();
  if (!m_service) service.EnsureStarted();
  if (service.GetConnectionCount() <= 0) {
    LOG_WITH_POSITION(LOG_WARNING, "DVID fetch failed: the HTTP service is not running");
    return false;
  }
  const std::string url = RawUrl(size, offset);
  // One byte per voxel. The factors are widened before multiplying, so the product is not formed
  // in 32-bit int.
  const size_t expected =
      static_cast<size_t>(size.x) * static_cast<size_t>(size.y) * static_cast<size_t>(size.z);
  UrlRequest request;
  request.SetMethod(UrlRequest::GET);
  request.SetUrl(url);
  // The box's voxel count is all the answer may hold: a server announcing or
  // sending more fails the fetch instead of filling memory.
  request.SetMaxBodySize(expected);
  // Shared with the callback, so the waiter lives as long as either side still needs it.
  auto waiter = std::make_shared<WebUtils::RequestWaiter>();
  request.SetCallback([waiter](UrlResponsePtr) { waiter->Signal(); });
  {
    // Cancel sees either the flag checked here or the request it must stop.
    std::lock_guard<std::mutex> lock(m_requestMutex);
    if (m_cancelled.load()) return false;
    m_running = request;
  }
  // The response is handed back while the transfer may still be running; its status and data are
  // read only after the wait.
  const UrlResponsePtr response = service.AddRequest(request);
  // The service calls back exactly once: when the transfer ends, fails, runs
  // past the inactivity limit or is cancelled.
  while (!waiter->WaitFor(std::chrono::seconds(1))) {
  }
  {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    // From here on Cancel finds no request to stop and just sets the flag.
    m_running = UrlRequest::Empty();
  }
  // A cancelled fetch is expected, so it returns without a log line.
  if (m_cancelled.load()) return false;
  if (!response->IsSucceeded() || response->GetStatus() != 200) {
    LOG_WITH_POSITION(LOG_WARNING, "DVID fetch failed (status %d): %s", response->GetStatus(), url.c_str());
    return false;
  }
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  response->GetData(data, bytes);
  // FetchTile indexes the box by voxel position, so a short answer would be read past its end.
  if (bytes != expected || (bytes > 0 && !data)) {
    LOG_WITH_POSITION(LOG_WARNING, "DVID fetch failed: %zu bytes where %zu were expected: %s", bytes,
                      expected, url.c_str());
    return false;
  }
  out.assign(reinterpret_cast<const char*>(data), bytes);
  return true;
}

// Pixel indexes are those of the whole plane, not of the tile. Each piece therefore evaluates the
// same sample points as an undivided plane would, and pieces meet without a seam.
bool DVIDClient::FetchTile(const Tile& tile, int width, int height, const glm::dvec3& centre,
                           const glm::dvec3& d1, const glm::dvec3& d2, uint8_t* buffer) {
  const double halfW = width / 2.0;
  const double halfH = height / 2.0;
  // The sample point of a pixel, in the order the documented rule evaluates it.
  auto point = [&](int i, int j, int axis) {
    return centre[axis] + (i - halfW) * d1[axis] + (j - halfH) * d2[axis];
  };
  // Halves go up on both sides of zero: 2.5 becomes 3 and -2.5 becomes -2, where std::round would
  // give -3.
  auto voxel = [](double p) { return static_cast<int64_t>(std::floor(p + 0.5)); };

  // The sample points are affine in (i, j): the corners bound every axis.
  glm::i64vec3 low, high;
  // The tile's ranges are half-open, so its last pixel is i1 - 1 or j1 - 1. An empty tile must not
  // get here.
  const int is[2] = {tile.i0, tile.i1 - 1};
  const int js[2] = {tile.j0, tile.j1 - 1};
  for (int axis = 0; axis < 3; ++axis) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int i : is) {
      for (int j : js) {
        const int64_t v = voxel(point(i, j, axis));
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    // Widens the range to whole blocks, with high exclusive: voxels -5 to 40 give low -32 and high
    // 64, a box edge of 96.
    low[axis] = FloorDiv(lo, kBlockSize) * kBlockSize;
    high[axis] = (FloorDiv(hi, kBlockSize) + 1) * kBlockSize;
  }
  const glm::i64vec3 size = high - low;
  // In double: a sparse plane's box can exceed what 64 bits hold.
  const double voxels = static_cast<double>(size.x) * static_cast<double>(size.y) * static_cast<double>(size.z);
  const int tileW = tile.i1 - tile.i0;
  const int tileH = tile.j1 - tile.j0;
  // A 512 x 512 plane along the axes that fits its blocks exactly needs 512 * 512 * 32 = 8388608
  // voxels, twice the limit; each half then needs 4194304 and is fetched. The recursion ends
  // because a single pixel needs just one block of 32768 voxels.
  if (voxels > static_cast<double>(kMaxBoxVoxels) && (tileW > 1 || tileH > 1)) {
    Tile a = tile, b = tile;
    if (tileW >= tileH) {
      // The longer edge is at least 2 here, so neither half is empty. The shared bound puts each
      // pixel in exactly one half: a width of 5 splits into 2 and 3.
      a.i1 = b.i0 = tile.i0 + tileW / 2;
    } else {
      a.j1 = b.j0 = tile.j0 + tileH / 2;
    }
    // The second half is not fetched once the first has failed.
    return FetchTile(a, width, height, centre, d1, d2, buffer) &&
           FetchTile(b, width, height, centre, d1, d2, buffer);
  }

  std::string box;
  if (!FetchBox(glm::ivec3(size), glm::ivec3(low), box)) return false;
  for (int j = tile.j0; j < tile.j1; ++j) {
    for (int i = tile.i0; i < tile.i1; ++i) {
      glm::i64vec3 v;
      for (int axis = 0; axis < 3; ++axis) v[axis] = voxel(point(i, j, axis)) - low[axis];
      if (v.x < 0 || v.y < 0 || v.z < 0 || v.x >= size.x || v.y >= size.y || v.z >= size.z) {
        LOG_WITH_POSITION(LOG_ERROR, "DVID plane sample (%d, %d) fell outside its box", i, j);
        return false;
      }
      // The box runs x fastest, then y, then z: voxel (1, 2, 3) in a box 64 wide and 32 high is
      // byte (3 * 32 + 2) * 64 + 1 = 6273. The target row uses the plane's width, as all tiles
      // write into one buffer.
      buffer[static_cast<size_t>(j) * static_cast<size_t>(width) + static_cast<size_t>(i)] =
          static_cast<uint8_t>(box[static_cast<size_t>((v.z * size.y + v.y) * size.x + v.x)]);
    }
  }
  return true;
}

bool DVIDClient::GetArbitraryImage(int width, int height, const glm::ivec3& centre, const glm::dvec3& d1,
                                   const glm::dvec3& d2, uint8_t* buffer) {
  if (!IsUsable()) {
    LOG_WITH_POSITION(LOG_WARNING, "DVID fetch failed: no usable server");
    return false;
  }
  if (m_uuid.empty() || m_dataName.empty() || IsDotSegment(m_uuid) || IsDotSegment(m_dataName)) {
    LOG_WITH_POSITION(LOG_WARNING, "DVID fetch failed: the UUID \"%s\" or the data name \"%s\" is not usable",
                      m_uuid.c_str(), m_dataName.c_str());
    return false;
  }
  if (!buffer || width <= 0 || height <= 0 || width > kMaxPlaneEdge || height > kMaxPlaneEdge) {
    LOG_WITH_POSITION(LOG_WARNING, "DVID fetch failed: a plane of %d x %d pixels", width, height);
    return false;
  }
  const glm::dvec3 c(centre);
  // The extreme sample points lie at the plane's corners.
  for (int axis = 0; axis < 3; ++axis) {
    for (int i : {0, width - 1}) {
      for (int j : {0, height - 1}) {
        const double p = c[axis] + (i - width / 2.0) * d1[axis] + (j - height / 2.0) * d2[axis];
        // Not-a-number and infinite directions are caught here too, before FetchTile converts the
        // points to integers, which would be undefined for them.
        if (!std::isfinite(p) || std::fabs(p) > kMaxCoordinate) {
          LOG_WITH_POSITION(LOG_WARNING, "DVID fetch failed: the plane reaches outside the coordinate range");
          return false;
        }
      }
    }
  }
  if (m_cancelled.load()) return false;
  return FetchTile(Tile{0, 0, width, height}, width, height, c, d1, d2, buffer);
}

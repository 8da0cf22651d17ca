/*
 * Precomputes, for each output pixel, the cube face and the position in it to sample. The
 * constructor turns column and row into longitude and latitude, picks a side face by longitude,
 * replaces it by the up or down face where the latitude is too steep, and projects the direction
 * onto the chosen face. Shared keeps one table behind a mutex; callers hold shared pointers, so a
 * replaced table lives until its last user lets go.
 */
#include "vxapplication/panoramaconverter.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

std::shared_ptr<const PanoramaConverter> PanoramaConverter::Shared(int faceSize, bool phone) {
  static std::mutex mutex;
  static std::shared_ptr<const PanoramaConverter> last;
  const int size = std::max(faceSize, 0);
  // The lock is held while a table is built, so a second thread asking for the same one waits and
  // then reuses it.
  std::lock_guard<std::mutex> lock(mutex);
  if (!last || last->m_faceSize != size || last->m_phone != phone) {
    last.reset();  // the old table goes before the new one is built
    last = std::make_shared<const PanoramaConverter>(size, phone);
  }
  return last;
}

PanoramaConverter::PanoramaConverter(int faceSize, bool phone) : m_faceSize(std::max(faceSize, 0)), m_phone(phone) {
  const double extent = phone ? kPi : 2.0 * kPi;
  m_width = static_cast<int>(extent * (2.0 / kPi) * m_faceSize);
  m_height = 2 * m_faceSize;
  if (m_faceSize == 0 || m_width == 0 || m_height == 0) return;
  const double f = m_faceSize;
  const double b = f * 0.5;
  // A twentieth of the angle between neighbouring pixels, so rounding errors cannot push a
  // direction on a face edge to the wrong side.
  const double eps = (kPi / 40.0) / f;
  const double k = extent / (2.0 * kPi);
  auto nearZero = [eps](double value) { return std::abs(value) < eps; };
  // A direction exactly on a face edge gives f: it stays on the face.
  auto clamp = [f](double value) { return static_cast<float>(std::clamp(value, 0.0, f - 1.0)); };

  m_table.resize(size_t(m_width) * size_t(m_height));
  for (int x = 0; x < m_width; ++x) {
    for (int y = 0; y < m_height; ++y) {
      // Column 0 is -180 degrees and the middle column 0; the phone layout has k = 0.5 and starts
      // at -90. Row 0 is latitude -90, straight down.
      const double lon = ((2.0 * x / m_width) - 1.0) * k * kPi;
      const double lat = ((2.0 * y / m_height) - 1.0) * kPi / 2.0;
      const double X = std::cos(lat) * std::cos(lon), Y = std::sin(lat), Z = std::sin(lon) * std::cos(lat);
      const double c = lon + kPi / 4.0, n = lon - kPi / 4.0;
      int face = 0;
      double angle = 0.0;
      // Each side face owns its lower longitude edge and leaves the upper one to its neighbour:
      // this one takes -45 degrees up to, but not including, 45.
      if (!((c <= 0.0 && !nearZero(c)) || n >= 0.0 || nearZero(n))) {
        face = 2;
        angle = lon;
      } else if ((lon + 3.0 * kPi / 4.0 > 0.0 || nearZero(lon + 3.0 * kPi / 4.0)) && c < 0.0 && !nearZero(c)) {
        face = 1;
        angle = lon + kPi / 2.0;
      } else if ((n <= 0.0 && !nearZero(n)) || lon - 3.0 * kPi / 4.0 >= 0.0 || nearZero(lon - 3.0 * kPi / 4.0)) {
        face = 4;
        // The back face straddles the wrap at 180 degrees: longitude 170 becomes -10 and -170
        // becomes 10, measured from the face's centre.
        angle = lon > 0.0 ? lon - kPi : lon + kPi;
      } else {
        face = 3;
        angle = lon - kPi / 2.0;
      }
      // The latitude of the side face's upper edge at this angle: 45 degrees at the face's centre,
      // about 35.3 at its corners.
      const double g = std::atan2(1.0, 1.0 / std::cos(angle));
      if (lat > g) face = 5;
      if (lat < -g) face = 0;
      double u = 0.0, v = 0.0;
      // Dividing by the component along the face's axis gives -1 to 1, which b maps to 0 to f. On
      // the front face with f = 1024, longitude 0 gives u = 512 and -45 degrees gives 0. The signs
      // differ because X or Z is negative on some faces; on the four sides u grows with longitude
      // and v with latitude.
      switch (face) {
        case 0: u = b - b * Z / Y; v = b - b * X / Y; break;
        case 1: u = b - b * X / Z; v = b - b * Y / Z; break;
        case 2: u = b + b * Z / X; v = b + b * Y / X; break;
        case 3: u = b - b * X / Z; v = b + b * Y / Z; break;
        case 4: u = b + b * Z / X; v = b - b * Y / X; break;
        default: u = b + b * Z / Y; v = b - b * X / Y; break;
      }
      // Stored column by column, the order in which At reads.
      m_table[size_t(x) * size_t(m_height) + size_t(y)] = {face, clamp(u), clamp(v)};
    }
  }
}

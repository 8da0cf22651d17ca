// PanoramaConverter: where each pixel of an equirectangular panorama comes
// from among six cube faces of f x f pixels (faces: 0 down, 1 left,
// 2 front, 3 right, 4 back, 5 up). The whole sphere is 4f x 2f; the phone
// layout covers half the longitudes in 2f x 2f. Building a table takes about
// a second at f = 1024: Shared keeps the last one built, so a capture that
// asks for the same size again (every frame of a stereo video) reuses it.
// Thread-safe; a table is never changed once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PanoramaConverter {
 public:
  struct Entry {
    int32_t face;
    float u;  // column in the face, 0..f-1
    float v;  // row in the face, 0..f-1
  };

  // phone: half the longitudes (180 degrees).
  PanoramaConverter(int faceSize, bool phone);
  // The table for these arguments: the one built last when they match, else
  // a new one that replaces it.
  static std::shared_ptr<const PanoramaConverter> Shared(int faceSize, bool phone);

  int GetWidth() const { return m_width; }
  int GetHeight() const { return m_height; }
  // The source of output column x, row y; empty table when a side is 0.
  const Entry& At(int x, int y) const { return m_table[std::size_t(x) * std::size_t(m_height) + std::size_t(y)]; }
  bool Empty() const { return m_table.empty(); }

 private:
  int m_faceSize = 0;
  bool m_phone = false;
  int m_width = 0;
  int m_height = 0;
  std::vector<Entry> m_table;
};

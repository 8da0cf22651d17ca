/*
 * Keeps colour and opacity control points and turns them into a one-texel-wide RGBA table that is
 * uploaded as a texture. The edits change a point list and call Rebuild, which sorts copies of
 * both lists and interpolates them row by row through two Segment walks. Rebuild works on memory
 * only; BindTexture does the upload, so an edit reaches the GPU with the next bind. The point
 * lists keep the caller's order, and the indices given to the editing methods refer to that order.
 */
#include "foundation/voxels/renderschemes/transferfunction.h"
#include "platform/glcontext.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>


namespace {

// One list's walk through its sorted points while the rows are written: the
// pair of points the current value lies between.
template <typename Point, typename Value, typename Scale>
struct Segment {
  // A reference to the sorted list, which must outlive the segment; Rebuild holds both lists as
  // locals for this reason.
  const std::vector<Point>& points;
  Scale scale;
  Value lower;
  Value upper;
  // Index of the point at the upper end; the lower end is the point before it.
  size_t k = 1;

  Segment(const std::vector<Point>& sorted, Value none, Scale scaleOf)
      : points(sorted), scale(scaleOf), lower(none), upper(none) {
    // With no points both ends stay at none. With one point only lower is set, and as Weight then
    // returns 0, that point's value fills the whole table.
    if (!points.empty()) lower = scale(points[0].second);
    if (points.size() >= 2) upper = scale(points[1].second);
  }

  // Weight of upper for value v; advances by at most one point per row.
  float Weight(float v) {
    if (points.size() < 2) return 0.0f;
    // Values must be passed in rising order, because the walk only moves forward. When it moves,
    // the old upper end becomes the lower one, and k stops at the last point.
    if (v > points[k].first) {
      k = std::min(k + 1, points.size() - 1);
      lower = upper;
      upper = scale(points[k].second);
    }
    // Up to the first point the weight is 0, so the rows before it take its value.
    if (!(v > points[0].first)) return 0.0f;
    const float span = points[k].first - points[k - 1].first;
    // Points sharing a position, or closer than one row, would give a weight
    // outside 0..1 (or a division by zero): keep to the segment's ends.
    if (span == 0.0f) return 0.0f;
    // With points at 0.2 and 0.6, v = 0.3 gives 0.1 / 0.4 = 0.25. Past the last point the quotient
    // exceeds 1 and is clamped, so its value continues to the end.
    return std::clamp((v - points[k - 1].first) / span, 0.0f, 1.0f);
  }
};

// Points come from files, settings and peers: a position that is not a
// number sorts last, so the order stays a strict one.
float SortKey(float position) { return std::isnan(position) ? std::numeric_limits<float>::infinity() : position; }

// Sorts a copy, as sorting the member lists would change the indices that callers use. The order
// of points with equal positions is not specified.
template <typename Point>
std::vector<Point> SortedByPosition(const std::vector<Point>& points) {
  std::vector<Point> sorted = points;
  std::partial_sort(sorted.begin(), sorted.end(), sorted.end(),
                    [](const Point& a, const Point& b) { return SortKey(a.first) < SortKey(b.first); });
  return sorted;
}

// The low byte of the truncated value; NaN gives 0 and values beyond the int
// range those of its ends (a float outside it has no int to truncate to).
unsigned char LowByte(float value) {
  if (std::isnan(value)) return 0;
  // The upper bound is the largest float below 2^31. The byte wraps instead of saturating: a
  // colour component of 1.5 gives 382.5, truncated to 382, and its low byte is 126.
  const float clamped = std::clamp(value, -2147483648.0f, 2147483520.0f);
  return static_cast<unsigned char>(static_cast<int>(clamped) & 0xFF);
}

}  // namespace

TransferFunction::TransferFunction()
    : m_table(Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(1, kTableHeight, 1))) {}

TransferFunction::TransferFunction(const std::vector<ColorPoint>& colorPoints,
                                   const std::vector<OpacityPoint>& opacityPoints)
    : m_table(Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(1, kTableHeight, 1))),
      m_colorPoints(colorPoints),
      m_opacityPoints(opacityPoints) {
  Rebuild();
}

// The texture name is left out of the copy: two objects with the same name would both delete it. A
// copy gets a texture of its own in BindTexture.
TransferFunction::TransferFunction(const TransferFunction& other)
    : m_table(other.m_table), m_colorPoints(other.m_colorPoints), m_opacityPoints(other.m_opacityPoints) {}

// The target keeps its own texture, which shows the former table until the next BindTexture.
TransferFunction& TransferFunction::operator=(const TransferFunction& other) {
  m_table = other.m_table;
  m_colorPoints = other.m_colorPoints;
  m_opacityPoints = other.m_opacityPoints;
  return *this;
}

TransferFunction::~TransferFunction() {
  // Deleting a texture needs a current GL context, so the call is left out when there is none.
  if (m_texture != 0 && Platform::HasCurrentGLContext()) glDeleteTextures(1, &m_texture);
}

void TransferFunction::SetControlPoints(const std::vector<ColorPoint>& colorPoints,
                                        const std::vector<OpacityPoint>& opacityPoints) {
  if (m_locked) return;
  // A caller may pass this object's own lists back in; copying a list onto itself is skipped.
  if (&colorPoints != &m_colorPoints) m_colorPoints = colorPoints;
  if (&opacityPoints != &m_opacityPoints) m_opacityPoints = opacityPoints;
  Rebuild();
}

void TransferFunction::AddColorPoint(const glm::vec3& colour) {
  m_colorPoints.emplace_back(1.0f, colour);
  Rebuild();
}

void TransferFunction::AddOpacityPoint(float opacity, float position) {
  m_opacityPoints.emplace_back(position, opacity);
  Rebuild();
}

void TransferFunction::RemoveColorPoint(int index) {
  // The cast turns a negative index into a very large one, so a single comparison rejects both
  // ends: -1 becomes 4294967295. The other methods that take an index use the same test.
  if (static_cast<unsigned>(index) < m_colorPoints.size()) m_colorPoints.erase(m_colorPoints.begin() + index);
  Rebuild();
}

void TransferFunction::RemoveOpacityPoint(int index) {
  if (static_cast<unsigned>(index) < m_opacityPoints.size()) m_opacityPoints.erase(m_opacityPoints.begin() + index);
  Rebuild();
}

void TransferFunction::SetColorPointColor(int index, const glm::vec3& colour) {
  if (static_cast<unsigned>(index) < m_colorPoints.size()) m_colorPoints[index].second = colour;
  Rebuild();
}

void TransferFunction::SetColorPointPosition(int index, float position) {
  if (static_cast<unsigned>(index) < m_colorPoints.size()) m_colorPoints[index].first = position;
  Rebuild();
}

void TransferFunction::SetOpacityPointOpacity(int index, float opacity) {
  if (static_cast<unsigned>(index) < m_opacityPoints.size()) m_opacityPoints[index].second = opacity;
  Rebuild();
}

void TransferFunction::SetOpacityPointPosition(int index, float position) {
  if (static_cast<unsigned>(index) < m_opacityPoints.size()) m_opacityPoints[index].first = position;
  Rebuild();
}

void TransferFunction::Rebuild() {
  const std::vector<ColorPoint> colours = SortedByPosition(m_colorPoints);
  const std::vector<OpacityPoint> opacities = SortedByPosition(m_opacityPoints);
  // 255 for each component is the fallback without points: white here, fully opaque below.
  Segment colour(colours, glm::vec3(255.0f), [](const glm::vec3& c) { return 255.0f * c; });
  Segment opacity(opacities, 255.0f, [](float a) { return 255.0f * a; });

  const float step = 1.0f / static_cast<float>(kTableHeight);
  for (int i = 0; i < kTableHeight; ++i) {
    // Runs from 0 to one step below 1, in the rising order that Weight needs.
    const float v = static_cast<float>(i) * step;
    const float w = colour.Weight(v);
    const float t = opacity.Weight(v);
    // Rows are filled from the last scan line to the first, so position 0 lies at the end of the
    // raster and the highest position at its start.
    unsigned char* texel = m_table.GetScanLinePtr(kTableHeight - 1 - i, 0);
    texel[0] = LowByte(colour.lower.r * (1.0f - w) + colour.upper.r * w);
    texel[1] = LowByte(colour.lower.g * (1.0f - w) + colour.upper.g * w);
    texel[2] = LowByte(colour.lower.b * (1.0f - w) + colour.upper.b * w);
    texel[3] = LowByte((1.0f - t) * opacity.lower + t * opacity.upper);
  }
}

// Uploads the whole table on each call and leaves it bound to kTextureUnit with alpha blending
// switched on. The texture is created on the first call, so constructing and editing need no GL
// context.
void TransferFunction::BindTexture() {
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glActiveTexture(GL_TEXTURE0 + kTextureUnit);
  if (m_texture == 0) glGenTextures(1, &m_texture);
  glBindTexture(GL_TEXTURE_2D, m_texture);
  const glm::ivec3 size = m_table.GetSize();
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, size.x, size.y, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               m_table.GetScanLinePtr(0, 0));
  // GL's default minifying filter expects mipmaps, which are not made here; without this setting
  // the texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Back to unit 0, so that later binds which assume it do not displace the table.
  glActiveTexture(GL_TEXTURE0);
}

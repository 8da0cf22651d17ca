/*
 * Turns the rows of a data table into coloured points inside a unit box, gives each a handle that
 * can be hovered and clicked, and draws them with axes, lattice and labels. Build reads the
 * columns chosen by m_axisIndex and fills m_points; handle events then set the hovered and
 * selected copies, which Draw reads to highlight points and show labels. Update drives a frame in
 * a fixed order: rebuild a modified table, follow the session's box and axes, then draw. Callbacks
 * in the box and the handles hold a raw pointer to the view, so they are cut before the points or
 * the view go away.
 */
#include "foundation/multivariatedata/visualization.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <glm/geometric.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "statesync/worldstate.h"

namespace MVD {

namespace {

// The box takes a transform's mean axis length as its scale: a placement
// without one cannot be taken.
bool IsUsableTransform(const glm::mat4& m) {
  // Finite entries alone are not enough: the zero matrix is finite with scale 0, and squaring huge
  // entries can overflow a length to infinity, hence the second test on the mean.
  if (!::IsFinite(m)) return false;
  const float scale = (glm::length(glm::vec3(m[0])) + glm::length(glm::vec3(m[1])) + glm::length(glm::vec3(m[2]))) / 3.0f;
  return std::isfinite(scale) && scale > 0.0f;
}

// Comparing bytes lets a matrix holding NaN equal itself, which == would not. FollowSession relies
// on this to log a refused NaN placement only once.
bool SameBytes(const glm::mat4& a, const glm::mat4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr const char* kGroup = "MVD";
// Fewer points than this pulse the controller when hovered.
constexpr size_t kPulseBelow = 30;

// A column's stand-in for an unreadable field, or a number that no position
// can come from.
bool IsMissing(const Column& column, float v) {
  if (!std::isfinite(v)) return true;
  switch (column.GetType()) {
    case ColumnType::Float:
      return v == -Column::kRangeStart;
    case ColumnType::Int:
      return v == static_cast<float>(INT_MIN);
    default:
      return false;
  }
}

// Fixed notation without the process locale.
std::string Fixed(float value, int digits) {
  // The longest fixed float has a sign, 39 digits, a point and the decimals, so 64 characters hold
  // it with the 0 or 3 decimals RangeText asks for. A failed conversion gives an empty string,
  // which DrawLabel skips.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
  return result.ec == std::errc() ? std::string(text, result.ptr) : std::string();
}

// A column's range value as an axis or legend shows it.
std::string RangeText(const Column& column, float value) {
  return Fixed(value, column.GetType() == ColumnType::Int ? 0 : 3);
}

// Category k of n along an axis; a single category stands at the origin.
float CategoryPosition(size_t k, size_t n) { return n > 1 ? float(k) / float(n - 1) : 0.0f; }

inline glm::vec3 World(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

}  // namespace

// Shrinks with the point count between two limits: up to 4 points give 0.025, 10 give 0.01, and 50
// or more give 0.002. The inner max keeps an empty plot from dividing by zero.
float Visualization::BaseRadius(size_t n) {
  return std::min(std::max(0.1f / static_cast<float>(std::max<size_t>(n, 1)), 0.002f), 0.025f);
}

// The floor of 0.008 keeps a highlighted point visible in a dense plot: 10 points give 0.011, but
// 50 would give only 0.0022 and so get 0.008.
float Visualization::LargeRadius(size_t n) { return std::max(1.1f * BaseRadius(n), 0.008f); }

Visualization::Visualization(Core* core, const DataTable& table)
    : m_table(table), m_core(core), m_box(std::make_shared<InteractiveBox>()) {
  // Needs m_table, which the initialiser list has already set. No points are made here; they come
  // with the first Build.
  ResetAxisIndex();
  m_box->SetSize(glm::vec3(1.0f));
  m_box->SetOnGrab([this] { m_boxGrabbed = true; });
  m_box->SetOnHoverEnd([this](bool hand) { OnBoxHoverEnd(hand); });
}

Visualization::~Visualization() {
  // The box and the handles may outlive the view in the scene.
  m_box->SetOnGrab(nullptr);
  m_box->SetOnHoverEnd(nullptr);
  ReleaseHandles();
}

// Finds the handles through m_points, so it must run before that vector is cleared. Handles can
// live on elsewhere as shared pointers, and their lambdas would otherwise still call into this
// view.
void Visualization::ReleaseHandles() {
  for (VisualizationPoint& point : m_points) {
    if (!point.m_handle) continue;
    point.m_handle->SetOnHoverBegin(nullptr);
    point.m_handle->SetOnRelease(nullptr);
    point.m_handle->SetOnDeselect(nullptr);
    point.m_handle->SetOnHoverEnd(nullptr);
  }
}

// The index is checked as well as the address, since a rebuild can leave fewer points than there
// were when the handle's lambdas were made.
VisualizationPoint* Visualization::PointOf(size_t index, const InteractivePoint* handle) {
  return index < m_points.size() && m_points[index].m_handle.get() == handle ? &m_points[index] : nullptr;
}

// Expects one entry in hidden for every point, in the same order. Each handle's lambdas capture
// its index and raw address, and PointOf turns these back into a point when an event arrives.
void Visualization::MakeHandles(const std::vector<bool>& hidden) {
  std::vector<InteractiveObjectPtr> handles;
  handles.reserve(m_points.size());
  // One block for all handles, each shared through it: the frame moves
  // every handle, and walking one block is several times quicker than
  // visiting as many separate allocations.
  auto block = std::make_shared<std::vector<InteractivePoint>>(m_points.size());
  for (size_t i = 0; i < m_points.size(); ++i) {
    // This shared pointer points at one element but owns the whole block, so the block lives until
    // the last handle to any of its elements is gone. The lambdas capture the raw address because
    // an owning pointer stored inside the handle would keep the block alive for good.
    std::shared_ptr<InteractivePoint> handle(block, &(*block)[i]);
    const InteractivePoint* raw = handle.get();
    handle->SetOnHoverBegin([this, i, raw](bool hand) {
      VisualizationPoint* point = PointOf(i, raw);
      // With a selection in place OnPointHoverStart does nothing, and the label copied below would
      // come from a hover slot that selecting has emptied.
      if (!point || m_selected.m_valid) return;
      OnPointHoverStart(*point, hand);
      point->m_label = m_hovered[hand ? 0 : 1].m_label;
    });
    handle->SetOnRelease([this, i, raw] {
      VisualizationPoint* point = PointOf(i, raw);
      if (!point) return;
      OnPointClick(*point);
      // The click may just as well have ended a selection, so the label is taken over only if this
      // point is now the selected one.
      if (m_selected.SamePoint(*point)) point->m_label = m_selected.m_label;
    });
    handle->SetOnDeselect([this, i, raw] {
      if (PointOf(i, raw)) OnPointClickElsewhere();
    });
    handle->SetOnHoverEnd([this, i, raw](bool hand) {
      if (PointOf(i, raw)) OnPointHoverEnd(hand);
    });
    handle->priority = 1;
    handle->hapticOnHover = m_points.size() < kPulseBelow;
    handle->enabled = !hidden[i];
    handle->SetRadius(LargeRadius(m_points.size()));
    m_points[i].m_handle = handle;
    handles.push_back(std::move(handle));
  }
  if (ObjectScene* scene = m_core ? m_core->GetObjectScene() : nullptr) scene->AddObjects(std::move(handles), kGroup);
}

// A failed read is logged and leaves the current index as it was, so a bad record does not stop
// the plot from being shown.
void Visualization::LoadAxisIndex(const ProjectIO::DBAccessor& db) {
  glm::ivec4 stored(0);
  try {
    stored = db.GetIVec4(db.ExperimentKey("mvdAxisIndex"), glm::ivec4(0));
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Stored scatter plot axes not read: %s", error.what());
    return;
  }
  if (stored == glm::ivec4(0)) return;
  const int columns = static_cast<int>(m_table.GetColumns().size());
  // Each slot is repaired on its own. With 3 columns, a stored (0, 5, -4, 7) becomes (0, 1, -1,
  // -1): slot 1 falls back to column 1, -4 becomes -1, and slot 3 has no default column.
  for (int i = 0; i < 4; ++i) {
    const int v = stored[i];
    if (v >= columns) {
      m_axisIndex[i] = i < columns ? i : -1;
    } else {
      // Anything below -1 means no column as well.
      m_axisIndex[i] = std::max(v, -1);
    }
  }
}

// Slot i takes column i while there is one: two columns give (0, 1, -1, -1).
void Visualization::ResetAxisIndex() {
  const int columns = static_cast<int>(m_table.GetColumns().size());
  for (int i = 0; i < 4; ++i) m_axisIndex[i] = i < columns ? i : -1;
}

// The points still show the former table until Build runs; Update calls it if the new table is
// flagged as modified.
void Visualization::SetTable(const DataTable& table) {
  m_table = table;
  ResetAxisIndex();
}

// A negative column empties the slot. Only the index changes here: the points keep their positions
// and colours until the next Build.
void Visualization::SetAxis(int column, int slot) {
  if (slot < 0 || slot > 3 || column >= static_cast<int>(m_table.GetColumns().size())) return;
  m_axisIndex[slot] = std::max(column, -1);
  if (!m_shareAxisIndex) return;
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr) client->UpdateMVDAxisIndex(m_axisIndex);
}

// Update returns at once while the view is hidden, so a table changed meanwhile keeps its modified
// flag and is rebuilt when the view is shown again.
void Visualization::SetVisible(bool visible) {
  m_visible = visible;
  m_box->enabled = visible;
}

// Goes column by column, not row by row: the a-th key of each mapped column belongs to point a, so
// the columns must list their rows in the same order. The colour slot comes last, when the
// positions are already set.
void Visualization::Build() {
  Clear();
  // Must stay ahead of clearing m_points, which is how the old handles are reached.
  ReleaseHandles();
  m_points.clear();
  m_showColorLegend = true;
  std::vector<bool> hidden;
  const auto& columns = m_table.GetColumns();
  for (int slot = 0; slot < 4; ++slot) {
    const int index = m_axisIndex[slot];
    if (index < 0 || static_cast<size_t>(index) >= columns.size() || !columns[size_t(index)]) continue;
    const Column& column = *columns[size_t(index)];
    const float min = column.GetMin();
    const float max = column.GetMax();
    size_t a = 0;
    for (const std::string& key : column.GetKeys()) {
      // The first mapped column normally creates the points. A longer later column adds more,
      // which keep 0 on the axes already done; hidden grows in step so that both stay the same
      // length.
      if (a >= m_points.size()) {
        VisualizationPoint point;
        point.m_color = glm::ivec4(255, 30, 10, 255);
        point.m_key = key;
        point.m_valid = true;
        m_points.push_back(point);
        hidden.push_back(false);
      }
      // The counter advances before any continue below, so a missing value does not shift the rows
      // after it onto the wrong points.
      const size_t at = a++;
      VisualizationPoint& point = m_points[at];
      const float v = column.GetNumber(key);
      // A missing value has no place on the axis: the point is hidden and
      // keeps 0 there rather than a position far outside the box.
      if (IsMissing(column, v)) {
        hidden[at] = true;
        continue;
      }
      if (slot < 3) {
        // Scales the column's range to 0..1: 15 in a range of 10 to 20 lands at 0.5. A constant
        // column would divide by zero and is put at 0. If max - min overflows to infinity the
        // quotient can be NaN, and the point is then hidden.
        const float position = max == min ? 0.0f : (v - min) / (max - min);
        if (std::isfinite(position)) {
          point.m_position[slot] = position;
        } else {
          hidden[at] = true;
        }
      } else if (max == min) {
        // The same red that the ramp below gives to the minimum.
        point.m_color = glm::ivec4(255, 0, 0, 255);
      } else {
        // d runs from 0 to 255 and the colour from red over blue to green: 0 gives (255, 0, 0),
        // 63.75 gives (127, 0, 127), 127.5 gives (0, 0, 255) and 255 gives (0, 255, 0). Draw's
        // legend repeats the two ends and the middle, so both must change together.
        const float d = (v - min) / (max - min) * 255.0f;
        if (!std::isfinite(d)) {
          hidden[at] = true;
          continue;
        }
        point.m_color = glm::ivec4(static_cast<int>(std::max(0.0f, 255.0f - 2.0f * std::fabs(d))),
                                   static_cast<int>(std::max(0.0f, 255.0f - 2.0f * std::fabs(d - 255.0f))),
                                   static_cast<int>(std::max(0.0f, 255.0f - 2.0f * std::fabs(d - 127.5f))), 255);
      }
    }
    // Runs after the ramp, so the callback can overwrite its colours, and the legend is dropped
    // when it reports having done so. The callback gets the vector itself but must not change its
    // length, as hidden is matched to it by index.
    if (slot == 3 && m_customizeColors) m_showColorLegend = !m_customizeColors(column.GetName(), m_points);
  }
  MakeHandles(hidden);
}

// Leaves m_points and their handles in place; Build and Refresh release those themselves
// afterwards. Resetting the four copies also drops the handles they hold.
void Visualization::Clear() {
  if (ObjectScene* scene = m_core ? m_core->GetObjectScene() : nullptr) scene->ClearGroup(kGroup);
  m_hovered[0] = m_hovered[1] = m_selected = m_previousSelected = VisualizationPoint();
}

// The columns are shared pointers, so emptying them here also empties them for any other table
// that shares them.
void Visualization::Refresh() {
  Clear();
  ReleaseHandles();
  m_points.clear();
  for (const std::shared_ptr<Column>& column : m_table.GetColumns())
    if (column) column->Clear();
}

// The session is followed before drawing so that a new placement or axis choice shows in the same
// frame.
void Visualization::Update() {
  if (!m_visible) return;
  if (m_table.IsModified()) {
    Build();
    m_table.SetModified(false);
  }
  FollowSession();
  Draw();
}

// Stricter than LoadAxisIndex: -1 is accepted as an empty slot, but one bad entry refuses the
// whole index instead of being repaired.
bool Visualization::IsUsableAxisIndex(const glm::ivec4& axes) const {
  const int columns = static_cast<int>(m_table.GetColumns().size());
  for (int i = 0; i < 4; ++i)
    if (axes[i] < -1 || axes[i] >= columns) return false;
  return true;
}

void Visualization::FollowSession() {
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!world || !world->HasFixedBlock()) return;

  // The box: ours to send while a hand moves it, the session's otherwise.
  if (m_boxGrabbed) {
    // Sent before the flag is cleared, so the placement at the moment of release still goes out
    // once after the hand has let go.
    if (client) client->UpdateMVDTransform(m_box->GetTransform());
    if (!m_box->grabbed) m_boxGrabbed = false;
  } else if (!m_box->grabbed) {
    const glm::mat4 shared = world->Read<glm::mat4>(StateSync::WorldState::MVD_TRANSFORMATION);
    // An all-zero matrix means nothing has been shared yet. Skipping an identical one avoids
    // setting the same transform every frame.
    if (!SameBytes(shared, glm::mat4(0.0f)) && !SameBytes(shared, m_box->GetTransform())) {
      if (IsUsableTransform(shared)) {
        m_box->SetTransform(shared);
      } else if (!SameBytes(shared, m_refusedTransform)) {
        m_refusedTransform = shared;
        LOG_WITH_POSITION(LOG_WARNING, "Shared scatter plot placement refused: not a finite, scaled transform.");
      }
    }
  }

  if (!m_shareAxisIndex) return;
  const glm::ivec4 axes = world->Read<glm::ivec4>(StateSync::WorldState::MVD_AXIS_INDEX);
  // All zeros again stands for nothing shared. An index equal to our own must be skipped too, or
  // every frame would rebuild all points.
  if (axes == glm::ivec4(0) || axes == m_axisIndex) return;
  if (IsUsableAxisIndex(axes)) {
    // Set before Build, which reads the mapping from m_axisIndex.
    m_axisIndex = axes;
    Build();
  } else if (axes != m_refusedAxisIndex) {
    m_refusedAxisIndex = axes;
    LOG_WITH_POSITION(LOG_WARNING, "Shared scatter plot axes (%d, %d, %d, %d) refused: %zu columns.", axes.x, axes.y,
                      axes.z, axes.w, m_table.GetColumns().size());
  }
}

// The slot holds a copy of the point with a fresh label, including its handle, by which Draw
// recognises the point. Each hand has its own slot, so two points can be hovered at once.
void Visualization::OnPointHoverStart(const VisualizationPoint& point, bool firstHand) {
  if (m_selected.m_valid) return;
  VisualizationPoint& slot = m_hovered[firstHand ? 0 : 1];
  slot = point;
  slot.m_label = BuildLabel(point);
  if (m_onPointHovered) m_onPointHovered(slot);
}

// During a selection the hover slots are already empty, and reporting an end would only disturb
// the owner. Otherwise the owner gets an invalid point, meaning that nothing is hovered.
void Visualization::OnPointHoverEnd(bool firstHand) {
  if (m_selected.m_valid) return;
  m_previousSelected = m_hovered[firstHand ? 0 : 1] = VisualizationPoint();
  if (m_onPointHovered) m_onPointHovered(VisualizationPoint());
}

// Clicking toggles. Hover A and click: A is selected and the hover slots are emptied. Click A
// again: it matches no slot, so the selection ends and A moves to m_previousSelected. A third
// click matches that slot and selects A anew, without needing a new hover. With A selected,
// clicking another point only ends the selection, because hovering is ignored until then. The
// owner is told after every click, with an invalid point when nothing is selected.
void Visualization::OnPointClick(const VisualizationPoint& point) {
  if (point.SamePoint(m_hovered[0]) || point.SamePoint(m_hovered[1]) || point.SamePoint(m_previousSelected)) {
    m_selected = point;
    m_selected.m_label = BuildLabel(point);
    m_hovered[0] = m_hovered[1] = m_previousSelected = VisualizationPoint();
  } else if (m_selected.m_valid) {
    m_previousSelected = m_selected;
    m_selected = VisualizationPoint();
  }
  if (m_onPointSelected) m_onPointSelected(m_selected);
}

void Visualization::OnPointClickElsewhere() {
  m_selected = VisualizationPoint();
  if (m_onPointSelected) m_onPointSelected(m_selected);
}

// Leaving the box ends the hand's point hovers as well. The loop walks m_points, so a callback run
// from it must not rebuild the plot.
void Visualization::OnBoxHoverEnd(bool firstHand) {
  for (VisualizationPoint& point : m_points) {
    InteractivePoint* handle = point.m_handle.get();
    if (!handle) continue;
    bool& mark = firstHand ? handle->hoveredFirst : handle->hoveredSecond;
    if (!mark) continue;
    if (handle->onHoverEnd) handle->onHoverEnd(firstHand);
    mark = false;
  }
  // Needed besides the callbacks above, which empty only this hand's slot.
  m_hovered[0] = m_hovered[1] = VisualizationPoint();
}

// Looks the point's key up in every column, mapped or not. A column without that row still gets
// its line, with the name and no value.
std::string Visualization::BuildLabel(const VisualizationPoint& point) const {
  std::ostringstream out;
  // Keeps a global locale from adding digit grouping or a decimal comma to the numbers.
  out.imbue(std::locale::classic());
  const auto& columns = m_table.GetColumns();
  for (size_t c = 0; c < columns.size(); ++c) {
    const Column* column = columns[c].get();
    if (!column) continue;
    bool shown = false;
    for (int slot = 0; slot < 4; ++slot) shown = shown || m_axisIndex[slot] == static_cast<int>(c);
    if (shown) out << "<c#FFFF00FF>*";
    out << column->GetName() << ": ";
    if (shown) out << "</c>";
    try {
      const float v = column->GetNumber(point.m_key);
      switch (column->GetType()) {
        case ColumnType::Float:
          out << v;
          break;
        case ColumnType::Int:
          // Read as an integer because a float is exact only up to 16777216, and the stream would
          // print large floats with an exponent.
          out << column->GetValueAsInt(point.m_key);
          break;
        case ColumnType::String: {
          // The number of a text is its rank among the categories.
          const auto* categories = column->GetCategories();
          size_t k = 0;
          for (const auto& category : *categories) {
            // Categories are counted in the container's order: with a, b and c, a value of 1 stops
            // at b.
            if (static_cast<float>(k++) == v) {
              out << category.first;
              break;
            }
          }
          break;
        }
      }
    } catch (const std::out_of_range&) {
      // The column has no value for this row.
    }
    out << "\n";
  }
  return out.str();
}

// Labels sit just outside the box, at -0.01 on the two other axes: the middle of the y axis is
// (-0.01, 0.5, -0.01). A text column gets one label per category, so three stand at 0, 0.5 and 1;
// a number column gets its name in the middle and its maximum at the end.
std::vector<Visualization::PlotLabel> Visualization::GetAxisLabels() const {
  std::vector<PlotLabel> labels;
  const auto& columns = m_table.GetColumns();
  for (int j = 0; j < 3; ++j) {
    const int index = m_axisIndex[j];
    if (index < 0 || static_cast<size_t>(index) >= columns.size() || !columns[size_t(index)]) continue;
    const Column& column = *columns[size_t(index)];
    auto at = [j](float t) {
      glm::vec3 p(-0.01f);
      p[j] = t;
      return p;
    };
    if (column.GetType() == ColumnType::String) {
      const auto* categories = column.GetCategories();
      size_t k = 0;
      for (const auto& category : *categories)
        labels.push_back({category.first, at(CategoryPosition(k++, categories->size()))});
    } else {
      labels.push_back({column.GetName(), at(0.5f)});
      labels.push_back({RangeText(column, column.GetMax()), at(1.0f)});
    }
  }
  return labels;
}

// The legend stands along z at the box edge x = y = 1, with its labels moved out to 1.01. Empty
// when no column gives the colour or the owner's callback coloured the points.
std::vector<Visualization::PlotLabel> Visualization::GetLegendLabels() const {
  std::vector<PlotLabel> labels;
  const auto& columns = m_table.GetColumns();
  const int index = m_axisIndex[3];
  if (!m_showColorLegend || index < 0 || static_cast<size_t>(index) >= columns.size() || !columns[size_t(index)])
    return labels;
  const Column& column = *columns[size_t(index)];
  if (column.GetType() == ColumnType::String) {
    const auto* categories = column.GetCategories();
    size_t k = 0;
    for (const auto& category : *categories)
      labels.push_back({category.first, glm::vec3(1.01f, 1.01f, CategoryPosition(k++, categories->size()))});
  } else {
    labels.push_back({column.GetName(), glm::vec3(1.01f, 1.01f, 0.5f)});
    labels.push_back({RangeText(column, column.GetMax()), glm::vec3(1.01f, 1.01f, 1.0f)});
    labels.push_back({RangeText(column, column.GetMin()), glm::vec3(1.01f, 1.01f, 0.0f)});
  }
  return labels;
}

// Uses m_core unchecked, so it may be called only after Draw has found a renderer. Sizes are
// measured at the engine's current DPI, which Draw sets first.
void Visualization::DrawLabel(const std::string& text, const glm::vec3& world, float size, const glm::ivec4& color,
                              const std::string& style, const glm::vec4& background, float raisePerPixel,
                              float raise) {
  GeometryRenderer* renderer = m_core->GetGeometryRenderer();
  LabelTextureFactory* factory = m_core->GetLabelTextureFactory();
  if (!factory || text.empty()) return;
  TextEngine& engine = TextEngine::GetInstance();
  const int styleIndex = engine.GetStyleIndex(style);
  const glm::ivec2 pixels = engine.MeasureText(text, glm::ivec4(255), styleIndex);
  std::shared_ptr<QX::Texture> texture =
      factory->GetTexture(text, glm::vec4(255.0f), background, styleIndex, pixels, true);
  // Without a GL context there is no texture to show.
  if (!texture) return;
  renderer->SetTexture(std::move(texture), pixels, pixels / 2);
  // The lift is along the world's z axis whatever the box's rotation, and grows with the text
  // height: 30 pixels at 0.000333 plus a raise of 0.01 lift the label by about 0.02.
  renderer->AddVertex(world + glm::vec3(0.0f, 0.0f, static_cast<float>(pixels.y) * raisePerPixel + raise), size, color);
  renderer->CommitBillboards();
}

void Visualization::Draw() {
  GeometryRenderer* renderer = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (!renderer) return;
  const glm::mat4 m = m_box->GetTransform();
  const float s = m_box->GetScale();
  const auto& columns = m_table.GetColumns();
  auto mapped = [&](int slot) {
    const int index = m_axisIndex[slot];
    return index >= 0 && static_cast<size_t>(index) < columns.size() && columns[size_t(index)];
  };

  // Lattice: lines along every axis at quarter steps of the other two.
  const glm::ivec4 latticeColor(35, 35, 35, 35);
  // Gives 5 x 5 lines in each of 3 directions, 75 in all. For k = 0, i = 1, j = 2 the line runs
  // from (0.25, 0.5, 0) to (0.25, 0.5, 1). Each is committed by itself, or the strip would join
  // one line to the next.
  for (int i = 0; i <= 4; ++i) {
    for (int j = 0; j <= 4; ++j) {
      for (int k = 0; k < 3; ++k) {
        glm::vec3 p(0.0f);
        p[k] = float(i) / 4.0f;
        p[(k + 1) % 3] = float(j) / 4.0f;
        glm::vec3 q = p;
        q[(k + 2) % 3] = 1.0f;
        renderer->AddVertex(World(m, p), 0.001f, latticeColor);
        renderer->AddVertex(World(m, q), 0.001f, latticeColor);
        renderer->CommitCylinderStrip();
      }
    }
  }

  // Axes.
  const glm::ivec4 axisColor(10, 10, 10, 255);
  const glm::vec3 origin(m[3]);
  bool anyAxis = false;
  for (int slot = 0; slot < 3; ++slot) {
    if (!mapped(slot)) continue;
    glm::vec3 unit(0.0f);
    unit[slot] = 1.0f;
    // All axes share one strip, so each starts again at the origin: the strip goes back over the
    // axis just drawn instead of cutting across to the next tip.
    renderer->AddVertex(origin, s * 0.005f, axisColor);
    renderer->AddVertex(World(m, unit), s * 0.005f, axisColor);
    anyAxis = true;
  }
  if (anyAxis) renderer->CommitCylinderStrip();

  TextEngine& engine = TextEngine::GetInstance();
  const glm::ivec2 dpi = engine.GetDPI();
  // The text engine is a single shared instance. The DPI saved above is put back at the end, so an
  // early return added in between would leave 72 in force for other users.
  engine.SetDPI(72, 72);
  const glm::ivec4 white(255);
  for (const PlotLabel& label : GetAxisLabels())
    DrawLabel(label.text, World(m, label.position), s * 0.0005f, white, "Large", glm::vec4(0.0f), 0.0f, 0.0f);

  // Colour legend: the ramp of the point colours, green at the top.
  if (m_showColorLegend && mapped(3)) {
    renderer->AddVertex(World(m, glm::vec3(1.0f, 1.0f, 1.0f)), s * 0.005f, glm::ivec4(0, 255, 0, 255));
    renderer->AddVertex(World(m, glm::vec3(1.0f, 1.0f, 0.5f)), s * 0.005f, glm::ivec4(0, 0, 255, 255));
    renderer->AddVertex(World(m, glm::vec3(1.0f, 1.0f, 0.0f)), s * 0.005f, glm::ivec4(255, 0, 0, 255));
    renderer->CommitCylinderStrip();
    for (const PlotLabel& label : GetLegendLabels())
      DrawLabel(label.text, World(m, label.position), s * 0.0005f, white, "Large", glm::vec4(0.0f), 0.0f, 0.0f);
  }

  // Points.
  const size_t n = m_points.size();
  const float r = BaseRadius(n);
  const float large = LargeRadius(n);
  const bool selected = m_selected.m_valid;
  const bool highlighted = selected || m_hovered[0].m_valid || m_hovered[1].m_valid;
  const glm::ivec4 grey(100, 100, 100, 100);
  // A slot that took a point of this build holds its handle: comparing
  // handles spares a key comparison per point and slot.
  auto marks = [](const VisualizationPoint& slot, const VisualizationPoint& point) {
    if (!slot.m_valid) return false;
    return slot.m_handle ? slot.m_handle == point.m_handle : slot.SamePoint(point);
  };
  // Every handle takes the box's rotation and scale (what SetTransform keeps
  // of M), and its own position.
  glm::mat4 rotation = m;
  rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  // An upper bound, since hidden points and those left out during a selection add no vertex.
  renderer->ReserveVertices(n);
  for (VisualizationPoint& point : m_points) {
    InteractivePoint* handle = point.m_handle.get();
    if (handle && !handle->enabled) continue;  // hidden: a value is missing
    float radius = r;
    glm::ivec4 color = point.m_color;
    if (highlighted) {
      const bool marked = marks(m_selected, point) || marks(m_hovered[0], point) || marks(m_hovered[1], point);
      // A selection leaves only the selected point drawn. Mere hovering keeps the others, in grey
      // and at a quarter of their radius.
      if (selected && !marked) continue;
      radius = marked ? large : r / 4.0f;
      if (!marked) color = grey;
    }
    const glm::vec3 world = World(m, point.m_position);
    renderer->AddVertex(world, radius, color);
    if (handle) {
      // The handle gets the large radius even when its sphere is small, which makes it easier to
      // hit: with 100 points the sphere has 0.002 and the handle 0.008.
      handle->radius = large;
      handle->m_rotation = rotation;
      handle->position = world;
    }
  }
  renderer->CommitSWCSpheres();

  // The labels of the hovered and selected points.
  const float raise = 0.1f / static_cast<float>(std::max<size_t>(n, 1));
  for (const VisualizationPoint* point : {&m_hovered[0], &m_hovered[1], &m_selected}) {
    if (!point->m_valid) continue;
    // Unlike the axis labels, the size is not multiplied by the box's scale, so these labels stay
    // the same size when the plot is made smaller or larger.
    DrawLabel(point->m_label, World(m, point->m_position), 0.0005f, glm::ivec4(200, 200, 0, 255), "ScaleBar",
              glm::vec4(0.0f, 0.0f, 0.0f, 1.0f), 0.00033333333f, raise);
  }
  engine.SetDPI(dpi.x, dpi.y);
}

}  // namespace MVD

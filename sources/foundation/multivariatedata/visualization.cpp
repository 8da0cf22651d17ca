#include "foundation/multivariatedata/visualization.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>

#include "core/core.h"
#include "interactiveobject/interactiveobject.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "statesync/worldstate.h"

namespace MVD {

namespace {

// The box takes a transform's mean axis length as its scale: a placement
// without one cannot be taken.
bool IsUsableTransform(const glm::mat4& m) {
  if (!::IsFinite(m)) return false;
  const float scale = (glm::length(glm::vec3(m[0])) + glm::length(glm::vec3(m[1])) + glm::length(glm::vec3(m[2]))) / 3.0f;
  return std::isfinite(scale) && scale > 0.0f;
}

bool SameBytes(const glm::mat4& a, const glm::mat4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

Visualization::Visualization(Core* core, const DataTable& table)
    : m_table(table), m_core(core), m_box(std::make_shared<InteractiveBox>()) {
  ResetAxisIndex();
  m_box->SetSize(glm::vec3(1.0f));
  m_box->SetOnGrab([this] { m_boxGrabbed = true; });
}

Visualization::~Visualization() {
  // The box may outlive the view in the scene.
  m_box->SetOnGrab(nullptr);
}

void Visualization::ResetAxisIndex() {
  const int columns = static_cast<int>(m_table.GetColumns().size());
  for (int i = 0; i < 4; ++i) m_axisIndex[i] = i < columns ? i : -1;
}

void Visualization::SetTable(const DataTable& table) {
  m_table = table;
  ResetAxisIndex();
}

void Visualization::SetAxis(int column, int slot) {
  if (slot < 0 || slot > 3 || column >= static_cast<int>(m_table.GetColumns().size())) return;
  m_axisIndex[slot] = std::max(column, -1);
  if (!m_shareAxisIndex) return;
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr) client->UpdateMVDAxisIndex(m_axisIndex);
}

void Visualization::SetVisible(bool visible) {
  m_visible = visible;
  m_box->enabled = visible;
}

void Visualization::Build() {
  Clear();
  m_points.clear();
  m_showColorLegend = true;
  const auto& columns = m_table.GetColumns();
  for (int slot = 0; slot < 4; ++slot) {
    const int index = m_axisIndex[slot];
    if (index < 0 || static_cast<size_t>(index) >= columns.size() || !columns[size_t(index)]) continue;
    const Column& column = *columns[size_t(index)];
    const float min = column.GetMin();
    const float max = column.GetMax();
    size_t a = 0;
    for (const std::string& key : column.GetKeys()) {
      if (a >= m_points.size()) {
        VisualizationPoint point;
        point.m_color = glm::ivec4(255, 30, 10, 255);
        point.m_key = key;
        point.m_valid = true;
        m_points.push_back(point);
      }
      VisualizationPoint& point = m_points[a++];
      const float v = column.GetNumber(key);
      if (slot < 3) {
        point.m_position[slot] = max == min ? 0.0f : (v - min) / (max - min);
      } else if (max == min) {
        point.m_color = glm::ivec4(255, 0, 0, 255);
      } else {
        const float d = (v - min) / (max - min) * 255.0f;
        point.m_color = glm::ivec4(static_cast<int>(std::max(0.0f, 255.0f - 2.0f * std::fabs(d))),
                                   static_cast<int>(std::max(0.0f, 255.0f - 2.0f * std::fabs(d - 255.0f))),
                                   static_cast<int>(std::max(0.0f, 255.0f - 2.0f * std::fabs(d - 127.5f))), 255);
      }
    }
    if (slot == 3 && m_customizeColors) m_showColorLegend = !m_customizeColors(column.GetName(), m_points);
  }
}

void Visualization::Clear() {
  m_hovered[0] = m_hovered[1] = m_selected = m_previousSelected = VisualizationPoint();
}

void Visualization::Refresh() {
  Clear();
  m_points.clear();
  for (const std::shared_ptr<Column>& column : m_table.GetColumns())
    if (column) column->Clear();
}

void Visualization::Update() {
  if (!m_visible) return;
  if (m_table.IsModified()) {
    Build();
    m_table.SetModified(false);
  }
  FollowSession();
}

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
    if (client) client->UpdateMVDTransform(m_box->GetTransform());
    if (!m_box->grabbed) m_boxGrabbed = false;
  } else if (!m_box->grabbed) {
    const glm::mat4 shared = world->Read<glm::mat4>(StateSync::WorldState::MVD_TRANSFORMATION);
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
  if (axes == glm::ivec4(0) || axes == m_axisIndex) return;
  if (IsUsableAxisIndex(axes)) {
    m_axisIndex = axes;
    Build();
  } else if (axes != m_refusedAxisIndex) {
    m_refusedAxisIndex = axes;
    LOG_WITH_POSITION(LOG_WARNING, "Shared scatter plot axes (%d, %d, %d, %d) refused: %zu columns.", axes.x, axes.y,
                      axes.z, axes.w, m_table.GetColumns().size());
  }
}

void Visualization::OnPointHoverStart(const VisualizationPoint& point, bool firstHand) {
  if (m_selected.m_valid) return;
  VisualizationPoint& slot = m_hovered[firstHand ? 0 : 1];
  slot = point;
  if (m_onPointHovered) m_onPointHovered(slot);
}

void Visualization::OnPointHoverEnd(bool firstHand) {
  if (m_selected.m_valid) return;
  m_previousSelected = m_hovered[firstHand ? 0 : 1] = VisualizationPoint();
  if (m_onPointHovered) m_onPointHovered(VisualizationPoint());
}

void Visualization::OnPointClick(const VisualizationPoint& point) {
  if (point.SamePoint(m_hovered[0]) || point.SamePoint(m_hovered[1]) || point.SamePoint(m_previousSelected)) {
    m_selected = point;
    m_hovered[0] = m_hovered[1] = m_previousSelected = VisualizationPoint();
  } else if (m_selected.m_valid) {
    m_previousSelected = m_selected;
    m_selected = VisualizationPoint();
  }
  if (m_onPointSelected) m_onPointSelected(m_selected);
}

}  // namespace MVD

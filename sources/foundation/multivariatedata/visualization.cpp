#include "foundation/multivariatedata/visualization.h"

#include <algorithm>
#include <cmath>

namespace MVD {

Visualization::Visualization(Core* core, const DataTable& table) : m_table(table), m_core(core) { ResetAxisIndex(); }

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
  if (!m_table.IsModified()) return;
  Build();
  m_table.SetModified(false);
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

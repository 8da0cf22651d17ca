// MVD::Visualization: one data table shown as a scatter plot. Up to three
// columns place the points on the x, y and z axes of a unit box and a fourth
// colours them. The owner learns of hovering and selection through
// callbacks and may colour the points itself. The plot sits in a grabbable
// unit box; its axis mapping and the box's placement are kept in step with
// the other users of a shared session.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/multivariatedata/datatable.h"

class Core;
class InteractiveBox;
class InteractivePoint;

namespace ProjectIO {
class DBAccessor;
}

namespace MVD {

// Kept as the world state's MVD source byte.
enum class DataSource : uint8_t { None = 0, Imported = 1, MaskStatistics = 2, AnnotatedMasks = 3 };

struct VisualizationPoint {
  glm::vec3 m_position{0.0f};
  glm::ivec4 m_color{0};
  // The point's handle in the object scene; disabled for a hidden point.
  std::shared_ptr<InteractivePoint> m_handle;
  std::string m_label;
  std::string m_key;
  bool m_valid = false;

  // Points are the same point when they stand for the same row.
  bool SamePoint(const VisualizationPoint& other) const { return m_valid == other.m_valid && m_key == other.m_key; }
};

class Visualization {
 public:
  using PointCallback = std::function<void(const VisualizationPoint&)>;
  // Gets the colour column's name and the points; true when it coloured them.
  using CustomizeColorsCallback = std::function<bool(const std::string&, std::vector<VisualizationPoint>&)>;

  Visualization(Core* core, const DataTable& table);
  ~Visualization();
  Visualization(const Visualization&) = delete;
  Visualization& operator=(const Visualization&) = delete;

  DataTable& GetTable() { return m_table; }
  // Shares the table's columns; the axes go back to their defaults.
  void SetTable(const DataTable& table);
  glm::ivec4 GetAxisIndex() const { return m_axisIndex; }
  // A slot outside 0..3 or a column index not below the column count is
  // ignored. Otherwise the whole axis index also goes to the session.
  void SetAxis(int column, int slot);
  // The axis index stored with the project; an all-zero one (nothing
  // stored) keeps the current index, and a column the table lacks takes
  // the slot's default. No rebuild.
  void LoadAxisIndex(const ProjectIO::DBAccessor& db);

  // The box the plot is drawn in; its transform places the plot.
  const std::shared_ptr<InteractiveBox>& GetInteractiveBox() const { return m_box; }
  bool IsVisible() const { return m_visible; }
  // Also lets the box be found in the scene or not; not shared.
  void SetVisible(bool visible);
  // The refresh flags of the menus of the first and the second hand.
  std::pair<bool, bool> GetMenuFlags() const { return {m_menuDirty[0], m_menuDirty[1]}; }
  void SetMenuFlags(bool first, bool second) {
    m_menuDirty[0] = first;
    m_menuDirty[1] = second;
  }

  // Points anew from the table's mapped columns, each with a handle in the
  // object scene's group "MVD". A point with a missing value on a mapped
  // axis or the colour is hidden: not drawn, its handle disabled.
  void Build();
  // Empties the scene's group "MVD" (every view's handles) and forgets the
  // hovered and selected points (no callback is told).
  void Clear();
  // Clear, no points, and every column emptied (names stay).
  void Refresh();
  // Once per frame for the session's current source, while visible:
  // rebuilds a table that changed since the last build, sends the box while
  // a hand moves it, and otherwise follows the box and the axis index the
  // session holds. Shared values that are out of range or not finite are
  // refused (logged once per value).
  void Update();

  const std::vector<VisualizationPoint>& GetPoints() const { return m_points; }
  bool GetShowColorLegend() const { return m_showColorLegend; }
  const VisualizationPoint& GetSelected() const { return m_selected; }
  const VisualizationPoint& GetHovered(bool firstHand) const { return m_hovered[firstHand ? 0 : 1]; }

  // Interaction, from the tools that drive the scene.
  void OnPointHoverStart(const VisualizationPoint& point, bool firstHand);
  void OnPointHoverEnd(bool firstHand);
  void OnPointClick(const VisualizationPoint& point);
  // The point got the last click and a later one landed elsewhere.
  void OnPointClickElsewhere();
  // Ends the hovering of every point the hand marks, then empties both slots.
  void OnBoxHoverEnd(bool firstHand);

  // One line per column: the name (starred in yellow when shown on a slot)
  // and the point's value.
  std::string BuildLabel(const VisualizationPoint& point) const;

  // A text drawn beside the plot, at a position in box coordinates.
  struct PlotLabel {
    std::string text;
    glm::vec3 position{0.0f};
  };
  // The labels of the x, y and z axes and, when the legend shows, of the
  // colour legend; what the drawing puts up as billboards.
  std::vector<PlotLabel> GetAxisLabels() const;
  std::vector<PlotLabel> GetLegendLabels() const;
  // Base and highlighted sphere radius for a plot of n points.
  static float BaseRadius(size_t n);
  static float LargeRadius(size_t n);

  void SetPointSelectedCallback(PointCallback callback) { m_onPointSelected = std::move(callback); }
  void SetPointHoveredCallback(PointCallback callback) { m_onPointHovered = std::move(callback); }
  void SetCustomizeColorsCallback(CustomizeColorsCallback callback) { m_customizeColors = std::move(callback); }

 private:
  void ResetAxisIndex();
  void FollowSession();
  bool IsUsableAxisIndex(const glm::ivec4& axes) const;
  void MakeHandles(const std::vector<bool>& hidden);
  void ReleaseHandles();
  // The point of the handle, or null when that handle is from an older build.
  VisualizationPoint* PointOf(size_t index, const InteractivePoint* handle);
  void Draw();
  void DrawLabel(const std::string& text, const glm::vec3& world, float size, const glm::ivec4& color,
                 const std::string& style, const glm::vec4& background, float raisePerPixel, float raise);

  DataTable m_table;
  std::vector<VisualizationPoint> m_points;
  VisualizationPoint m_hovered[2];
  VisualizationPoint m_selected;
  VisualizationPoint m_previousSelected;
  PointCallback m_onPointSelected;
  PointCallback m_onPointHovered;
  CustomizeColorsCallback m_customizeColors;
  Core* m_core = nullptr;
  bool m_visible = true;
  bool m_shareAxisIndex = true;
  bool m_showColorLegend = false;
  bool m_menuDirty[2] = {false, false};
  glm::ivec4 m_axisIndex{-1};
  std::shared_ptr<InteractiveBox> m_box;
  // Set when a hand grabs the box, cleared once it lets go.
  bool m_boxGrabbed = false;
  // The last shared values refused, so that each is logged once.
  glm::ivec4 m_refusedAxisIndex{0};
  glm::mat4 m_refusedTransform{0.0f};
};

}  // namespace MVD

// RayCaster: measures a sheet-like sample inside a box that the user places
// in the volume. The octree driver casts a square grid of parallel rays
// through the box (local +y to -y) and hands back an intensity profile per
// ray; the ray caster finds the top and bottom surface on every ray, builds
// meshes of them and measures thickness, porosity and gray-level sums, keeps
// each measured box as a numbered saved site with a report label, exports the
// sites as CSV with a screenshot, and follows the box of a shared session.
//
// The box is the cube [-1, 1]^3 of its own frame; its transform maps it into
// the volume's physical frame (voxel units, origin at the volume's centre).
// A transform of all zeros means no box.
//
// Threads: everything on the frame thread, except the screenshot task, which
// only writes the PNG and lowers the export flag (atomic).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class Core;
class GeometryRenderer;
class Raster;
class UserGeometrySync;
class VoxelProject;
namespace QX {
class Texture;
}

class RayCaster {
 public:
  struct SavedSite {
    float thickness = 0.0f;
    float bandGray = 0.0f;  // mean gray level of the inner band
    float porosity = 0.0f;
    double siteGraySum = 0.0;
    float area = 0.0f;
    double bandVoxelCount = 0.0;
    double bandGraySum = 0.0;
    glm::mat4 box{0.0f};
  };
  struct SiteLabel {
    glm::ivec2 size{0};
    std::shared_ptr<QX::Texture> texture;
    glm::mat4 box{0.0f};
  };
  // What the report of one site computes (before formatting).
  struct Report {
    std::string text;
    float basisWeight = 0.0f;
    float density = 0.0f;
    float capacity = 0.0f;
  };

  static constexpr int kMaxSamplesPerRay = 256;
  static constexpr int kMaxGridSize = 256;

  explicit RayCaster(Core* core = nullptr);
  ~RayCaster();
  RayCaster(const RayCaster&) = delete;
  RayCaster& operator=(const RayCaster&) = delete;

  // Intake of a ray-cast pass: per ray (row-major over the grid) and sample,
  // the value sum, an auxiliary value (unused) and the weight.
  void SetRayResults(const std::vector<std::vector<float>>& values, const std::vector<std::vector<float>>& auxiliary,
                     const std::vector<std::vector<float>>& weights);
  // Finds top and bottom on every ray and measures when a site has height.
  void FindSurfaces();
  // Smooths the surfaces, crops an enlarged box back, and measures the
  // thickness, gray levels and area of the sample (Core's current project).
  void Measure();

  void ComputeGridSize(const glm::vec3& voxelSize);
  glm::vec2 GetGridSize() const { return m_gridSize; }
  void SetGridSize(const glm::vec2& size) { m_gridSize = size; }
  float GetMaxSamplesPerRay() const { return float(kMaxSamplesPerRay); }
  glm::mat4 GetTransform() const { return m_boxTransform; }
  void SetTransform(const glm::mat4& transform) { m_boxTransform = transform; }
  void SetPendingTransform(bool pending, const glm::mat4& transform) {
    m_hasPendingTransform = pending;
    m_pendingTransform = transform;
  }
  bool HasPendingTransform() const { return m_hasPendingTransform; }
  glm::mat4 GetPendingTransform() const { return m_pendingTransform; }
  glm::vec2 GetThresholds() const { return {m_startFraction, m_endFraction}; }
  void SetThresholds(float start, float end);
  std::vector<glm::vec4> GetHistogram() const { return m_histogram; }
  glm::vec3 GetBoxDimensions() const;
  bool HasResults() const { return m_hasResults; }
  bool NeedsProcessing() const { return m_needsProcessing; }
  bool HasMeasurement() const { return m_hasMeasurement; }
  void SetHasMeasurement(bool has) { m_hasMeasurement = has; }
  bool GetSkipPreview() const { return m_skipPreview; }
  void SetSkipPreview(bool skip) { m_skipPreview = skip; }
  bool IsExporting() const { return m_exporting->load(); }
  void RequestExport();
  bool GetShowRays() const { return m_showRays; }
  void SetShowRays(bool show) { m_showRays = show; }
  // Slices 0-2 of the map, 3 no map.
  int GetMapMode() const { return m_mapMode; }
  void SetMapMode(int mode) { m_mapMode = mode; }
  std::array<uint8_t, 2> GetRefreshFlags() const { return m_refresh; }
  void SetRefreshFlags(const std::array<uint8_t, 2>& flags) { m_refresh = flags; }
  bool UsesMapTexture() const;
  // Uploads the current map slice to texture unit 5 and selects unit 0 again.
  void BindMapTexture();
  void Reset();

  // Saved sites and the report.
  void SaveSite();
  void ReportSite(const glm::mat4& box);
  void ExportSites();
  void DeleteSavedSites();
  void ClearReportLabels();

  // The per-frame step and the drawing.
  void Update(float dt);
  void DrawBox(const glm::mat4& box, UserGeometrySync* record = nullptr);
  void DrawRays();
  void DrawLabels(GeometryRenderer& renderer);
  void AddWireBox(GeometryRenderer& renderer, UserGeometrySync& record, const glm::mat4& box, float width);

  // Read-outs of the last measurement and of the sites.
  const std::vector<glm::vec3>& GetSites() const { return m_sites; }
  const std::vector<glm::vec2>& GetSiteCoords() const { return m_siteCoords; }
  const std::vector<std::vector<float>>& GetProfiles() const { return m_profiles; }
  const std::vector<float>& GetMeanProfile() const { return m_meanProfile; }
  int GetSamplesPerRay() const { return m_samplesPerRay; }
  float GetAverageThickness() const { return m_avgThickness; }
  double GetAverageBandGray() const { return m_avgBandGray; }
  double GetBandGraySum() const { return m_bandGraySum; }
  double GetBandVoxelCount() const { return m_bandVoxelCount; }
  float GetPorosity() const { return m_porosity; }
  double GetSiteGraySum() const { return m_siteGraySum; }
  float GetSiteArea() const { return m_siteArea; }
  glm::vec3 GetAverageNormal() const { return m_avgNormal; }
  // The level of detail the last measurement read its block at (0 = full).
  int GetMeasuredLevel() const { return m_measuredLevel; }
  const std::map<int, SavedSite>& GetSavedSites() const { return m_savedSites; }
  const std::vector<SiteLabel>& GetReportLabels() const { return m_reportLabels; }
  const std::vector<SiteLabel>& GetSiteNumberLabels() const { return m_siteNumberLabels; }
  const std::string& GetLastReport() const { return m_lastReport; }
  // The files of the last export (empty when it wrote none).
  const std::string& GetLastCsvPath() const { return m_lastCsvPath; }
  const std::string& GetLastPngPath() const { return m_lastPngPath; }

  // How long a shared measurement may draw before it gives up.
  static void SetSharedMeasureLimitMs(int milliseconds);

  // The file name of an export: the project name made one plain file-name
  // component, followed by the time stamp.
  static std::string ExportBaseName(const std::string& projectName, const std::string& stamp);
  // The CSV text of the saved sites (Latin-1 unit and superscript bytes).
  std::string SitesCsv(const std::string& projectName, const std::string& unit, const glm::vec3& voxelSize,
                       const glm::ivec3& dimensions, uint64_t grayTotal, float sampleWeight, bool useRatio,
                       float ratio) const;

 private:
  void SaveAndReport(const glm::mat4& box);
  void FollowSharedState(VoxelProject* project);
  void MeasureShared(VoxelProject* project);
  void PlaceAtLaunch(VoxelProject* project);
  bool IsSessionShared() const;
  void RebuildSiteCoords(size_t rayCount);

  Core* m_core = nullptr;
  std::array<uint8_t, 2> m_refresh{0, 0};
  float m_startFraction = 0.0f;
  float m_endFraction = 1.0f;
  std::vector<glm::vec4> m_histogram;
  std::vector<float> m_meanProfile;
  std::vector<std::vector<float>> m_profiles;
  std::vector<glm::vec3> m_sites;
  std::vector<glm::vec2> m_siteCoords;
  std::shared_ptr<Raster> m_mapRaster;
  bool m_hasMeasurement = false;
  // Shared with the screenshot task, which lowers it when the PNG is written.
  std::shared_ptr<std::atomic<bool>> m_exporting;
  std::shared_ptr<std::atomic<bool>> m_pngFailed;  // set by a screenshot task that failed
  bool m_exportServed = false;  // this request has been served once
  bool m_showRays = true;
  float m_avgThickness = 0.0f;
  double m_avgBandGray = 0.0;
  double m_bandGraySum = 0.0;
  double m_bandVoxelCount = 0.0;
  float m_porosity = 0.0f;
  double m_siteGraySum = 0.0;
  float m_siteArea = 0.0f;
  bool m_hasResults = false;
  bool m_needsProcessing = false;
  bool m_launchHandled = false;
  bool m_skipPreview = true;
  bool m_hasPendingTransform = false;
  glm::mat4 m_pendingTransform{1.0f};
  glm::vec3 m_avgNormal{0.0f};
  glm::mat4 m_boxTransform{0.0f};
  glm::vec2 m_gridSize{3.0f, 3.0f};
  int m_samplesPerRay = kMaxSamplesPerRay;
  unsigned int m_mapTexture = 0;
  int m_mapMode = 0;
  std::map<int, SavedSite> m_savedSites;
  std::vector<SiteLabel> m_reportLabels;
  std::vector<SiteLabel> m_siteNumberLabels;
  int m_nextSiteNumber = 0;
  int m_measuredLevel = 0;
  std::string m_lastReport;
  std::string m_lastCsvPath;
  std::string m_lastPngPath;
  glm::mat4 m_rejectedShared{0.0f};  // the last shared box refused, logged once
};

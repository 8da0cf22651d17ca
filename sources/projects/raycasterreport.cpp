// RayCaster: saved sites, their report labels and the CSV/PNG export.
#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <glm/vec4.hpp>

#include "capture/capturemanager.h"
#include "core/core.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/voxels/pngwriter.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/hud.h"

namespace fs = std::filesystem;

namespace {

const char* const kMicroMetreUtf8 = "\xCE\xBCm";
const char* const kMicroSignUtf8 = "\xC2\xB5m";

// The sign has two encodings, the Greek letter U+03BC and the micro sign U+00B5. Testing for one
// alone would leave projects with the other at factors of 1.
bool IsMicroMetre(const std::string& unit) { return unit == kMicroMetreUtf8 || unit == kMicroSignUtf8; }

// Voxel volume in cubic centimetres, thickness to micrometres, and the
// factor of the CSV's capacity column.
struct UnitFactors {
  double volume = 1.0;
  double thickness = 1.0;
  double csvThickness = 1.0;
};

// The volume factor is the cube of the unit's length in centimetres: 1 mm is 0.1 cm, which gives
// 0.001. A unit not listed, or an empty one, keeps the three factors at 1.
UnitFactors FactorsOf(const std::string& unit) {
  if (unit == "nm") return {1e-21, 0.001, 0.001};
  if (IsMicroMetre(unit)) return {1e-12, 1.0, 1.0};
  if (unit == "mm") return {0.001, 1000.0, 1000.0};
  if (unit == "cm") return {1.0, 10000.0, 10000.0};
  if (unit == "m") return {1e6, 1e6, 1e6};
  return {};
}

std::string Fixed(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

// Six significant digits, where Fixed gives six decimals: 0.00001234 prints as 1.234e-05 here and
// as 0.000012 there. The CSV uses this form, the label the other.
std::string General(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

// The unit as the CSV's Latin-1 text writes it.
std::string Latin1Unit(const std::string& unit) { return IsMicroMetre(unit) ? std::string("\xB5m") : unit; }

struct ProjectValues {
  std::string unit;
  glm::vec3 voxelSize{1.0f};
  glm::ivec3 dimensions{0};
  uint64_t grayTotal = 0;
  float sampleWeight = 0.0f;
  bool useRatio = false;
  float ratio = 0.0f;
};

// Read afresh for each report and export, so these use the weight and ratio set at that moment,
// not those from when a site was saved.
ProjectValues ReadProjectValues(ProjectIO::Project& store) {
  ProjectValues values;
  values.unit = store.GetVoxelUnit();
  values.voxelSize = store.GetVoxelSize();
  values.dimensions = store.GetProjectDimensionsInUnitVoxels();
  values.grayTotal = store.GetTotalGrayLevelEstimate(0);
  values.sampleWeight = store.GetSampleWeight();
  values.useRatio = store.GetUseDensityRatio();
  values.ratio = store.GetGrayLevelDensityRatio();
  return values;
}

}  // namespace

// ---- saved sites ---------------------------------------------------------------

void RayCaster::SaveSite() {
  // Both saving and rejecting clear the flag, so a second call without a new measurement adds no
  // duplicate.
  if (!m_hasMeasurement) return;
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  // Without a bound project this stays 0, which the test below rejects because the basis weight
  // divides by it.
  const uint64_t grayTotal = project && project->GetProject().IsBound()
                                 ? project->GetProject().GetTotalGrayLevelEstimate(0)
                                 : 0;
  const bool finite = std::isfinite(m_avgThickness) && std::isfinite(m_avgBandGray) && std::isfinite(m_porosity) &&
                      std::isfinite(m_siteGraySum) && std::isfinite(m_siteArea) && std::isfinite(m_bandGraySum);
  // A site of values that cannot be reported would only carry not-a-number
  // rows into the CSV.
  if (!finite || !(m_siteArea > 0.0f) || grayTotal == 0) {
    LOG_WITH_POSITION(LOG_WARNING,
                      "The ray caster's measurement was not saved: thickness %f, porosity %f, area %g, "
                      "sample gray-level total %" PRIu64 ".",
                      double(m_avgThickness), double(m_porosity), double(m_siteArea), grayTotal);
    m_hasMeasurement = false;
    return;
  }
  // Stored before Reset runs, so the site has its own copy of the values and the box.
  m_savedSites[m_nextSiteNumber] = SavedSite{m_avgThickness, float(m_avgBandGray), m_porosity, m_siteGraySum,
                                             m_siteArea,     m_bandVoxelCount,     m_bandGraySum, m_boxTransform};
  ++m_nextSiteNumber;
  m_hasMeasurement = false;
  Reset();
  m_refresh = {1, 1};
}

// Turns the latest measurement into a text and two labels. It reads the measurement members, not
// the saved site, so it has to run after SaveSite and before Measure fills them for another site.
// Each report adds one label to both lists, and the guard compares the first list's length with
// the number of saved sites.
void RayCaster::ReportSite(const glm::mat4& box) {
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  // Only a site that SaveSite has just stored gets a report.
  if (!project || !project->GetProject().IsBound() || m_savedSites.empty() ||
      m_reportLabels.size() >= m_savedSites.size())
    return;
  ProjectIO::Project& store = project->GetProject();
  const ProjectValues values = ReadProjectValues(store);
  const UnitFactors factors = FactorsOf(values.unit);
  const double voxelVolume =
      double(values.voxelSize.x) * double(values.voxelSize.y) * double(values.voxelSize.z) * factors.volume;
  const double thickness = double(m_avgThickness) * factors.thickness;
  const double dn = double(values.dimensions.x) * double(values.dimensions.y) * double(values.dimensions.z);
  const double g = double(values.grayTotal);
  double w = values.sampleWeight;
  const double bandVolume = voxelVolume * m_bandVoxelCount;
  const double bandMean = m_bandGraySum / m_bandVoxelCount;
  // w / g is the weight that one gray level carries: with 2 g over a total of 1,000,000, a band
  // with a gray sum of 5000 weighs 0.01 g.
  double bandWeight = w / g * m_bandGraySum;
  if (values.useRatio) {
    // The ratio is a density per gray level, so mean gray times ratio times volume is a weight.
    // The sample's weight is worked out the same way and replaces the one read from the project.
    const double ratio = values.ratio;
    bandWeight = bandMean * ratio * bandVolume;
    w = g / dn * ratio * (voxelVolume * dn);
  } else {
    // The band's sum and count cancel out and leave w / (g * voxelVolume), so apart from rounding
    // the sites of a project agree on it. A band without gray gives 0 / 0, which the test below
    // keeps out of the project.
    const double ratio = bandWeight / (bandMean * bandVolume);
    if (std::isfinite(ratio)) {
      store.SetGrayLevelDensityRatio(float(ratio));
    } else {
      LOG_WITH_POSITION(LOG_WARNING, "The gray-level density ratio of this site is not a number; it was not stored.");
    }
  }
  // Weight per gray level times gray per area: 2 g over 1,000,000 and a site sum of 5000 on 0.001
  // square metres give 10 grams per square metre.
  const double basisWeight = w / g * (m_siteGraySum / double(m_siteArea));
  // One micrometre over one square metre is one cubic centimetre, so no further factor is needed:
  // 25 micrometres at porosity 0.4 and 10 grams per square metre give 1 cc/g.
  const double capacity = thickness * double(m_porosity) / basisWeight;
  const double density = bandWeight / bandVolume;
  const bool known = !values.unit.empty();
  m_lastReport = "Average Thickness: " + Fixed(m_avgThickness) + " " + values.unit + "\n" +
                 "Basis Weight: " + Fixed(basisWeight) + " " + (known ? "g/m\xC2\xB2" : "g/unknown unit\xC2\xB2") +
                 "\n" + "Average Porosity: " + Fixed(m_porosity) + "\n" + "Volumetric Density: " + Fixed(density) +
                 " g/cc\n" + "Capacity: " + Fixed(capacity) + " " + (known ? "cc/g" : "unknown unit/g");

  TextEngine& engine = TextEngine::GetInstance();
  // The text engine is shared, so its resolution is put back at the end. Measuring and drawing the
  // labels must stay between the two SetDPI calls.
  const glm::ivec2 dpi = engine.GetDPI();
  engine.SetDPI(96, 96);
  LabelTextureFactory* factory = m_core->GetLabelTextureFactory();
  auto label = [&](const std::string& text, const char* style, bool convert) {
    const int index = engine.GetStyleIndex(style);
    SiteLabel made;
    made.size = engine.MeasureText(text, glm::ivec4(255), index);
    // Without a factory the label has no texture but is still added, which keeps the label count
    // in step with the saved sites.
    made.texture =
        factory ? factory->GetTexture(text, glm::vec4(255.0f), glm::vec4(0.0f), index, made.size, convert) : nullptr;
    made.box = box;
    return made;
  };
  m_reportLabels.push_back(label(m_lastReport, "Small", false));
  m_siteNumberLabels.push_back(label(std::to_string(m_siteNumberLabels.size() + 1), "Medium", true));
  engine.SetDPI(dpi.x, dpi.y);
}

void RayCaster::DeleteSavedSites() {
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr)
    client->UpdateRayCasterTransform(glm::mat4(1.0f));
  m_savedSites.clear();
  m_nextSiteNumber = 0;
  // The labels must go with the sites: left behind, they would make ReportSite's guard refuse the
  // next sites.
  ClearReportLabels();
}

void RayCaster::ClearReportLabels() {
  m_reportLabels.clear();
  m_siteNumberLabels.clear();
}

// ---- export --------------------------------------------------------------------

std::string RayCaster::ExportBaseName(const std::string& projectName, const std::string& stamp) {
  // One plain file-name component: letters, digits, blanks, '-', '_', '.'
  // and UTF-8 bytes stay; anything else (separators, control bytes) becomes
  // '_', and leading dots too, so ".." and hidden names cannot arise.
  std::string name;
  for (const char c : projectName.substr(0, 200)) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool kept = u >= 0x80 || std::isalnum(u) || c == ' ' || c == '-' || c == '_' || c == '.';
    name += kept ? c : '_';
  }
  // Stops at the first other character, so dots further in stay. "../a b" is ".._a b" after the
  // loop above and "___a b" after this one.
  for (char& c : name) {
    if (c != '.') break;
    c = '_';
  }
  return name + stamp;
}

std::string RayCaster::SitesCsv(const std::string& projectName, const std::string& unit, const glm::vec3& voxelSize,
                                const glm::ivec3& dimensions, uint64_t grayTotal, float sampleWeight, bool useRatio,
                                float ratio) const {
  std::string csv;
  if (unit.empty()) {
    csv = "Filename, Site Number, Basis Weight (g/unknown unit), Average Thickness (unknown Unit), Average Porosity, "
          "Volumetric Density (g/unknown unit), Capacity (unknown unit/g), , Average Gray Level, Gray Level Sum, "
          "Cross-Sectional Area (unknown Unit),Site Gray Level / Cross-Sectional Area, Sample Weight (g), Sample "
          "Gray Level Sum\n";
  } else {
    csv = "Filename, Site Number, Basis Weight (g/m\xB2), Average Thickness (" + Latin1Unit(unit) +
          "), Average Porosity, Volumetric Density (g/cc), Capacity (cc/g), , Average Gray Level, Site Gray Level "
          "Sum, Cross-Sectional Area (m\xB2), Site Gray Level / Cross-Sectional Area, Sample Weight (g), Sample Gray "
          "Level Sum\n";
  }
  const UnitFactors factors = FactorsOf(unit);
  const double voxelVolume = double(voxelSize.x) * double(voxelSize.y) * double(voxelSize.z) * factors.volume;
  const double dn = double(dimensions.x) * double(dimensions.y) * double(dimensions.z);
  const double g = double(grayTotal);
  int row = 0;
  // Works out the same formulas as ReportSite from the saved values, so a change to one belongs in
  // the other too. SaveSite has kept out sites with an empty band or no area, which would divide
  // by zero here.
  for (const auto& [number, site] : m_savedSites) {
    const double perArea = site.siteGraySum / double(site.area);
    const double bandVolume = voxelVolume * site.bandVoxelCount;
    double weight = sampleWeight, bandWeight = 0.0;
    if (useRatio) {
      weight = g / dn * double(ratio) * (dn * voxelVolume);
      bandWeight = site.bandGraySum / site.bandVoxelCount * double(ratio) * bandVolume;
    } else {
      bandWeight = double(sampleWeight) * (1.0 / g) * site.bandGraySum;
    }
    const double basisWeight = weight / g * perArea;
    // Rows are numbered by a counter from 1, not by the site's key. The fields must keep the
    // header's order, with the blank column after the capacity. The gray total is written in full,
    // as General would shorten 123456789 to 1.23457e+08.
    csv += projectName + ", " + std::to_string(++row) + ", " + General(basisWeight) + ", " +
           General(site.thickness) + ", " + General(site.porosity) + ", " + General(bandWeight / bandVolume) + ", " +
           General(factors.csvThickness * double(site.thickness) * double(site.porosity) / basisWeight) + ", , " +
           General(site.bandGray) + ", " + General(site.siteGraySum) + ", " + General(site.area) + ", " +
           General(perArea) + ", " + General(weight) + ", " + std::to_string(grayTotal) + "\n";
  }
  return csv;
}

// The CSV is written before this returns, while the picture follows when a capture arrives.
// m_exporting goes to false through an early failure, the branch without a capture, or the worker
// once its picture is done. Both paths are emptied first, so a failed run does not leave those of
// an earlier one.
void RayCaster::ExportSites() {
  m_lastCsvPath.clear();
  m_lastPngPath.clear();
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  HUD* hud = m_core ? m_core->GetHUD() : nullptr;
  auto fail = [&](const char* why) {
    LOG_WITH_POSITION(LOG_ERROR, "The ray caster's sites were not exported: %s.", why);
    if (hud) hud->ShowMessage("Export failed", 2000);
    m_exporting->store(false);
  };
  if (!project || !project->GetProject().IsBound()) return fail("no volume is open");

  // The files go into a private folder of their own under the documents.
  const fs::path documents = QX::Location::GetFolder(QX::Location::Documents);
  if (documents.empty()) return fail("the documents folder is not known");
  const fs::path folder = documents / "RayCaster";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) return fail("its folder cannot be made");
  ::chmod(folder.c_str(), 0700);
  const std::string base = ExportBaseName(project->GetProjectName(), QX::FileSystem::GenDateTimeSecStr());
  const fs::path csvPath = folder / (base + ".csv");
  const fs::path pngPath = folder / (base + ".png");
  if (csvPath.parent_path() != folder || pngPath.parent_path() != folder) return fail("its file name is not plain");

  // The screenshot: the next off-screen render, written by a worker.
  if (CaptureManager* capture = m_core->GetCaptureManager()) {
    // The callbacks hold the shared flags and a copy of the path rather than this object, so they
    // do not need the RayCaster to exist when the picture arrives.
    std::shared_ptr<std::atomic<bool>> exporting = m_exporting;
    std::shared_ptr<std::atomic<bool>> failed = m_pngFailed;
    const std::string png = pngPath.string();
    capture->SetReciever(std::make_shared<CallbackCaptureReceiver>(
        glm::ivec2(1024, 1024), false, [capture, exporting, failed, png](Raster picture) {
          capture->SetIsThumbnailCapture(false);
          TaskManager::GetInstance()->AddTask(new TaskManager::Task([picture, exporting, failed,
                                                                      png](std::function<void()>&) {
            // The off-screen picture's first row is the bottom line.
            const Raster upright = Resize(picture, glm::ivec2(1024, 1024)).MirrorY();
            // A failure is noted before exporting goes to false, so code that waits for the end
            // finds the result already set.
            if (!WritePngFile(upright, png)) failed->store(true);
            exporting->store(false);
          }));
        }));
    capture->SetIsThumbnailCapture(true);
    // Set before the file exists; m_pngFailed tells later if writing it failed.
    m_lastPngPath = pngPath.string();
  } else {
    LOG_WITH_POSITION(LOG_WARNING, "No screenshot of the ray caster's sites: the session has no capture.");
    m_exporting->store(false);
  }

  ProjectIO::Project& store = project->GetProject();
  const ProjectValues values = ReadProjectValues(store);
  const std::string csv = SitesCsv(project->GetProjectName(), values.unit, values.voxelSize, values.dimensions,
                                   values.grayTotal, values.sampleWeight, values.useRatio, values.ratio);
  if (SWCP::detail::ReplaceFileContent(csvPath.string(), csv) != SWCP::detail::WriteResult::Written) {
    LOG_WITH_POSITION(LOG_ERROR, "The CSV file %s could not be written.", csvPath.c_str());
    if (hud) hud->ShowMessage("CSV export failed", 2000);
    // m_exporting is left alone here, because the worker or the branch without a capture sees to
    // it and the picture may still be on its way.
    return;
  }
  m_lastCsvPath = csvPath.string();
  if (hud) hud->ShowMessage("Exported CSV", 2000);
}

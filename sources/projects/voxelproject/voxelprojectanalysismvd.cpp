// Mask statistics and the annotated data set as scatter plots whose points
// colour, highlight and select masks.
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "core/core.h"
#include <glm/gtc/matrix_transform.hpp>

#include "foundation/colorpalette/colorpalette.h"
#include "foundation/multivariatedata/mvdloader.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "statesync/worldstate.h"

namespace {

// The whole text as a decimal integer.
bool ParseMaskId(const std::string& text, int& id) {
  // Accepts only a complete match. "12" gives 12, while "12a", " 12", "+12" and an empty text all
  // fail. A failed call can still have written to id ("12a" leaves 12 there), so callers must use
  // the result and not id alone.
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id);
  return error == std::errc() && stop == end && !text.empty();
}

// Ids repeat the first 16 palette colours; the remainder keeps its sign.
glm::ivec4 MaskColor(int id) {
  // Subtracting 1 before the remainder and adding it back keeps the index in 1 to 16 for positive
  // ids: 16 stays 16 and 17 starts again at 1.
  const glm::vec3 c = GetPaletteColor((id - 1) % 16 + 1);
  return glm::ivec4(static_cast<int>(c.r), static_cast<int>(c.g), static_cast<int>(c.b), 0);
}

// "%f" without the process locale.
std::string Fixed(double value) {
  // The longest finite double needs a sign, 309 integer digits, a point and 6 decimals, 317
  // characters in all, so 400 are enough. The text has no terminating zero, which is why the
  // string is built from the range up to result.ptr.
  char text[400];
  const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
  return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("0.000000");
}

}  // namespace

// Gives 2 + 5 * channels names, so 12 for two channels. UpdateMaskMVD fills its rows by position
// in this same order, so a statistic added, removed or moved here must change there too.
std::vector<std::string> VoxelProject::MaskStatisticsColumnNames(int channels) {
  std::vector<std::string> names{"Mask ID", "Volume"};
  for (int ch = 1; ch <= channels; ++ch) {
    for (const char* statistic :
         {" Min Intensity", " Max Intensity", " Sum Intensity", " Mean Intensity", " Standard Deviation"}) {
      names.push_back("Ch. " + std::to_string(ch) + statistic);
    }
  }
  return names;
}

// Empties the views and takes their boxes out of the scene but leaves the map entries in place;
// InitMultivariateData clears the map afterwards. Boxes have to leave the scene while the views
// can still be reached through the map.
void VoxelProject::ReleaseMultivariateData() {
  ObjectScene* scene = GetCore() ? GetCore()->GetObjectScene() : nullptr;
  for (const auto& [source, view] : m_multivariateData) {
    if (!view) continue;
    view->Clear();
    if (scene) scene->RemoveObject(view->GetInteractiveBox(), "Default");
  }
}

// Rebuilds all views from the open project. The imported and annotated views exist only if a table
// with columns was loaded, so other methods must look them up and expect them to be missing. The
// statistics view is created in either case, with no rows yet.
void VoxelProject::InitMultivariateData() {
  ReleaseMultivariateData();
  m_multivariateData.clear();
  // The plots stand beside the volume.
  const glm::mat4 placement = glm::translate(glm::mat4(1.0f), glm::vec3(-2.5f, 0.0f, 0.5f));

  // The imported data set, shown as it is and as annotated masks.
  ProjectIO::DBAccessor db = m_project.GetDBAccessor();
  const std::string name = db.GetValueOrDefault(db.ExperimentKey("mvdName"), std::string());
  MVD::DataTable data;
  try {
    // A project without a stored name and a load that throws both leave data without columns, and
    // so end in the branch that announces source None.
    if (!name.empty()) data = MVD::Loader::LoadTable(db, name);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Multivariate data set %s not loaded: %s", name.c_str(), error.what());
  }
  MultiplayerClient* client = GetCore() ? GetCore()->GetMultiplayerClient() : nullptr;
  if (!data.GetColumns().empty()) {
    auto imported = std::make_shared<MVD::Visualization>(GetCore(), data);
    imported->GetInteractiveBox()->SetTransform(placement);
    imported->LoadAxisIndex(db);
    imported->Build();
    // Sent after the stored axis choice has been loaded, so the session receives the axes this
    // project was saved with.
    if (client) {
      client->UpdateMVDSource(static_cast<uint8_t>(MVD::DataSource::Imported));
      client->UpdateMVDTransform(imported->GetInteractiveBox()->GetTransform());
      client->UpdateMVDAxisIndex(imported->GetAxisIndex());
    }
    if (ObjectScene* scene = GetCore() ? GetCore()->GetObjectScene() : nullptr)
      scene->AddObject(imported->GetInteractiveBox(), "Default");
    m_multivariateData[MVD::DataSource::Imported] = imported;
    auto annotated = std::make_shared<MVD::Visualization>(GetCore(), data);
    annotated->Build();
    annotated->GetInteractiveBox()->SetTransform(placement);
    // The callbacks hold a bare this pointer, so the view must not fire them once the project is
    // gone.
    annotated->SetCustomizeColorsCallback([this](const std::string& scheme, std::vector<MVD::VisualizationPoint>& points) {
      return AnnotatedMaskScatterplotCustomizeColorsPointColors(scheme, points);
    });
    annotated->SetPointHoveredCallback([this](const MVD::VisualizationPoint& p) { AnnotatedMaskScatterplotPointHovered(p); });
    annotated->SetPointSelectedCallback([this](const MVD::VisualizationPoint& p) { AnnotatedMaskScatterplotPointSelected(p); });
    m_multivariateData[MVD::DataSource::AnnotatedMasks] = annotated;
  } else if (client) {
    client->UpdateMVDSource(static_cast<uint8_t>(MVD::DataSource::None));
  }

  // UpdateMaskMVD clamps the channel count the same way. Both must agree, or the rows would not
  // have as many values as the table has columns.
  const int channels = std::clamp(static_cast<int>(m_project.GetChannelCount()), 1, kMaxChannels);
  std::vector<std::shared_ptr<MVD::Column>> columns;
  for (const std::string& name : MaskStatisticsColumnNames(channels)) {
    columns.push_back(std::make_shared<MVD::FloatColumn>(name));
  }
  auto statistics = std::make_shared<MVD::Visualization>(GetCore(), MVD::DataTable("Mask Statistics", columns));
  statistics->GetInteractiveBox()->SetTransform(placement);
  statistics->SetCustomizeColorsCallback([this](const std::string& scheme, std::vector<MVD::VisualizationPoint>& points) {
    return MaskScatterplotCustomizeColorsPointColors(scheme, points);
  });
  statistics->SetPointHoveredCallback([this](const MVD::VisualizationPoint& p) { MaskScatterplotPointHovered(p); });
  statistics->SetPointSelectedCallback([this](const MVD::VisualizationPoint& p) { MaskScatterplotPointSelected(p); });
  m_multivariateData[MVD::DataSource::MaskStatistics] = statistics;
  // Masks still queued from an earlier set-up must not be measured into the new table.
  m_maskStatisticsStack.clear();
}

// The source comes from the shared world state, not from a member, so whoever writes that state
// decides which plot is active here.
MVD::DataSource VoxelProject::GetCurrentMultivariateDataSource() const {
  const StateSync::WorldState* world = GetCore() ? GetCore()->GetWorldState() : nullptr;
  if (!world || !world->HasFixedBlock()) return MVD::DataSource::None;
  const uint8_t source = world->Read<uint8_t>(StateSync::WorldState::MVD_SOURCE);
  // The byte is checked before the cast: 7, for example, reads as None.
  return source <= 3 ? static_cast<MVD::DataSource>(source) : MVD::DataSource::None;
}

void VoxelProject::UpdateMultivariateData() {
  const MVD::DataSource source = GetCurrentMultivariateDataSource();
  if (source == MVD::DataSource::None) return;
  // Only the view of the current source is updated; the others keep their state until the source
  // changes.
  const auto view = m_multivariateData.find(source);
  if (view != m_multivariateData.end() && view->second) view->second->Update();
}

bool VoxelProject::IsMaskPresent(int id) const {
  const std::vector<uint16_t> tags = m_octree.GetMaskedTags();
  // Zero means "no mask" throughout these methods. The sign test also keeps a negative id from
  // matching after the cast, where -1 would become 65535.
  return id > 0 && std::find(tags.begin(), tags.end(), static_cast<uint16_t>(id)) != tags.end();
}

// The name of the annotated table's first column, which holds the mask ids. It doubles as the name
// of the colour scheme that colours points by mask. An empty result means there is no such table
// or column.
std::string VoxelProject::GetFirstDataSetColumnName() const {
  const auto view = m_multivariateData.find(MVD::DataSource::AnnotatedMasks);
  if (view == m_multivariateData.end() || !view->second) return "";
  const auto& columns = view->second->GetTable().GetColumns();
  return columns.empty() || !columns[0] ? "" : columns[0]->GetName();
}

void VoxelProject::CreateStackForMaskMVD() {
  switch (GetCurrentMultivariateDataSource()) {
    case MVD::DataSource::MaskStatistics:
      // Only queues the masks. RunMaskStatisticsPass measures them one at a time, and a new
      // request replaces whatever was left of the last one.
      m_maskStatisticsStack = m_octree.GetMaskedTags();
      break;
    case MVD::DataSource::AnnotatedMasks:
      if (const auto view = m_multivariateData.find(MVD::DataSource::AnnotatedMasks);
          view != m_multivariateData.end() && view->second) {
        view->second->SetTable(view->second->GetTable());
        view->second->Build();
      }
      break;
    default:
      break;
  }
}

// Turns one mask's histogram into one row of the statistics table. The histogram has a bin for
// each intensity from 0 to 255, and each component of a bin belongs to one channel.
void VoxelProject::UpdateMaskMVD(uint16_t maskID, const std::vector<glm::vec4>& histogram) {
  const auto view = m_multivariateData.find(MVD::DataSource::MaskStatistics);
  if (view == m_multivariateData.end() || !view->second) return;
  constexpr size_t kBins = 256;
  // The loops below index all 256 bins without a further check, so any other size has to stop
  // here.
  if (histogram.size() != kBins) {
    LOG_WITH_POSITION(LOG_WARNING, "Statistics of mask %u skipped: %zu histogram bins instead of %zu.", maskID,
                      histogram.size(), kBins);
    return;
  }
  const ROIManager* roi = GetROIManager();
  const glm::vec3 extent = roi ? roi->GetROIDimensions() : glm::vec3(1.0f);
  // Factor from bin values to counts. In a region of 100 x 100 x 50 it is 500000, so a bin of
  // 0.002 counts as 1000. Without a region manager it is 1 and the bins are used as they are.
  const double v = static_cast<double>(extent.x) * extent.y * extent.z;
  const glm::vec4 means = m_octree.GetAverageIntensities();
  const int channels = std::clamp(static_cast<int>(m_project.GetChannelCount()), 1, kMaxChannels);

  std::vector<std::string> row{std::to_string(maskID), Fixed(m_octree.GetMaskedVolumeByID(maskID))};
  for (int ch = 0; ch < channels; ++ch) {
    // The limits start reversed so that the first filled bin replaces both. A channel with no
    // filled bin keeps them and stores 255 as minimum and 0 as maximum.
    int minimum = 255;
    int maximum = 0;
    double sum = 0.0;
    double count = 0.0;
    for (size_t k = 0; k < kBins; ++k) {
      const double n = static_cast<double>(histogram[k][ch]) * v;
      if (n > 0.0) {
        minimum = std::min(minimum, static_cast<int>(k));
        maximum = std::max(maximum, static_cast<int>(k));
      }
      // With 10 counts at intensity 5 and 20 at intensity 8, sum becomes 210 and count 30.
      sum += n * static_cast<double>(k);
      count += n;
    }
    // The mean comes from the driver rather than from sum / count, and the deviation below is
    // measured around this value.
    const double mean = means[ch];
    double squares = 0.0;
    for (size_t k = 0; k < kBins; ++k) {
      const double d = static_cast<double>(k) - mean;
      squares += static_cast<double>(histogram[k][ch]) * v * d * d;
    }
    // Sample deviation, dividing by count - 1. For the counts above and a mean of 7, squares is 10
    // * 4 + 20 * 1 = 60, and the root of 60 / 29 is about 1.44. A count of 1 or less gives 0,
    // which avoids a division by zero or a negative root.
    const double deviation = count > 1.0 ? std::sqrt(squares / (count - 1.0)) : 0.0;
    // The order must follow MaskStatisticsColumnNames.
    for (double value : {double(minimum), double(maximum), sum, mean, deviation}) row.push_back(Fixed(value));
  }
  try {
    // The mask id as text is both the row's key and its first value. The key later comes back as
    // m_key of the plotted point, where ParseMaskId reads it.
    view->second->GetTable().AddRow(row[0], row);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Statistics of mask %u not stored: %s", maskID, error.what());
    return;
  }
  // The queue is already empty when the last mask's row arrives, because a mask is popped before
  // it is measured. The plot is therefore built once per batch and not after each row.
  if (m_maskStatisticsStack.empty()) view->second->Build();
}

// Does one step per call and has to be called repeatedly. With masks 1, 2 and 5 queued, three
// steps measure 5, 2 and 1, and a fourth restores the edited mask.
void VoxelProject::RunMaskStatisticsPass() {
  // A request the driver has not served yet still measures its own mask:
  // changing the mask now would give its row to another id.
  if (m_octree.GetIsHistogramPending()) return;
  if (!m_maskStatisticsStack.empty()) {
    // The mask must be set before the histogram is requested, since the request measures the mask
    // that is current.
    m_octree.SetMaskID(m_maskStatisticsStack.back());
    m_maskStatisticsStack.pop_back();
    m_octree.SetCreateHistogram(true, 0, true);
    // Remembers that the driver's mask was changed, so the restoring step runs once after the
    // batch and not on every idle call.
    m_maskStatisticsPassPending = true;
  } else if (m_maskStatisticsPassPending) {
    // Back to the mask being edited.
    const ROIManager* roi = GetROIManager();
    m_octree.SetMaskID(roi ? roi->GetMaskID() : 0);
    CreateHistogram();
    m_maskStatisticsPassPending = false;
  }
}

void VoxelProject::SaveAnnotationMVDAxisIndex() {
  const auto view = m_multivariateData.find(MVD::DataSource::Imported);
  if (view == m_multivariateData.end() || !view->second || m_project.GetStatus() != ProjectIO::PS_VALID) return;
  // Four little-endian int32, as the view reads them back.
  const glm::ivec4 axes = view->second->GetAxisIndex();
  const int32_t values[4] = {axes.x, axes.y, axes.z, axes.w};
  ProjectIO::DBAccessor db = m_project.GetDBAccessor();
  // The length is passed explicitly because the 16 bytes are binary: a small axis index contains
  // zero bytes, at which a plain C string would end.
  db.Put(db.ExperimentKey("mvdAxisIndex").c_str(), reinterpret_cast<const char*>(values), sizeof(values));
}

bool VoxelProject::MaskScatterplotCustomizeColorsPointColors(const std::string& scheme,
                                                             std::vector<MVD::VisualizationPoint>& points) {
  // Returning false tells the view that this scheme was not handled; the points are left
  // untouched.
  if (scheme != "Mask ID") return false;
  size_t invalid = 0;
  for (MVD::VisualizationPoint& point : points) {
    int id = 0;
    if (ParseMaskId(point.m_key, id)) {
      point.m_color = MaskColor(id);
    } else {
      // A point whose key is no number keeps the colour it came with.
      ++invalid;
    }
  }
  // One line for the whole plot, however many points are bad.
  if (invalid) LOG_WITH_POSITION(LOG_ERROR, "Invalid mask scatterplot point (%zu of %zu)", invalid, points.size());
  return true;
}

bool VoxelProject::AnnotatedMaskScatterplotCustomizeColorsPointColors(const std::string& scheme,
                                                                      std::vector<MVD::VisualizationPoint>& points) {
  const std::string first = GetFirstDataSetColumnName();
  // The test for an empty name matters: without it an empty scheme would match when there is no
  // annotated table.
  if (first.empty() || scheme != first) return false;
  for (MVD::VisualizationPoint& point : points) {
    const int id = MaskOfPoint(point, true);
    // The imported table can name masks the volume does not contain. Their points get all zeros
    // instead of a palette colour.
    point.m_color = IsMaskPresent(id) ? MaskColor(id) : glm::ivec4(0);
  }
  return true;
}

// Finds the mask behind a point, with 0 for none. In the statistics plot the point's key is the
// mask id; in the annotated plot the key names a row whose first column holds the id.
int VoxelProject::MaskOfPoint(const MVD::VisualizationPoint& point, bool annotated) {
  int id = 0;
  if (!annotated) {
    // Resets id because a failed parse may have left the leading digits in it.
    if (!ParseMaskId(point.m_key, id)) id = 0;
    return id;
  }
  const auto view = m_multivariateData.find(MVD::DataSource::AnnotatedMasks);
  if (view == m_multivariateData.end() || !view->second) return 0;
  const auto& columns = view->second->GetTable().GetColumns();
  if (columns.empty() || !columns[0]) return 0;
  try {
    return columns[0]->GetValueAsInt(point.m_key);
  } catch (const std::exception&) {
    return 0;
  }
}

// Sets the renderer's highlight and returns the value it was given, which in overlapping mode is a
// bit and not an id. Callers may only compare it with 0. Without a renderer it returns 0, so a
// selection stops as well.
int VoxelProject::MaskScatterplotPointSelectedOrHovered(const MVD::VisualizationPoint& point) {
  if (!m_dvr) return 0;
  int m = MaskOfPoint(point, false);
  // Mask 1 becomes 1, mask 3 becomes 4. Zero is left out because 0 - 1 wraps around and would turn
  // "no mask" into bit 31.
  if (m_dvr->GetOverlapMasks() && m != 0) m = static_cast<int>(1u << ((static_cast<unsigned>(m) - 1u) & 31u));
  // Zero is passed on too, so a point without a mask replaces the previous highlight.
  m_dvr->SetSelectedMaskID(static_cast<uint16_t>(m));
  return m;
}

int VoxelProject::AnnotatedMaskScatterplotPointSelectedOrHovered(const MVD::VisualizationPoint& point) {
  if (!m_dvr) return 0;
  int m = MaskOfPoint(point, true);
  if (m_dvr->GetOverlapMasks() && m != 0) m = static_cast<int>(1u << ((static_cast<unsigned>(m) - 1u) & 31u));
  m_dvr->SetSelectedMaskID(static_cast<uint16_t>(m));
  return m;
}

void VoxelProject::MaskScatterplotPointHovered(const MVD::VisualizationPoint& point) {
  // The result is dropped: hovering changes the highlight but neither the selected mask nor the
  // histogram.
  MaskScatterplotPointSelectedOrHovered(point);
}

void VoxelProject::AnnotatedMaskScatterplotPointHovered(const MVD::VisualizationPoint& point) {
  AnnotatedMaskScatterplotPointSelectedOrHovered(point);
}

// The highlight takes the mask's bit in overlapping mode; the selection
// always takes the mask id itself.
void VoxelProject::MaskScatterplotPointSelected(const MVD::VisualizationPoint& point) {
  if (MaskScatterplotPointSelectedOrHovered(point) == 0) return;
  const int id = MaskOfPoint(point, false);
  SelectMask(static_cast<uint16_t>(id));
  // A mask can have a row in the table and yet no volume now; then there is nothing to measure and
  // the empty histogram is shown.
  if (m_octree.GetMaskedVolumeByID(id) > 0.0f) {
    CreateHistogram();
  } else {
    ShowEmptyHistogram();
  }
  CalculateColoc();
}

void VoxelProject::AnnotatedMaskScatterplotPointSelected(const MVD::VisualizationPoint& point) {
  if (AnnotatedMaskScatterplotPointSelectedOrHovered(point) == 0) return;
  const int id = MaskOfPoint(point, true);
  // The highlight has already been set at this point. Only the selection and the calculations are
  // withheld when the volume has no such mask.
  if (!IsMaskPresent(id)) return;
  SelectMask(static_cast<uint16_t>(id));
  CreateHistogram();
  CalculateColoc();
}

// LabelManager: the text labels of one opened project. The project offers a
// list of label texts ("labels::<any name>" records, each a string); the
// user places one of them at a position with a size factor, and the placed
// labels are drawn as textured billboards while "showLabels" is on.
//
// A placed label is stored under "labelInstancesScaled::" + its name, the
// name being text + "%f_%f_%f_scale:%f" of its voxel position and scale, and
// holds three float32 (voxel units), the text as a string and a float32
// scale. Loading converts the older "labelInstances::" form (no scale) once,
// in one write (a label whose new key holds a label already keeps its older
// record), and drops labels whose text the project no longer offers. Texts are kept
// with line feeds as the text engine's "<n>" and no carriage returns; each
// is rendered once into a texture cache.
//
// Records that cannot be read are skipped with a log line; a key longer than
// a record key may be is refused, never cut; removal deletes the label's
// exact key. Stores and deletes are skipped while "demoMode" is on or the
// session client is connected or recording; the list and the session change
// in every case. A received shared list is taken whole or not at all.
//
// Threads: the frame thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "projectfileio/dbaccessor.h"

class BaseProject;
class Core;
class GeometryRenderer;
class ITransformation;
class LabelTextureFactory;
class MultiplayerClient;
namespace QX {
class Texture;
}

class LabelManager {
 public:
  using PlacedLabelInfo = Annotation::PlacedLabelInfo;

  // A rendered text and its size in pixels.
  struct LabelTexture {
    std::shared_ptr<QX::Texture> texture;
    glm::ivec2 size{0};
  };

  // The size factor older records (stored without one) are given.
  static constexpr float kOlderLabelScale = 0.0005f;
  // Labels this close to a point (scene units) or closer can be picked.
  static constexpr float kPickDistance = 0.1f;

  explicit LabelManager(Core* core) : m_core(core) {}

  // Takes the accessor and loads the texts and the placed labels.
  void InjectDB(ProjectIO::DBAccessor accessor);

  // The index of text among the offered texts, adding it (prepared, and
  // stored as a "labels:: " record when stores are allowed, so that labels
  // placed with it are kept on loading) when it is not offered yet; -1 for an
  // empty text.
  int OfferText(const std::string& text);
  // Places text number index at position (project coordinates); nothing
  // without texts or with an index outside them.
  void AddLabel(int index, const glm::vec3& position, float scale);
  // Removes the first label at exactly the position of label, and its
  // record: the key it was loaded from or stored under.
  void RemoveLabel(const PlacedLabelInfo& label);
  void ClearLabels();
  // The nearest label closer than kPickDistance to point (scene
  // coordinates); an empty text when there is none.
  PlacedLabelInfo FindNearestLabel(const glm::vec3& point, const ITransformation* transformation) const;

  std::vector<PlacedLabelInfo> GetPlacedLabels() const { return m_placedLabels; }
  const std::vector<std::string>& GetLabelTexts() const { return m_labelTexts; }
  // The rendered form of text number index; empty without texts.
  LabelTexture GetLabelTexture(int index);
  // Cycling through the texts; 0 without texts.
  int GetNextLabelIndex(int index) const;
  int GetPreviousLabelIndex(int index) const;

  // Once per frame: follows a received shared state, then draws.
  void Update(BaseProject* project, GeometryRenderer* renderer, LabelTextureFactory* factory);
  // Stores the shared state as the current key frame of the world-state
  // track when key frames are active.
  void UpdateKeyFrame();

 private:
  MultiplayerClient* Client() const;
  void Publish();
  // Renders text (already prepared) and appends it to the texts and the cache.
  void AddText(const std::string& text, LabelTextureFactory* factory);
  void LoadTexts(LabelTextureFactory* factory);
  void ConvertOlder();
  void LoadPlaced();
  void FollowSharedState();

  ProjectIO::DBAccessor m_db;
  Core* m_core = nullptr;
  std::vector<PlacedLabelInfo> m_placedLabels;
  // Beside each placed label, the record name ("labelInstancesScaled::"
  // ...) it was loaded from or stored under; empty when it has no record.
  std::vector<std::string> m_placedNames;
  std::vector<std::string> m_labelTexts;
  std::map<std::string, LabelTexture> m_textureCache;
};

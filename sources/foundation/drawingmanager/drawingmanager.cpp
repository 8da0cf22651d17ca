/*
 * Holds brush strokes in one list per user slot, saves the list of slot 0 and turns all lists into
 * line strips for drawing. Locally finished strokes enter through AddStroke; strokes of other
 * users are assembled from the single shared node per slot that FollowSharedNodes reads on each
 * Update. BuildGeometry then appends one vertex list, index list and brush mode per stroke, and
 * DrawStrokes draws them. Geometry piles up until ClearGeometry is called, so that call belongs
 * between two Updates; it keeps the buffers for the next build.
 */
#include "foundation/drawingmanager/drawingmanager.h"

#include <epoxy/gl.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "platform/glcontext.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "statesync/worldstate.h"

namespace {

// Grows `lists` to `count` lists, taking emptied ones from `spares` first.
// Spares keep their last contents, so a list refilled to the same length is
// overwritten in place rather than zeroed and written again; `clear` empties
// a list taken for appending.
template <typename T>
void GrowTo(std::vector<std::vector<T>>& lists, std::vector<std::vector<T>>& spares, size_t count,
            bool clear = true) {
  // Lists already in place keep their contents, which AddVertex needs when it appends to the open
  // stroke. Only those taken from the spares are emptied.
  while (lists.size() < count) {
    if (spares.empty()) {
      lists.emplace_back();
    } else {
      lists.push_back(std::move(spares.back()));
      spares.pop_back();
      if (clear) lists.back().clear();
    }
  }
}

// Empties `lists` into `spares`, keeping at most 32 MiB of their memory.
template <typename T>
void KeepAsSpares(std::vector<std::vector<T>>& lists, std::vector<std::vector<T>>& spares) {
  // Counts capacity, not size, since that is the memory really held. The first list that would
  // pass the limit ends the loop, and it and the rest are freed: with 20 MiB already spare and
  // lists of 8, 6 and 1 MiB, only the 8 is kept.
  constexpr size_t kKeptBytes = size_t(32) << 20;
  size_t kept = 0;
  for (const std::vector<T>& list : spares) kept += list.capacity() * sizeof(T);
  for (std::vector<T>& list : lists) {
    kept += list.capacity() * sizeof(T);
    if (kept > kKeptBytes) break;
    spares.push_back(std::move(list));
  }
  lists.clear();
}

// Colour components keep their low byte and are not clamped, so 256 becomes 0.
DrawingManager::BrushVertex MakeVertex(const glm::vec3& position, float width, const glm::ivec3& color,
                                       const glm::vec3& normal) {
  DrawingManager::BrushVertex v;
  std::memcpy(v.position, &position[0], sizeof(v.position));
  v.width = width;
  std::memcpy(v.normal, &normal[0], sizeof(v.normal));
  v.color[0] = static_cast<uint8_t>(color.r & 0xFF);
  v.color[1] = static_cast<uint8_t>(color.g & 0xFF);
  v.color[2] = static_cast<uint8_t>(color.b & 0xFF);
  v.color[3] = 255;
  return v;
}

// The model matrix's columns held for a loop over many points.
struct ModelColumns {
  explicit ModelColumns(const glm::mat4& model) {
#if defined(__SSE2__)
    // Unaligned loads, because a glm matrix need not start on a 16-byte boundary.
    for (int i = 0; i < 4; ++i) c[i] = _mm_loadu_ps(&model[i][0]);
#else
    for (int i = 0; i < 4; ++i) c[i] = model[i];
#endif
  }
#if defined(__SSE2__)
  __m128 c[4];
#else
  glm::vec4 c[4];
#endif
};

// One stroke point placed by the model matrix: the position with the w
// column, the brush normal by the upper 3 x 3 part only; the width scaled,
// colour components cut to bytes, alpha 255. Every frame runs this over every
// point, so it stays in vector registers where the machine has them.
inline void TransformNode(const Annotation::DrawingNode& p, const ModelColumns& m, float scale,
                          DrawingManager::BrushVertex* out) {
#if defined(__SSE2__)
  static_assert(offsetof(Annotation::DrawingNode, normal) == 12 && offsetof(Annotation::DrawingNode, color) == 24 &&
                    offsetof(Annotation::DrawingNode, width) == 36,
                "the loads below read position, normal, colour and width in place");
  static_assert(offsetof(DrawingManager::BrushVertex, width) == 12 && offsetof(DrawingManager::BrushVertex, color) == 28,
                "a vertex is two 16-byte halves: position and width, normal and colour");
  const __m128 a = _mm_loadu_ps(&p.position.x);  // px py pz nx
  const __m128 b = _mm_loadu_ps(&p.normal.y);    // ny nz r g
  // Each shuffle constant copies one lane into all four: 0x00 the first, 0x55 the second, 0xAA the
  // third, 0xFF the fourth. The sum is x, y and z times their columns, plus the last column
  // unscaled, as for a point with w = 1.
  __m128 position = _mm_add_ps(
      _mm_add_ps(_mm_mul_ps(m.c[0], _mm_shuffle_ps(a, a, 0x00)), _mm_mul_ps(m.c[1], _mm_shuffle_ps(a, a, 0x55))),
      _mm_add_ps(_mm_mul_ps(m.c[2], _mm_shuffle_ps(a, a, 0xAA)), m.c[3]));
  // The x of the normal sits in the last lane of a, its y and z in the first two of b. The last
  // column is left out so that moving the model does not change the normal; the result is not
  // brought back to unit length.
  __m128 normal =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(m.c[0], _mm_shuffle_ps(a, a, 0xFF)), _mm_mul_ps(m.c[1], _mm_shuffle_ps(b, b, 0x00))),
                 _mm_mul_ps(m.c[2], _mm_shuffle_ps(b, b, 0x55)));
  // This load also takes in the width after r, g and b; its byte is masked off below and replaced
  // by alpha. Masking to 0..255 first means the two packing steps cannot saturate.
  const __m128i rgb = _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(&p.color.r)), _mm_set1_epi32(0xFF));
  // The colour (255,127,0) gives the bytes FF 7F 00, which with alpha form 0xFF007FFF, red being
  // the lowest byte as the vertex layout needs.
  const uint32_t packed = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(rgb, rgb), rgb)));
  const __m128 rgba = _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>((packed & 0x00FFFFFFu) | 0xFF000000u)));
  // Lane 3 of each half is replaced in registers, so each half is one store.
  const __m128 width = _mm_set1_ps(scale * p.width);
  // The inner shuffle yields z, z, width, width; the outer one takes x and y from the position,
  // then z and the width from that. The next line puts the colour behind the normal in the same
  // manner.
  position = _mm_shuffle_ps(position, _mm_shuffle_ps(position, width, _MM_SHUFFLE(0, 0, 2, 2)), _MM_SHUFFLE(2, 0, 1, 0));
  normal = _mm_shuffle_ps(normal, _mm_shuffle_ps(normal, rgba, _MM_SHUFFLE(0, 0, 2, 2)), _MM_SHUFFLE(2, 0, 1, 0));
  float* halves = reinterpret_cast<float*>(out);
  _mm_storeu_ps(halves, position);
  _mm_storeu_ps(halves + 4, normal);
#else
  // Must give the same vertex as the vector branch, so a change to one has to be made in both.
  const glm::vec4 position = m.c[0] * p.position.x + m.c[1] * p.position.y + m.c[2] * p.position.z + m.c[3];
  const glm::vec4 normal = m.c[0] * p.normal.x + m.c[1] * p.normal.y + m.c[2] * p.normal.z;
  std::memcpy(out->position, &position[0], sizeof(out->position));
  std::memcpy(out->normal, &normal[0], sizeof(out->normal));
  out->width = scale * p.width;
  out->color[0] = static_cast<uint8_t>(static_cast<int>(p.color.r) & 0xFF);
  out->color[1] = static_cast<uint8_t>(static_cast<int>(p.color.g) & 0xFF);
  out->color[2] = static_cast<uint8_t>(static_cast<int>(p.color.b) & 0xFF);
  out->color[3] = 255;
#endif
}

// All strokes lie in one value under this key, so each store rewrites the whole list.
constexpr const char* kRecordKey = "drawings";

// The drawings' own colours (not the shared annotation colours); the last
// one is the eraser.
constexpr int kColorTable[DrawingManager::kColorCount][3] = {
    {255, 0, 15}, {255, 127, 0}, {255, 240, 15}, {0, 240, 15}, {0, 255, 255}, {0, 0, 255}, {139, 0, 139}, {255, 255, 255}};

// Reads the stored strokes; a stroke whose points run past the bytes ends
// the read and is dropped (logged), the strokes before it stay.
DrawingManager::StrokeList ReadStrokes(const std::string& bytes) {
  DrawingManager::StrokeList strokes;
  QX::FileHandle file(new MemoryFileNoCopy(bytes.data(), bytes.size()), std::string());
  QX::Serialiser reader(file, false, true);
  int32_t strokeCount = 0;
  try {
    reader.Read(strokeCount);
    // Thrown so that a damaged count is logged like a short read; the loop alone would silently
    // give no strokes.
    if (strokeCount < 0) throw std::runtime_error("negative stroke count");
    for (int32_t s = 0; s < strokeCount; ++s) {
      DrawingManager::Stroke stroke;
      reader.Read(stroke);
      // Reached only when the stroke was read whole, so the list never holds a partial one.
      strokes.push_back(std::move(stroke));
    }
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored drawings end early (%s); %zu of %d strokes are kept", error.what(),
                      strokes.size(), strokeCount);
  }
  return strokes;
}

// Writes the list in one call, while ReadStrokes takes it apart as an int32 count followed by the
// strokes, so that damage near the end costs only the strokes from there on. The two must stay in
// step.
std::string WriteStrokes(const DrawingManager::StrokeList& strokes) {
  auto* memory = new MemoryFileAppenable();
  QX::FileHandle file(memory, std::string());
  QX::Serialiser writer(file, true, false);
  writer.Write(strokes);
  // The bytes are copied into the string before the local handle goes out of scope.
  return std::string(memory->GetPointerConst(), memory->GetSize());
}

// Width, colour and stroke identifier are not compared; a new position or action is what makes a
// shared node new.
bool SamePlace(const DrawingManager::DrawingNode& a, const DrawingManager::DrawingNode& b) {
  return a.position == b.position && a.action == b.action;
}

}  // namespace

DrawingManager::DrawingManager(Core* core)
    : m_core(core), m_userStrokes(kUserSlots), m_lastNodes(kUserSlots) {
  for (const auto& c : kColorTable) m_colors.emplace_back(c[0], c[1], c[2]);
  // Without a GL context the strokes can still be edited and stored. The shader and textures stay
  // absent, which DrawStrokes and GetColorTexture both check for.
  if (!Platform::HasCurrentGLContext()) return;
  m_shader = QX::ShaderManager::GetInstance().GetShader("FlatLitBrush.fs", "FlatLitBrush.vs", "FlatLitBrush.gs");
  for (const glm::ivec3& c : m_colors) {
    std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
    texture->Bind(0);
    const uint8_t texel[4] = {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b), 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    texture->Unbind();
    m_colorTextures.push_back(std::move(texture));
  }
}

DrawingManager::~DrawingManager() = default;

MultiplayerClient* DrawingManager::Client() const { return m_core ? m_core->GetMultiplayerClient() : nullptr; }

bool DrawingManager::ClientActive() const {
  const MultiplayerClient* client = Client();
  return client && client->IsActiveState();
}

// Any identifier outside 0..kUserSlots - 1, including the -1 of a user without a session, falls
// back to slot 0, so the result can be used as an index unchecked.
int DrawingManager::OwnSlot() const {
  const MultiplayerClient* client = Client();
  const int id = client ? client->GetUserId() : -1;
  return id >= 0 && id < kUserSlots ? id : 0;
}

DrawingManager::StrokeList& DrawingManager::GetStrokes() { return m_userStrokes[static_cast<size_t>(OwnSlot())]; }

// Saves slot 0 only, and nothing while the client is active, so strokes made in a session do not
// replace the stored drawing. An empty list is written too; that is how a clear or a last undo
// reaches the database.
void DrawingManager::Store() {
  if (ClientActive()) return;
  const auto key = Annotation::FullKey(m_db, kRecordKey);
  if (!key) return;
  m_db.Put(key->c_str(), WriteStrokes(m_userStrokes[0]));
}

// Action 3 makes ApplyNode empty the sender's list on the receiving side.
void DrawingManager::SendClear() {
  if (MultiplayerClient* client = Client()) {
    DrawingNode clear;
    clear.action = 3;
    client->UpdateDrawingPoints(clear);
  }
}

void DrawingManager::InjectDB(ProjectIO::DBAccessor db) {
  m_db = std::move(db);
  const MultiplayerClient* client = Client();
  // In a session only this user's own strokes are dropped, and the others are told; their lists
  // belong to them. Outside one, every slot is emptied.
  if (client && client->GetUserId() != -1) {
    GetStrokes().clear();
    SendClear();
  } else {
    for (StrokeList& list : m_userStrokes) list.clear();
  }
  // Strokes held for redo came from the previous database and must not be brought into the new
  // one.
  m_undone.clear();
  const auto key = Annotation::FullKey(m_db, kRecordKey);
  std::string bytes;
  if (key && m_db.Get(key->c_str(), bytes)) m_userStrokes[0] = ReadStrokes(bytes);
}

// While connected the stroke goes to the user's own slot and is not stored. In any other state it
// goes to slot 0, and Store decides whether it may be written.
void DrawingManager::AddStroke(const Stroke& stroke) {
  const MultiplayerClient* client = Client();
  if (client && client->GetState() == MultiplayerClient::Connected) {
    // The points already went to the session while they were drawn.
    GetStrokes().push_back(stroke);
    return;
  }
  m_userStrokes[0].push_back(stroke);
  Store();
}

// The index counts within the user's own list. One out of range is logged and changes nothing.
void DrawingManager::DeleteStroke(int index) {
  StrokeList& own = GetStrokes();
  if (index < 0 || static_cast<size_t>(index) >= own.size()) {
    LOG_WITH_POSITION(LOG_WARNING, "There is no stroke %d to delete (%zu strokes)", index, own.size());
    return;
  }
  own.erase(own.begin() + index);
  Store();
}

void DrawingManager::Clear(bool keepStored) {
  const MultiplayerClient* client = Client();
  if (client && client->GetUserId() != -1) {
    GetStrokes().clear();
    SendClear();
    return;
  }
  // Copied before the lists are emptied, so that Undo can bring the strokes back. Whatever was
  // held for redo before is replaced.
  m_undone = m_userStrokes[0];
  for (StrokeList& list : m_userStrokes) list.clear();
  if (!keepStored) Store();
}

// With strokes A and B, one call leaves A and holds B for Redo. After Clear the list is empty and
// both are held, so one call returns A and B together in their order.
void DrawingManager::Undo() {
  StrokeList& local = m_userStrokes[0];
  if (!local.empty()) {
    m_undone.push_back(std::move(local.back()));
    local.pop_back();
  } else if (!m_undone.empty()) {
    // Brings back everything a clear took away.
    local = std::move(m_undone);
    // A vector that was moved from has unspecified contents, so it is emptied explicitly before
    // its next use.
    m_undone.clear();
  }
  Store();
}

void DrawingManager::Redo() {
  StrokeList& local = m_userStrokes[0];
  // While the list has strokes, they come back one per call, the last undone first; an empty list
  // takes all held ones at once. With nothing held the list stays as it is and is only stored
  // again.
  if (!local.empty() || m_undone.empty()) {
    if (!m_undone.empty()) {
      local.push_back(std::move(m_undone.back()));
      m_undone.pop_back();
    }
  } else {
    local = std::move(m_undone);
    m_undone.clear();
  }
  Store();
}

// Steps past either end wrap round: kColorCount gives 0 and -1 gives the last entry, the eraser.
// Larger overshoots land on the same two entries.
void DrawingManager::SetColorIndex(int index, bool hand) {
  if (index >= kColorCount) index = 0;
  if (index < 0) index = kColorCount - 1;
  m_colorIndex[Hand(hand)] = index;
}

// Unlike SetColorIndex, an index out of range on either side gives the first colour.
glm::ivec3 DrawingManager::GetTableColor(int index) {
  if (index < 0 || index >= kColorCount) index = 0;
  return glm::ivec3(kColorTable[index][0], kColorTable[index][1], kColorTable[index][2]);
}

glm::ivec3 DrawingManager::GetColor(bool hand) const { return GetTableColor(m_colorIndex[Hand(hand)]); }

std::shared_ptr<QX::Texture> DrawingManager::GetColorTexture(bool hand) const {
  const int index = m_colorIndex[Hand(hand)];
  // Also true for every index when no textures were made, so callers must expect null.
  if (index < 0 || static_cast<size_t>(index) >= m_colorTextures.size()) return nullptr;
  return m_colorTextures[static_cast<size_t>(index)];
}

// One byte per hand: the first sets 0x001, the second 0x100, both together 0x101.
uint16_t DrawingManager::GetRefreshFlags() const {
  return static_cast<uint16_t>((m_refresh[0] ? 1u : 0u) | (m_refresh[1] ? 0x100u : 0u));
}

// Any set bit in a byte counts, so 0x0200 raises only the second flag and is read back as 0x0100.
void DrawingManager::SetRefreshFlags(uint16_t flags) {
  m_refresh[0] = (flags & 0xFFu) != 0;
  m_refresh[1] = (flags >> 8) != 0;
}

void DrawingManager::Update(float /*dt*/) {
  // Without a project the strokes have nothing to belong to and are dropped from memory; the
  // stored ones stay. The return also protects the calls below, which use m_core unchecked.
  if (!m_core || !m_core->GetCurrentProject()) {
    for (StrokeList& list : m_userStrokes) list.clear();
    return;
  }
  FollowSharedNodes();
  BuildGeometry();
}

// The shared state holds one current node per user slot, not whole strokes. Each new node is
// applied once to that user's list, during a live session or while a narration plays.
void DrawingManager::FollowSharedNodes() {
  const MultiplayerClient* client = Client();
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  const bool playing = narration && narration->GetState() == NarrationPlayer::Playing;
  StateSync::WorldState* world = m_core->GetWorldState();
  if ((!connected && !playing) || !world) return;

  std::vector<DrawingNode> nodes;
  try {
    world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::DRAWING_POINTS, nodes);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The shared drawing nodes are unreadable (%s); they are ignored", error.what());
    return;
  }
  const int user = client ? client->GetUserId() : -1;
  const uint32_t slots = client ? client->GetClientSlots() : 0;
  const size_t count = std::min(nodes.size(), static_cast<size_t>(kUserSlots));
  for (size_t k = 0; k < count; ++k) {
    const DrawingNode& node = nodes[k];
    DrawingNode& last = m_lastNodes[k];
    // The state is read on every Update, so a node seen before must be skipped or its point would
    // be added again each frame. Action 0 is passed over without being remembered.
    if (SamePlace(node, last) || node.action == 0) continue;
    // Remembered before the checks below, so an unusable node is logged once and not on every
    // frame.
    last = node;
    // The user's own points are added locally by AddStroke and would otherwise appear twice.
    if (static_cast<int>(k) == user) continue;
    // Bit k of the mask stands for slot k, so slot 3 is tested with 8. The mask applies only to a
    // live connection; a narration plays its nodes without it.
    if (connected && (slots & (1u << k)) == 0) continue;
    if (!Annotation::IsUsableDrawingNode(node)) {
      LOG_WITH_POSITION(LOG_WARNING, "The shared drawing node of user slot %zu is not usable (action %d); it is ignored",
                        k, node.action);
      continue;
    }
    ApplyNode(static_cast<int>(k), node);
  }
}

void DrawingManager::ApplyNode(int slot, const DrawingNode& node) {
  StrokeList& list = m_userStrokes[static_cast<size_t>(slot)];
  switch (node.action) {
    case 1:
      // A new stroke starts when the identifier changes: nodes with 5, 5 and 6 give a stroke of
      // two points and one of one. The two empty tests must come first, as back() on an empty list
      // is undefined.
      if (list.empty() || list.back().empty() || list.back().back().strokeId != node.strokeId) {
        list.push_back(Stroke{node});
      } else {
        list.back().push_back(node);
      }
      break;
    case 2:
      // Erases whole strokes, not single points: one point nearer than the node's width is enough.
      // The comparison is strict, so a width of 0 removes nothing.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&node](const Stroke& stroke) {
                                  return std::any_of(stroke.begin(), stroke.end(), [&node](const DrawingNode& p) {
                                    return glm::distance(p.position, node.position) < node.width;
                                  });
                                }),
                 list.end());
      break;
    case 3:
      list.clear();
      break;
    default:
      break;
  }
}

// Places every point by the project's corrected transform and multiplies the widths by its scale
// separately. Without a placement the points are taken as they are.
void DrawingManager::BuildGeometry() {
  VoxelProject* project = m_core->GetCurrentProject();
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  const glm::mat4 model = placement ? placement->GetCorrectedTransform() : glm::mat4(1.0f);
  const float scale = placement ? placement->GetScale() : 1.0f;
  const ModelColumns columns(model);
  for (const StrokeList& list : m_userStrokes) {
    for (const Stroke& stroke : list) {
      if (stroke.empty()) continue;
      const size_t index = static_cast<size_t>(m_strokeCount);
      // The old contents are left in because the resize and the loops below overwrite every
      // element.
      GrowTo(m_vertexLists, m_spareVertexLists, index + 1, false);
      GrowTo(m_indexLists, m_spareIndexLists, index + 1, false);
      // One list per stroke, overwritten in place: a frame rebuilds every point.
      std::vector<BrushVertex>& vertices = m_vertexLists[index];
      vertices.resize(stroke.size());
      BrushVertex* out = vertices.data();
      for (const DrawingNode& p : stroke) TransformNode(p, columns, scale, out++);
      std::vector<uint32_t>& indices = m_indexLists[index];
      indices.resize(stroke.size());
      // The strip runs through the points in order, so the indices are just 0, 1, 2 and so on,
      // starting anew for each stroke because each has its own vertex list.
      std::iota(indices.begin(), indices.end(), 0u);
      ++m_strokeCount;
      // The first point decides for the whole stroke. Adding exactly one mode per stroke keeps the
      // three lists aligned for DrawStrokes.
      AddBrushMode(stroke.front().brushMode);
    }
  }
}

// Appends to the open stroke, the one at index m_strokeCount. BuildIndices closes it, after which
// the next vertex starts another; the caller adds the brush mode itself.
void DrawingManager::AddVertex(const glm::vec3& position, float width, const glm::ivec3& color,
                               const glm::vec3& normal) {
  GrowTo(m_vertexLists, m_spareVertexLists, static_cast<size_t>(m_strokeCount) + 1);
  m_vertexLists[static_cast<size_t>(m_strokeCount)].push_back(MakeVertex(position, width, color, normal));
}

void DrawingManager::BuildIndices() {
  // No vertex was added since the last stroke was closed, so there is nothing to index.
  if (m_vertexLists.size() <= static_cast<size_t>(m_strokeCount)) return;
  GrowTo(m_indexLists, m_spareIndexLists, static_cast<size_t>(m_strokeCount) + 1);
  const size_t n = m_vertexLists[static_cast<size_t>(m_strokeCount)].size();
  std::vector<uint32_t>& indices = m_indexLists[static_cast<size_t>(m_strokeCount)];
  indices.reserve(indices.size() + n);
  for (size_t i = 0; i < n; ++i) indices.push_back(static_cast<uint32_t>(i));
  ++m_strokeCount;
}

void DrawingManager::AddBrushMode(int mode) { m_brushModes.push_back(mode); }

// Resets all three lists and the count together, since a stroke is found by the same index in
// each.
void DrawingManager::ClearGeometry() {
  KeepAsSpares(m_vertexLists, m_spareVertexLists);
  KeepAsSpares(m_indexLists, m_spareIndexLists);
  m_brushModes.clear();
  m_strokeCount = 0;
}

// BuildGeometry has already applied the model matrix to the vertices, so the identity is passed
// here.
void DrawingManager::Draw(const QX::Camera& camera) { DrawStrokes(camera, glm::mat4(1.0f)); }

void DrawingManager::DrawStrokes(const QX::Camera& camera, const glm::mat4& model) {
  glDepthFunc(GL_LESS);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDepthMask(GL_TRUE);
  // With a buffer bound, GL would read the pointers passed below as offsets into it.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  glDepthFunc(GL_LEQUAL);

  const glm::mat4& view = camera.GetViewMatrix();
  const glm::mat4& projection = camera.GetProjectionMatrix();
  const glm::mat4 wv = view * model;
  const glm::mat4 wvp = projection * wv;
  const glm::mat4 vp = projection * view;
  // The last column of the inverse view matrix is the camera's position in the world.
  const glm::vec4 eye(glm::vec3(camera.GetInverseViewMatrix()[3]), 1.0f);

  // Vertices come from client memory, which only the default vertex array takes.
  GLint previousArray = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousArray);
  bool arrayUnbound = false;

  // A stroke lacking its indices or its brush mode, such as one still open, is left out.
  const size_t strokes = std::min({m_vertexLists.size(), m_indexLists.size(), m_brushModes.size()});
  for (size_t j = 0; j < strokes; ++j) {
    const std::vector<uint32_t>& indices = m_indexLists[j];
    const std::vector<BrushVertex>& vertices = m_vertexLists[j];
    if (indices.size() < 2 || !m_shader || !m_shader->IsLinked()) continue;
    // Done on the first stroke that is really drawn, so a call with nothing to draw leaves the
    // binding alone.
    if (!arrayUnbound) {
      glBindVertexArray(0);
      arrayUnbound = true;
    }
    m_shader->Use();
    using namespace QX::OptionalUniform;
    SetMat4(*m_shader, "u_WVP", wvp);
    SetMat4(*m_shader, "u_WV", wv);
    SetMat4(*m_shader, "u_VP", vp);
    SetMat4(*m_shader, "u_P", projection);
    SetVec3(*m_shader, "u_sunDirection", glm::vec3(1.0f, 0.0f, 1.0f));
    SetVec3(*m_shader, "u_sunLuminance", glm::vec3(0.5f));
    SetVec3(*m_shader, "u_skyLuminance", glm::vec3(0.8f));
    SetVec4(*m_shader, "u_eyePosition", eye);
    SetInt(*m_shader, "u_brushMode", m_brushModes[j]);
    SetInt(*m_shader, "u_smoothing", 8);
    // A strip with adjacency of n vertices has n - 3 segments, so this is the index of the last
    // one: 10 vertices give 7 segments, numbered 0 to 6.
    SetInt(*m_shader, "u_lastPoint", static_cast<int>(vertices.size()) - 4);

    const GLint pos = m_shader->GetAttribute(QX::Shader::A_POS).location;
    const GLint weight = m_shader->GetAttribute(QX::Shader::A_WEIGHT).location;
    const GLint normal = m_shader->GetAttribute(QX::Shader::A_NORMAL).location;
    const GLint color = m_shader->GetAttribute(QX::Shader::A_COLOR).location;
    const char* base = reinterpret_cast<const char*>(vertices.data());
    const GLsizei stride = sizeof(BrushVertex);
    auto attribute = [&](GLint location, GLint size, GLenum type, size_t offset) {
      // The location is negative when the shader does not use the attribute, and GL accepts no
      // such index.
      if (location < 0) return;
      glEnableVertexAttribArray(static_cast<GLuint>(location));
      // Normalisation is off, so the colour bytes reach the shader as 0 to 255, not as 0 to 1.
      glVertexAttribPointer(static_cast<GLuint>(location), size, type, GL_FALSE, stride, base + offset);
    };
    attribute(pos, 3, GL_FLOAT, offsetof(BrushVertex, position));
    attribute(weight, 1, GL_FLOAT, offsetof(BrushVertex, width));
    attribute(normal, 3, GL_FLOAT, offsetof(BrushVertex, normal));
    attribute(color, 4, GL_UNSIGNED_BYTE, offsetof(BrushVertex, color));

    glDrawElements(GL_LINE_STRIP_ADJACENCY, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_INT, indices.data());

    // The arrays must not stay enabled: their pointers lead into vectors that may be refilled or
    // freed before the next draw by other code.
    for (const GLint location : {pos, weight, normal, color}) {
      if (location >= 0) glDisableVertexAttribArray(static_cast<GLuint>(location));
    }
    QX::FrameStatistics::Get().AddDrawCall();
    QX::FrameStatistics::Get().AddTriangles(static_cast<int>(indices.size() / 2));
  }
  // Restores the caller's vertex array. Of the other state, face culling is switched on again
  // below, while blending, depth testing and sRGB output stay enabled.
  if (arrayUnbound) glBindVertexArray(static_cast<GLuint>(previousArray));
  glEnable(GL_CULL_FACE);
}

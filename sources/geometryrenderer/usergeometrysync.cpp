/*
 * Turns vertices into text and back, so that geometry drawn by one user can be redrawn by others.
 * A record is eight comma-separated fields closed by ";", and a group is a run of records followed
 * by a one-letter tag and ":". On the way out, Record gathers uncommitted vertices into m_text,
 * which SendUserGeometry hands over and empties. On the way in, ApplyPeerGeometry picks the slots
 * to draw and ParseInto splits each text into groups, which are added to the renderer and
 * committed one at a time. Recording has to come before the local commit, since only vertices past
 * the last commit are read.
 */
#include "geometryrenderer/usergeometrysync.h"

#include <charconv>
#include <cmath>

#include <glm/geometric.hpp>

#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxassert.h"
#include "statesync/worldstate.h"

namespace {

// Longest "%.3f" of a float: 39 integer digits, sign, point and 3 decimals.
constexpr size_t kFloatChars = 48;

// "%.3f" as printf writes it in the C locale. A float times 1000 is exact in
// a double, and rounding that to the nearest integer (ties to even, as
// printf) gives the three decimals; huge and non-finite values take the
// library's slower path.
char* PutFloat(char* out, float value) {
  const double scaled = static_cast<double>(value) * 1000.0;
  // Written as a negated "less than" so that NaN also takes this branch. Below 9.0e15 each whole
  // number is exact in a double, so the integer arithmetic that follows loses nothing.
  if (!(std::fabs(scaled) < 9.0e15)) {
    return std::to_chars(out, out + kFloatChars, value, std::chars_format::fixed, 3).ptr;
  }
  // The sign is taken from the value rather than the rounded number, so -0.0001 gives "-0.000" as
  // printf does.
  if (std::signbit(value)) *out++ = '-';
  // A tie goes to the even neighbour under the default rounding mode: 0.0625 scales to 62.5,
  // becomes 62 and prints as "0.062".
  const uint64_t thousandths = static_cast<uint64_t>(std::fabs(std::nearbyint(scaled)));
  out = std::to_chars(out, out + kFloatChars, thousandths / 1000).ptr;
  const unsigned fraction = static_cast<unsigned>(thousandths % 1000);
  out[0] = '.';
  out[1] = static_cast<char>('0' + fraction / 100);
  out[2] = static_cast<char>('0' + fraction / 10 % 10);
  out[3] = static_cast<char>('0' + fraction % 10);
  return out + 4;
}

char* PutByte(char* out, uint8_t value) { return std::to_chars(out, out + 3, static_cast<unsigned>(value)).ptr; }

// One vertex record: exactly eight fields separated by ",", four finite
// floats and four colour bytes, read in one pass. False for anything else.
bool ParseRecord(std::string_view record, glm::vec3& position, float& size, glm::ivec4& color) {
  // Color is filled in as the fields are read, so after a false return it may hold part of a bad
  // record; position and size are set only on success.
  const char* p = record.data();
  const char* const end = p + record.size();
  float floats[4];
  for (int field = 0; field < 8; ++field) {
    std::from_chars_result result;
    if (field < 4) {
      result = std::from_chars(p, end, floats[field]);
      // from_chars accepts "inf" and "nan" as valid floats, so the finite check has to be
      // separate. Numbers out of a float's range are already reported through ec.
      if (result.ec != std::errc() || !std::isfinite(floats[field])) return false;
    } else {
      int value = -1;
      result = std::from_chars(p, end, value);
      if (result.ec != std::errc() || value < 0 || value > 255) return false;
      color[field - 4] = value;
    }
    p = result.ptr;
    if (field < 7) {
      if (p == end || *p != ',') return false;
      ++p;
    }
  }
  // Anything after the eighth field, such as a ninth field or a trailing space, rejects the
  // record.
  if (p != end) return false;
  position = glm::vec3(floats[0], floats[1], floats[2]);
  size = floats[3];
  return true;
}

// Commits the group as its tag says; false for an unknown tag.
bool CommitGroup(std::string_view tag, GeometryRenderer& renderer) {
  if (tag.size() != 1) return false;
  switch (tag[0]) {
    case UserGeometrySync::kLineTag: renderer.CommitLineStrip(); return true;
    case UserGeometrySync::kPointTag: renderer.CommitPoints(); return true;
    case UserGeometrySync::kCylinderTag: renderer.CommitCylinderStrip(); return true;
    case UserGeometrySync::kSphereTag: renderer.CommitSWCSpheres(); return true;
    default: return false;
  }
}

void ParseGroup(std::string_view group, GeometryRenderer& renderer, UserGeometrySync::ParseResult& result) {
  // The tag is what follows the last ";": "1,2,3,0.5,255,0,0,255;l" is one record with tag "l". A
  // group without ";" is all tag and adds no vertices.
  const size_t lastSemicolon = group.rfind(';');
  const std::string_view tag = lastSemicolon == std::string_view::npos ? group : group.substr(lastSemicolon + 1);
  const size_t before = renderer.GetVertices().size();
  size_t added = 0;
  if (lastSemicolon != std::string_view::npos) {
    const std::string_view records = group.substr(0, lastSemicolon);
    size_t start = 0;
    while (true) {
      const size_t semicolon = records.find(';', start);
      const std::string_view record = records.substr(
          start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
      glm::vec3 position;
      float size = 0.0f;
      glm::ivec4 color;
      if (!ParseRecord(record, position, size, color)) {
        // The rest of the group is skipped; what it added so far stays.
        if (result.badRecords++ == 0) {
          LOG_WITH_POSITION(LOG_ERROR, "Bad vertex while parsing user geometry string.");
        }
        break;
      }
      // The limit covers the whole text, not one group: with 99,999 vertices committed, a group of
      // three adds one and counts two as dropped. Later records are still parsed, so a bad one is
      // still noticed.
      if (result.vertices + added < UserGeometrySync::kMaxPeerVertices) {
        renderer.AddVertex(position, size, color);
        ++added;
      } else {
        ++result.dropped;
      }
      if (semicolon == std::string_view::npos) break;
      start = semicolon + 1;
    }
  }
  if (CommitGroup(tag, renderer)) {
    result.vertices += added;
  } else {
    // Left pending, a peer's vertices would join the next local commit.
    renderer.DropVerticesFrom(before);
    result.dropped += added;
  }
}

}  // namespace

void UserGeometrySync::AppendRecords(const GeometryRenderer::Vertex* vertices, size_t count, std::string& text) {
  // Room for the longest record, so the writes below need no bounds checks: four floats of at most
  // 44 characters, four colour values of at most 3 digits and 8 separators make 196 of the 216
  // bytes.
  char record[4 * kFloatChars + 4 * 4 + 8];
  for (size_t i = 0; i < count; ++i) {
    const GeometryRenderer::Vertex& vertex = vertices[i];
    char* out = record;
    for (int axis = 0; axis < 3; ++axis) {
      out = PutFloat(out, vertex.position[axis]);
      *out++ = ',';
    }
    out = PutFloat(out, vertex.size);
    for (int channel = 0; channel < 4; ++channel) {
      *out++ = ',';
      out = PutByte(out, vertex.color[channel]);
    }
    *out++ = ';';
    text.append(record, static_cast<size_t>(out - record));
  }
}

UserGeometrySync::ParseResult UserGeometrySync::ParseInto(std::string_view text, GeometryRenderer& renderer) {
  ParseResult result;
  if (text.size() > kMaxPeerTextBytes) {
    LOG_WITH_POSITION(LOG_ERROR, "User geometry text of %zu bytes is over the limit of %zu; ignored.", text.size(),
                      kMaxPeerTextBytes);
    result.tooLong = true;
    return result;
  }
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    ParseGroup(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start), renderer,
               result);
    // Recorded text ends in ":", so the last group is usually empty; its empty tag commits nothing
    // and there are no vertices to drop.
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return result;
}

bool UserGeometrySync::IsSlotApplied(int slot, int ownSlot, uint32_t clientSlots, bool replayingNarration) {
  // The range check comes first because shifting by a negative slot would be undefined.
  if (slot < 0 || slot >= StateSync::WorldState::kUserSlots) return false;
  if (replayingNarration && slot == 0) return true;
  // With own slot 1 and clientSlots binary 1011, slots 0 and 3 are applied: 1 is the user's own
  // and 2 is unoccupied.
  return slot != ownSlot && ((clientSlots >> slot) & 1u) != 0;
}

void UserGeometrySync::Record(char tag) {
  // The vertices go in before the tag because the parser reads the tag from the end of the group.
  // With nothing pending, the tag and ":" are still written.
  AppendVertexText();
  m_text.push_back(tag);
  m_text.push_back(':');
}

void UserGeometrySync::SetSource(const GeometryRenderer* source, const glm::mat4& toWorld) {
  // Only the pointer is kept, so the source must stay alive until it is replaced or reset to null.
  m_source = source;
  m_sourceToWorld = toWorld;
}

void UserGeometrySync::AppendVertexText() {
  if (!m_core) return;
  const GeometryRenderer* renderer = m_source ? m_source : m_core->GetGeometryRenderer();
  if (!renderer) return;
  const std::vector<GeometryRenderer::Vertex>& vertices = renderer->GetVertices();
  const size_t first = renderer->GetFirstUncommittedVertex();
  if (first >= vertices.size()) return;
  if (!m_source) {
    AppendRecords(vertices.data() + first, vertices.size() - first, m_text);
    return;
  }
  // One factor serves for the size, which suits a uniform scale: a first column of (0, 2, 0) has
  // length 2, so a size of 0.5 becomes 1.
  const float scale = glm::length(glm::vec3(m_sourceToWorld[0]));
  for (size_t i = first; i < vertices.size(); ++i) {
    GeometryRenderer::Vertex v = vertices[i];
    v.position = glm::vec3(m_sourceToWorld * glm::vec4(v.position, 1.0f));
    v.size *= scale;
    AppendRecords(&v, 1, m_text);
  }
}

void UserGeometrySync::SendUserGeometry() {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (client && client->IsActiveState()) client->UpdateUserGeometry(m_text);
  // Emptied even when nothing was sent, so text recorded outside an active session does not pile
  // up or go out later.
  m_text.clear();
}

void UserGeometrySync::ApplyPeerGeometry() {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!client || !world) return;
  // No narration player exists yet, so nothing is replayed.
  const bool replaying = false;
  const MultiplayerClient::State state = client->GetState();
  if (state != MultiplayerClient::Connected && state != MultiplayerClient::Recording && !replaying) return;
  const std::vector<std::string> texts = world->GetUserGeometry();
  const int own = client->GetUserId();
  const uint32_t slots = client->GetClientSlots();
  // The index in the list is the user slot, which is what the own id and the occupancy bits are
  // compared with.
  for (size_t slot = 0; slot < texts.size(); ++slot) {
    if (IsSlotApplied(static_cast<int>(slot), own, slots, replaying)) ApplyUserGeometryString(texts[slot]);
  }
}

void UserGeometrySync::ApplyUserGeometryString(std::string_view text) {
  GeometryRenderer* renderer = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (renderer) ParseInto(text, *renderer);
}

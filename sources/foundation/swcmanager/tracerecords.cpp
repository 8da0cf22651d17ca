/*
 * Builds the keys and binary values under which a trace's points, edges and section links are
 * stored. Keys spell the ids in decimal behind a prefix for each kind of record; values are fields
 * written one after another into a memory file, whose bytes are then copied out.
 */
#include "foundation/swcmanager/detail/tracerecords.h"

#include "projectfileio/detail/binaryio.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace SWCP::detail {

std::string VertexKey(int64_t id) { return "swcVertices::" + std::to_string(id); }

std::string EdgeKey(int64_t idParent, int64_t idChild) {
  // The order counts: (3, 12) gives "edge::3-12", (12, 3) a different key.
  return "edge::" + std::to_string(idParent) + "-" + std::to_string(idChild);
}

std::string SectionKey(int64_t id, int32_t section) {
  return "sectionMapping::" + std::to_string(id) + "-" + std::to_string(section);
}

// Records are written through the serialiser; the load decodes the fixed
// layouts directly, since it reads every record of the trace.
std::string EncodeVertex(const SWCP::Vertex& v) {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialiser out(file, true, false);
  // The order and width of these writes are the layout the load decodes, so both sides must change
  // together.
  out.Write(v.id);
  out.Write(v.x);
  out.Write(v.y);
  out.Write(v.z);
  out.Write(v.radius);
  out.Write(static_cast<uint8_t>(v.visited ? 1 : 0));
  out.Write(v.type);
  // The explicit size keeps zero bytes inside the record.
  return std::string(file.GetPointerConst(), file.GetSize());
}

std::string EncodeEdge(int64_t idParent, int64_t idChild) {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialiser out(file, true, false);
  out.Write(idParent);
  out.Write(idChild);
  return std::string(file.GetPointerConst(), file.GetSize());
}

std::string EncodeSection(int64_t id, int32_t section) {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialiser out(file, true, false);
  out.Write(id);
  out.Write(section);
  return std::string(file.GetPointerConst(), file.GetSize());
}

}  // namespace SWCP::detail

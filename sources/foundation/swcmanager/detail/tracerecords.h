// The trace's record keys and values in the project database (layouts in
// swcmanager.h), shared by the editing operations and the imports.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/swcmanager/swcgraph.h"

namespace SWCP::detail {

std::string VertexKey(int64_t id);
std::string EdgeKey(int64_t idParent, int64_t idChild);
std::string SectionKey(int64_t id, int32_t section);

std::string EncodeVertex(const SWCP::Vertex& v);
std::string EncodeEdge(int64_t idParent, int64_t idChild);
std::string EncodeSection(int64_t id, int32_t section);

}  // namespace SWCP::detail

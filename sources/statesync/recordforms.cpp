// The serialiser's typed writes and reads of the change-record payloads whose
// types live above the file layer (strokes, drawing points).
#include "qxframework/qxfilesystem/serialiser.h"

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "statesync/largerecordstore.h"

namespace QXSerialisation {

void WriteMaskStroke(const QX::FileHandle& file, const StrokeRecord& stroke) {
  QX::Serialiser out(file, true, false);
  out.Write(stroke.position);
  out.Write(stroke.radius);
  out.Write(static_cast<uint32_t>(stroke.flags));
  out.Write(stroke.rotation);
}

void WriteWhiteboardStroke(const QX::FileHandle& file, const WhiteboardStroke& stroke) {
  QX::Serialiser out(file, true, false);
  out.Write(stroke);
}

void ReadWhiteboardStrokes(const QX::FileHandle& file, std::vector<WhiteboardStroke>& strokes) {
  QX::Serialiser in(file, false, true);
  in.Read(strokes);
}

void WriteDrawingPoint(const QX::FileHandle& file, const Annotation::DrawingNode& node) {
  QX::Serialiser out(file, true, false);
  out.Write(node);
}

}  // namespace QXSerialisation

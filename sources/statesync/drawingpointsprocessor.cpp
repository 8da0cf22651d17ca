/*
 * Stores one user's shared drawing node in the world's large-record store. DrawingPoints copies
 * the incoming payload into a fixed buffer and passes it to ProcessDrawingPoints, which decodes a
 * slot number and a node, checks both, and rewrites the section with that slot replaced. A payload
 * that fails decoding or a check is logged and leaves the store untouched.
 */
#include "statesync/drawingpointsprocessor.h"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/annotationrecords/annotationrecords.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/worldstate.h"

namespace StateSync {

bool ProcessDrawingPoints(WorldState& world, std::string_view payload) {
  int32_t slot = -1;
  Annotation::DrawingNode node;
  try {
    QX::FileHandle file(new MemoryFileNoCopy(payload.data(), payload.size()), std::string());
    QX::Serialiser reader(file, false, true);
    reader.Read(slot);
    reader.Read(node);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "A shared drawing node is unreadable (%s); it is ignored", error.what());
    return false;
  }
  // The slot indexes the vector below, so it must lie in 0 to kUserSlots - 1.
  if (slot < 0 || slot >= WorldState::kUserSlots) {
    LOG_WITH_POSITION(LOG_WARNING, "A shared drawing node names user slot %d; it is ignored", slot);
    return false;
  }
  if (!Annotation::IsUsableDrawingNode(node)) {
    LOG_WITH_POSITION(LOG_WARNING, "A shared drawing node of user slot %d has non-finite fields or action %d; it is ignored",
                      slot, node.action);
    return false;
  }
  LargeRecordStore& store = world.GetLargeRecordStore();
  std::vector<Annotation::DrawingNode> nodes;
  try {
    store.Read(LargeRecordStore::DRAWING_POINTS, nodes);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The shared drawing section is unreadable (%s); it starts again", error.what());
    // A read that throws may have filled part of the vector; clearing it makes every slot start
    // from a default node.
    nodes.clear();
  }
  // The section keeps one node per slot even when it was damaged.
  if (nodes.size() < static_cast<size_t>(WorldState::kUserSlots)) nodes.resize(WorldState::kUserSlots);
  nodes[static_cast<size_t>(slot)] = node;
  // The whole section is written back, so the other slots keep the nodes just read.
  store.Write(LargeRecordStore::DRAWING_POINTS, nodes);
  return true;
}

namespace {

class DrawingPoints final : public IStateProcessorGlobal {
 public:
  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    // Four bytes for the int32 slot, then the serialised node.
    char bytes[4 + Annotation::kDrawingNodeBytes];
    QX::Serialiser in(std::move(payload), false, true);
    in.TransferBytes(bytes, sizeof(bytes));
    ProcessDrawingPoints(*target, std::string_view(bytes, sizeof(bytes)));
  }
};

}  // namespace

IStateProcessor* DrawingPointsProcessor() {
  // One stateless instance serves every call; it has static lifetime, so callers must not delete
  // it.
  static DrawingPoints processor;
  return &processor;
}

}  // namespace StateSync

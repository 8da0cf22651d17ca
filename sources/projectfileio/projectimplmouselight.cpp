/*
 * Presents a folder tree of raster files as a project with a single frame.
 * ParseMouselightDescription turns the JSON text into checked values. The back end needs its
 * paths, description and block layout before CreateIndex, which sizes the cache from the level
 * count and makes the status valid. GetBlock then queues a load for a block that has to be read,
 * and ReadBlockFile accepts only files that match the layout set beforehand.
 */
#include "projectfileio/projectimplmouselight.h"

#include <json/json.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <system_error>
#include <vector>

#include "projectfileio/metadatafolder.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"

namespace fs = std::filesystem;

namespace ProjectIO {

namespace {

// The tree's heights: 9 levels below the root still number every block in int32.
constexpr int kMaxLevels = 9;

// Elements are written as they pass, so `out` may be partly changed on failure. A missing key
// reads as a JSON null, which is no array and yields the same error as a wrong type.
bool ReadVec3(const Json::Value& root, const char* key, bool positive, glm::vec3& out, std::string& error) {
  const Json::Value& value = root[key];
  bool ok = value.isArray() && value.size() == 3;
  for (Json::ArrayIndex i = 0; ok && i < 3; ++i) {
    ok = value[i].isNumeric();
    const double number = ok ? value[i].asDouble() : 0.0;
    // The bound is tested before the cast: 1e300 is finite as a double but lies outside the range
    // of float, where the conversion is undefined.
    ok = ok && std::isfinite(number) && std::abs(number) <= double(FLT_MAX) && (!positive || number > 0.0);
    if (ok) out[int(i)] = float(number);
  }
  if (!ok)
    error = std::string("\"") + key + "\" must be an array of three " + (positive ? "positive " : "") + "numbers";
  return ok;
}

// True when `inner` lies in `folder` (both made canonical as far as they exist).
bool StaysInside(const fs::path& folder, const fs::path& inner) {
  std::error_code ec;
  // Canonical paths have symbolic links resolved, so a link inside the folder that points
  // elsewhere is compared by its target.
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  auto b = base.begin(), r = resolved.begin();
  // Comparing whole components keeps /data/tree2 from counting as inside /data/tree, which a text
  // prefix test would allow. An empty component comes from a trailing separator and ends the
  // comparison.
  for (; b != base.end() && !b->empty(); ++b, ++r)
    if (r == resolved.end() || *b != *r) return false;
  return true;
}

}  // namespace

bool ParseMouselightDescription(const std::string& text, const fs::path& rootFolder,
                                MouselightDescription& description, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  if (!QX::ParseJson(builder, text, root, &errors)) {
    error = "it is not valid JSON: " + errors;
    return false;
  }
  if (!root.isObject()) {
    error = "it is not a JSON object";
    return false;
  }
  // Values collect in a local copy that is assigned only after the last check, so the caller's
  // description is unchanged when parsing fails.
  MouselightDescription read;
  if (!ReadVec3(root, "voxelsize_used_um", true, read.voxelSizeUm, error) ||
      !ReadVec3(root, "origin_um", false, read.originUm, error) ||
      !ReadVec3(root, "swc_offset_um", false, read.swcOffsetUm, error))
    return false;

  const Json::Value& levels = root["levels"];
  // The type is tested first because asInt throws on values it cannot convert.
  if (!levels.isInt() || levels.asInt() < 0 || levels.asInt() > kMaxLevels) {
    error = "\"levels\" must be an integer from 0 to " + std::to_string(kMaxLevels);
    return false;
  }
  read.levels = levels.asInt();

  const Json::Value& file = root["block_filename"];
  // A missing or non-text name becomes an empty string and is refused by the check below.
  read.blockFilename = file.isString() ? file.asString() : std::string();
  // The explicit length 3 brings the null character into the forbidden set; without it the literal
  // would end there. GetBlockPath appends this name to each block's folder, so a separator would
  // lead to another folder.
  if (read.blockFilename.empty() || read.blockFilename == "." || read.blockFilename == ".." ||
      read.blockFilename.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    error = "\"block_filename\" must be a file name without folders";
    return false;
  }

  const Json::Value& swc = root["swc"];
  if (!swc.isString()) {
    error = "\"swc\" must be a text";
    return false;
  }
  const std::string swcText = swc.asString();
  const fs::path relative(swcText);
  // A root must be refused because joining a folder with an absolute path discards the folder:
  // "/a" / "/b" is "/b".
  bool inside = swcText.find('\0') == std::string::npos && !relative.has_root_name() && !relative.has_root_directory();
  // The test is by component, so "a..b" passes, while "a/../b" is refused even though it would
  // stay inside.
  for (const fs::path& part : relative) inside = inside && part != "..";
  // The file system is consulted only once the textual checks have passed; this step catches links
  // that lead out of the folder.
  inside = inside && StaysInside(rootFolder, rootFolder / relative);
  if (!inside) {
    error = "\"swc\" must be a path inside the folder of the description";
    return false;
  }
  // An empty text is accepted and stays an empty path, rather than becoming the root folder
  // itself.
  read.swcPath = swcText.empty() ? fs::path() : rootFolder / relative;
  description = read;
  return true;
}

ProjectImplMouselight::ProjectImplMouselight() : ProjectImplReadOnly(70) {}

ProjectImplMouselight::~ProjectImplMouselight() {
  BeginClosing();
  // Running loads use this object and its cache, so they must end before the cache is cleared.
  m_readQueue.Stop();
  m_cache.Clear();
  // The status starts as PS_INVALID, so a back end that never completed CreateIndex, or was
  // invalidated, writes no archive.
  if (m_status.load() != PS_INVALID) {
    m_status = PS_INVALID;
    // Nothing is written when the database folder is gone: an empty archive
    // would replace the backup that holds the metadata.
    PackMetadataFolder(m_dbAccessor, m_archivePath, 8);
  }
}

void ProjectImplMouselight::SetPaths(const fs::path& rootFolder, const std::string& name) {
  std::error_code ec;
  // The path is made absolute once, so a later change of the working directory does not move the
  // project. The error_code overloads report failure without throwing.
  const fs::path absolute = rootFolder.empty() ? fs::current_path(ec) : fs::absolute(rootFolder, ec);
  m_projectName = name;
  m_projectFolder = absolute;
  m_archivePath = absolute / (name + ".vxm");
  m_dbAccessor.SetPath(absolute / ("." + name + "_meta"));
}

void ProjectImplMouselight::SetDescription(const MouselightDescription& description) { m_description = description; }

void ProjectImplMouselight::SetBlockLayout(glm::ivec3 blockSize, DataType dataType, Channels channels) {
  m_blockSize = blockSize;
  m_dataType = dataType;
  m_channels = channels;
}

fs::path ProjectImplMouselight::GetBlockPath(int blockId) const {
  std::vector<char> folders;
  // Walks from the block up to the root, so the digits are gathered deepest first and reversed
  // below. Block 20 gives '4' (19 % 8 = 3) and parent 2, which gives '2' and parent 0: the file
  // lies in 2/4 under the root folder. Block 0 adds no folder.
  for (int id = blockId; id > 0; id = (id - 1) / 8) folders.push_back(char('1' + (id - 1) % 8));
  fs::path path = m_projectFolder;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) path /= std::string(1, *it);
  return path / m_description.blockFilename;
}

void ProjectImplMouselight::Terminate() {
  m_terminated = true;
  m_readQueue.Stop();
  LoadsStopped();
}

void ProjectImplMouselight::Wait() {
  if (!m_terminated) m_readQueue.WaitUntilIdle();
}

glm::mat4 ProjectImplMouselight::GetSWCTransform() {
  const float scale = float(1 << m_description.levels);
  glm::mat4 transform(1.0f);
  for (int axis = 0; axis < 3; ++axis) {
    // glm matrices are indexed by column, so transform[3] is the translation. Half the volume's
    // extent is subtracted to centre it: 512 voxels of 0.25 with 3 levels give 512 * 0.25 * 8 *
    // -0.5 = -512, and with offset 10 and origin 100 the shift is -602.
    transform[3][axis] = float(m_blockSize[axis]) * m_description.voxelSizeUm[axis] * scale * -0.5f +
                         m_description.swcOffsetUm[axis] - m_description.originUm[axis];
  }
  return transform;
}

glm::vec3 ProjectImplMouselight::GetVoxelSize() {
  return m_dbAccessor.GetValueOrDefault("voxelSize", glm::vec3(1.0f));
}

void ProjectImplMouselight::CreateIndex() {
  // Blocks are refused while the cache is rebuilt, and the status stays invalid if the cache
  // rejects the tree.
  m_status = PS_INVALID;
  if (!m_cache.Reset(8, 1, m_description.levels)) return;
  m_status = PS_VALID;
}

Raster ProjectImplMouselight::GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted) {
  const ProjectStatus status = m_status.load();
  VXASSERT(status == PS_VALID || status == PS_CONVERTING, "Project is not in correct state for getting block");
  // Repeats the asserted condition so that a wrong state still yields an empty raster when
  // execution continues past the assertion.
  if (status != PS_VALID && status != PS_CONVERTING) return {};
  Raster cached;
  const int slot = RequestLoad(frame, blockId, load, cached);
  if (slot < 0) return cached;
  const Raster::DataType type = DataTypeAndChannelToRasterType(m_dataType, m_channels);
  // Rows are counted in multiples of four voxels: a width of 510 becomes (510 + 3) / 4 * 4 = 512.
  // The casts make the product 64-bit, since large blocks exceed the range of int.
  const uint64_t estimate = uint64_t((m_blockSize.x + 3) / 4 * 4) * uint64_t(m_blockSize.y) *
                            uint64_t(m_blockSize.z) * Raster::GetBytesPerVoxel(type);
  m_readQueue.AddTask(new TaskManager::Task([this, slot, blockId, estimate, stillWanted](std::function<void()>&) {
    RunLoad(slot, 0, blockId, 2 * estimate, stillWanted, [&] { return ReadBlockFile(blockId); });
  }));
  AfterQueuing(slot);
  return {};
}

Raster ProjectImplMouselight::ReadBlockFile(int blockId) {
  const fs::path path = GetBlockPath(blockId);
  const Raster::DataType type = DataTypeAndChannelToRasterType(m_dataType, m_channels);
  // The header is checked before the voxels are read: a file that declares
  // another block would allocate what the budget did not grant.
  Raster::DataType fileType = Raster::R8;
  glm::ivec3 fileSize(0);
  // A file whose header cannot be read returns empty without a message from here, whereas a
  // mismatched block is logged.
  if (!Raster::ReadFileHeader(path.string(), fileType, fileSize)) return {};
  if (fileType != type || fileSize != m_blockSize) {
    LOG_WITH_POSITION(LOG_ERROR, "Block file %s does not hold a block like the root block; it is skipped.",
                      path.string().c_str());
    return {};
  }
  Raster raster;
  raster.Import(path.string());
  // The header shows only what the file declares, so the imported raster is compared with the
  // layout again before it can enter the cache.
  if (!raster.Valid() || raster.GetSize() != m_blockSize || raster.GetDataType() != type) return {};
  return raster;
}

}  // namespace ProjectIO

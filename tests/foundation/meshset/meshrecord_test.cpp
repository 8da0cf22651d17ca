// Mesh records as an independent reader (plyvel, lz4, numpy) sees them, and
// damaged records refused before they are used.
#include "foundation/meshset/meshrecord.h"

#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <bit>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Each component is cut to a byte before shifting, since the sign bits of a negative int would
// otherwise spread over the higher bytes. PackNormal(-1, 2, 90, 3) gives 0x035A02FF: the normal in
// the three low bytes, the material in the top one.
uint32_t PackNormal(int x, int y, int z, int material) {
  return static_cast<uint8_t>(x) | static_cast<uint8_t>(y) << 8 | static_cast<uint8_t>(z) << 16 |
         static_cast<uint32_t>(material) << 24;
}

// count vertices on a lattice (4 words each), triangles over consecutive
// triples, so that the last vertex is used.
std::shared_ptr<SurfaceMesh> LatticeMesh(const std::string& name, int count) {
  // Vertex i sits at x = i % 100, y = half of i / 100 % 100 and z = i / 10000 - 3, so vertex 12345
  // is at (45, 11.5, -2).
  auto mesh = std::make_shared<SurfaceMesh>(name);
  std::vector<float> vertices(static_cast<size_t>(count) * 4);
  // Seeding with the count makes the sequence repeatable for one build. C++ leaves open which
  // argument of PackNormal draws first, so tests compare with the mesh's own vertices, not with
  // fixed numbers.
  std::mt19937 random(count);
  for (int i = 0; i < count; ++i) {
    vertices[i * 4 + 0] = static_cast<float>(i % 100);
    vertices[i * 4 + 1] = static_cast<float>(i / 100 % 100) * 0.5f;
    vertices[i * 4 + 2] = static_cast<float>(i / 10000) - 3.0f;
    // The fixed 90 and a material below 128 keep the packed word from being a NaN: its exponent
    // bits cannot all be set, because the top bit of 90 is clear. This matters because the tests
    // compare these vectors as floats, and a NaN never equals itself.
    vertices[i * 4 + 3] = std::bit_cast<float>(
        PackNormal(static_cast<int>(random() % 255) - 127, static_cast<int>(random() % 255) - 127, 90,
                   static_cast<int>(random() % 128)));
  }
  mesh->SetVertices(vertices, 4);
  std::vector<uint32_t> indices;
  // Counting down from the end puts the leftover vertices at the front. With 65536 vertices the
  // first triangle is 65533, 65534, 65535, the last is 1, 2, 3, and only vertex 0 stays unused.
  for (int i = count - 3; i >= 0; i -= 3) indices.insert(indices.end(), {uint32_t(i), uint32_t(i + 1), uint32_t(i + 2)});
  // The switch to 32 bits goes by vertex count, not by highest index: 65536 vertices get wide
  // indices although their highest index, 65535, would still fit in 16 bits.
  if (count > 65535)
    mesh->SetIndices32(indices);
  else
    mesh->SetIndices16(std::vector<uint16_t>(indices.begin(), indices.end()));
  // These limits are exact for 10000 vertices or more; a smaller mesh does not fill them. With 600
  // vertices y ends at 2.5, not 49.5.
  mesh->SetBounds(glm::vec3(0.0f, 0.0f, -3.0f),
                  glm::vec3(99.0f, 49.5f, static_cast<float>((count - 1) / 10000) - 3.0f));
  return mesh;
}

// Splits each line at its first '=', so a value may itself contain one. Lines without '=' are
// dropped and a repeated key keeps its last value. Tests read the result with at(), which throws
// when the script did not print a key.
std::map<std::string, std::string> Lines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The memory of the vector as a string, so that a comparison is bit for bit. T has to be a plain
// type without padding or pointers.
template <typename T>
std::string Bytes(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Gives each test an empty LevelDB database under its temporary home. Writes go through m_db, and
// Python scripts then read or write the same files, so the database changes hands: closed before a
// script runs, opened again afterwards.
class MeshRecordTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    m_path = Home() + "/db";
    OpenDb();
  }
  void TearDown() override {
    // The database lies below Home(), so it is closed before the base class tears the home down.
    m_db.CloseDB();
    TempHomeTest::TearDown();
  }
  // Starts from a fresh accessor each time, so it serves both the first opening and every
  // reopening. A failed ASSERT returns from this function alone; a caller such as Oracle goes on.
  void OpenDb() {
    m_db = ProjectIO::DBAccessor();
    m_db.SetPath(m_path);
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    ASSERT_TRUE(m_db.Open(options, &error)) << error;
  }
  // Runs the oracle on the closed database, then opens it again.
  vxtest::ProcessResult Oracle(std::vector<std::string> args) {
    // LevelDB lets only one process hold a database, so the script could not open it while m_db
    // does.
    m_db.CloseDB();
    // The path goes in behind the command, so {"decode", "cell1", out} becomes decode, path,
    // cell1, out. The list must therefore hold at least the command.
    args.insert(args.begin() + 1, m_path);
    vxtest::ProcessResult result = vxtest::RunOracle("meshrecord.py", args);
    // Reopens whatever the script returned, and the new accessor also sees records that the script
    // wrote.
    OpenDb();
    return result;
  }
  std::string Out(const std::string& name) const { return Home() + "/" + name; }

  std::string m_path;
  ProjectIO::DBAccessor m_db;
};

TEST_F(MeshRecordTest, SavedMeshDecodesIndependentlyWithTheIndexWidthOfItsVertexCount) {
  struct Case {
    int vertices;
    int indexSize;
  };
  // The two counts lie on either side of the index width limit: 65535 vertices must be stored with
  // 2-byte indices, 65536 with 4-byte ones.
  for (const Case& c : {Case{65535, 2}, Case{65536, 4}}) {
    SCOPED_TRACE(c.vertices);
    auto mesh = LatticeMesh("cell1", c.vertices);
    ASSERT_TRUE(mesh->SaveToProject(m_db, glm::vec3(10.0f, 20.5f, 255.0f), glm::mat4(1.0f)));
    const auto result = Oracle({"decode", "cell1", Out("cell1")});
    ASSERT_ORACLE_OK(result);
    const auto values = Lines(result.output);
    EXPECT_EQ(values.at("floats"), "4");
    EXPECT_EQ(values.at("indexsize"), std::to_string(c.indexSize));
    // The z limit comes from integer division: 65534 / 10000 - 3 and 65535 / 10000 - 3 are both 3,
    // printed by Python as 3.0.
    const std::string bounds = "0.0,0.0,-3.0,99.0,49.5," + std::to_string((c.vertices - 1) / 10000 - 3) + ".0";
    EXPECT_EQ(values.at("bounds"), bounds);
    EXPECT_EQ(values.at("boxes"), bounds);
    // Vertex count and triangle count. 65536 / 3 rounds down to 21845, which matches the triangles
    // LatticeMesh builds.
    EXPECT_EQ(values.at("meta"), std::to_string(c.vertices) + "," + std::to_string(c.vertices / 3));
    EXPECT_EQ(values.at("colors"), "10.0,20.5,255.0");
    // Compared inside EXPECT_TRUE, so a mismatch does not print both buffers of about a megabyte.
    EXPECT_TRUE(vxtest::ReadFile(Out("cell1.vertices")) == Bytes(mesh->GetVertices()));
    const std::string indices =
        c.indexSize == 2 ? Bytes(mesh->GetIndices16()) : Bytes(mesh->GetIndices32());
    EXPECT_TRUE(vxtest::ReadFile(Out("cell1.indices")) == indices);

    // And back through the loader.
    const MeshRecord record = m_db.GetMeshRecord(m_db.ExperimentKey("meshes::cell1"), MeshRecord());
    const bool stop = false;
    SurfaceMesh loaded(record, "cell1", stop);
    EXPECT_EQ(loaded.GetVertexCount(), c.vertices);
    EXPECT_TRUE(loaded.GetVertices() == mesh->GetVertices());
    // Only the index array of the stored width is filled; the other must stay empty.
    EXPECT_EQ(loaded.GetIndices32().size(), c.indexSize == 4 ? mesh->GetIndices32().size() : 0u);
    EXPECT_EQ(loaded.GetIndices16().size(), c.indexSize == 2 ? mesh->GetIndices16().size() : 0u);
  }
  // Every key carries the experiment prefix; an absent mesh reads as the default.
  std::string value;
  EXPECT_TRUE(m_db.Get("default::meshes::cell1", value));
  EXPECT_EQ(m_db.GetMeshRecord(m_db.ExperimentKey("meshes::none"), MeshRecord()).m_indexSize, -1);
}

TEST_F(MeshRecordTest, RecordWrittenByPythonLoadsWithItsLayout) {
  struct Case {
    int words;
    bool colors;
    bool texCoords;
  };
  // Four words hold position and packed normal, colours add one and texture coordinates two. The
  // sums 4, 5, 6 and 7 all differ, so the word count alone tells the loader which parts are
  // present.
  for (const Case& c : {Case{4, false, false}, Case{5, true, false}, Case{6, false, true}, Case{7, true, true}}) {
    SCOPED_TRACE(c.words);
    ASSERT_ORACLE_OK(Oracle({"write", "py", std::to_string(c.words), Out("py")}));
    const MeshRecord record = m_db.GetMeshRecord(m_db.ExperimentKey("meshes::py"), MeshRecord());
    const bool stop = false;
    SurfaceMesh mesh(record, "py", stop);
    EXPECT_EQ(mesh.GetFloatsPerVertex(), c.words);
    EXPECT_EQ(mesh.HasColors(), c.colors);
    EXPECT_EQ(mesh.HasTexCoords(), c.texCoords);
    EXPECT_EQ(mesh.GetVertexCount(), 300);
    EXPECT_TRUE(Bytes(mesh.GetVertices()) == vxtest::ReadFile(Out("py.vertices")));
    EXPECT_TRUE(Bytes(mesh.GetIndices16()) == vxtest::ReadFile(Out("py.indices")));
    // The collision mesh has to exist as soon as the constructor returns; nothing here builds it
    // separately.
    EXPECT_NE(mesh.GetCollisionMesh(), nullptr);
  }
}

// A small closed surface (octahedron) plus one vertex no triangle uses.
struct Imported {
  // The last position belongs to no triangle but still counts for the bounds, whose upper corner
  // is (5, 5, 5) because of it.
  std::vector<glm::vec3> positions{{1, 0, 0}, {-1, 0, 0}, {0, 2, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -3}, {5, 5, 5}};
  std::vector<uint16_t> indices{0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
};

TEST_F(MeshRecordTest, ImportedGeometryStoresNumpyNormalsColoursAndCoordinates) {
  const Imported geometry;
  const int count = static_cast<int>(geometry.positions.size());
  std::vector<uint8_t> colors;
  std::vector<glm::vec2> uvs;
  std::vector<uint8_t> materials;
  for (int i = 0; i < count; ++i) {
    colors.insert(colors.end(), {uint8_t(10 * i), uint8_t(200 + i), uint8_t(255 - i)});
    uvs.emplace_back(0.125f * i, 1.0f - 0.125f * i);
    materials.push_back(static_cast<uint8_t>(i % 3));
  }
  struct Case {
    bool colors;
    bool texCoords;
    int words;
  };
  // Both cases pass the same colours and coordinates to SaveImportedGeometry. Only the flags on
  // the mesh decide whether they are stored, so the second case must drop them and end at 4 words.
  for (const Case& c : {Case{true, true, 7}, Case{false, false, 4}}) {
    SCOPED_TRACE(c.words);
    SurfaceMesh mesh(0, "model.glb", 0);
    mesh.SetHasColors(c.colors);
    mesh.SetHasTexCoords(c.texCoords);
    mesh.AllocateVertices(count);
    mesh.SetIndices16(geometry.indices);
    ASSERT_TRUE(mesh.SaveImportedGeometry(m_db, geometry.positions, colors, uvs, materials));
    EXPECT_EQ(mesh.GetFloatsPerVertex(), 4);  // the object keeps its own layout

    ASSERT_ORACLE_OK(Oracle({"normals", "model.glb"}));
    const auto result = Oracle({"decode", "model.glb", Out("m")});
    ASSERT_ORACLE_OK(result);
    const auto values = Lines(result.output);
    EXPECT_EQ(values.at("floats"), std::to_string(c.words));
    EXPECT_EQ(values.at("bounds"), "-1.0,-1.0,-3.0,5.0,5.0,5.0");
    EXPECT_EQ(values.at("meta"), "7,8");
    // "none" means no colour for the mesh as a whole, which SaveToProject stores from its
    // argument. Importing writes no such entry, even when the vertices carry colours.
    EXPECT_EQ(values.at("colors"), "none");
    const std::string stored = vxtest::ReadFile(Out("m.vertices"));
    ASSERT_EQ(stored.size(), static_cast<size_t>(count * c.words * 4));
    for (int i = 0; i < count; ++i) {
      // Byte offsets in a stored vertex: 0 position, 12 normal, 15 material, 16 RGB, 19 material
      // again, 20 texture coordinates. The last offset holds only with colours present, which is
      // so in the one case that has coordinates.
      const char* vertex = stored.data() + i * c.words * 4;
      EXPECT_EQ(static_cast<uint8_t>(vertex[15]), materials[i]);
      // With no triangle to take a normal from, the vertex must get three zero bytes rather than
      // the NaN that normalising a zero vector could give.
      if (i == 6) {
        EXPECT_EQ(std::string(vertex + 12, 3), std::string(3, '\0'));  // unused vertex
      }
      if (c.colors) {
        EXPECT_EQ(std::memcmp(vertex + 16, &colors[i * 3], 3), 0);
        EXPECT_EQ(static_cast<uint8_t>(vertex[19]), materials[i]);
      }
      if (c.texCoords) {
        EXPECT_EQ(std::memcmp(vertex + 20, &uvs[i], 8), 0);
      }
    }
  }
}

TEST_F(MeshRecordTest, SaveWithTransformStoresTransformedPositionsAndNormals) {
  auto mesh = LatticeMesh("moved", 600);
  const std::vector<float> original = mesh->GetVertices();
  const auto ownBounds = mesh->GetBounds();

  // The identity leaves the CPU copy alone.
  ASSERT_TRUE(mesh->SaveToProject(m_db, glm::vec3(1.0f), glm::mat4(1.0f)));
  EXPECT_TRUE(mesh->GetVertices() == original);

  // GLM multiplies each step on the right, so a point is scaled first, then rotated, then moved.
  // The uneven scale matters for the normals: turning them with the plain matrix, as positions
  // are, would give wrong directions.
  glm::mat4 transform = glm::translate(glm::mat4(1.0f), glm::vec3(4.0f, -2.0f, 7.5f));
  transform = glm::rotate(transform, 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)));
  transform = glm::scale(transform, glm::vec3(2.0f, 0.5f, 1.5f));
  ASSERT_TRUE(mesh->SaveToProject(m_db, glm::vec3(1.0f), transform));
  // Saving with a transform moves the vertices held in memory, but the mesh's own bounds and
  // transform stay as they were.
  EXPECT_EQ(mesh->GetBounds(), ownBounds);
  EXPECT_EQ(mesh->GetTransform(), glm::mat4(1.0f));

  // The script needs the positions from before the save, and the mesh no longer has them, so the
  // copy taken at the start is written out.
  vxtest::WriteFile(Out("original"), Bytes(original));
  std::vector<std::string> args{"transformed", "moved", Out("original")};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      std::ostringstream number;
      // Nine significant digits are enough to bring any float back exactly from text.
      number.precision(9);
      number << transform[c][r];
      args.push_back(number.str());
    }
  ASSERT_ORACLE_OK(Oracle(args));
  // The stored bounds are those of the moved positions.
  const MeshRecord record = m_db.GetMeshRecord(m_db.ExperimentKey("meshes::moved"), MeshRecord());
  // Starts beyond any coordinate used here, so the first vertex replaces both corners. The
  // comparison below can be exact because the stored corners must come from these same floats.
  glm::vec3 low(1e30f), high(-1e30f);
  for (size_t v = 0; v < mesh->GetVertices().size(); v += 4) {
    const glm::vec3 p(mesh->GetVertices()[v], mesh->GetVertices()[v + 1], mesh->GetVertices()[v + 2]);
    low = glm::min(low, p);
    high = glm::max(high, p);
  }
  EXPECT_EQ(record.m_boundsMin, low);
  EXPECT_EQ(record.m_boundsMax, high);
}

TEST_F(MeshRecordTest, TypedValuesHaveTheirLayoutsAndDefaults) {
  glm::mat4 transform(1.0f);
  // Sixteen different values, all exact in binary, so a transposed or shifted matrix would show.
  // Column c, row r holds c * 4 + r + 0.5, which makes the stored order run from 0.5 to 15.5.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) transform[c][r] = static_cast<float>(c * 4 + r) + 0.5f;
  // An empty tag in the middle and a two-byte character test the length prefixes, which count
  // bytes. The list takes 28 bytes: 4 for the count, then 8, 4 and 12 for the tags with their
  // lengths.
  const std::vector<std::string> tags{"axon", "", "soma \xc2\xb5m"};
  m_db.PutMat4(m_db.ExperimentKey("meshTransform::a"), transform);
  m_db.PutStringList(m_db.ExperimentKey("meshTags"), tags);
  m_db.PutFloat(m_db.ExperimentKey("tagOpacities::axon"), 0.25f);
  EXPECT_EQ(m_db.GetMat4(m_db.ExperimentKey("meshTransform::a"), glm::mat4(0.0f)), transform);
  EXPECT_EQ(m_db.GetStringList(m_db.ExperimentKey("meshTags"), {}), tags);
  EXPECT_EQ(m_db.GetFloat(m_db.ExperimentKey("tagOpacities::axon"), 1.0f), 0.25f);
  // A missing key gives back the default of the call, here and for the matrix and the vector
  // below.
  EXPECT_EQ(m_db.GetFloat(m_db.ExperimentKey("tagOpacities::none"), 1.0f), 1.0f);
  EXPECT_EQ(m_db.GetMat4(m_db.ExperimentKey("meshTransform::none"), glm::mat4(2.0f)), glm::mat4(2.0f));
  EXPECT_EQ(m_db.GetIVec2(m_db.ExperimentKey("meshMeta::none"), glm::ivec2(-1, 7)), glm::ivec2(-1, 7));

  // RunPython, unlike Oracle, leaves the database alone, so the test closes and reopens it itself.
  m_db.CloseDB();
  const auto result = vxtest::RunPython(R"(
import struct, sys, plyvel
db = plyvel.DB(sys.argv[1], create_if_missing=False)
m = struct.unpack("<16f", db.get(b"default::meshTransform::a"))
print("matrix=" + ",".join("%g" % v for v in m))
v = db.get(b"default::meshTags"); n, = struct.unpack_from("<i", v); off = 4; out = []
for _ in range(n):
    k, = struct.unpack_from("<i", v, off); out.append(v[off + 4:off + 4 + k].hex()); off += 4 + k
assert off == len(v)
print("tags=" + ",".join(out))
print("opacity=%g" % struct.unpack("<f", db.get(b"default::tagOpacities::axon")))
)",
                                        {m_path});
  OpenDb();
  ASSERT_ORACLE_OK(result);
  const auto values = Lines(result.output);
  EXPECT_EQ(values.at("matrix"), "0.5,1.5,2.5,3.5,4.5,5.5,6.5,7.5,8.5,9.5,10.5,11.5,12.5,13.5,14.5,15.5");
  // Tags are compared as hex, which leaves nothing between the two commas for the empty one and
  // keeps the script's output plain ASCII.
  EXPECT_EQ(values.at("tags"), vxtest::Hex("axon") + ",," + vxtest::Hex(tags[2]));
  EXPECT_EQ(values.at("opacity"), "0.25");
}

TEST_F(MeshRecordTest, MaterialImagesStoredRawOrCompressedReadBackByteForByte) {
  struct Case {
    Raster::DataType type;
    bool noise;
    bool raw;
    const char* log;
  };
  // Random bytes do not shrink, so they must be stored raw; the untouched raster must be stored
  // compressed.
  for (const Case& c : {Case{Raster::RGB8, true, true, "Compression not required"},
                        Case{Raster::RGBA16, false, false, "Material texture compressed"}}) {
    SCOPED_TRACE(c.log);
    Raster images = Raster::ConstructEmpty(c.type, glm::ivec3(33, 17, 3));  // rows padded to 4 bytes
    std::mt19937 random(5);
    // Only pixel bytes get noise. An RGB8 row has 99 of them and is padded to 100, and that last
    // byte keeps the value the raster was made with.
    if (c.noise)
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 17; ++y)
          for (size_t x = 0; x < 33 * images.GetBytesPerVoxel(); ++x)
            images.GetScanLinePtr(y, z)[x] = static_cast<unsigned char>(random());
    // Takes the whole stack as one block from the first row of the first image, padding included,
    // so the padding has to survive storage too.
    const std::string bytes(reinterpret_cast<const char*>(images.GetScanLinePtr(0, 0)), images.GetDataSize());
    vxtest::LogCapture log;
    SurfaceMesh mesh(0, "textured.glb", 0);
    ASSERT_TRUE(mesh.SaveMaterialImages(images, m_db));
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(log.Contains("All materials saved in project data."));

    const auto result = Oracle({"material", "textured.glb", Out("t")});
    ASSERT_ORACLE_OK(result);
    const auto values = Lines(result.output);
    EXPECT_EQ(values.at("type"), std::to_string(c.type));
    EXPECT_EQ(values.at("size"), "33,17,3");
    // A stored size of -1 marks an uncompressed body; otherwise the field gives the compressed
    // size.
    EXPECT_EQ(values.at("stored") == "-1", c.raw);
    EXPECT_EQ(values.at("raw"), std::to_string(bytes.size()));
    EXPECT_TRUE(vxtest::ReadFile(Out("t.images")) == bytes);

    const MeshMaterialRecord record =
        m_db.GetMeshMaterialRecord(m_db.ExperimentKey("meshMaterials::textured.glb"), MeshMaterialRecord());
    std::vector<uint8_t> decoded;
    std::string why;
    ASSERT_TRUE(MeshRecords::DecodeMaterialPayload(record, decoded, why)) << why;
    EXPECT_TRUE(Bytes(decoded) == bytes);
  }
}

// A valid record of a small mesh to damage.
MeshRecord ValidRecord() {
  std::vector<float> vertices;
  for (int i = 0; i < 30; ++i) vertices.insert(vertices.end(), {float(i), float(i % 3), 1.0f, 0.0f});
  std::vector<uint16_t> indices;
  for (uint16_t i = 0; i < 30; ++i) indices.push_back(i);
  MeshRecord record;
  record.m_floatsPerVertex = 4;
  // Both size fields count decoded bytes, not those of the compressed block: 30 vertices of 16
  // bytes make 480, and 30 indices of 2 bytes make 60, or 10 triangles.
  record.m_vertexDataSize = static_cast<int32_t>(vertices.size() * 4);
  record.m_vertexData = MeshRecords::CompressHC(vertices.data(), vertices.size() * 4);
  record.m_indexSize = 2;
  record.m_indexDataSize = static_cast<int32_t>(indices.size() * 2);
  record.m_indexData = MeshRecords::CompressHC(indices.data(), indices.size() * 2);
  return record;
}

TEST(MeshRecordHostile, DamagedGeometryIsRefusedWithALogLine) {
  struct Case {
    const char* what;
    void (*damage)(MeshRecord&);
  };
  // Each entry breaks one rule and keeps others intact where it can. Adding 4 to 480 bytes leaves
  // a partial vertex, while adding 16 gives 31 whole vertices that the block does not hold. The
  // huge size is rounded to a multiple of 16, so it cannot be refused for a partial vertex.
  const Case cases[] = {
      {"no words per vertex", [](MeshRecord& r) { r.m_floatsPerVertex = 0; }},
      {"three words", [](MeshRecord& r) { r.m_floatsPerVertex = 3; }},
      {"eight words", [](MeshRecord& r) { r.m_floatsPerVertex = 8; }},
      {"size not whole vertices", [](MeshRecord& r) { r.m_vertexDataSize += 4; }},
      {"decodes short", [](MeshRecord& r) { r.m_vertexDataSize += 16; }},
      {"decodes long", [](MeshRecord& r) { r.m_vertexDataSize -= 16; }},
      {"cut block", [](MeshRecord& r) { r.m_vertexData.resize(r.m_vertexData.size() / 2); }},
      {"empty index block", [](MeshRecord& r) { r.m_indexData.clear(); }},
      {"size far beyond its block", [](MeshRecord& r) { r.m_vertexDataSize = INT32_MAX / 16 * 16; }},
      {"negative size", [](MeshRecord& r) { r.m_indexDataSize = -6; }},
      {"index size 3", [](MeshRecord& r) { r.m_indexSize = 3; }},
      {"size not whole triangles", [](MeshRecord& r) { r.m_indexDataSize -= 2; }},
      {"index past the vertices",
       [](MeshRecord& r) {
         // The block and its size agree and form one whole triangle; only index 30 is wrong, as
         // the vertices run from 0 to 29.
         std::vector<uint16_t> indices{0, 1, 30};
         r.m_indexData = MeshRecords::CompressHC(indices.data(), 6);
         r.m_indexDataSize = 6;
       }},
  };
  const bool stop = false;
  {
    // Shows that the undamaged record loads, so a refusal below is due to the damage alone.
    SurfaceMesh intact(ValidRecord(), "intact", stop);
    EXPECT_EQ(intact.GetVertexCount(), 30);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshRecord record = ValidRecord();
    c.damage(record);
    vxtest::LogCapture log;
    EXPECT_THROW(SurfaceMesh(record, "bad", stop), std::runtime_error);
    EXPECT_TRUE(log.Contains("mesh bad refused"));
  }
}

TEST(MeshRecordEncoding, EncodedRecordIsTheSerialisedRecordByteForByte) {
  struct Case {
    int vertices, indices, indexSize;
  };
  // The first case is the empty mesh, where data() of the vectors may be null and both ways of
  // writing must cope with zero bytes.
  for (const Case& c : {Case{0, 0, 2}, Case{4, 6, 2}, Case{5000, 9000, 4}}) {
    SCOPED_TRACE(c.vertices);
    std::vector<float> vertices(static_cast<size_t>(c.vertices) * 5);
    for (size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<float>(i % 97) * 0.25f;
    std::vector<uint8_t> indices(static_cast<size_t>(c.indices) * c.indexSize);
    // Filler bytes rather than real indices; writing a record does not check them against the
    // vertices.
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i * 7 / 3);
    MeshRecord record;
    record.m_vertexDataSize = static_cast<int32_t>(vertices.size() * 4);
    record.m_vertexData = MeshRecords::CompressHC(vertices.data(), vertices.size() * 4);
    record.m_floatsPerVertex = 5;
    record.m_indexDataSize = static_cast<int32_t>(indices.size());
    record.m_indexData = MeshRecords::CompressHC(indices.data(), indices.size());
    record.m_indexSize = c.indexSize;
    record.m_boundsMin = glm::vec3(-1.5f, 2.0f, 3.25f);
    record.m_boundsMax = glm::vec3(4.0f, 5.5f, 6.0f);
    QX::FileHandle file(new MemoryFileAppenable());
    QX::Serialise(file, record);

    const MeshRecords::EncodedMeshRecord encoded = MeshRecords::EncodeMeshRecord(
        vertices.data(), record.m_vertexDataSize, 5, indices.data(), record.m_indexDataSize, c.indexSize,
        record.m_boundsMin, record.m_boundsMax);
    // Equality of all bytes also requires EncodeMeshRecord to compress exactly as CompressHC does.
    // A change to the record's fields or their order has to be made in both writers.
    EXPECT_EQ(std::string(encoded.bytes.get(), encoded.size), std::string(file.GetPointerConst(), file.GetSize()));
  }
}

TEST(MeshRecordHostile, TruncatedOrOverlongRecordStreamsThrowTheIOError) {
  MeshRecord record = ValidRecord();
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialise(file, record);
  const std::string bytes(file.GetPointerConst(), file.GetSize());
  // The cuts fall before the first field, inside its four bytes, a little later, halfway, and one
  // byte before the end.
  for (size_t length : {size_t{0}, size_t{3}, size_t{10}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(length);
    const std::string cut = bytes.substr(0, length);
    MeshRecord read;
    EXPECT_THROW(QX::Deserialise(QX::FileHandle(new QX::MemoryFile(cut.data(), cut.size())), read),
                 std::runtime_error);
  }
  std::string overlong = bytes;
  const int32_t huge = INT32_MAX;
  // The first four bytes now claim 2147483647 while the stream keeps its length, so reading must
  // end in an exception instead of running past the end.
  std::memcpy(overlong.data(), &huge, 4);
  MeshRecord read;
  EXPECT_THROW(QX::Deserialise(QX::FileHandle(new QX::MemoryFile(overlong.data(), overlong.size())), read),
               std::runtime_error);
}

TEST(MeshRecordHostile, DamagedMaterialPayloadIsRefused) {
  const int32_t size[3] = {5, 4, 2};  // RGB8: rows of 15 bytes padded to 16
  const uint64_t raw = MeshRecords::RasterLayoutSize(Raster::RGB8, size);
  ASSERT_EQ(raw, 16u * 4 * 2);
  std::vector<uint8_t> image(raw, 7);
  // Builds a payload as stored: four bytes of stored size, four of raw size, then the body. The
  // sizes are free arguments, so they can be made to disagree with the body.
  auto payload = [&](int32_t stored, int32_t rawSize, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &stored, 4);
    std::memcpy(bytes.data() + 4, &rawSize, 4);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  const std::vector<uint8_t> block = MeshRecords::CompressHC(image.data(), image.size());
  // Half of the 128-byte image. Its block is intact but decodes to 64 bytes, so only a check of
  // the decoded length can refuse it.
  std::vector<uint8_t> shortImage(image.begin(), image.begin() + 64);
  const std::vector<uint8_t> shortBlock = MeshRecords::CompressHC(shortImage.data(), shortImage.size());
  const int32_t r = static_cast<int32_t>(raw);
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool accepted;
  };
  // The entry with raw size r - 16 agrees with its own 112-byte body and fails only against the
  // 128 bytes that the image dimensions require. Of the negative stored sizes only -1 has a
  // meaning, so -7 is refused.
  const std::vector<Case> cases = {
      {"raw", payload(-1, r, image), true},
      {"compressed", payload(static_cast<int32_t>(block.size()), r, block), true},
      {"header only in part", std::vector<uint8_t>{1, 2, 3}, false},
      {"raw size unlike the stack", payload(-1, r - 16, std::vector<uint8_t>(image.begin(), image.end() - 16)), false},
      {"raw body short", payload(-1, r, shortImage), false},
      {"stored size unlike the block", payload(static_cast<int32_t>(block.size()) + 1, r, block), false},
      {"block decodes short", payload(static_cast<int32_t>(shortBlock.size()), r, shortBlock), false},
      {"negative stored size", payload(-7, r, block), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshMaterialRecord record;
    record.m_rasterType = Raster::RGB8;
    std::copy(size, size + 3, record.m_imageSize);
    record.m_payload = c.payload;
    std::vector<uint8_t> decoded;
    std::string why;
    EXPECT_EQ(MeshRecords::DecodeMaterialPayload(record, decoded, why), c.accepted) << why;
    // The output is compared only after success; what a refused payload leaves in it is not
    // tested.
    if (c.accepted) {
      EXPECT_TRUE(decoded == image);
    }
  }
}

}  // namespace

// Model files into stored meshes: OBJ (with MTL and PNGs), GLB, FBX, STEP
// and ngmesh files written by independent tools (Python, PIL, assimp,
// OpenCASCADE's DRAW), the stored records read back with plyvel; hostile
// files refused without storing anything.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/meshset/stepimport.h"
#include "foundation/meshset/surfacemesh.h"
#include "meshprojectfixture.h"
#include "projectfileio/dbaccessor.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/sanitizer.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

using Reader = bool (SurfaceMesh::*)(const std::string&, ProjectIO::DBAccessor&);

// Turns model files made by separate scripts into stored mesh and material records, then compares
// what the database holds with the file. A test writes its inputs into the models folder, runs one
// reader through Import under the file's own name, and has a script dump or compare the record of
// that name. The steps share one database accessor, so the helpers that start a script on the
// database close it first and open it again afterwards. Tests of refused files take the same path
// but look for the logged reason and for records that must not exist.
class ModelImportTest : public vxtest::SettingsHomeTest {
 protected:
  // The base class goes first because Home(), from which both paths are built, belongs to it. The
  // models folder has to exist before a script or WriteFile puts a file there.
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_path = Home() + "/db";
    m_models = Home() + "/models";
    fs::create_directories(m_models);
    OpenDb();
  }
  // The database is closed before the base class finishes, so that no file under Home() is still
  // held open by then.
  void TearDown() override {
    m_db.CloseDB();
    SettingsHomeTest::TearDown();
  }
  void OpenDb() { vxtest::OpenPlainDB(m_db, m_path); }
  std::string Model(const std::string& name) const { return m_models + "/" + name; }
  // The file name doubles as the mesh name: importing "box.step" stores under "meshes::box.step",
  // the key that Stored and the scripts are asked for. The reader is a pointer to a member
  // function, which lets the case tables choose the format.
  bool Import(Reader reader, const std::string& file) {
    SurfaceMesh mesh(0, file, 0);
    return (mesh.*reader)(Model(file), m_db);
  }
  // The result of Get alone tells whether the record exists; the value read is dropped.
  bool Stored(const std::string& inner) {
    std::string value;
    return m_db.Get(m_db.ExperimentKey(inner).c_str(), value);
  }
  // Runs modelfiles.py on the closed database (DB stands for its path).
  std::map<std::string, std::string> Oracle(std::vector<std::string> args) {
    // LevelDB lets one process at a time hold a database, so the script could not open it while
    // this process still does.
    m_db.CloseDB();
    for (std::string& arg : args)
      if (arg == "DB") arg = m_path;
    const vxtest::ProcessResult result = vxtest::RunOracle("modelfiles.py", args);
    // Opened again before the result is checked, and the check is an EXPECT, so a failed script
    // still leaves the later steps an open database. A line the script did not print then shows up
    // as an exception from at().
    OpenDb();
    EXPECT_ORACLE_OK(result);
    return vxtest::KeyValueLines(result.output);
  }

  // The stored material record's type and size; its image bytes in `images`.
  std::map<std::string, std::string> Material(const std::string& name, std::string& images) {
    // Same order of closing, running and reopening as in Oracle. The script gets "stack" as the
    // base name of its output and leaves the pixels in "stack.images".
    m_db.CloseDB();
    const vxtest::ProcessResult result =
        vxtest::RunOracle("meshrecord.py", {"material", m_path, name, Home() + "/stack"});
    OpenDb();
    EXPECT_ORACLE_OK(result);
    images = vxtest::ReadFile(Home() + "/stack.images");
    return vxtest::KeyValueLines(result.output);
  }

  std::string m_path;
  std::string m_models;
  // Closed and reopened in place by Oracle and Material, so no iterator may be kept across those
  // calls.
  ProjectIO::DBAccessor m_db;
};

TEST_F(ModelImportTest, ObjGlbAndFbxStoreTheTrianglesAndPositionsOfTheFile) {
  // With n = 20 the grid has 4 n^2 = 1600 triangles. This one OBJ is the source of the GLB and the
  // FBX, so all three must give the same mesh.
  ASSERT_EQ(Oracle({"grid", Model("grid.obj"), "20"}).at("triangles"), "1600");
  Oracle({"assimp", Model("grid.obj"), Model("grid.glb"), "glb2"});
  Oracle({"assimp", Model("grid.obj"), Model("grid.fbx"), "fbxa"});
  struct Case {
    const char* file;
    Reader reader;
  };
  for (const Case& c : {Case{"grid.obj", &SurfaceMesh::ImportOBJ}, Case{"grid.glb", &SurfaceMesh::ImportGLB},
                        Case{"grid.fbx", &SurfaceMesh::ImportFBX}}) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(Import(c.reader, c.file));
    // The face count is taken from the file just imported, while the positions are compared with
    // grid.obj for all formats, so a reader that moves or scales points is caught.
    const std::string faces = Oracle({"faces", Model(c.file)}).at("faces");
    const auto stored = Oracle({"compare", "DB", c.file, Model("grid.obj")});
    EXPECT_EQ(stored.at("triangles"), faces);
    EXPECT_EQ(stored.at("positions"), "same");
  }
}

TEST_F(ModelImportTest, StepShapesKeepTheirOrientationAndPlacement) {
  // The script reports a triangle count under the name of each shape. Without these entries the
  // test stops here instead of failing later on a missing file.
  const auto counts = Oracle({"step", m_models});
  ASSERT_TRUE(counts.count("box") && counts.count("cylinder")) << "DRAW wrote no shapes";
  ASSERT_TRUE(Import(&SurfaceMesh::ImportSTEP, "box.step"));
  ASSERT_TRUE(Import(&SurfaceMesh::ImportSTEP, "cylinder.step"));

  const auto box = Oracle({"soup", "DB", "box.step"});
  EXPECT_EQ(box.at("triangles"), counts.at("box"));
  // The box measures 1 by 2 by 3, so its volume is 6. With all faces turned inwards a signed
  // volume would come out as -6.
  EXPECT_EQ(box.at("volume"), "6.000000") << "faces keep their outward winding";
  EXPECT_EQ(box.at("min"), "0.000000,0.000000,0.000000");
  EXPECT_EQ(box.at("max"), "1.000000,2.000000,3.000000");

  // Radius 3, height 4, turned 30 degrees about x, then moved to (5, 1, 2).
  const auto cylinder = Oracle({"soup", "DB", "cylinder.step"});
  EXPECT_EQ(cylinder.at("triangles"), counts.at("cylinder"));
  // Flat facets only approximate the round side, so no exact volume is expected; the sign alone
  // shows that the winding survived the rotation.
  EXPECT_GT(std::stod(cylinder.at("volume")), 0.0);
  // A cylinder is symmetric about the middle of its axis, so the centre of its bounds is that
  // middle: x = 5, y = (1 - 1) / 2 = 0 and z = 2 + 3.464 / 2 = 3.732. The tolerance of 0.3 leaves
  // room for facets that miss the outermost points of the circle.
  float lo[3], hi[3];
  // All three numbers must be read, or the centre would be computed from unset values.
  ASSERT_EQ(std::sscanf(cylinder.at("min").c_str(), "%f,%f,%f", &lo[0], &lo[1], &lo[2]), 3);
  ASSERT_EQ(std::sscanf(cylinder.at("max").c_str(), "%f,%f,%f", &hi[0], &hi[1], &hi[2]), 3);
  // The axis runs from (5, 1, 2) to (5, 1 - 2, 2 + 3.464).
  EXPECT_NEAR((lo[0] + hi[0]) / 2, 5.0f, 0.3f);
  EXPECT_NEAR((lo[1] + hi[1]) / 2, 0.0f, 0.3f);
  EXPECT_NEAR((lo[2] + hi[2]) / 2, 2.0f + 1.732f, 0.3f);
}

// STEP files that crash the modelling library or keep it busy for minutes
// are read in the helper process: the import is refused with the reason,
// nothing is stored, and this process goes on importing.
TEST_F(ModelImportTest, HostileStepFilesAreRefusedByTheHelper) {
  ASSERT_TRUE(Oracle({"step", m_models}).count("box")) << "DRAW wrote no shapes";
  const std::string box = vxtest::ReadFile(Model("box.step"));
  // The text with the first reference after `prefix` replaced.
  auto replaced = [&](const std::string& prefix, const std::string& reference) {
    // Works on a copy of the box, so a file has one changed spot. The old reference ends at the
    // next comma or bracket: LINE('',#12,#13) becomes LINE('',#99999,#13).
    std::string text = box;
    const size_t at = text.find(prefix);
    EXPECT_NE(at, std::string::npos) << prefix;
    const size_t end = text.find_first_of(",)", at + prefix.size());
    return text.replace(at + prefix.size(), end - at - prefix.size(), reference);
  };
  // A point with 300,000 empty parameters more.
  std::string slow = box, empty;
  for (int i = 0; i < 300000; ++i) empty += ",$";
  const std::string point = "CARTESIAN_POINT('',(0.,0.,0.)";
  // The extra parameters go right behind the coordinate list and before the point's closing
  // bracket, 600,000 characters in all.
  slow.insert(slow.find(point) + point.size(), empty);
  vxtest::WriteFile(Model("dangling.step"), replaced("LINE('',", "#99999"));
  // Twenty nines exceed the largest 64-bit number, about 1.8 x 10^19, so this reference fits no
  // 64-bit integer.
  vxtest::WriteFile(Model("huge.step"), replaced("VERTEX_POINT('',", "#99999999999999999999"));
  vxtest::WriteFile(Model("slow.step"), slow);
  // The crashing files get a long limit, so a helper slow to start on a
  // loaded machine still shows its crash rather than the time-out.
  struct Case {
    const char* file;
    int timeoutMs;
    const char* reason;
  };
  // In a sanitizer build the helper is sanitized too: the sanitizer reports
  // the crash and ends it with its own status.
  const char* crashed =
      vxtest::kSanitizerBuild ? "reading it ended with status" : "reading it crashed the modelling library";
  for (const Case& c : {Case{"dangling.step", 60000, crashed},
                        Case{"huge.step", 60000, crashed},
                        Case{"slow.step", 2000, "reading it did not finish within 2 s"}}) {
    SCOPED_TRACE(c.file);
    // The limit is static and outlasts a single import, so it is set for each case and once more
    // after the loop.
    StepImport::SetTimeoutMs(c.timeoutMs);
    vxtest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Import(&SurfaceMesh::ImportSTEP, c.file));
    // Half the limit of the crashing files, which shows that the crash itself ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(log.Contains(std::string("Failed loading the stp file. (") + c.file + ": " + c.reason)) << log.Text();
    EXPECT_FALSE(Stored(std::string("meshes::") + c.file));
  }
  // Without this the box would be read under the 2 s limit of the last case.
  StepImport::SetTimeoutMs(120000);
  EXPECT_TRUE(Import(&SurfaceMesh::ImportSTEP, "box.step"));
  EXPECT_TRUE(Stored("meshes::box.step"));
}

TEST_F(ModelImportTest, ObjMaterialsGiveLayersColoursAndAnEmptyLayerForAMissingImage) {
  Oracle({"materials", m_models});
  struct Case {
    bool redMissing;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.redMissing);
    // Only the image goes, not the material that names it, so the second round imports the same
    // model. It stores under the same name and must replace the layers of the first.
    if (c.redMissing) fs::remove(Model("red.png"));
    ASSERT_TRUE(Import(&SurfaceMesh::ImportOBJ, "materials.obj"));
    const auto dump = Oracle({"dump", "DB", "materials.obj"});
    // Seven words a vertex: three for the position, one for the layer, one for the packed colour
    // and two for the texture coordinates. The dump prints these groups separated by semicolons.
    EXPECT_EQ(dump.at("words"), "7");
    EXPECT_EQ(dump.at("triangles"), "2");
    // Integer colours are bytes; reals 0-1 scale by 255, truncated.
    EXPECT_EQ(dump.at("vertex0"), "0,0,0;0;255,128,0;0,0");
    // The green of 127 is 0.5 x 255 = 127.5 with the fraction dropped; rounding would give 128.
    EXPECT_EQ(dump.at("vertex1"), "1,0,0;0;255,127,0;1,0");
    EXPECT_EQ(dump.at("vertex2"), "1,1,0;0;0,0,255;1,1");
    EXPECT_EQ(dump.at("vertex5"), "0,1,0;1;0,255,0;0,1") << "the second material samples layer 1";

    std::string images;
    const auto values = Material("materials.obj", images);
    EXPECT_EQ(values.at("type"), "6");
    // A missing image keeps its layer, so the layer numbers in the vertices still fit. The height
    // follows the images that are there and falls from 6 to 4 without red.png.
    EXPECT_EQ(values.at("size"), c.redMissing ? "16,4,2" : "16,6,2") << "width 13 rounds up to 16";
    // Layers are of equal size, so the second starts at half the bytes.
    const size_t layer = images.size() / 2;
    ASSERT_EQ(images.size() % 2, 0u);
    // Built from a count because a plain literal of zero bytes would end at the first one.
    const std::string redPixel = c.redMissing ? std::string(3, '\0') : std::string("\xc8\x0a\x0a", 3);
    EXPECT_EQ(images.substr(0, 3), redPixel);
    EXPECT_EQ(images.substr(layer, 3), std::string("\x0a\x0a\xc8", 3));
  }
}

TEST_F(ModelImportTest, GlbReadsStridedViewsEveryPrimitiveAndItsEmbeddedImage) {
  ASSERT_ORACLE_OK(vxtest::RunOracle("glb.py", {Model("scene.glb"), "good"}));
  ASSERT_TRUE(Import(&SurfaceMesh::ImportGLB, "scene.glb"));
  const auto dump = Oracle({"dump", "DB", "scene.glb"});
  EXPECT_EQ(dump.at("words"), "7");
  EXPECT_EQ(dump.at("triangles"), "3") << "the non-indexed primitive is indexed";
  // The stored v is 1 - v, so 0.8 comes from 0.2 in the file. Colours are cut as in the OBJ
  // import: 0.5 x 255 = 127.5 becomes 127.
  EXPECT_EQ(dump.at("vertex0"), "0,0,0;0;127,127,127;0.25,0.8") << "v flipped, colour 0.5 -> 127";
  EXPECT_EQ(dump.at("vertex2"), "1,1,0;0;0,255,0;1,0");
  EXPECT_EQ(dump.at("vertex4"), "0,0,2;0;255,255,255;0,1");
  // The second primitive follows the four vertices of the first, so its own 0, 1, 2 are shifted by
  // 4. Without the shift it would join corners of the first primitive.
  EXPECT_EQ(dump.at("triangle2"), "4,5,6");

  std::string images;
  EXPECT_EQ(Material("scene.glb", images).at("size"), "4,2,1");
  EXPECT_EQ(images.substr(0, 3), std::string("\x14\x28\x3c", 3));
}

// The image's name only finds it in the file: nothing is written or read by it.
TEST_F(ModelImportTest, FbxEmbeddedImageIsDecodedInMemoryWhateverItsName) {
  // Seen from a folder directly below the models folder, ../../config.xml is this very file.
  // Unpacking the image there under its given name would overwrite it, which the comparison of its
  // text would show.
  vxtest::WriteFile(Home() + "/config.xml", "settings");
  for (const char* name : {"paint.png", "../../config.xml"}) {
    SCOPED_TRACE(name);
    ASSERT_ORACLE_OK(vxtest::RunOracle("fbx.py", {Model("quad.fbx"), name}));
    ASSERT_TRUE(Import(&SurfaceMesh::ImportFBX, "quad.fbx"));
    const auto dump = Oracle({"dump", "DB", "quad.fbx"});
    EXPECT_EQ(dump.at("words"), "6");
    EXPECT_EQ(dump.at("triangles"), "2");
    std::string images;
    EXPECT_EQ(Material("quad.fbx", images).at("size"), "6,3,1");
    EXPECT_EQ(images.substr(0, 3), std::string("\x1e\x3c\x5a", 3));
    EXPECT_EQ(vxtest::ReadFile(Home() + "/config.xml"), "settings");
    // Counts the entries of the folder: quad.fbx, written anew in each round, must be the only
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_models), fs::directory_iterator()), 1)
        << "no file extracted";
  }
}

TEST_F(ModelImportTest, TextureImagesByExtensionInAnyCase) {
  ASSERT_ORACLE_OK(vxtest::RunPython("from PIL import Image\n"
                                     "import sys\n"
                                     "Image.new('RGB', (101, 50), (1, 2, 3)).save(sys.argv[1], format='PNG')\n"
                                     "Image.new('RGB', (30, 80), (4, 5, 6)).save(sys.argv[2], format='BMP')\n",
                                     {Model("A.PNG"), Model("b.bmp")}));
  SurfaceMesh mesh(0, "textured", 0);
  // No model is needed here: the images are stored under the mesh's name. The empty path keeps its
  // place in the stack, so the record has two layers.
  ASSERT_TRUE(mesh.ImportTextureImages({Model("A.PNG"), ""}, m_db));
  std::string images;
  EXPECT_EQ(Material("textured", images).at("size"), "104,50,2") << "width 101 rounds up to 104";
  EXPECT_EQ(images.substr(0, 3), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(images.substr(images.size() / 2), std::string(images.size() / 2, '\0')) << "the empty entry's layer";

  SurfaceMesh other(0, "bitmap", 0);
  vxtest::LogCapture log;
  // The first entry is refused for its format, and the PNG after it is not stored either, so no
  // partial stack is left. The return value alone tells of the refusal, hence the empty log.
  EXPECT_FALSE(other.ImportTextureImages({Model("b.bmp"), Model("A.PNG")}, m_db));
  EXPECT_FALSE(Stored("meshMaterials::bitmap"));
  EXPECT_TRUE(log.Text().empty()) << log.Text();
}

TEST_F(ModelImportTest, NgmeshScalesPositionsAndTakesTheIndicesAfterThem) {
  // The file is a vertex count, three floats for each vertex, and then indices up to its end: 4 +
  // 24 + 12 = 40 bytes. It holds no triangle count.
  const uint32_t n = 2;
  const float xyz[6] = {8, 16, 24, 0, 0, 8};
  const uint32_t indices[3] = {0, 1, 1};
  std::string bytes(reinterpret_cast<const char*>(&n), 4);
  bytes.append(reinterpret_cast<const char*>(xyz), sizeof(xyz));
  bytes.append(reinterpret_cast<const char*>(indices), sizeof(indices));
  ASSERT_EQ(bytes.size(), 40u);
  vxtest::WriteFile(Model("cell.ng"), bytes);
  ASSERT_TRUE(Import(&SurfaceMesh::ImportNGMesh, "cell.ng"));
  const auto dump = Oracle({"dump", "DB", "cell.ng"});
  EXPECT_EQ(dump.at("words"), "4");
  // Positions are divided by 8, so 8, 16, 24 become 1, 2, 3. The triangle that uses vertex 1 twice
  // is kept as it stands.
  EXPECT_EQ(dump.at("vertex0"), "1,2,3;0");
  EXPECT_EQ(dump.at("vertex1"), "0,0,1;0");
  EXPECT_EQ(dump.at("triangle0"), "0,1,1");
}

TEST_F(ModelImportTest, HostileFilesAreRefusedAndStoreNothing) {
  ASSERT_ORACLE_OK(vxtest::RunOracle("glb.py", {Model("outside.glb"), "outside"}));
  ASSERT_ORACLE_OK(vxtest::RunOracle("glb.py", {Model("index.glb"), "index"}));
  ASSERT_ORACLE_OK(vxtest::RunOracle("glb.py", {Model("external.glb"), "external"}));
  ASSERT_ORACLE_OK(vxtest::RunOracle("glb.py", {Model("whole.glb"), "good"}));
  vxtest::WriteFile(Model("cut.glb"), vxtest::ReadFile(Model("whole.glb")).substr(0, 200));
  Oracle({"grid", Model("grid.obj"), "4"});
  Oracle({"assimp", Model("grid.obj"), Model("whole.fbx"), "fbxa"});
  vxtest::WriteFile(Model("cut.fbx"), vxtest::ReadFile(Model("whole.fbx")).substr(0, 900));
  vxtest::WriteFile(Home() + "/config.png", "not for the model");
  // A vertex count followed by `extra` zero bytes, whether or not the two agree.
  auto ngmesh = [](uint32_t n, size_t extra) {
    std::string bytes(reinterpret_cast<const char*>(&n), 4);
    return bytes + std::string(extra, '\0');
  };
  // 1000 vertices need 12,000 bytes of positions, and 36 are there.
  vxtest::WriteFile(Model("beyond.ng"), ngmesh(1000, 36));
  // One vertex takes 12 bytes; the other 8 hold only two of a triangle's three indices.
  vxtest::WriteFile(Model("partial.ng"), ngmesh(1, 12 + 8));
  vxtest::WriteFile(Model("short.ng"), "\x02\0");
  vxtest::WriteFile(Model("index.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 7\n");
  // The faces have texture coordinates and use material m, so its image is asked for. The three
  // models built on this text differ in how they reach outside the folder.
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl m\nf 1/1 2/2 3/3\n";
  vxtest::WriteFile(Model("absolute.mtl"), "newmtl m\nmap_Kd " + Home() + "/config.png\n");
  vxtest::WriteFile(Model("absolute.obj"), "mtllib absolute.mtl\n" + triangle);
  // The backslash has to count as a folder separator on every platform for this climb to be
  // noticed.
  vxtest::WriteFile(Model("climb.mtl"), "newmtl m\nmap_Kd ..\\config.png\n");
  vxtest::WriteFile(Model("climb.obj"), "mtllib climb.mtl\n" + triangle);
  // The image name in this library has no folder part, so the refusal has to come from the mtllib
  // line itself.
  vxtest::WriteFile(Home() + "/evil.mtl", "newmtl m\nmap_Kd config.png\n");
  vxtest::WriteFile(Model("library.obj"), "mtllib ../evil.mtl\n" + triangle);
  vxtest::WriteFile(Model("garbage.step"), "ISO-10303-21;\nHEADER;\nthis is not a step file\n");
  vxtest::WriteFile(Model("empty.obj"), "");

  struct Case {
    const char* file;
    Reader reader;
    const char* logged;
  };
  const Case cases[] = {
      {"outside.glb", &SurfaceMesh::ImportGLB, "outside its buffer"},
      {"index.glb", &SurfaceMesh::ImportGLB, "past its primitive's vertices"},
      {"external.glb", &SurfaceMesh::ImportGLB, "names another file"},
      {"cut.glb", &SurfaceMesh::ImportGLB, "Failed reading GLB file"},
      {"cut.fbx", &SurfaceMesh::ImportFBX, "Error reading FBX file"},
      {"beyond.ng", &SurfaceMesh::ImportNGMesh, "beyond the file"},
      {"partial.ng", &SurfaceMesh::ImportNGMesh, "within a triangle"},
      {"short.ng", &SurfaceMesh::ImportNGMesh, "shorter than"},
      {"missing.ng", &SurfaceMesh::ImportNGMesh, "Error reading ngmesh file"},
      {"index.obj", &SurfaceMesh::ImportOBJ, "Error reading OBJ file"},
      {"absolute.obj", &SurfaceMesh::ImportOBJ, "is an absolute path"},
      {"climb.obj", &SurfaceMesh::ImportOBJ, "leaves the model's folder"},
      {"library.obj", &SurfaceMesh::ImportOBJ, "material library"},
      {"empty.obj", &SurfaceMesh::ImportOBJ, "holds no triangles"},
      {"garbage.step", &SurfaceMesh::ImportSTEP, "Failed loading the stp file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh capture for each case keeps one file's message from satisfying the next.
    vxtest::LogCapture log;
    EXPECT_FALSE(Import(c.reader, c.file));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_FALSE(Stored(std::string("meshes::") + c.file));
    // Checked apart from the mesh, because images stored before the geometry is refused would
    // leave a material without a mesh.
    EXPECT_FALSE(Stored(std::string("meshMaterials::") + c.file));
  }
  EXPECT_EQ(vxtest::ReadFile(Home() + "/config.png"), "not for the model");
}

}  // namespace

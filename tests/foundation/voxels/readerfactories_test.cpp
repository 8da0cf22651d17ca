/*
 * Checks that the format factories turn files into working data providers and that a bad input is
 * noticed at the open. The main test generates fixtures, runs each through OpenByReference and
 * compares the first plane byte for byte with a raw file kept beside the fixture. The other two
 * cover files that cannot be opened and the reader that copies of a provider have in common.
 * Fixtures must exist on disk before discovery runs, because the list of files is built from the
 * reference path.
 */
#include "foundation/voxels/readerfactories.h"

#include <gtest/gtest.h>

#include "foundation/voxels/containerfixtures.h"
#include "foundation/voxels/directorydescription.h"
#include "foundation/voxels/fakeolympus.h"
#include "foundation/voxels/imagesequencefixtures.h"
#include "foundation/voxels/tifffixtures.h"
#include "support/logcapture.h"

namespace {

// What a host does: discover the data set from the reference file, pick the
// factory by the detected type.
DataProvider OpenByReference(const std::string& reference, DirectoryDescription::FileType& type) {
  DirectoryDescription description;
  // Discovery comes first: both the type and the file list asked for below are its results.
  description.InspectByReferenceFile(reference);
  type = description.GetFileType();
  switch (type) {
    case DirectoryDescription::TIFF: return OpenTIFFs(description.GetFileList(), false);
    case DirectoryDescription::PNG: return OpenPNGs(description.GetFileList());
    case DirectoryDescription::JPEG: return OpenJPEGs(description.GetFileList());
    case DirectoryDescription::DICOM: return OpenDICOMs(description.GetFileList());
    // Container formats are opened from the reference path alone, while the image formats above
    // need the whole list that discovery found.
    case DirectoryDescription::Imaris: return OpenHDF5(reference);
    case DirectoryDescription::LIF: return OpenLIF(reference);
    case DirectoryDescription::CZI: return OpenCZI(reference);
    case DirectoryDescription::VSI:
    case DirectoryDescription::OIR: return OpenOlympus(reference);
    case DirectoryDescription::ND2: return OpenNd2(reference);
    default: return DataProvider();
  }
}

// The raw file holds its planes one after another, so its first planeBytes bytes are plane 0. A
// shorter file gives a shorter string, and the comparison then fails on length.
std::string FirstPlaneOf(const std::string& raw, size_t planeBytes) {
  return vxtest::ReadFile(raw).substr(0, planeBytes);
}

}  // namespace

// A reference file goes through discovery, the factory and one plane read,
// and the plane equals the source as an independent decoder reads it.
TEST(ReaderFactories, EndToEndFromAReferenceFile) {
  const std::string ims = vxtest::MakeFixture("imaris_fixture.py", "volume.ims", {"imaris"});
  const std::string lif = vxtest::MakeFixture("lif_fixture.py", "gray8.lif", {"gray8"});
  const std::string czi = vxtest::MakeFixture("czi_fixture.py", "gray8.czi", {"gray8"});
  const std::string slab = vxtest::ContainerFixtureDir().File("e2e_slab");
  // The slab request has to be written before the oracle starts, since the oracle receives this
  // path as an argument and writes its answer to slab.raw.
  vxtest::WriteFile(slab + ".txt", "0 0 0 0 0 0 37 29 1\n");
  ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"slabs", ims, slab + ".txt", slab + ".raw"}));

  const struct {
    std::string reference;
    DirectoryDescription::FileType type;
    std::string expectedRaw;  // its first plane is the source's plane 0 (channel 0)
    int planes;
  } cases[] = {
      {vxtest::SequenceFile(0), DirectoryDescription::TIFF, vxtest::Fixture("seq.raw"), 120},
      {vxtest::StackFixtures().File("grey16/s0.png"), DirectoryDescription::PNG,
       vxtest::StackFixtures().File("grey16.raw"), 3},
      {vxtest::StackFixtures().File("jpeggrey/s0.jpg"), DirectoryDescription::JPEG,
       vxtest::StackFixtures().File("jpeggrey.raw"), 3},
      {vxtest::DicomFixtures().File("explicit/im00.dcm"), DirectoryDescription::DICOM,
       vxtest::DicomFixtures().File("explicit.raw"), 4},
      {ims, DirectoryDescription::Imaris, slab + ".raw", 11},
      {lif, DirectoryDescription::LIF, lif + ".raw", 3},
      {czi, DirectoryDescription::CZI, czi + ".raw", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    DirectoryDescription::FileType type = DirectoryDescription::Null;
    DataProvider provider = OpenByReference(c.reference, type);
    EXPECT_EQ(type, c.type);
    // ASSERT leaves the test here, so the size and the plane are not asked of an empty provider.
    ASSERT_TRUE(provider.Valid());
    const glm::ivec3 size = provider.GetSize();
    EXPECT_EQ(size.z, c.planes);
    Raster plane = provider.ReadBlock({0, 0, 0}, {size.x, size.y, 1}, 0);
    ASSERT_TRUE(plane.Valid());
    // The Imaris slab holds channel 0 only. A plane with several channels is cut down to that one
    // first, or the byte counts would not match.
    if (provider.GetChannelsCount() > 1 && c.type == DirectoryDescription::Imaris) plane = plane.ExtractChannel(0);
    const std::string bytes = vxtest::PackedBytes(plane);
    // EXPECT_TRUE on the comparison keeps a failure to one short message; EXPECT_EQ would print
    // both planes.
    EXPECT_TRUE(bytes == FirstPlaneOf(c.expectedRaw, bytes.size())) << "plane 0 differs";
  }
}

// A failed open gives an empty provider, never one over a failed reader.
TEST(ReaderFactories, FailedOpensGiveEmptyProviders) {
  const vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("junk.bin"), std::string(300, 'x'));
  const std::string junk = dir.File("junk.bin");
  const std::string missing = dir.File("missing.file");
  vxtest::LogCapture log;
  EXPECT_FALSE(OpenHDF5(junk).Valid());
  EXPECT_FALSE(OpenHDF5(missing).Valid());
  EXPECT_FALSE(OpenLIF(junk).Valid());
  EXPECT_FALSE(OpenCZI(junk).Valid());
  EXPECT_FALSE(OpenCZI(missing).Valid());
  EXPECT_FALSE(OpenOlympus(junk).Valid());  // no runtime on this platform
  EXPECT_FALSE(OpenPNGs({junk}).Valid());
  EXPECT_FALSE(OpenJPEGs({junk}).Valid());
  EXPECT_FALSE(OpenDICOMs({junk}).Valid());
  EXPECT_FALSE(OpenNd2(junk).Valid());
  // The TIFF reader reports by exception, which reaches the caller.
  EXPECT_THROW(OpenTIFF(missing), TIFFReader::TIFFException<0>);
}

using vxtest::FakeOlympusArea;

TEST(ReaderFactories, CopiesShareTheReader) {
  vxtest::FakeOlympusLibrary library;
  FakeOlympusArea area;
  area.width = 4;
  area.height = 3;
  // Three channels make index 2 the last valid one, so selecting {2} must bring the channel count
  // from 3 down to 1.
  area.channels = {{u"A", {}}, {u"B", {}}, {u"C", {}}};
  area.channelInfo = {{u"A", {u"a", 1}}, {u"B", {u"b", 1}}, {u"C", {u"c", 1}}};
  library.groups = {{{area}}};
  // No such file is written here: the image comes from the groups given to the fake library above.
  DataProvider provider = OpenOlympus("cells.oir");
  ASSERT_TRUE(provider.Valid());
  DataProvider copy = provider;
  // Changed on the copy but checked on the original, which shows that the channel selection lives
  // in the reader behind both.
  copy.SetIncludedChannels({2});
  EXPECT_EQ(provider.GetIncludedChannels(), std::vector<int>{2});
  EXPECT_EQ(provider.GetChannelsCount(), 1);

  const std::string file = vxtest::MakeFixture("lif_fixture.py", "multi12.lif", {"multi12"});
  DataProvider lif = OpenLIF(file);
  ASSERT_TRUE(lif.Valid());
  // The same sharing with a real reader, checked directly by comparing what GetReader returns for
  // both.
  EXPECT_EQ(DataProvider(lif).GetReader(), lif.GetReader());
}

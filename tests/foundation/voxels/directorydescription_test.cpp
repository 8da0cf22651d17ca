#include "foundation/voxels/directorydescription.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/voxels/imagesequencefixtures.h"
#include "foundation/voxels/pngreader.h"
#include "support/logcapture.h"

namespace {

void Touch(const vxtest::TempDir& dir, const std::string& name) { vxtest::WriteFile(dir.File(name), "x"); }

std::vector<std::string> Names(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& p : paths) names.push_back(std::filesystem::path(p).filename().string());
  return names;
}

}  // namespace

TEST(DirectoryDescription, NumberedSequenceInNumericOrder) {
  vxtest::TempDir dir;
  char name[32];
  for (int i = 120; i >= 1; --i) {
    std::snprintf(name, sizeof(name), "img_%03d.tif", i);
    Touch(dir, name);
  }
  Touch(dir, "img_bad.tif");
  Touch(dir, "other_5.tif");
  Touch(dir, "img_007.png");
  DirectoryDescription d;
  d.InspectByReferenceFile(dir.File("img_001.tif"));
  EXPECT_EQ(d.GetFileType(), DirectoryDescription::TIFF);
  EXPECT_EQ(d.GetTemplateString(), "img_<0>.tif");
  EXPECT_EQ(d.GetKeyPosCount(), 1);
  EXPECT_EQ(d.GetNumberOfKeyPositionsWithUniqueValues(), 1);
  const std::vector<std::string> list = d.GetFileList();
  ASSERT_EQ(list.size(), 120u);
  for (int i = 0; i < 120; ++i) {
    std::snprintf(name, sizeof(name), "img_%03d.tif", i + 1);
    EXPECT_EQ(list[static_cast<size_t>(i)], dir.File(name));
  }
  EXPECT_EQ(d.GetOnlyReferenceFile(), "img_001.tif");
}

TEST(DirectoryDescription, OrderByKeyPositions) {
  struct Case {
    std::vector<std::string> files;
    std::string reference;
    int setKeyPos;  // -2: no call
    std::vector<std::string> expected;
  } cases[] = {
      {{"s10.png", "s9.png", "s100.png"}, "s9.png", -2, {"s9.png", "s10.png", "s100.png"}},
      // Both runs vary: the second leads, then the first.
      {{"t2_z1.tif", "t1_z2.tif", "t1_z1.tif", "t2_z2.tif"}, "t1_z1.tif", -2,
       {"t1_z1.tif", "t2_z1.tif", "t1_z2.tif", "t2_z2.tif"}},
      {{"t2_z1.tif", "t1_z2.tif", "t1_z1.tif", "t2_z2.tif"}, "t1_z1.tif", 0,
       {"t1_z1.tif", "t1_z2.tif", "t2_z1.tif", "t2_z2.tif"}},
      {{"t2_z1.tif", "t1_z2.tif", "t1_z1.tif", "t2_z2.tif"}, "t1_z1.tif", -1,
       {"t1_z1.tif", "t2_z1.tif", "t1_z2.tif", "t2_z2.tif"}},
      // 14-digit time stamps beyond any int, and equal numbers written differently.
      {{"cam_20240305123456_3.tif", "cam_20240305123455_10.tif", "cam_9_1.tif", "cam_020240305123456_2.tif"},
       "cam_9_1.tif", 0,
       {"cam_9_1.tif", "cam_20240305123455_10.tif", "cam_020240305123456_2.tif", "cam_20240305123456_3.tif"}},
      {{"plain.tif", "other.tif"}, "plain.tif", -2, {"plain.tif"}},
      {{"A1.TIF", "A2.TIF", "A3.tif"}, "A1.TIF", -2, {"A1.TIF", "A2.TIF"}},
      {{"a(1).jpg", "a(2).jpg", "a12.jpg"}, "a(1).jpg", -2, {"a(1).jpg", "a(2).jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    vxtest::TempDir dir;
    for (const std::string& f : c.files) Touch(dir, f);
    DirectoryDescription d;
    d.InspectByReferenceFile(dir.File(c.reference));
    if (c.setKeyPos != -2) d.SetKeyPos(c.setKeyPos);
    EXPECT_NE(d.GetFileType(), DirectoryDescription::Invalid);
    EXPECT_EQ(Names(d.GetFileList()), c.expected);
  }
}

TEST(DirectoryDescription, TypesByExtension) {
  vxtest::TempDir dir;
  for (const char* f : {"vol.ims", "slide.vsi", "x.oir", "x.czi", "x.lif", "notes.txt", "cells.nd2", "raw"}) {
    Touch(dir, f);
  }
  struct Case {
    const char* file;
    bool allFiles;
    DirectoryDescription::FileType type;
  } cases[] = {
      {"vol.ims", false, DirectoryDescription::Imaris}, {"slide.vsi", false, DirectoryDescription::VSI},
      {"x.oir", false, DirectoryDescription::OIR},      {"x.czi", false, DirectoryDescription::CZI},
      {"x.lif", false, DirectoryDescription::LIF},      {"notes.txt", false, DirectoryDescription::Invalid},
      {"slide.vsi", true, DirectoryDescription::Invalid},  // tested as DICOM
      {"raw", false, DirectoryDescription::Invalid},       {"absent.tif", false, DirectoryDescription::Invalid},
      {"cells.nd2", false, DirectoryDescription::Invalid},  // no ND2 runtime on Linux
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    vxtest::LogCapture log;
    DirectoryDescription d;
    d.InspectByReferenceFile(dir.File(c.file), c.allFiles);
    EXPECT_EQ(d.GetFileType(), c.type);
    if (c.type == DirectoryDescription::Invalid) {
      EXPECT_TRUE(d.GetFileList().empty());
    }
    if (std::string(c.file) == "cells.nd2") {
      EXPECT_TRUE(log.Contains("Linux")) << log.Text();
    }
  }
  DirectoryDescription ims;
  ims.InspectByReferenceFile(dir.File("vol.ims"));
  EXPECT_EQ(ims.GetFileList(), std::vector<std::string>{"vol"});
}

TEST(DirectoryDescription, CompareDigitRuns) {
  EXPECT_LT(DirectoryDescription::CompareDigitRuns("9", "10"), 0);
  EXPECT_EQ(DirectoryDescription::CompareDigitRuns("05", "5"), 0);
  EXPECT_GT(DirectoryDescription::CompareDigitRuns("99999999999999999999", "0099999999999999999998"), 0);
  EXPECT_EQ(DirectoryDescription::CompareDigitRuns("000", "0"), 0);
}

// A found stack opens and reads: time-stamped PNG names.
TEST(DirectoryDescription, TimeStampedStackOpens) {
  vxtest::TempDir dir;
  const std::vector<std::string> source = vxtest::FilesIn(vxtest::StackFixtures().File("rgb8"), ".png");
  const char* names[] = {"cap_20240305123459.png", "cap_20240305123457.png", "cap_20240305123458.png"};
  for (size_t i = 0; i < 3; ++i) vxtest::WriteFile(dir.File(names[i]), vxtest::ReadFile(source[(i + 2) % 3]));
  DirectoryDescription d;
  d.InspectByReferenceFile(dir.File(names[0]));
  ASSERT_EQ(d.GetFileType(), DirectoryDescription::PNG);
  const std::vector<std::string> list = d.GetFileList();
  ASSERT_EQ(Names(list), (std::vector<std::string>{names[1], names[2], names[0]}));
  PNGReader reader;
  ASSERT_TRUE(reader.OpenFiles(list));
  vxtest::ExpectPlanesEqualRaw(reader, vxtest::StackFixtures().File("rgb8.raw"));
}

TEST(DirectoryDescription, DicomSeries) {
  const std::string folder = vxtest::DicomFixtures().File("twoseries");
  // x0, x2, x4 are series 1 with instance numbers 10, 8, 6.
  DirectoryDescription d;
  d.InspectByReferenceFile(folder + "/x2.dcm");
  ASSERT_EQ(d.GetFileType(), DirectoryDescription::DICOM);
  EXPECT_EQ(d.GetTemplateString(), "<0>");
  EXPECT_EQ(Names(d.GetFileList()), (std::vector<std::string>{"x4.dcm", "x2.dcm", "x0.dcm"}));

  DirectoryDescription s;
  const std::map<uint32_t, std::string> series = s.InspectForDicomSeriesByReferenceFile(folder + "/x1.dcm");
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series.at(1).substr(0, 5), "first");
  EXPECT_EQ(series.at(2).substr(0, 6), "second");
  s.SelectDicomFilesBySeries(2);
  EXPECT_EQ(s.GetFileType(), DirectoryDescription::DICOM);
  std::vector<std::string> files = Names(s.GetFileList());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"x1.dcm", "x3.dcm"}));
  s.SelectDicomFilesBySeries(7);
  EXPECT_EQ(s.GetFileType(), DirectoryDescription::Invalid);

  DirectoryDescription notDicom;
  notDicom.InspectByReferenceFile(folder + "/notes.dcm");
  EXPECT_EQ(notDicom.GetFileType(), DirectoryDescription::Invalid);
}

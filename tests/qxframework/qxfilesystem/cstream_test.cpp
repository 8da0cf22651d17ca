/*
 * Exercises the C-style stream functions, which pass a QX::FileHandle around as a void pointer.
 * The first tests call them directly on a small file, casting the pointer back to look at the
 * position or to write. The last one plugs them into FreeType as the read and close callbacks and
 * loads a real font. Contents on disk are compared after the stream is closed.
 */
#include "qxframework/qxfilesystem/cstream.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <filesystem>
#include <string>

#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/temphome.h"

namespace {

class CStreamTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    m_path = Home() + "/stream.bin";
    // Ten bytes, each the digit of its own offset, so the text read tells where the position was.
    vxtest::WriteFile(m_path, "0123456789");
  }
  std::string m_path;
};

TEST_F(CStreamTest, ModesReadAndSeek) {
  // "rb", "wb" and unknown modes all read; nothing is emptied.
  for (const char* mode : {"r", "rb", "wb", "x"}) {
    SCOPED_TRACE(mode);
    void* stream = QX::OpenFileStream(m_path.c_str(), mode);
    ASSERT_NE(stream, nullptr);
    char buffer[16] = {};
    EXPECT_EQ(QX::ReadFileStream(buffer, 1, 4, stream), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(QX::CloseFileStream(stream), 0);
  }
  EXPECT_EQ(vxtest::ReadFile(m_path), "0123456789");

  void* stream = QX::OpenFileStream(m_path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  auto* file = static_cast<QX::FileHandle*>(stream);
  char buffer[16] = {};
  // The origins are 0 for the start, 1 for the current position and 2 for the end. From the end,
  // 10 - 4 = 6; from there, 6 - 2 = 4.
  EXPECT_EQ(QX::SeekFileStream(stream, -4, 2), 0);
  EXPECT_EQ(file->Tell(), 6u);
  EXPECT_EQ(QX::SeekFileStream(stream, -2, 1), 0);
  EXPECT_EQ(file->Tell(), 4u);
  EXPECT_EQ(QX::SeekFileStream(stream, 3, 3), 1);  // unknown origin: nothing moves
  EXPECT_EQ(file->Tell(), 4u);
  EXPECT_EQ(QX::SeekFileStream(stream, -5, 1), 1);  // before the start: nothing moves
  EXPECT_EQ(file->Tell(), 4u);
  EXPECT_EQ(QX::SeekFileStream(stream, 8, 0), 0);
  // Items of two bytes: the count returned is of bytes, and a short read delivers what is there.
  EXPECT_EQ(QX::ReadFileStream(buffer, 2, 3, stream), 2u);
  EXPECT_EQ(std::string(buffer, 2), "89");
  EXPECT_EQ(QX::CloseFileStream(stream), 0);
}

TEST_F(CStreamTest, WritingModesKeepTheirMeaning) {
  void* stream = QX::OpenFileStream(m_path.c_str(), "a+");
  ASSERT_NE(stream, nullptr);
  auto* file = static_cast<QX::FileHandle*>(stream);
  char buffer[4] = {};
  EXPECT_EQ(QX::ReadFileStream(buffer, 1, 2, stream), 2u);  // "a+" reads from the start
  // The read left the position at 2, yet the bytes land at the end: appending ignores the
  // position.
  EXPECT_TRUE(file->Write("ab", 2));
  EXPECT_EQ(QX::CloseFileStream(stream), 0);
  EXPECT_EQ(vxtest::ReadFile(m_path), "0123456789ab");

  stream = QX::OpenFileStream(m_path.c_str(), "r+");
  ASSERT_NE(stream, nullptr);
  // "r+" starts at offset 0 and does not shorten the file, so one byte is replaced and the rest
  // stays.
  EXPECT_TRUE(static_cast<QX::FileHandle*>(stream)->Write("X", 1));
  EXPECT_EQ(QX::CloseFileStream(stream), 0);
  EXPECT_EQ(vxtest::ReadFile(m_path), "X123456789ab");

  // Opening alone empties the file here, while "wb" in the test above leaves it whole.
  stream = QX::OpenFileStream(m_path.c_str(), "w");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(QX::CloseFileStream(stream), 0);
  EXPECT_EQ(vxtest::ReadFile(m_path), "");
}

TEST_F(CStreamTest, UnknownPointersAreNeverClosed) {
  EXPECT_EQ(QX::OpenFileStream((Home() + "/missing.ttf").c_str(), "rb"), nullptr);
  void* stream = QX::OpenFileStream(m_path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(QX::CloseFileStream(stream), 0);
  // The object behind the pointer is gone, so the call has to decide by the pointer's value,
  // without looking into it.
  EXPECT_EQ(QX::CloseFileStream(stream), EOF);  // a second close
  // A C stream of someone else's stays open.
  FILE* foreign = std::fopen(m_path.c_str(), "rb");
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(QX::CloseFileStream(foreign), EOF);
  // The first character still comes: the refused close neither closed the foreign stream nor moved
  // its position.
  EXPECT_EQ(std::fgetc(foreign), '0');
  std::fclose(foreign);
  EXPECT_EQ(QX::CloseFileStream(nullptr), EOF);
}

// The font library reads through an FT_Stream whose callbacks are the adapter.
unsigned long ReadHook(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
  void* file = stream->descriptor.pointer;
  // FreeType uses a count of 0 for a pure seek and then expects an error code, nonzero for
  // failure. With a count above 0 it expects the number of bytes read, so there a failed seek is
  // 0.
  if (QX::SeekFileStream(file, static_cast<int32_t>(offset), 0) != 0) return count == 0 ? 1 : 0;
  if (count == 0) return 0;
  return QX::ReadFileStream(buffer, 1, count, file);
}

void CloseHook(FT_Stream stream) { QX::CloseFileStream(stream->descriptor.pointer); }

TEST_F(CStreamTest, FreeTypeLoadsAFontThroughTheAdapter) {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(std::filesystem::exists(font)) << "fonts-dejavu-core is not installed";
  // The font lies in a resource folder under a relative name, like the data archive's fonts.
  const std::string resources = Home() + "/resources";
  std::filesystem::create_directories(resources + "/cstreamtest/fonts");
  std::filesystem::copy_file(font, resources + "/cstreamtest/fonts/DejaVuSans.ttf");
  QX::FileSystem::AddResourcesSearchPath(resources);

  void* file = QX::OpenFileStream("cstreamtest/fonts/DejaVuSans.ttf", "rb");
  ASSERT_NE(file, nullptr);
  // The size is the position at the end. Leaving it there does no harm, because ReadHook seeks
  // before it reads.
  ASSERT_EQ(QX::SeekFileStream(file, 0, 2), 0);
  // Zeroed, so no memory base is set and FreeType goes through the read callback.
  FT_StreamRec stream{};
  stream.size = static_cast<unsigned long>(static_cast<QX::FileHandle*>(file)->Tell());
  stream.descriptor.pointer = file;
  stream.read = ReadHook;
  stream.close = CloseHook;
  EXPECT_EQ(stream.size, std::filesystem::file_size(font));

  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Open_Args args{};
  args.flags = FT_OPEN_STREAM;
  // FreeType closes a stream supplied this way but does not free its record, so the local variable
  // has to outlive the face.
  args.stream = &stream;
  FT_Face face = nullptr;
  ASSERT_EQ(FT_Open_Face(library, &args, 0, &face), 0);
  EXPECT_STREQ(face->family_name, "DejaVu Sans");
  EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, 32), 0);
  EXPECT_EQ(FT_Load_Char(face, 'A', FT_LOAD_RENDER), 0);
  // A loose bound: it shows that a glyph was rendered at about the requested size, without
  // depending on exact hinting.
  EXPECT_GT(face->glyph->bitmap.rows, 10u);
  FT_Done_Face(face);  // calls CloseHook
  FT_Done_FreeType(library);
  EXPECT_EQ(QX::CloseFileStream(file), EOF) << "the font library's close did not close the stream";
}

}  // namespace

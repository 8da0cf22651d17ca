/*
 * Exercises the streams behind the IFile interface: StdioFile on real files in a temporary folder,
 * and the memory streams on buffers supplied by the tests. The tests set a position with Seek,
 * call Read or Write, and compare the returned bool, the transferred count, Tell and GetSize with
 * fixed values. What a disk stream wrote is compared from outside only after an inner scope has
 * destroyed the stream, so buffered bytes have reached the file. Different memory streams are
 * driven through one IFile pointer, so a single table holds the rules they share.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "support/temphome.h"

namespace {

using QX::IFile;
using QX::StdioFile;

class StdioFileTest : public ::testing::Test {
 protected:
  vxtest::TempDir m_dir;
};

// Reads from the current position and cuts the string to the bytes delivered, so a short read
// still shows its data: 16 bytes asked of "12345" give five characters and ok == false.
std::string ReadBack(IFile& file, size_t count, bool* ok = nullptr) {
  std::string text(count, '\0');
  size_t done = 0;
  const bool result = file.Read(text.data(), count, &done);
  if (ok) *ok = result;
  text.resize(done);
  return text;
}

unsigned PermissionBits(const std::string& path) {
  struct stat info {};
  // 0xFFFF lies outside the 07777 mask, so a failed stat can never equal a real mode.
  if (::stat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 07777;
}

// Each mode on an existing file holding "12345": write "XY" at position 0,
// then read everything from position 0.
TEST_F(StdioFileTest, EveryOpenModeOnAnExistingFile) {
  struct Case {
    IFile::MODE mode;
    bool writes;
    const char* readBack;  // nullptr: the mode cannot read
    const char* onDisk;
  };
  const Case cases[] = {
      {IFile::FILE_READ, false, "12345", "12345"},
      {IFile::FILE_WRITE, true, nullptr, "XY"},
      {IFile::FILE_APPEND, true, nullptr, "12345XY"},
      {IFile::FILE_APPEND_PLUS, true, "12345XY", "12345XY"},
      {IFile::FILE_READ_UPDATE, true, "XY345", "XY345"},
      {IFile::FILE_WRITE_UPDATE, true, "XY", "XY"},
      // Appending update keeps the content and writes at the end, like "a+".
      {IFile::FILE_APPEND_UPDATE, true, "12345XY", "12345XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    const std::string path = m_dir.File("Bilder µm 日本.dat");
    // All cases share one path, so the content is reset after a mode that truncated or extended
    // it.
    vxtest::WriteFile(path, "12345");
    {
      StdioFile file(path, c.mode);
      ASSERT_TRUE(file.Valid());
      // Appending modes must ignore this seek: "12345" becomes "12345XY", while FILE_READ_UPDATE
      // overwrites in place and gives "XY345".
      file.Seek(0);
      EXPECT_EQ(file.Write("XY", 2), c.writes);
      file.Seek(0);
      bool ok = false;
      const std::string text = ReadBack(file, 16, &ok);
      EXPECT_FALSE(ok);  // fewer than 16 bytes exist
      EXPECT_EQ(text, c.readBack ? c.readBack : "");
    }
    EXPECT_EQ(vxtest::ReadFile(path), c.onDisk);
  }
}

TEST_F(StdioFileTest, MissingFilesAreCreatedPrivateOnlyByCreatingModes) {
  const IFile::MODE modes[] = {IFile::FILE_READ,         IFile::FILE_WRITE,       IFile::FILE_APPEND,
                               IFile::FILE_APPEND_PLUS,  IFile::FILE_READ_UPDATE, IFile::FILE_WRITE_UPDATE,
                               IFile::FILE_APPEND_UPDATE};
  for (IFile::MODE mode : modes) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    // The mode number in the name gives every mode a path that does not exist yet.
    const std::string path = m_dir.File("neu 😀 " + std::to_string(mode) + ".raw");
    StdioFile file(path, mode);
    const bool creates = mode != IFile::FILE_READ && mode != IFile::FILE_READ_UPDATE;
    EXPECT_EQ(file.Valid(), creates);
    if (creates)
      EXPECT_EQ(PermissionBits(path), 0600u);
    else
      EXPECT_FALSE(file.Write("x", 1));
  }
}

TEST_F(StdioFileTest, UnknownModeFailsToOpen) {
  const std::string path = m_dir.File("a.bin");
  vxtest::WriteFile(path, "abc");
  StdioFile file;
  EXPECT_FALSE(file.Open(path, static_cast<IFile::MODE>(7)));
  EXPECT_FALSE(file.Valid());
  // A refused mode must fail before anything is truncated.
  EXPECT_EQ(vxtest::ReadFile(path), "abc");
}

TEST_F(StdioFileTest, WidePathsNameTheSameUtf8File) {
  // U+1F600 lies outside the 16-bit range and takes four bytes in UTF-8, so the conversion is
  // checked beyond two- and three-byte characters.
  const std::wstring wide = L"Bilder \u00B5m \u65E5\u672C \U0001F600.dat";
  const std::string utf8 = "Bilder µm 日本 😀.dat";
  std::string base = m_dir.Path() + "/";
  std::wstring widePath(base.begin(), base.end());  // the temp folder is ASCII
  {
    StdioFile file(widePath + wide, IFile::FILE_WRITE);
    ASSERT_TRUE(file.Valid());
    EXPECT_TRUE(file.Write("data", 4));
  }
  EXPECT_EQ(vxtest::ReadFile(base + utf8), "data");
  StdioFile reader;
  EXPECT_TRUE(reader.Open(widePath + wide, IFile::FILE_READ));
  EXPECT_EQ(ReadBack(reader, 4), "data");
  // A lone surrogate is no code point: nothing is opened.
  EXPECT_FALSE(reader.Open(widePath + L"\xD800.dat", IFile::FILE_WRITE));
}

TEST_F(StdioFileTest, PositionsAndSizesAre64Bit) {
  const std::string path = m_dir.File("sparse.bin");
  StdioFile file(path, IFile::FILE_WRITE_UPDATE);
  ASSERT_TRUE(file.Valid());
  // The offset is 5368709123. Cut to 32 bits it would become 1073741827, which the Tell check
  // would show. The shift needs size_t because 5 << 30 overflows an int.
  const size_t far = (size_t{5} << 30) + 3;  // beyond 4 GiB, sparse on disk
  file.Seek(far);
  EXPECT_EQ(file.Tell(), far);
  EXPECT_TRUE(file.Write("Z", 1));
  file.Seek(7);
  EXPECT_EQ(file.GetSize(), far + 1);
  EXPECT_EQ(file.Tell(), 7u);  // GetSize keeps the position
  file.Seek(far);
  EXPECT_EQ(ReadBack(file, 1), "Z");
}

TEST_F(StdioFileTest, WideWriteCountsBytesAndDirectionChangesNeedNoSeek) {
  const std::string path = m_dir.File("wide.bin");
  {
    StdioFile file(path, IFile::FILE_WRITE);
    const wchar_t text[] = L"ABC";
    // The count is in bytes, not characters: with the four-byte wchar_t of Linux, 6 bytes are one
    // and a half characters, and exactly 6 must arrive.
    EXPECT_TRUE(file.Write(text, 6));
  }
  EXPECT_EQ(vxtest::ReadFile(path).size(), 6u);

  vxtest::WriteFile(path, "12345");
  {
    // C stdio demands a reposition between reading and writing on an update stream, so StdioFile
    // has to take care of it. Reading "12" leaves position 2, "Z" replaces the "3", and the next
    // read continues with "45".
    StdioFile file(path, IFile::FILE_READ_UPDATE);
    EXPECT_EQ(ReadBack(file, 2), "12");
    EXPECT_TRUE(file.Write("Z", 1));     // right after a read
    EXPECT_EQ(ReadBack(file, 2), "45");  // right after a write
  }
  EXPECT_EQ(vxtest::ReadFile(path), "12Z45");
}

// Reads of a 100-byte memory stream: (position, count) -> delivered, result, new position.
TEST(MemoryFileTest, PartialReadRule) {
  struct Case {
    size_t position, count, delivered;
    bool result;
    size_t after;
  };
  // A read succeeds only if the whole count is delivered and the position is not past the end:
  // zero bytes at 100 succeed, at 101 they fail and the position stays. The SIZE_MAX row catches a
  // wrapping sum, since 10 + SIZE_MAX is 9.
  const Case cases[] = {
      {0, 100, 100, true, 100},       {95, 10, 5, false, 100}, {100, 1, 0, false, 100},
      {100, 0, 0, true, 100},         {101, 0, 0, false, 101}, {150, 4, 0, false, 150},
      {10, SIZE_MAX, 90, false, 100},
  };
  std::string source(100, '\0');
  // Each byte equals its own offset, so data taken from a wrong position is noticed.
  for (int i = 0; i < 100; ++i) source[i] = static_cast<char>(i);
  std::vector<std::unique_ptr<IFile>> files;
  files.push_back(std::make_unique<QX::MemoryFile>(source.data(), source.size()));
  files.push_back(std::make_unique<MemoryFileNoCopy>(source.data(), source.size()));
  // The block is handed over to the stream; nothing here frees it.
  char* adopted = static_cast<char*>(std::malloc(100));
  std::memcpy(adopted, source.data(), 100);
  files.push_back(std::make_unique<MemoryFileAppenable>(adopted, 100));
  for (auto& file : files) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "position " << c.position << " count " << c.count);
      std::vector<char> buffer(128, 'x');
      file->Seek(c.position);
      // The odd start value shows that Read sets the count even when it delivers nothing.
      size_t done = 12345;
      const size_t count = std::min<size_t>(c.count, buffer.size());
      EXPECT_EQ(file->Read(buffer.data(), c.count == SIZE_MAX ? c.count : count, &done), c.result);
      EXPECT_EQ(done, c.delivered);
      EXPECT_EQ(file->Tell(), c.after);
      // substr throws for a start beyond the string, so position 150 is clamped to 100, which
      // yields an empty string.
      EXPECT_EQ(std::string(buffer.data(), done), source.substr(std::min<size_t>(c.position, 100), done));
      EXPECT_EQ(buffer[done], 'x');
    }
  }
}

TEST(MemoryFileTest, FixedSizeStreamsRefuseWritesPastTheEndAsAWhole) {
  std::string caller(100, 'a');
  QX::MemoryFile owned(caller.data(), caller.size());
  MemoryFileNoCopy view(caller.data(), caller.size());
  for (IFile* file : {static_cast<IFile*>(&owned), static_cast<IFile*>(&view)}) {
    file->Seek(95);
    // 95 + 10 passes the end at 100, so not even the five bytes that would fit are written.
    EXPECT_FALSE(file->Write("0123456789", 10));
    EXPECT_EQ(file->Tell(), 95u);
    EXPECT_EQ(std::string(file->GetPointerConst() + 90, 10), std::string(10, 'a'));
    EXPECT_TRUE(file->Write("01234", 5));
    EXPECT_EQ(file->Tell(), 100u);
    EXPECT_EQ(file->GetSize(), 100u);
    // Seeking past the end is accepted, but from there even an empty write fails.
    file->Seek(200);
    EXPECT_FALSE(file->Write("", 0));
    EXPECT_FALSE(file->Write(L"w", 4));
    EXPECT_FALSE(file->Open("x", IFile::FILE_WRITE));
    EXPECT_TRUE(file->Valid());
  }
  // The writable view wrote straight into the caller's buffer.
  EXPECT_EQ(caller.substr(95), "01234");
  EXPECT_EQ(view.GetPointer(), nullptr);
  EXPECT_EQ(view.GetPointerConst(), caller.data());
  EXPECT_NE(owned.GetPointer(), caller.data());

  const std::string constant = "read only";
  // The pointer to const makes this view read-only, unlike the one above.
  MemoryFileNoCopy readOnly(constant.data(), constant.size());
  EXPECT_FALSE(readOnly.Write("X", 1));
  EXPECT_EQ(ReadBack(readOnly, 4), "read");
}

TEST(MemoryFileTest, ImpossibleAllocationLeavesAnInvalidStream) {
  QX::MemoryFile huge(nullptr, size_t{1} << 62);
  EXPECT_FALSE(huge.Valid());
  EXPECT_EQ(huge.GetSize(), 0u);
  EXPECT_FALSE(huge.Write("x", 1));
}

TEST(MemoryFileAppenableTest, GrowsToTheNextPowerOfTwo) {
  MemoryFileAppenable file;
  EXPECT_EQ(file.GetCapacity(), 50u);
  EXPECT_EQ(file.GetSize(), 0u);
  const std::string bytes(64, 'b');
  struct Step {
    size_t count, size, capacity;
  };
  // Capacity stays at least one byte above the size: 55 bytes need 56 and get 64, while 64 bytes
  // need 65 and so get 128 although they would fit exactly.
  for (const Step& step : {Step{10, 10, 50}, Step{45, 55, 64}, Step{9, 64, 128}}) {
    EXPECT_TRUE(file.Write(bytes.data(), step.count));
    EXPECT_EQ(file.GetSize(), step.size);
    EXPECT_EQ(file.GetCapacity(), step.capacity);
    EXPECT_GE(file.GetCapacity(), file.GetSize() + 1);
  }
  // Overwriting inside the data neither grows nor moves the end.
  file.Seek(0);
  EXPECT_TRUE(file.Write("xyz", 3));
  EXPECT_EQ(file.GetSize(), 64u);
  EXPECT_EQ(std::string(file.GetPointerConst(), 4), "xyzb");

  char* data = static_cast<char*>(std::malloc(100));
  std::memset(data, 'a', 100);
  MemoryFileAppenable adopted(data, 100);
  // An adopted block counts with its own size, without the spare byte, until the first growth.
  EXPECT_EQ(adopted.GetCapacity(), 100u);
  adopted.Seek(100);
  EXPECT_TRUE(adopted.Write("c", 1));
  EXPECT_EQ(adopted.GetCapacity(), 128u);
  EXPECT_EQ(adopted.GetSize(), 101u);

  // Past the end: the size becomes position + count, the gap reads as zeros.
  adopted.Seek(110);
  // 110 + 2 makes the size 112, within the capacity of 128. Offsets 101 to 109 were never written
  // and form the nine zeros read back below.
  EXPECT_TRUE(adopted.Write("dd", 2));
  EXPECT_EQ(adopted.GetSize(), 112u);
  adopted.Seek(101);
  EXPECT_EQ(ReadBack(adopted, 11), std::string(9, '\0') + "dd");
  EXPECT_FALSE(adopted.Write(L"w", 4));
  EXPECT_FALSE(adopted.Open("x", IFile::FILE_READ));
}

TEST(MemoryFileAppenableTest, FailedGrowthKeepsEverything) {
  MemoryFileAppenable file;
  ASSERT_TRUE(file.Write("keep", 4));
  // The first position asks for more memory than can be allocated. At the second, position + 1 is
  // SIZE_MAX, so adding the spare byte would wrap to 0.
  for (size_t position : {size_t{1} << 61, SIZE_MAX - 1}) {
    file.Seek(position);
    EXPECT_FALSE(file.Write("x", 1));
    EXPECT_EQ(file.GetSize(), 4u);
    EXPECT_EQ(file.GetCapacity(), 50u);
    EXPECT_EQ(std::string(file.GetPointerConst(), 4), "keep");
  }
}

}  // namespace

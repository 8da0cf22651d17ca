// The serialiser's typed writes and reads of change-record payloads, byte for
// byte against Python's struct module.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/largerecordstore.h"
#include "support/python.h"

namespace {

// What the writer puts at the handle's position, twice in a row: each call
// goes on from where the last one stopped.
std::string Twice(const std::function<void(const QX::FileHandle&)>& write) {
  QX::FileHandle file(new MemoryFileAppenable());
  write(file);
  write(file);
  // Built with an explicit size, since the payloads contain zero bytes, and copied because the
  // file goes away with the function.
  return std::string(file.GetPointerConst(), file.GetSize());
}

TEST(QXSerialisationPayloads, TypedWritesMatchPythonStruct) {
  StrokeRecord mask;
  // Nearly all fields get different values, so two members written in the wrong order change the
  // bytes. The flags of -1 appear as 0xFFFFFFFF on the Python side, which packs them as unsigned.
  mask.position = glm::vec3(1, 2, 3);
  mask.radius = 4;
  mask.flags = -1;
  // Fills the matrix with 1 to 16 column by column: column 1, row 2 gets 4 + 2 + 1 = 7. This is
  // the order in which range(1,17) expects them.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) mask.rotation[c][r] = float(4 * c + r + 1);
  const WhiteboardStroke stroke{{1, 2}, {3, 4}, {5, 6, 7, -8}, 2.5f};
  // 513 is 0x0201, whose two bytes differ, so a swapped byte order would show.
  Annotation::DrawingNode node{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 10, 513, 1, -1};
  using QXH = const QX::FileHandle&;
  // Each row pairs the bytes written twice by C++ with a Python expression for the same bytes. The
  // "<" in the formats means little-endian without padding.
  const struct {
    const char* name;
    std::string bytes;
    const char* python;
  } cases[] = {
      {"byte", Twice([](QXH f) { QXSerialisation::WriteByte(f, 200); }), "p('<BB',200,200)"},
      {"bool", Twice([](QXH f) { QXSerialisation::WriteBool(f, true); }), "p('<2?',True,True)"},
      {"uint16", Twice([](QXH f) { QXSerialisation::WriteUInt16(f, 0xBEEF); }), "p('<HH',0xBEEF,0xBEEF)"},
      {"int", Twice([](QXH f) { QXSerialisation::WriteInt(f, -7); }), "p('<ii',-7,-7)"},
      {"uint", Twice([](QXH f) { QXSerialisation::WriteUInt(f, 0xDEADBEEF); }), "p('<II',0xDEADBEEF,0xDEADBEEF)"},
      {"uint64", Twice([](QXH f) { QXSerialisation::WriteUInt64(f, 1ull << 40); }), "p('<QQ',1<<40,1<<40)"},
      {"double", Twice([](QXH f) { QXSerialisation::WriteDouble(f, -0.1); }), "p('<dd',-0.1,-0.1)"},
      {"confetti", Twice([](QXH f) { QXSerialisation::WriteConfetti(f, {2.5, true}); }), "p('<d?d?',2.5,1,2.5,1)"},
      {"cut planes", Twice([](QXH f) { QXSerialisation::WriteVec4List(f, {{1, 2, 3, 4}}); }),
       "p('<i4fi4f',1,1,2,3,4,1,1,2,3,4)"},
      {"mask stroke", Twice([&](QXH f) { QXSerialisation::WriteMaskStroke(f, mask); }),
       "p('<4fI16f',1,2,3,4,0xFFFFFFFF,*range(1,17))*2"},
      {"whiteboard stroke", Twice([&](QXH f) { QXSerialisation::WriteWhiteboardStroke(f, stroke); }),
       "p('<8if',1,2,3,4,5,6,7,-8,2.5)*2"},
      {"drawing point", Twice([&](QXH f) { QXSerialisation::WriteDrawingPoint(f, node); }),
       "p('<10fH2i',*range(1,11),513,1,-1)*2"},
  };
  std::string program = "import struct,sys\np=struct.pack\nfailed=0\n";
  std::vector<std::string> args;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // argv[0] is not an argument of ours, so case 0 is compared with sys.argv[1].
    const std::string arg = "sys.argv[" + std::to_string(i + 1) + "]";
    // The parentheses make hex() apply to the whole expression, including a trailing *2. A
    // mismatch sets failed and goes on, so one run reports all the differing cases.
    program += "if (" + std::string(cases[i].python) + ").hex()!=" + arg + ":\n  print('mismatch:','" +
               cases[i].name + "'," + arg + ");failed=1\n";
    // Sent as hex text, because a command-line argument cannot contain zero bytes.
    args.push_back(vxtest::Hex(cases[i].bytes));
  }
  // These indices follow the order of the table, so a new row belongs at its end. A mask stroke
  // has 4 floats, an int and 16 floats, 84 bytes; a whiteboard stroke 8 ints and a float, 36; a
  // drawing point 10 floats, a 16-bit value and 2 ints, 50, with no padding after the 16-bit
  // value.
  EXPECT_EQ(cases[9].bytes.size(), 2u * 84u);
  EXPECT_EQ(cases[10].bytes.size(), 2u * 36u);
  EXPECT_EQ(cases[11].bytes.size(), 2u * 50u);
  program += "sys.exit(failed)\n";
  EXPECT_ORACLE_OK(vxtest::RunPython(program, args));
}

TEST(QXSerialisationPayloads, WhiteboardStrokeListsReadWholeOrThrow) {
  QX::FileHandle file(new MemoryFileAppenable());
  // A list is its count followed by the strokes, here 4 + 2 * 36 = 76 bytes.
  QXSerialisation::WriteInt(file, 2);
  QXSerialisation::WriteWhiteboardStroke(file, {{1, 2}, {3, 4}, {5, 6, 7, 8}, 1.5f});
  QXSerialisation::WriteWhiteboardStroke(file, {{9, 9}, {9, 9}, {9, 9, 9, 9}, 0.5f});
  const std::string bytes(file.GetPointerConst(), file.GetSize());
  std::vector<WhiteboardStroke> strokes;
  QX::FileHandle in(new QX::MemoryFile(bytes.data(), bytes.size()));
  QXSerialisation::ReadWhiteboardStrokes(in, strokes);
  ASSERT_EQ(strokes.size(), 2u);
  // A value from the second stroke, which is right only if the first one was read at its full
  // size.
  EXPECT_EQ(strokes[1].radius, 0.5f);
  EXPECT_EQ(in.Tell(), bytes.size());
  // A count of 2^31 - 1 with two strokes behind it.
  std::string hostile = bytes;
  // Replaces just the count and leaves both strokes intact, so the reader runs out of bytes and
  // does not meet a malformed stroke.
  hostile.replace(0, 4, std::string("\xff\xff\xff\x7f", 4));
  QX::FileHandle cut(new QX::MemoryFile(hostile.data(), hostile.size()));
  EXPECT_THROW(QXSerialisation::ReadWhiteboardStrokes(cut, strokes), std::runtime_error);
}

}  // namespace

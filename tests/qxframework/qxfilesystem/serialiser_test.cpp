/*
 * Pins the byte format of the serialiser and the errors it raises. Values are encoded into a
 * growable memory stream, compared with bytes that Python's struct module packs, and decoded again
 * with a check that the reader stopped exactly at the end. Small record types plug into the
 * container code through WriteRecord and ReadRecord overloads, whose field order is the stored
 * order. Later tests cover rasters and whole streams as payloads, then feed full, cut or falsely
 * sized streams and compare the exact exception text.
 */
#include "qxframework/qxfilesystem/serialiser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/voxels/raster.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using QX::FileHandle;
using QX::Serialiser;

// Starts empty, so the size of the stream afterwards is exactly what the test wrote.
FileHandle Growable() { return FileHandle(new MemoryFileAppenable()); }

// Copies the whole stream from its first byte, wherever the position stands. The explicit length
// keeps zero bytes, which most encodings contain.
std::string Bytes(const FileHandle& handle) { return std::string(handle.GetPointerConst(), handle.GetSize()); }

// A reading handle over a copy of the bytes.
FileHandle Over(const std::string& bytes) { return FileHandle(new QX::MemoryFile(bytes.data(), bytes.size())); }

// Each value gets a fresh stream, so the result holds that value's encoding and nothing else.
template <typename T>
std::string Encode(const T& value) {
  FileHandle file = Growable();
  QX::Serialise(file, value);
  return Bytes(file);
}

// The target is value-initialised, so containers start empty and numbers at zero. The position
// check catches a reader that takes fewer bytes than the writer produced even when the value looks
// right; it does not stop the test, and the value is still returned.
template <typename T>
T Decode(const std::string& bytes) {
  FileHandle file = Over(bytes);
  T value{};
  QX::Deserialise(file, value);
  EXPECT_EQ(file.Tell(), bytes.size()) << "reader did not consume what the writer wrote";
  return value;
}

// Compares encodings instead of values because the record types define no equality operator. It
// needs both a WriteRecord and a ReadRecord for the element type.
template <typename T>
void ExpectRoundTrip(const T& value) {
  const std::string bytes = Encode(value);
  EXPECT_EQ(Encode(Decode<T>(bytes)), bytes);
}

// The loop variable is unsigned so that a byte such as 0xBE gives the indexes 11 and 14, and not a
// negative one. Digits are lowercase to match the output of Python's bytes.hex().
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// The failure message of the format for one operation and line.
std::string Message(const char* operation, int line) {
  // The file name and the line are part of the expected text as plain literals. They do not follow
  // the place where the code under test really throws, so moving that code must not change them.
  return std::string("IO Error. Failed on ") + operation + " in QXSerialisation.h line " + std::to_string(line);
}

// Passes only if the call throws a std::runtime_error with exactly this text. Another exception
// type is not caught here and reaches the test framework, which fails the test.
void ExpectFailure(const std::function<void()>& call, const std::string& expected) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << expected;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), expected);
  }
}

// Records shaped like the fixed field sequences of the composite values.
struct AngleAnchor {
  float values[10];
};
// The container code finds these overloads by argument-dependent lookup, so they must stay in the
// same namespace as the record. An array member is written as its elements alone, with no count
// before them.
void WriteRecord(Serialiser& s, const AngleAnchor& a) { s.Write(a.values); }
void ReadRecord(Serialiser& s, AngleAnchor& a) { s.Read(a.values); }

struct Anchor {
  float values[5];
};
void WriteRecord(Serialiser& s, const Anchor& a) { s.Write(a.values); }
void ReadRecord(Serialiser& s, Anchor& a) { s.Read(a.values); }

struct ColorPoint {
  glm::vec3 position;
  int32_t colour;
  int32_t id;
};
void WriteRecord(Serialiser& s, const ColorPoint& p) {
  s.Write(p.position);
  s.Write(p.colour);
  s.Write(p.id);
}
void ReadRecord(Serialiser& s, ColorPoint& p) {
  s.Read(p.position);
  s.Read(p.colour);
  s.Read(p.id);
}

// Writing field by field leaves out the compiler's padding. One node takes 40 + 2 + 4 + 4 = 50
// bytes in the stream, although the struct usually has two padding bytes after flags.
struct DrawingNode {
  float values[10];
  uint16_t flags;
  int32_t a, b;
};
void WriteRecord(Serialiser& s, const DrawingNode& n) {
  s.Write(n.values);
  s.Write(n.flags);
  s.Write(n.a);
  s.Write(n.b);
}
void ReadRecord(Serialiser& s, DrawingNode& n) {
  s.Read(n.values);
  s.Read(n.flags);
  s.Read(n.a);
  s.Read(n.b);
}

// The text makes the record's size vary, since it is stored as a 4-byte length and its characters.
// With "ab" a label takes 12 + 4 + 2 + 4 = 22 bytes, and scale can only be found after reading the
// text.
struct PlacedLabelInfo {
  glm::vec3 position;
  std::string text;
  float scale;
};
void WriteRecord(Serialiser& s, const PlacedLabelInfo& l) {
  s.Write(l.position);
  s.Write(l.text);
  s.Write(l.scale);
}
void ReadRecord(Serialiser& s, PlacedLabelInfo& l) {
  s.Read(l.position);
  s.Read(l.text);
  s.Read(l.scale);
}

// Holds a map inside a record that is itself a map value in the tests, so the inner count must be
// read at the right place for the next outer entry to line up.
struct OnionPointSeries {
  int32_t a, b, c;
  std::map<int32_t, glm::vec3> positions;
};
void WriteRecord(Serialiser& s, const OnionPointSeries& o) {
  s.Write(o.a);
  s.Write(o.b);
  s.Write(o.c);
  s.Write(o.positions);
}
void ReadRecord(Serialiser& s, OnionPointSeries& o) {
  s.Read(o.a);
  s.Read(o.b);
  s.Read(o.c);
  s.Read(o.positions);
}

// From here to AudioSlot the records have a WriteRecord only, so they can be encoded but not given
// to Decode or ExpectRoundTrip.
struct Arrow {
  float a[10];
  int32_t b[8];
  float c[3];
  int32_t d;
};
void WriteRecord(Serialiser& s, const Arrow& r) {
  s.Write(r.a);
  s.Write(r.b);
  s.Write(r.c);
  s.Write(r.d);
}

struct Box {
  float a[8];
  int32_t b[8];
  float c;
  int32_t d;
};
void WriteRecord(Serialiser& s, const Box& r) {
  s.Write(r.a);
  s.Write(r.b);
  s.Write(r.c);
  s.Write(r.d);
}

struct MaskStroke {
  float a[4];
  uint32_t b;
  float c[16];
};
void WriteRecord(Serialiser& s, const MaskStroke& r) {
  s.Write(r.a);
  s.Write(r.b);
  s.Write(r.c);
}

struct WhiteboardStroke {
  int32_t a[8];
  float b;
};
void WriteRecord(Serialiser& s, const WhiteboardStroke& r) {
  s.Write(r.a);
  s.Write(r.b);
}

// The fields add up to 12 + 2 + 8 + 4 + 4 = 30 bytes. Copying the struct as a block would normally
// add padding before time and at the end, so each field is written on its own.
struct UDPPacketHeader {
  uint32_t sequence, ack, ackBitfield;
  int8_t type, retries;
  uint64_t time;
  uint32_t clientSlots;
  uint16_t groupID, groupSize;
};
void WriteRecord(Serialiser& s, const UDPPacketHeader& h) {
  s.Write(h.sequence);
  s.Write(h.ack);
  s.Write(h.ackBitfield);
  s.Write(h.type);
  s.Write(h.retries);
  s.Write(h.time);
  s.Write(h.clientSlots);
  s.Write(h.groupID);
  s.Write(h.groupSize);
}

struct AudioSlot {
  int16_t samples[1354];
  double level;
};
void WriteRecord(Serialiser& s, const AudioSlot& a) {
  s.Write(a.samples);
  s.Write(a.level);
}

// Every value is checked byte for byte against Python's struct module.
struct Golden {
  // Printed inside a single-quoted Python string when the case fails, so a name must not contain a
  // single quote or a backslash.
  const char* name;
  std::string bytes;
  const char* python;  // an expression built from struct.pack calls
};

TEST(SerialiserTest, EncodingsMatchPythonStruct) {
  glm::mat4 matrix;
  // The first index is the column, so column 0 holds 1 to 4 and column 3 holds 13 to 16. Only a
  // column-by-column writer gives the run 1 to 16.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) matrix[c][r] = float(c * 4 + r + 1);

  // In the expressions '<' means little-endian without alignment, so H can be followed directly by
  // i. Strings, vectors and maps start with an int32 count, while pairs and fixed arrays have none
  // because their length is known. Maps are stored in key order: inserting 3, 1, 2 gives 1, 2, 3.
  std::vector<Golden> cases = {
      {"uint8", Encode(uint8_t{200}), "p('<B',200)"},
      {"int8", Encode(int8_t{-3}), "p('<b',-3)"},
      {"char", Encode(char{'A'}), "b'A'"},
      {"int16", Encode(int16_t{-2}), "p('<h',-2)"},
      {"uint16", Encode(uint16_t{0xBEEF}), "p('<H',0xBEEF)"},
      {"int32 one", Encode(int32_t{1}), "bytes([1,0,0,0])"},
      {"int32", Encode(int32_t{-123456}), "p('<i',-123456)"},
      {"uint32", Encode(uint32_t{0xDEADBEEF}), "p('<I',0xDEADBEEF)"},
      {"int64", Encode(int64_t{-5000000000}), "p('<q',-5000000000)"},
      {"uint64 one", Encode(uint64_t{1}), "bytes([1,0,0,0,0,0,0,0])"},
      {"float", Encode(1.5f), "p('<f',1.5)"},
      {"double", Encode(-0.1), "p('<d',-0.1)"},
      {"true", Encode(true), "b'\\x01'"},
      {"false", Encode(false), "b'\\x00'"},
      {"empty string", Encode(std::string()), "bytes(4)"},
      {"string", Encode(std::string("h\xC3\xA9llo", 6)), "p('<i',6)+b'h\\xc3\\xa9llo'"},
      {"ivec2", Encode(glm::ivec2(-1, 7)), "p('<2i',-1,7)"},
      {"ivec4", Encode(glm::ivec4(1, 2, 3, -4)), "p('<4i',1,2,3,-4)"},
      {"vec3", Encode(glm::vec3(0.5f, -2, 8)), "p('<3f',0.5,-2,8)"},
      {"vec4", Encode(glm::vec4(1, 2, 3, 4)), "p('<4f',1,2,3,4)"},
      {"mat4 column by column", Encode(matrix), "p('<16f',*range(1,17))"},
      {"empty vector", Encode(std::vector<int32_t>()), "bytes(4)"},
      {"empty map", Encode(std::map<int32_t, int32_t>()), "bytes(4)"},
      {"opacity points", Encode(std::vector<std::pair<float, float>>{{0, 1}, {0.5f, 0.25f}}),
       "p('<i4f',2,0,1,0.5,0.25)"},
      {"colour points", Encode(std::vector<std::pair<float, glm::vec3>>{{0.5f, {1, 0, 0.5f}}}),
       "p('<i4f',1,0.5,1,0,0.5)"},
      {"angle anchors", Encode(std::vector<AngleAnchor>{{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}),
       "p('<i10f',1,*range(1,11))"},
      {"anchor lists", Encode(std::vector<std::vector<Anchor>>{{}, {{{1, 2, 3, 4, 5}}, {{6, 7, 8, 9, 10}}}}),
       "p('<iii5f5f',2,0,2,*range(1,11))"},
      {"colour point records", Encode(std::vector<ColorPoint>{{{1, 2, 3}, 7, -1}}), "p('<i3f2i',1,1,2,3,7,-1)"},
      {"drawing nodes", Encode(std::vector<DrawingNode>{{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 513, 4, -4}}),
       "p('<i10fH2i',1,*range(1,11),513,4,-4)"},
      {"arrows", Encode(std::vector<Arrow>{{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3}, 9}}),
       "p('<i10f8i3fi',1,*range(1,11),*range(1,9),1,2,3,9)"},
      {"boxes", Encode(std::vector<Box>{{{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, 0.5f, -9}}),
       "p('<i8f8ifi',1,*range(1,9),*range(1,9),0.5,-9)"},
      {"mask strokes",
       Encode(std::vector<MaskStroke>{{{1, 2, 3, 4}, 0xFFFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}}),
       "p('<i4fI16f',1,1,2,3,4,0xFFFFFFFF,*range(1,17))"},
      {"whiteboard strokes", Encode(std::vector<WhiteboardStroke>{{{1, 2, 3, 4, 5, 6, 7, -8}, 2}}),
       "p('<i8if',1,1,2,3,4,5,6,7,-8,2)"},
      {"counting colours", Encode(std::map<int32_t, int32_t>{{2, 0xFF00}}), "p('<3i',1,2,0xFF00)"},
      {"placed labels", Encode(std::vector<PlacedLabelInfo>{{{1, 2, 3}, "ab", 2}}), "p('<i3fi',1,1,2,3,2)+b'ab'+p('<f',2)"},
      {"string list", Encode(std::vector<std::string>{"a", "", "xyz"}), "p('<ii',3,1)+b'a'+p('<i',0)+p('<i',3)+b'xyz'"},
      {"map in key order", Encode(std::map<int32_t, int32_t>{{3, 30}, {1, 10}, {2, 20}}), "p('<7i',3,1,10,2,20,3,30)"},
      {"map to vec3", Encode(std::map<int32_t, glm::vec3>{{5, {1, 2, 3}}}), "p('<ii3f',1,5,1,2,3)"},
      {"onion series", Encode(std::map<int32_t, OnionPointSeries>{{9, {1, 2, 3, {{0, {4, 5, 6}}}}}}),
       "p('<5i',1,9,1,2,3)+p('<ii3f',1,0,4,5,6)"},
      {"tag opacities", Encode(std::map<std::string, float>{{"b", 0.5f}, {"a", 1}}),
       "p('<ii',2,1)+b'a'+p('<fi',1,1)+b'b'+p('<f',0.5)"},
      {"named matrices", Encode(std::map<std::string, glm::mat4>{{"m", matrix}}), "p('<ii',1,1)+b'm'+p('<16f',*range(1,17))"},
      {"region", Encode(std::pair<glm::vec3, glm::vec3>{{1, 2, 3}, {4, 5, 6}}), "p('<6f',1,2,3,4,5,6)"},
      {"double and bool", Encode(std::pair<double, bool>{2.5, true}), "p('<d?',2.5,True)"},
      {"packet header", Encode(UDPPacketHeader{1, 2, 3, -1, 4, 5, 6, 7, 8}), "p('<IIIbbQIHH',1,2,3,-1,4,5,6,7,8)"},
      {"fixed array", Encode(std::array<uint16_t, 3>{1, 2, 3}), "p('<3H',1,2,3)"},
  };
  // The script sets a flag and goes on after a mismatch, so one run lists all wrong encodings
  // before its exit code reports the failure.
  std::string program = "import struct,sys\np=struct.pack\nfailed=0\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    // Case i is compared with argument i + 1, as argv[0] is not a case. The brackets around the
    // expression are needed because .hex() would otherwise apply only to the last term of a sum
    // such as p(...)+b'ab'.
    program += "if (" + std::string(cases[i].python) + ").hex()!=sys.argv[" + std::to_string(i + 1) +
               "]:\n  print('mismatch:'," + "'" + cases[i].name + "',sys.argv[" + std::to_string(i + 1) +
               "],(" + cases[i].python + ").hex());failed=1\n";
  }
  program += "sys.exit(failed)\n";
  std::vector<std::string> args;
  // The arguments must keep the order of the cases. Hex text is used because a command-line
  // argument cannot carry zero bytes.
  for (const Golden& c : cases) args.push_back(Hex(c.bytes));
  EXPECT_ORACLE_OK(vxtest::RunPython(program, args));

  // The stated sizes of the large composites.
  EXPECT_EQ(Encode(UDPPacketHeader{}).size(), 30u);
  // A slot takes 1354 * 2 + 8 = 2716 bytes. 32 slots give 86912, and the int32 written after them
  // brings the total to 86916, which leaves no room for a count before the array.
  std::array<AudioSlot, 32> slots{};
  FileHandle audio = Growable();
  // The two flags select the direction: the tests pass true, false for writing and false, true for
  // reading.
  Serialiser writer(audio, true, false);
  writer.Write(slots);
  writer.Write(int32_t{0});
  EXPECT_EQ(audio.GetSize(), 86916u);
}

TEST(SerialiserTest, ValuesReadBackAsWritten) {
  EXPECT_EQ(Decode<uint8_t>(Encode(uint8_t{200})), 200);
  EXPECT_EQ(Decode<int8_t>(Encode(int8_t{-3})), -3);
  EXPECT_EQ(Decode<int64_t>(Encode(int64_t{-5000000000})), -5000000000);
  EXPECT_EQ(Decode<double>(Encode(-0.1)), -0.1);
  EXPECT_TRUE(Decode<bool>(Encode(true)));
  EXPECT_EQ(Decode<std::string>(Encode(std::string("abc"))), "abc");
  EXPECT_EQ(Decode<std::string>(Encode(std::string())), "");
  const std::vector<std::string> list{"a", "", "xyz"};
  EXPECT_EQ(Decode<std::vector<std::string>>(Encode(list)), list);
  const std::vector<std::vector<int32_t>> nested{{1}, {}, {2, 3}};
  EXPECT_EQ(Decode<std::vector<std::vector<int32_t>>>(Encode(nested)), nested);
  // std::vector<bool> hands out proxy objects instead of bool references, so its elements cannot
  // be read in place like those of other vectors.
  const std::vector<bool> flags{true, false, true};
  EXPECT_EQ(Decode<std::vector<bool>>(Encode(flags)), flags);
  const std::map<std::string, float> tags{{"bone", 0.5f}, {"skin", 1}};
  EXPECT_EQ((Decode<std::map<std::string, float>>(Encode(tags))), tags);

  // Records read back into what re-encodes to the same bytes.
  ExpectRoundTrip(std::vector<AngleAnchor>{{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}});
  ExpectRoundTrip(std::vector<std::vector<Anchor>>{{}, {{{1, 2, 3, 4, 5}}}});
  ExpectRoundTrip(std::vector<ColorPoint>{{{1, 2, 3}, 7, -1}});
  ExpectRoundTrip(std::vector<DrawingNode>{{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 513, 4, -4}});
  ExpectRoundTrip(std::map<int32_t, OnionPointSeries>{{9, {1, 2, 3, {{0, {4, 5, 6}}, {2, {7, 8, 9}}}}}});

  std::vector<PlacedLabelInfo> labels{{{1, 2, 3}, "label", 2}};
  auto decoded = Decode<std::vector<PlacedLabelInfo>>(Encode(labels));
  // Stops the test here if the list is empty, since the next lines index its first element.
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].text, "label");
  EXPECT_EQ(decoded[0].position, glm::vec3(1, 2, 3));

  // A vector is resized to the stored count; a map keeps what the stream does not name.
  std::vector<int32_t> shrink{9, 9, 9, 9};
  QX::Deserialise(Over(Encode(std::vector<int32_t>{1, 2})), shrink);
  EXPECT_EQ(shrink, (std::vector<int32_t>{1, 2}));
  // Key 1 is in both maps and takes the stored 10, key 5 is only in the target and keeps 50, and
  // keys 2 and 3 are added.
  std::map<int32_t, int32_t> merged{{5, 50}, {1, 0}};
  QX::Deserialise(Over(Encode(std::map<int32_t, int32_t>{{3, 30}, {1, 10}, {2, 20}})), merged);
  EXPECT_EQ(merged, (std::map<int32_t, int32_t>{{1, 10}, {2, 20}, {3, 30}, {5, 50}}));

  // The caller's handle stands behind each value.
  FileHandle file = Growable();
  QX::Serialise(file, int32_t{7});
  QX::Serialise(file, std::string("xy"));
  // 4 bytes for the integer, then 4 for the string's length and 2 for its characters.
  EXPECT_EQ(file.Tell(), 10u);
  // Reading and writing share one position, which now stands at the end, so it has to go back
  // before the values can be read.
  file.Seek(0);
  int32_t first = 0;
  std::string second;
  QX::Deserialise(file, first);
  // The handle-based function reads the same string format and moves the same position as
  // Deserialise, so both can be mixed on one stream.
  QXSerialisation::ReadString(file, second);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, "xy");
  EXPECT_EQ(file.Tell(), 10u);
}

TEST(SerialiserTest, RastersRoundTripWithTheirHeader) {
  Raster raster = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(3, 2, 2));  // stride 12
  // A row has 9 voxel bytes padded to 12, so the 12 * 2 * 2 = 48 bytes written here include the
  // padding. The padding is stored too, and the comparison below covers it.
  for (size_t i = 0; i < raster.GetDataSize(); ++i) raster.GetScanLinePtr(0, 0)[i] = static_cast<unsigned char>(i);
  const std::string bytes = Encode(raster);
  ASSERT_EQ(bytes.size(), 16u + 48u);
  std::string header(16, '\0');
  const int32_t fields[4] = {Raster::RGB8, 3, 2, 2};
  // The copy uses the host's byte order, so the expected header matches the little-endian stream
  // on a little-endian machine.
  std::memcpy(header.data(), fields, 16);
  EXPECT_EQ(bytes.substr(0, 16), header);

  Raster back = Decode<Raster>(bytes);
  EXPECT_EQ(back.GetDataType(), Raster::RGB8);
  EXPECT_EQ(back.GetSize(), glm::ivec3(3, 2, 2));
  // Equal sizes must be certain before memcmp, which would otherwise read past the smaller raster.
  ASSERT_EQ(back.GetDataSize(), raster.GetDataSize());
  EXPECT_EQ(std::memcmp(back.GetScanLinePtr(0, 0), raster.GetScanLinePtr(0, 0), raster.GetDataSize()), 0);

  // With no voxels only the 16-byte header remains, and it must still decode.
  EXPECT_EQ(Encode(Raster::ConstructEmpty(Raster::R16, glm::ivec3(0))).size(), 16u);
  EXPECT_EQ(Decode<Raster>(Encode(Raster::ConstructEmpty(Raster::R16, glm::ivec3(0)))).GetDataSize(), 0u);
}

TEST(SerialiserTest, PayloadsOfOtherHandles) {
  // From a memory stream and from a disk stream, into both kinds.
  vxtest::TempDir dir;
  const std::string content = "payload bytes";
  vxtest::WriteFile(dir.File("source.bin"), content);
  const FileHandle sources[] = {Over(content), FileHandle(new QX::StdioFile(dir.File("source.bin"), QX::IFile::FILE_READ))};
  for (const FileHandle& source : sources) {
    source.Seek(5);  // the payload is the whole stream whatever the position
    const std::string bytes = Encode(source);
    std::string expected(8, '\0');
    // The length field has 8 bytes, and the 13 characters here need only the lowest. The content
    // must stay below 256 bytes for this to hold.
    expected[0] = static_cast<char>(content.size());
    EXPECT_EQ(bytes, expected + content);

    FileHandle memoryTarget = Growable();
    // Leaves the position at 20, yet the payload has to land at the start: 13 of the 20 bytes are
    // replaced and the last 7 remain.
    memoryTarget.Write("0123456789ABCDEFGHIJ", 20);
    QX::Deserialise(Over(bytes), memoryTarget);
    EXPECT_EQ(Bytes(memoryTarget), content + "DEFGHIJ");  // bytes beyond the payload stay
    EXPECT_EQ(memoryTarget.Tell(), content.size());

    FileHandle diskTarget(new QX::StdioFile(dir.File("target.bin"), QX::IFile::FILE_WRITE_UPDATE));
    vxtest::WriteFile(dir.File("record.bin"), bytes);
    FileHandle diskRecord(new QX::StdioFile(dir.File("record.bin"), QX::IFile::FILE_READ));
    QX::Deserialise(diskRecord, diskTarget);
    // The file is read back by name through another handle, so buffered bytes must reach the disk
    // first.
    diskTarget.Flush();
    EXPECT_EQ(vxtest::ReadFile(dir.File("target.bin")), content);
  }

  // An empty payload is eight zero bytes; reading it leaves the target alone.
  EXPECT_EQ(Encode(Growable()), std::string(8, '\0'));
  FileHandle untouched = Growable();
  untouched.Write("keep", 4);
  QX::Deserialise(Over(std::string(8, '\0')), untouched);
  EXPECT_EQ(Bytes(untouched), "keep");
  // A payload with content moves the target to its end, but an empty one must not even rewind it.
  EXPECT_EQ(untouched.Tell(), 4u);
}

TEST(SerialiserTest, FailuresNameTheOperationAndLine) {
  // The stream gets a capacity of 0, so the first byte written is refused. The array has one
  // element because C++ has no arrays of length zero.
  char refused[1];
  auto full = [&] { return FileHandle(new MemoryFileNoCopy(refused, 0)); };
  struct WriteCase {
    std::function<void(Serialiser&)> write;
    std::string expected;
  };
  // The vector and string cases expect the int32 error because their count is written before any
  // element.
  const WriteCase writes[] = {
      {[](Serialiser& s) { s.Write(uint8_t{1}); }, Message("WriteByte", 54)},
      {[](Serialiser& s) { s.Write(int8_t{1}); }, Message("WriteByte", 62)},
      {[](Serialiser& s) { s.Write(char{1}); }, Message("WriteByte", 70)},
      {[](Serialiser& s) { s.Write(int32_t{1}); }, Message("WriteInt", 78)},
      {[](Serialiser& s) { s.Write(uint32_t{1}); }, Message("WriteUInt", 86)},
      {[](Serialiser& s) { s.Write(int16_t{1}); }, Message("WriteInt16", 94)},
      {[](Serialiser& s) { s.Write(uint16_t{1}); }, Message("WriteUInt16", 102)},
      {[](Serialiser& s) { s.Write(int64_t{1}); }, Message("WriteInt64", 110)},
      {[](Serialiser& s) { s.Write(uint64_t{1}); }, Message("WriteUInt64", 118)},
      {[](Serialiser& s) { s.Write(1.0f); }, Message("WriteFloat", 126)},
      {[](Serialiser& s) { s.Write(1.0); }, Message("WriteDouble", 134)},
      {[](Serialiser& s) { s.Write(true); }, Message("WriteBool", 142)},
      {[](Serialiser& s) { s.Write(std::vector<float>{1}); }, Message("WriteInt", 78)},
      {[](Serialiser& s) { s.Write(std::string("x")); }, Message("WriteInt", 78)},
  };
  for (const WriteCase& c : writes) {
    Serialiser s(full(), true, false);
    ExpectFailure([&] { c.write(s); }, c.expected);
  }
  // A string whose length fits but whose characters do not.
  char four[4];
  // The four bytes take the length exactly, so the failure comes from the first character and
  // carries the error of a single char.
  Serialiser shortString(FileHandle(new MemoryFileNoCopy(four, 4)), true, false);
  ExpectFailure([&] { shortString.Write(std::string("x")); }, Message("WriteByte", 70));

  struct ReadCase {
    std::function<void(Serialiser&)> read;
    std::string expected;
  };
  const ReadCase reads[] = {
      {[](Serialiser& s) { int8_t v; s.Read(v); }, Message("ReadByte", 167)},
      {[](Serialiser& s) { uint8_t v; s.Read(v); }, Message("ReadByte", 175)},
      {[](Serialiser& s) { char v; s.Read(v); }, Message("ReadByte", 183)},
      {[](Serialiser& s) { int32_t v; s.Read(v); }, Message("ReadInt", 191)},
      {[](Serialiser& s) { uint32_t v; s.Read(v); }, Message("ReadUInt", 199)},
      {[](Serialiser& s) { uint16_t v; s.Read(v); }, Message("ReadUInt16", 215)},
      {[](Serialiser& s) { int64_t v; s.Read(v); }, Message("ReadInt64", 223)},
      {[](Serialiser& s) { uint64_t v; s.Read(v); }, Message("ReadUInt64", 231)},
      {[](Serialiser& s) { float v; s.Read(v); }, Message("ReadFloat", 239)},
      {[](Serialiser& s) { double v; s.Read(v); }, Message("ReadDouble", 247)},
      {[](Serialiser& s) { bool v; s.Read(v); }, Message("ReadBool", 255)},
      {[](Serialiser& s) { std::string v; s.Read(v); }, Message("ReadInt", 152)},
      {[](Serialiser& s) { std::vector<int32_t> v; s.Read(v); }, Message("ReadInt", 191)},
  };
  for (const ReadCase& c : reads) {
    Serialiser s(Over(std::string()), false, true);
    ExpectFailure([&] { c.read(s); }, c.expected);
  }
  // A float past the end after a good field.
  Serialiser afterInt(Over(Encode(int32_t{5}) + "ab"), false, true);
  int32_t good = 0;
  float past = 0;
  afterInt.Read(good);
  EXPECT_EQ(good, 5);
  ExpectFailure([&] { afterInt.Read(past); }, Message("ReadFloat", 239));

  // A stream that ends inside the characters of a string.
  const std::string cut = Encode(std::string("abcdef")).substr(0, 7);
  std::string text;
  ExpectFailure([&] { QXSerialisation::ReadString(Over(cut), text); }, Message("ReadByte", 183));
  ExpectFailure([&] { QX::Deserialise(Over(cut), text); }, Message("Read", 159));
  std::vector<std::string> list;
  // The full encoding has 4 + 4 + 3 = 11 bytes; cutting it to 9 leaves the count, the length 3 and
  // one character.
  Serialiser listReader(Over(Encode(std::vector<std::string>{"abc"}).substr(0, 9)), false, true);
  ExpectFailure([&] { QXSerialisation::ReadStringList(listReader, list); }, Message("Read", 159));
}

TEST(SerialiserTest, HostileCountsAreRefusedBeforeAllocating) {
  // Each record claims far more than it holds; none may allocate for the claim.
  const std::string hugeCount = Encode(int32_t{std::numeric_limits<int32_t>::max()}) + "abc";
  const std::string negative = Encode(int32_t{-1}) + "abc";
  std::string text;
  ExpectFailure([&] { QX::Deserialise(Over(hugeCount), text); }, Message("Read", 159));
  ExpectFailure([&] { QX::Deserialise(Over(negative), text); }, Message("Read", 159));
  ExpectFailure([&] { QXSerialisation::ReadString(Over(hugeCount), text); }, Message("ReadByte", 183));
  ExpectFailure([&] { QXSerialisation::ReadString(Over(negative), text); }, Message("ReadByte", 183));
  std::vector<glm::mat4> matrices;
  // A count that cannot be right is reported as if reading the count itself had failed, so
  // containers expect the ReadInt text and not that of an element.
  ExpectFailure([&] { QX::Deserialise(Over(hugeCount), matrices); }, Message("ReadInt", 191));
  ExpectFailure([&] { QX::Deserialise(Over(negative), matrices); }, Message("ReadInt", 191));
  std::vector<std::vector<std::string>> nested;
  // The outer count of 1 is plausible, so the refusal has to come from the inner vector's own
  // count.
  ExpectFailure([&] { QX::Deserialise(Over(Encode(int32_t{1}) + hugeCount), nested); }, Message("ReadInt", 191));
  std::map<int32_t, std::string> map;
  ExpectFailure([&] { QX::Deserialise(Over(negative), map); }, Message("ReadInt", 191));

  // A payload that claims more than the stream holds copies nothing.
  FileHandle target = Growable();
  // Claims 2^40 bytes where 3 follow.
  ExpectFailure([&] { QX::Deserialise(Over(Encode(uint64_t{1} << 40) + "abc"), target); }, Message("Read", 159));
  EXPECT_EQ(target.GetSize(), 0u);
}

TEST(SerialiserTest, BrokenRasterRecordsAreErrors) {
  const std::string good = Encode(Raster::ConstructEmpty(Raster::R16, glm::ivec3(4, 4, 2)));
  auto header = [](int32_t type, int32_t x, int32_t y, int32_t z) {
    std::string bytes(16, '\0');
    const int32_t fields[4] = {type, x, y, z};
    std::memcpy(bytes.data(), fields, 16);
    return bytes;
  };
  // Missing voxels give the block read error, while a bad or cut header gives the ReadInt error.
  // The huge size multiplies to 2^90 voxels, which wraps to 0 in 64 bits, so a check on the
  // wrapped product alone would let it pass. The cut header ends after 10 bytes, in the middle of
  // y.
  const struct {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"voxels cut short", good.substr(0, good.size() - 1), Message("Read", 159)},
      {"no voxels at all", good.substr(0, 16), Message("Read", 159)},
      {"unknown type", header(20, 1, 1, 1) + std::string(4, '\0'), Message("ReadInt", 191)},
      {"negative type", header(-1, 1, 1, 1) + std::string(4, '\0'), Message("ReadInt", 191)},
      {"negative size", header(Raster::R8, -4, 1, 1) + std::string(4, '\0'), Message("ReadInt", 191)},
      {"huge size", header(Raster::RGBAF, 1 << 30, 1 << 30, 1 << 30), Message("ReadInt", 191)},
      {"header cut short", header(Raster::R8, 1, 1, 1).substr(0, 10), Message("ReadInt", 191)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 1 x 1 x 1 size differs from what a half-applied record would leave, so the check after
    // the failure shows whether the header was stored too early.
    Raster raster = Raster::ConstructEmpty(Raster::R8, glm::ivec3(1));
    ExpectFailure([&] { QX::Deserialise(Over(c.bytes), raster); }, c.expected);
    EXPECT_EQ(raster.GetSize(), glm::ivec3(1)) << "the target must stay as it was";
  }

  // A short read of the voxels themselves, on a stream that claims the bytes.
  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("raster.bin"), good);
  FileHandle disk(new QX::StdioFile(dir.File("raster.bin"), QX::IFile::FILE_READ));
  Serialiser reader(disk, false, true);
  std::vector<char> voxels(good.size());  // one byte more than the stream holds from 1 on
  disk.Seek(1);
  // The direct transfer has no count or header to refuse, so the error must come from the read
  // itself returning too few bytes.
  EXPECT_THROW(reader.TransferBytes(voxels.data(), voxels.size()), std::runtime_error);
}

}  // namespace

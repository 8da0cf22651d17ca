/*
 * Exercises LargeRecordStore, which keeps 29 variable-sized sections in one byte stream and knows
 * the offset and size of each. Writing a section replaces its bytes and shifts the ones behind it,
 * so the tests look at offsets and raw bytes as well as at values read back. Strings, string
 * lists, maps and packed records pass through the same stream. Bytes that do not fit the requested
 * form must raise std::runtime_error.
 */
#include "statesync/largerecordstore.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

using StateSync::LargeRecordStore;

TEST(LargeRecordStore, ANewStoreHoldsTheDefaultsOfItsSections) {
  const LargeRecordStore store;
  // Starts non-empty, so the empty result proves that Read assigned it.
  std::string name = "unchanged";
  store.Read(LargeRecordStore::OPENED_PROJECT, name);
  EXPECT_EQ(name, "");
  // The default of these sections is a list of 32 empty strings, not an empty list, so an entry
  // can be looked up by index before anything is written.
  for (int section : {4, 5, 6, 11, 12, 26}) {
    std::vector<std::string> list;
    store.ReadStringList(section, list);
    EXPECT_EQ(list, std::vector<std::string>(32)) << section;
  }
  // The sections lie back to back and fill the stream.
  for (int s = 1; s < LargeRecordStore::kSectionCount; ++s) {
    EXPECT_EQ(store.GetOffset(s), store.GetOffset(s - 1) + store.GetSectionSize(s - 1)) << s;
  }
  // The last section is number 28, and nothing follows it in the stream.
  EXPECT_EQ(store.GetBytes().size(), store.GetOffset(28) + store.GetSectionSize(28));
}

TEST(LargeRecordStore, WritingASectionMovesOnlyTheLaterOnes) {
  LargeRecordStore store;
  // A length of 300 does not fit in one byte, and with entry 31 the last of the list, a mistake in
  // any earlier length would spoil it.
  std::vector<std::string> names(32);
  names[3] = "Ada";
  names[31] = std::string(300, 'x');
  store.Write(LargeRecordStore::USER_NAMES, names);
  // The text has 9 bytes, as the escape is one character of two bytes in UTF-8. The later "\n" has
  // a single byte, so the sections behind first move back by 9 and then forward by 8.
  store.Write(LargeRecordStore::OPENED_PROJECT, std::string("brain \xC2\xB5m"));
  store.Write(LargeRecordStore::LABELS, std::string("last"));
  // Shorter again.
  store.Write(LargeRecordStore::OPENED_PROJECT, std::string("\n"));

  std::string opened, labels;
  std::vector<std::string> read;
  store.Read(LargeRecordStore::OPENED_PROJECT, opened);
  store.ReadStringList(LargeRecordStore::USER_NAMES, read);
  store.Read(LargeRecordStore::LABELS, labels);
  EXPECT_EQ(opened, "\n");
  EXPECT_EQ(read, names);
  EXPECT_EQ(labels, "last");
  std::vector<std::string> affiliations;
  // Never written here, so it must still hold its defaults after three neighbours changed size.
  store.ReadStringList(LargeRecordStore::USER_AFFILIATIONS, affiliations);
  EXPECT_EQ(affiliations, std::vector<std::string>(32));
}

// Write does not tie a section to one type of value, so a reader cannot rely on finding the form
// it expects and has to check each count against the bytes at hand.
TEST(LargeRecordStore, BytesThatHoldNoSuchValueThrowInsteadOfAllocating) {
  LargeRecordStore store;
  // A string whose bytes, read as a list, announce 2^31 - 1 entries.
  store.Write(LargeRecordStore::USER_NAMES, std::string("\xff\xff\xff\x7f", 4));
  std::vector<std::string> list = {"kept"};
  // std::bad_alloc and std::length_error are not std::runtime_error, so a reader that tried to
  // allocate for such a count would fail here.
  EXPECT_THROW(store.ReadStringList(LargeRecordStore::USER_NAMES, list), std::runtime_error);
  // Four bytes announcing a 4-byte string, then nothing.
  std::vector<std::string> truncated = {std::string()};
  // The explicit length 8 keeps the zero bytes, without which the string would end after the first
  // one.
  store.Write(LargeRecordStore::USER_AFFILIATIONS, std::string("\x01\x00\x00\x00\x04\x00\x00\x00", 8));
  EXPECT_THROW(store.ReadStringList(LargeRecordStore::USER_AFFILIATIONS, truncated), std::runtime_error);
}

}  // namespace

namespace {

// Maps and packed record lists: the serialised form, whole-or-nothing reads.
TEST(LargeRecordStore, MapsAndPackedListsReadWholeOrNotAtAll) {
  // Two 4-byte members without padding, so a record takes 8 bytes in memory and in the stream.
  struct Packed {
    float x;
    int32_t id;
  };
  LargeRecordStore store;
  // Taken before the write. The empty list already occupies its 4-byte count, so two records move
  // the next section by 16 and not by 20.
  const uint64_t tail = store.GetOffset(LargeRecordStore::BOX_DECORATIONS);
  store.WritePacked(LargeRecordStore::COUNTING_POINTS, std::vector<Packed>{{1.5f, 7}, {2.5f, 8}});
  EXPECT_EQ(store.GetSectionSize(LargeRecordStore::COUNTING_POINTS), 4u + 16u);
  EXPECT_EQ(store.GetOffset(LargeRecordStore::BOX_DECORATIONS), tail + 16);
  std::vector<Packed> read;
  store.ReadPacked(LargeRecordStore::COUNTING_POINTS, read);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].id, 8);

  store.Write(LargeRecordStore::COUNTING_POINT_COLOR_MAP, std::map<int32_t, int32_t>{{0, 3}, {6, 1}});
  // A 4-byte count and two pairs of 8 bytes make 20. The pairs come in ascending key order, as
  // std::map iterates: 0 to 3, then 6 to 1, low byte first.
  const std::string bytes = store.GetBytes().substr(store.GetOffset(LargeRecordStore::COUNTING_POINT_COLOR_MAP), 20);
  EXPECT_EQ(bytes, std::string("\x02\0\0\0\0\0\0\0\x03\0\0\0\x06\0\0\0\x01\0\0\0", 20));
  std::map<int32_t, int32_t> counts{{9, 9}};
  store.Read(LargeRecordStore::COUNTING_POINT_COLOR_MAP, counts);
  EXPECT_EQ(counts, (std::map<int32_t, int32_t>{{0, 3}, {6, 1}}));  // replaced, not merged

  // Counting past the bytes: refused, and the caller's values stay.
  store.Write(LargeRecordStore::COUNTING_POINTS, std::string(16, '\1'));
  // Sixteen bytes have room for two records of 8 at most, so the announced count cannot be met.
  // The vector keeps the two from the earlier read.
  EXPECT_THROW(store.ReadPacked(LargeRecordStore::COUNTING_POINTS, read), std::runtime_error);
  EXPECT_EQ(read.size(), 2u);
  store.Write(LargeRecordStore::COUNTING_POINT_COLOR_MAP, std::string("\x05\0\0\0", 4));
  EXPECT_THROW(store.Read(LargeRecordStore::COUNTING_POINT_COLOR_MAP, counts), std::runtime_error);
  EXPECT_EQ(counts.size(), 2u);
}

}  // namespace

namespace {

// A longer, then a shorter first section moves the 28 behind it by the
// difference and keeps their bytes; the last section moves nothing.
TEST(LargeRecordStore, ResizingASectionMovesTheLaterOffsetsAndKeepsTheirBytes) {
  LargeRecordStore store;
  // Gives a section behind the first one recognisable contents, as a shift among zero bytes alone
  // could go unnoticed.
  store.Write(LargeRecordStore::USER_NAMES, std::vector<std::string>(32, "name"));
  auto sectionBytes = [&](const LargeRecordStore& s, int section) {
    return s.GetBytes().substr(s.GetOffset(section), s.GetSectionSize(section));
  };
  std::vector<uint64_t> offsets;
  std::vector<std::string> bytes;
  // Section 0 is left out, so the entry for section s is at index s - 1 in both vectors.
  for (int s = 1; s < LargeRecordStore::kSectionCount; ++s) {
    offsets.push_back(store.GetOffset(s));
    bytes.push_back(sectionBytes(store, s));
  }
  // The second name shrinks the section from 100 to 3 bytes, yet the offsets are compared with
  // those of the empty default. The expected shift is then +3, not -97.
  for (const std::string& name : {std::string(100, 'L'), std::string(3, 's')}) {
    store.Write(LargeRecordStore::OPENED_PROJECT, name);
    const int64_t growth = static_cast<int64_t>(name.size());  // from the empty default
    for (int s = 1; s < LargeRecordStore::kSectionCount; ++s) {
      EXPECT_EQ(store.GetOffset(s), offsets[s - 1] + growth) << name.size() << " section " << s;
      EXPECT_EQ(sectionBytes(store, s), bytes[s - 1]) << name.size() << " section " << s;
    }
  }
  std::vector<uint64_t> before;
  // Collected anew, because the first section now holds three bytes and the earlier offsets no
  // longer apply.
  for (int s = 0; s < LargeRecordStore::kSectionCount; ++s) before.push_back(store.GetOffset(s));
  store.Write(LargeRecordStore::LABELS, std::string(500, 'x'));
  for (int s = 0; s < LargeRecordStore::kSectionCount; ++s) EXPECT_EQ(store.GetOffset(s), before[s]) << s;
  // A string is stored with 4 bytes besides its text: 500 + 4 = 504.
  EXPECT_EQ(store.GetBytes().size(), store.GetOffset(28) + 504);
}

}  // namespace

// The data archive "data.qx": the program's run-time files (shaders, fonts,
// settings defaults, textures, the splash picture, the licence list) packed
// by the build from data/ with QX::ZipWriter and mounted at start-up.
//
// Entries written scrambled are read back with kDataArchiveKey. That is
// obfuscation, not protection: the key is in every copy of the program, so
// nothing confidential may go into the archive.
#pragma once

inline constexpr char kDataArchiveName[] = "data.qx";
// 22 letters; the packer and the reader must use the same.
inline constexpr char kDataArchiveKey[] = "QzVxLmTrKpWdHsNbYcFgJa";
static_assert(sizeof(kDataArchiveKey) == 23, "the archive key has 22 letters");

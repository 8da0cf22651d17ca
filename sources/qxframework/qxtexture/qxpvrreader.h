// Reader of PVR version 3 texture files: 8-bit RGBA or DXT1/DXT5 images, 2-D
// or cube maps, with mip levels.
//
// Layout (little-endian): a 52-byte header of thirteen uint32 fields (version
// "PVR\3", flags, pixel format low and high word, colour space, channel type,
// height, width, depth, surfaces, faces, mip levels, metadata size), the
// metadata, then for each level from 0 and each face in order (+X, -X, +Y,
// -Y, +Z, -Z) that level's image. Level l is max(1, w >> l) x max(1, h >> l)
// pixels: 4 bytes per pixel uncompressed, 8 (DXT1) or 16 (DXT5) bytes per
// 4 x 4 block.
#pragma once

namespace QX {

class FileHandle;
class Texture;

// Uploads the file's image into texture. An empty or invalid handle leaves the
// texture untouched; a rejected file (reported in the log) leaves it without
// an image and with a mip level count of 0.
void ReadPVRTexture(Texture& texture, const FileHandle& file, bool sRGB);

}  // namespace QX

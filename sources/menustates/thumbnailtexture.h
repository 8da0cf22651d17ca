// Project thumbnails: the bytes of a picture file (as stored, Base64-decoded,
// in the volume library) turned into an sRGB texture for the menus.
//
// Threads: the thread with the GL context current.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace QX {
class Texture;
}

// Pictures larger than this on either side are not decoded.
constexpr int kMaxThumbnailSide = 4096;
// Stored thumbnail texts longer than this are not decoded.
constexpr size_t kMaxThumbnailText = size_t(32) << 20;

// The picture as an SRGB8_ALPHA8 texture with linear filters; null (with a
// warning naming the owner) when the bytes are no picture, claim more than
// kMaxThumbnailSide pixels on a side, or do not decode.
std::shared_ptr<QX::Texture> MakeThumbnailTexture(const std::string& bytes, const std::string& owner);

// SupplementalFileManager: shows the supplemental library's pictures and card
// pictures on the meeting room's screen, one at a time, steps through the
// active folder's files as a slide show, keeps the shown picture in step
// with a session or a playing narration through the world state's
// supplemental image, takes pictures from a playing presentation's embedded
// files first, and launches card files by restoring their cards. The tablet
// reads the shown name: while one is shown, its tabs leave the room screen
// alone. Core creates the one manager of a session.
//
// Paths are relative to the program-data folder ("supplemental/deck/a.png");
// one that is absolute or leads out of that folder is refused. Pictures are
// decoded from memory with a size cap: peers' images (record 700) and card
// pictures never pass through a file. A shown picture is turned bottom row
// first (the room's textures) and centred on a 3:2 field of zeros.
//
// While connected, a chosen file is not shown at once: a worker reads it (a
// card's picture reduced to 640 x 360) and the frame thread shares it; the
// session's echo into the world state shows it, in Update.
//
// Threads: the frame thread; the sharing work runs on TaskManager workers
// and hands its bytes back to the frame thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/voxels/raster.h"

class Core;

class SupplementalFileManager {
 public:
  // A card's picture is reduced to this before it is shared.
  static constexpr int kSharedCardWidth = 640;
  static constexpr int kSharedCardHeight = 360;
  // Library files larger than this are not read.
  static constexpr uint64_t kMaxFileBytes = 256ull << 20;
  // Pictures of more pixels are not shown: library pictures are at most
  // 1080 on their longer side, shared card pictures 640 x 360, and a card's
  // own picture is a screen capture.
  static constexpr uint64_t kMaxPicturePixels = 4096ull * 4096ull;

  explicit SupplementalFileManager(Core* core);
  ~SupplementalFileManager();
  SupplementalFileManager(const SupplementalFileManager&) = delete;
  SupplementalFileManager& operator=(const SupplementalFileManager&) = delete;

  // Shows (or, connected, shares) the file; an empty path or a file that is
  // neither a picture nor a card clears the screen; a path that does not
  // exist changes nothing.
  void SetDisplayImage(const std::string& path);
  // The file at that position of the active files list; the list's length
  // (or a negative index) clears the screen, an index past it starts over.
  void SetSlideIndex(int32_t index);
  int32_t GetSlideIndex() const { return m_slideIndex; }
  // Empty when no supplemental image is shown.
  std::string GetDisplayImageName() const { return m_displayImageName; }
  // Restores the card of the card file.
  void LaunchVXC(const std::string& path);
  // Once per frame: follows the world state's image while a narration plays
  // or the session is connected, and starts the slide show over when the
  // active folder changed.
  void Update(float dt = 0.0f);

  // The picture (row 0 its top) turned bottom row first and centred on a
  // zero field of 3:2; empty for an empty picture.
  static Raster MakeSlide(const Raster& picture);

 private:
  void ShowPngFile(const std::string& path);
  void DisplayPng(const std::string& name);
  void DisplayCardImage(const std::string& path);
  void ClearDisplayImage();
  // Decodes the PNG bytes and shows them; false (logged) when they do not decode.
  bool ShowPicture(const std::string& bytes, const std::string& what);
  void RecordShown(const std::string& name);
  void SharePngFile(const std::string& path);
  void ShareCardPicture(const std::string& path);
  int32_t ActiveFileCount() const;

  Core* m_core;
  std::string m_lastWorldStateImage;
  std::string m_displayImageName;
  int32_t m_slideIndex = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

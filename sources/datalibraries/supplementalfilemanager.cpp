/*
 * Puts one supplemental picture at a time on the room's screen, from a PNG file or from the
 * picture inside a card. A choice made locally enters through SetDisplayImage, directly or by
 * slide index. Offline it is decoded and shown at once; connected, a worker task prepares the
 * bytes and the client sends them out, and Update shows the picture when its name comes back in
 * the world state. Both ways end in ShowPicture, which decodes, turns and centres the image. The
 * shown name and the last name seen in the world state together decide whether Update has anything
 * to do.
 */
#include "datalibraries/supplementalfilemanager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/folderlibrary.h"
#include "datalibraries/supplementallibrary.h"
#include "foundation/voxels/pngdecode.h"
#include "foundation/voxels/pngwriter.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationfile.h"
#include "presentations/presentationmanager.h"
#include "presentations/preview.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/roommanager.h"

namespace {

namespace fs = std::filesystem;

std::string LastElement(const std::string& path) { return fs::path(path).filename().string(); }

// The library path inside the program-data folder; false (logged) for one
// that is absolute or leads out of it.
bool ResolveLibraryPath(const std::string& path, fs::path& absolute) {
  std::string why;
  if (QX::FileSystem::ResolveInside(FolderLibrary::Root(), path, absolute, &why)) return true;
  LOG_WITH_POSITION(LOG_WARNING, "Supplemental file refused: %s.", why.c_str());
  return false;
}

// The whole file; false (logged) when it cannot be read or is too large.
bool ReadFileBytes(const fs::path& path, std::string& bytes) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  // The error is tested first because file_size returns the largest value on failure, which would
  // otherwise be reported as too large.
  if (error || size > SupplementalFileManager::kMaxFileBytes) {
    LOG_WITH_POSITION(LOG_WARNING, "The supplemental file %s cannot be read: %s.", path.c_str(),
                      error ? error.message().c_str() : "too large");
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    LOG_WITH_POSITION(LOG_WARNING, "The supplemental file %s cannot be opened.", path.c_str());
    return false;
  }
  bytes.assign(static_cast<size_t>(size), '\0');
  const size_t got = size ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
  std::fclose(file);
  // A short read, as when the file shrank after it was measured, must not leave the zero filling
  // at the end.
  bytes.resize(got);
  return true;
}

// The bytes behind a handle (a peer's image, an embedded presentation file).
std::string HandleBytes(const QX::FileHandle& handle) {
  // An invalid, empty, oversized or unreadable handle gives an empty string, which the display
  // methods take as no picture.
  if (!handle.Valid()) return {};
  const size_t size = handle.GetSize();
  if (size == 0 || size > SupplementalFileManager::kMaxFileBytes) return {};
  std::string bytes(size, '\0');
  // The handle may stand anywhere after an earlier use, and the read has to cover the whole
  // content.
  handle.Seek(0);
  size_t done = 0;
  if (!handle.Read(bytes.data(), size, &done)) return {};
  bytes.resize(done);
  return bytes;
}

QX::FileHandle MemoryHandle(const std::string& bytes) {
  QX::FileHandle handle(new MemoryFileAppenable());
  if (!bytes.empty()) handle.Write(bytes.data(), bytes.size());
  // Writing leaves the position at the end; the rewind lets the receiver read from the first byte.
  handle.Seek(0);
  return handle;
}

// The PNG picture a card holds; empty (logged) for a card without one.
std::string CardPicture(const CardRecord& card, const std::string& what) {
  // The card stores its picture as Base64 text, so it is decoded to PNG bytes first.
  std::string bytes = Base64Decode(card.m_imageDataFull);
  if (bytes.empty()) LOG_WITH_POSITION(LOG_WARNING, "The card %s holds no picture.", what.c_str());
  return bytes;
}

// The card of a library card file; a default card (logged) for a file that
// is short or damaged.
CardRecord ReadCardFile(const fs::path& path) {
  // The catch also matters on the worker thread, where ShareCardPicture calls this: a damaged card
  // must not throw out of the task.
  try {
    return CardManager::GetSupplementalCard(path.string());
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The card file %s cannot be read: %s", path.c_str(), error.what());
  }
  return CardRecord();
}

// The first library file of that kind whose last element is the name.
fs::path FindLibraryFile(const Core& core, int kind, const std::string& name) {
  const SupplementalLibrary* library = core.GetSupplementalLibrary();
  if (!library) return {};
  const auto files = library->GetFiles();
  const auto found = files.find(kind);
  if (found == files.end()) return {};
  for (const fs::path& entry : found->second) {
    if (entry.filename().string() != name) continue;
    fs::path absolute;
    // A matching entry that does not resolve is passed over, and the search goes on to the next
    // one of that name.
    if (ResolveLibraryPath(entry.string(), absolute)) return absolute;
  }
  return {};
}

bool IsFollowingWorldState(const Core& core) {
  const NarrationPlayer* narration = core.GetNarrationPlayer();
  const int narrationState = narration ? narration->GetState() : 0;
  const MultiplayerClient* client = core.GetMultiplayerClient();
  // A paused narration still counts, so pausing does not drop the link to the world state's
  // picture.
  return narrationState == NarrationPlayer::Playing || narrationState == NarrationPlayer::Paused ||
         (client && client->GetState() == MultiplayerClient::Connected);
}

}  // namespace

// An index equal to the file count is the blank position, so a step forward from here starts at
// the first file.
SupplementalFileManager::SupplementalFileManager(Core* core) : m_core(core) { m_slideIndex = ActiveFileCount(); }

SupplementalFileManager::~SupplementalFileManager() { *m_alive = false; }

int32_t SupplementalFileManager::ActiveFileCount() const {
  const SupplementalLibrary* library = m_core ? m_core->GetSupplementalLibrary() : nullptr;
  return library ? static_cast<int32_t>(library->GetActiveFilesList().size()) : 0;
}

Raster SupplementalFileManager::MakeSlide(const Raster& picture) {
  if (!picture.Valid()) return Raster();
  const glm::ivec3 size = picture.GetSize();
  const int w = size.x;
  const int h = size.y;
  if (w <= 0 || h <= 0) return Raster();
  glm::ivec3 field(w, h, size.z);
  // The shorter side of the field is widened to reach 3:2. A 640 x 360 picture has the ratio 1.78,
  // so the field becomes 640 x 426; an 800 x 600 one has 1.33 and gets 900 x 600.
  if (static_cast<float>(w) / static_cast<float>(h) >= 1.5f) {
    field.y = static_cast<int>(static_cast<float>(w) * 0.6666667f);
  } else {
    field.x = static_cast<int>(static_cast<float>(h) * 1.5f);
  }
  // A very wide or tall picture keeps at least its own size.
  field.x = std::max(field.x, w);
  field.y = std::max(field.y, h);
  Raster slide = Raster::ConstructEmpty(picture.GetDataType(), field);
  if (!slide.Valid()) return Raster();
  // The field is at least as large as the picture, so neither margin is negative and the cast of
  // x0 to size_t cannot wrap. For 640 x 360 in 640 x 426 the margins are x0 = 0 and y0 = 33.
  const int x0 = (field.x - w) / 2;
  const int y0 = static_cast<int>(static_cast<float>(field.y - h) * 0.5f);
  const size_t rowBytes = static_cast<size_t>(w) * static_cast<size_t>(picture.GetBytesPerVoxel());
  const size_t offset = static_cast<size_t>(x0) * static_cast<size_t>(picture.GetBytesPerVoxel());
  // Mirrored and placed in one pass: the picture's top row lands last.
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < h; ++y) {
      // With y0 = 33 and h = 360, row 0 goes to row 392 and row 359 to row 33. Rows are copied one
      // by one, so the side margins keep their zeros.
      std::memcpy(slide.GetScanLinePtr(y0 + h - 1 - y, z) + offset, picture.GetScanLinePtr(y, z), rowBytes);
    }
  }
  return slide;
}

void SupplementalFileManager::SetDisplayImage(const std::string& path) {
  if (!m_core) return;
  const std::string name = LastElement(path);
  // The narration is told the name before the path is checked, so it hears of files that turn out
  // to be missing too.
  if (NarrationPlayer* narration = m_core->GetNarrationPlayer()) narration->RequireSupplementalFile(name);
  fs::path absolute;
  if (!ResolveLibraryPath(path, absolute)) return;
  std::error_code error;
  if (!fs::exists(absolute, error)) return;
  const MultiplayerClient* client = m_core->GetMultiplayerClient();
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  switch (SupplementalLibrary::GetFileFormat(path)) {
    case SupplementalLibrary::kPng:
      ShowPngFile(path);
      break;
    case SupplementalLibrary::kCard:
      // While connected m_displayImageName is left alone on purpose: Update skips a name that is
      // already the shown one, so setting it here would keep the returning picture off the screen.
      if (connected) {
        ShareCardPicture(path);
      } else {
        m_displayImageName = name;
        DisplayCardImage(path);
      }
      break;
    default:
      ClearDisplayImage();
      break;
  }
}

void SupplementalFileManager::SetSlideIndex(int32_t index) {
  const int32_t count = ActiveFileCount();
  // With three files, 0 to 2 pick a file and 3 is blank; 4 wraps to 0 and -1 becomes 3. With no
  // files every index ends at 0, which is then the blank position.
  if (index > count) index = 0;
  if (index < 0) index = count;
  m_slideIndex = index;
  // The core's registered manager does the showing, so the shown name is kept there; this object
  // serves only when none is registered.
  SupplementalFileManager* manager = m_core ? m_core->GetSupplementalFileManager() : nullptr;
  if (!manager) manager = this;
  if (index == count) {
    manager->SetDisplayImage(std::string());
    return;
  }
  // Here index is below count, so count is above zero, which proves that the core and its library
  // exist.
  const std::vector<fs::path> files = m_core->GetSupplementalLibrary()->GetActiveFilesList();
  // The list may have changed since it was counted.
  manager->SetDisplayImage(static_cast<size_t>(index) < files.size() ? files[static_cast<size_t>(index)].string()
                                                                     : std::string());
}

void SupplementalFileManager::ShowPngFile(const std::string& path) {
  const MultiplayerClient* client = m_core->GetMultiplayerClient();
  // As with cards, the shown name is not set on this path, so that Update still sees the returning
  // name as new.
  if (client && client->GetState() == MultiplayerClient::Connected) {
    SharePngFile(path);
    return;
  }
  m_displayImageName = LastElement(path);
  if (path.empty()) {
    ClearDisplayImage();
  } else {
    DisplayPng(m_displayImageName);
  }
}

void SupplementalFileManager::DisplayPng(const std::string& name) {
  const StateSync::WorldState* world = m_core->GetWorldState();
  // The world state's image is the fallback: an embedded or library file of that name takes its
  // place, and it remains when none is found.
  std::string bytes = world ? HandleBytes(world->GetSupplementalImage()) : std::string();
  fs::path file;
  const PresentationManager* presentations = m_core->GetPresentationManager();
  // While a presentation plays, its embedded files are searched instead of the library, so file
  // stays empty and the read below is skipped.
  if (presentations && presentations->GetState() == PresentationManager::Playing) {
    for (const PresentationFile::SupplementaryFile& embedded : presentations->GetCurrentPresentation().files) {
      if (embedded.name != name) continue;
      bytes = HandleBytes(embedded.file);
      break;
    }
  } else {
    file = FindLibraryFile(*m_core, SupplementalLibrary::kPng, name);
  }
  // A library file that is found but cannot be read ends the attempt, so the world state's bytes
  // are not shown in its place.
  if (!file.empty() && !ReadFileBytes(file, bytes)) return;
  if (bytes.empty()) return;
  if (ShowPicture(bytes, name)) RecordShown(name);
}

void SupplementalFileManager::DisplayCardImage(const std::string& path) {
  const StateSync::WorldState* world = m_core->GetWorldState();
  // These bytes are already a PNG, since ShareCardPicture sends the picture and not the card. The
  // other two sources are card records from which the picture must be taken.
  std::string bytes = world ? HandleBytes(world->GetSupplementalImage()) : std::string();
  const PresentationManager* presentations = m_core->GetPresentationManager();
  if (presentations && presentations->GetState() == PresentationManager::Playing) {
    for (const PresentationFile::SupplementaryFile& embedded : presentations->GetCurrentPresentation().files) {
      if (embedded.name != path) continue;
      CardRecord card;
      try {
        // The presentation keeps this handle and the card may be shown repeatedly, so each read
        // starts from the beginning.
        embedded.file.Seek(0);
        ReadCardRecord(embedded.file, card);
        bytes = CardPicture(card, path);
      } catch (const std::exception& error) {
        LOG_WITH_POSITION(LOG_WARNING, "The presentation's card %s cannot be read: %s", path.c_str(), error.what());
        return;
      }
      break;
    }
  } else {
    const fs::path file = FindLibraryFile(*m_core, SupplementalLibrary::kCard, LastElement(path));
    // A card found without a picture empties bytes, so the world state's image does not stand in
    // for it.
    if (!file.empty()) bytes = CardPicture(ReadCardFile(file), path);
  }
  if (bytes.empty()) return;
  if (ShowPicture(bytes, path)) RecordShown(path);
}

bool SupplementalFileManager::ShowPicture(const std::string& bytes, const std::string& what) {
  std::string error;
  const Raster picture =
      DecodePngRaster(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), error, kMaxPicturePixels);
  // The pixel limit is handed to the decoder, so an oversized picture fails there and the screen
  // keeps what it had.
  if (!picture.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "The picture %s is not shown: %s.", what.c_str(), error.c_str());
    return false;
  }
  RoomManager* room = m_core->GetRoom();
  // Without a room the result is false too, and the callers then record nothing.
  if (!room) return false;
  room->DisplayRaster(MakeSlide(picture), true);
  return true;
}

void SupplementalFileManager::RecordShown(const std::string& name) {
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  // Only the name is recorded; the empty handle carries no picture bytes.
  if (client && client->GetState() == MultiplayerClient::Recording) client->UpdateSupplementalImage(name, QX::FileHandle());
}

void SupplementalFileManager::ClearDisplayImage() {
  // The name is cleared before the client is told, so when the empty name comes back Update finds
  // it equal and does not clear again.
  m_displayImageName.clear();
  if (RoomManager* room = m_core->GetRoom()) room->SetDisplayState(RoomManager::TextDisplay);
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  if (client && client->IsActiveState()) client->UpdateSupplementalImage(std::string(), QX::FileHandle());
}

void SupplementalFileManager::SharePngFile(const std::string& path) {
  fs::path absolute;
  if (!ResolveLibraryPath(path, absolute)) return;
  // The worker fills these two and the completion step reads them afterwards. Shared ownership
  // keeps them alive until both lambdas are gone, whatever happens to the manager.
  auto bytes = std::make_shared<std::string>();
  auto read = std::make_shared<bool>(false);
  // m_alive is the only owner of the flag, so the weak pointer expires with the manager. The
  // completion step has to test it before it touches any member.
  std::weak_ptr<bool> alive = m_alive;
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [absolute, bytes, read](std::function<void()>&) { *read = ReadFileBytes(absolute, *bytes); },
      [this, alive, bytes, read, name = LastElement(path)] {
        if (alive.expired() || !*read) return;
        if (MultiplayerClient* client = m_core->GetMultiplayerClient()) client->UpdateSupplementalImage(name, MemoryHandle(*bytes));
      }));
}

void SupplementalFileManager::ShareCardPicture(const std::string& path) {
  fs::path absolute;
  if (!ResolveLibraryPath(path, absolute)) return;
  // No separate success flag is needed: each failure on the worker leaves this string empty, and
  // the completion step then sends nothing.
  auto png = std::make_shared<std::string>();
  std::weak_ptr<bool> alive = m_alive;
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [absolute, png, path](std::function<void()>&) {
        const std::string bytes = CardPicture(ReadCardFile(absolute), path);
        if (bytes.empty()) return;
        std::string error;
        // Decoding and shrinking run on the worker, so a large screen capture does not hold up a
        // frame.
        const Raster picture =
            DecodePngRaster(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), error, kMaxPicturePixels);
        if (!picture.Valid()) {
          LOG_WITH_POSITION(LOG_WARNING, "The card %s's picture is not shared: %s.", path.c_str(), error.c_str());
          return;
        }
        *png = EncodePng(picture.Resize(glm::ivec3(kSharedCardWidth, kSharedCardHeight, 1), true));
      },
      [this, alive, png, name = LastElement(path)] {
        if (alive.expired() || png->empty()) return;
        if (MultiplayerClient* client = m_core->GetMultiplayerClient()) client->UpdateSupplementalImage(name, MemoryHandle(*png));
      }));
}

void SupplementalFileManager::LaunchVXC(const std::string& path) {
  CardManager* cards = m_core ? m_core->GetCardManager() : nullptr;
  if (!cards) return;
  fs::path absolute;
  CardRecord card;
  if (ResolveLibraryPath(path, absolute)) card = ReadCardFile(absolute);
  // A card with m_has_2 set is restored with its own m_projectName_2; other cards go through the
  // overload without a name.
  if (card.m_has_2) {
    cards->RestoreState(card, card.m_projectName_2);
  } else {
    cards->RestoreState(card, true, false);
  }
}

void SupplementalFileManager::Update(float /*dt*/) {
  if (!m_core) return;
  const StateSync::WorldState* world = m_core->GetWorldState();
  if (world && IsFollowingWorldState(*m_core)) {
    const std::string shared = world->GetSupplementalImageName();
    // Acting only on a change of name means that a picture that fails to show is not tried again
    // every frame, and that a picture chosen locally stays until the session names another.
    if (shared != m_lastWorldStateImage) {
      m_lastWorldStateImage = shared;
      // The name already on the screen needs no work, for example when a session starts with the
      // same picture.
      if (shared != m_displayImageName) {
        if (shared.empty()) {
          ClearDisplayImage();
        } else if (!QX::FileSystem::IsPlainName(shared)) {
          // Names from peers are file names, never paths.
          LOG_WITH_POSITION(LOG_WARNING, "The session's picture name \"%s\" is not a file name; nothing shown.",
                            shared.c_str());
        } else {
          // The name is set before the drawing and stays even when the picture cannot be decoded.
          m_displayImageName = shared;
          const int kind = SupplementalLibrary::GetFileFormat(shared);
          if (kind == SupplementalLibrary::kPng) {
            DisplayPng(shared);
          } else if (kind == SupplementalLibrary::kCard) {
            DisplayCardImage(shared);
          }
        }
      }
    }
  } else {
    // A lone newline marks that no name has been seen, so the first frame of following counts as a
    // change even for an empty name. If "a.png" is shown locally and the session shows nothing,
    // the empty name differs from both and the screen is cleared.
    m_lastWorldStateImage.assign(1, '\n');
  }
  SupplementalLibrary* library = m_core->GetSupplementalLibrary();
  if (library && library->GetIsActiveDirectoryDirty()) {
    // This returns to the blank position without touching the picture on the screen. With five
    // files the index is 5, so a step forward gives 6 and wraps to 0, while a step back gives the
    // last file, 4.
    m_slideIndex = ActiveFileCount();
    if (Preview* preview = m_core->GetPreview()) preview->SetNeedsRefresh(true);
    // Lowering the flag here makes the reset and the preview refresh happen once per change
    // instead of every frame.
    library->SetIsActiveDirectoryDirty(false);
  }
}

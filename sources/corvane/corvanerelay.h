// CorvaneRelay: publishes a project or a presentation on the Corvane
// data-sharing site and gives the addresses of its pages.
//
// HandleUpload writes a thumbnail given as Base64 PNG data to a file, zips a
// project file with its companion (".vxm", else ".bak") when asked, asks the
// upload-address server ("corvaneUploadAddress") for a one-time address per
// file, PUTs each file there (libcurl, certificates verified, no transfer
// trace, so the signed address never reaches a log) and returns the site's
// upload page ("corvaneSiteAddress") with the data address, the thumbnail's
// address, the notes and the name as Base64 path segments. The room's
// progress bar shows each transfer.
//
// Files the relay writes live in a private folder of its own (0700, made
// fresh for each call below the local application-data folder) and are the
// only files it deletes; a caller's file is never removed.
//
// Threads: the caller's; HandleUpload blocks until both uploads ended. Not
// for two calls at once on one relay. Neither pointer is owned.
#pragma once

#include <cstdint>
#include <string>

class RoomManager;
class UserAuthenticator;

class CorvaneRelay {
 public:
  // Put in place of an address when the file to upload could not be read,
  // was too large, or its upload failed.
  static constexpr const char* kFailureText =
      "The automatic upload for this item has failed. Please select the proper file on the form";
  static constexpr const char* kProgressTitle = "Uploading to the Corvane ...";
  // The upload's body length and the size in the address request are
  // 32-bit signed numbers: files of this size or larger are refused.
  static constexpr uint64_t kMaxFileBytes = uint64_t(1) << 31;
  static constexpr size_t kMaxNotesBytes = 700;

  CorvaneRelay() = default;
  CorvaneRelay(const CorvaneRelay&) = delete;
  CorvaneRelay& operator=(const CorvaneRelay&) = delete;

  void SetRoomManager(RoomManager* roomManager, UserAuthenticator* userAuthenticator);

  // The site's address; when logged in, its "explore/<token>/<e-mail>/" page.
  std::string CorvaneAddress() const;

  // kind: the storage folder of the item ("presentations", "projects").
  // thumbnail: empty, Base64 PNG data, or a file path when thumbnailIsFile.
  // zipProject: dataPath is a project file to zip with its companion first.
  // Returns the site's upload page for the item; empty when no site address
  // is set (nothing is uploaded then).
  std::string HandleUpload(const std::string& kind, const std::string& name, const std::string& thumbnail,
                           bool thumbnailIsFile, bool zipProject, const std::string& dataPath,
                           const std::string& notes);

  // The name reduced to one safe file-name component: separators, control
  // characters and invalid UTF-8 become "_", at most 100 bytes, and a name
  // of dots only (or nothing) becomes "item".
  static std::string SafeFileName(const std::string& name);

  // Called from the transfer's progress function.
  void OnTransferProgress(int64_t uploadTotal, int64_t uploaded);

 private:
  struct CallFiles;

  // Uploads one file to the storage folder; the address of the stored
  // object, kFailureText, or empty for an empty path.
  std::string UploadFile(const std::string& folder, const std::string& filePath);
  // The one-time upload address, empty when there is none.
  static std::string RequestUploadAddress(const std::string& fileName, const std::string& folder, uint64_t size);
  std::string WriteThumbnail(CallFiles& files, const std::string& name, const std::string& base64);
  std::string ZipProject(CallFiles& files, const std::string& projectPath, const std::string& name);

  RoomManager* m_roomManager = nullptr;
  int m_progressCounter = 0;
  UserAuthenticator* m_userAuthenticator = nullptr;
};

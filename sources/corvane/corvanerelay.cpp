/*
 * Uploads a project or data file with an optional thumbnail and returns the address of a site page
 * that carries the outcome in its path. HandleUpload prepares the files, sends each through
 * UploadFile and encodes the results into that address. UploadFile asks a server for an upload
 * address with RequestUploadAddress, then sends the file there with curl; both steps block the
 * calling thread. A failed step travels on as kFailureText, so one failed file does not stop the
 * other. Temporary files belong to a CallFiles object, which removes them when the call ends.
 */
#include "corvane/corvanerelay.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "configsettings/configmanager.h"
#include "online/backendaddress.h"
#include "online/requestwaiter.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "online/userauthenticator.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxfilesystem/zipwriter.h"
#include "vrscene/roommanager.h"

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters. Endings such as "_ForUpload.zip" are added after the cut and
// come on top of it.
constexpr size_t kMaxNameBytes = 100;
// The address answer is a small JSON object.
constexpr uint64_t kMaxAnswerBytes = 64 * 1024;
// The HTTP layer ends a silent request sooner; this only bounds the wait.
constexpr std::chrono::seconds kAnswerWait(120);
// A transfer that moves nothing for this long is given up.
constexpr long kStallSeconds = 20;

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Tests the form only: "QUI=" passes, "QUI" fails on its length, "QU=I" has a letter after the
// padding and "A===" has too much padding. Line breaks and the URL variant's "-" and "_" are
// refused.
bool IsBase64Text(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return false;  // "=" only at the end
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return padding <= 2;
}

// One path segment the site reads as it is: no separators, query, escapes,
// white space or control characters.
bool IsPlainSegment(const std::string& text) {
  // Dot segments are folded away when an address is resolved, and an empty one leaves no value in
  // its place, so the page would read the wrong parts.
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

std::string Base64(const std::string& text) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

std::string AbsolutePathText(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? path : absolute).string();
}

size_t ReadBody(char* buffer, size_t size, size_t count, void* file) {
  // The item size is 1, so the result is the byte count curl expects, also for a short last block.
  return std::fread(buffer, 1, size * count, static_cast<FILE*>(file));
}

// Reports the whole block as taken, since a smaller number makes curl fail the transfer. Without a
// write function curl would print the answer to standard output.
size_t DiscardAnswer(char*, size_t size, size_t count, void*) { return size * count; }

int TransferProgress(void* relay, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
  static_cast<CorvaneRelay*>(relay)->OnTransferProgress(uploadTotal, uploaded);
  // Zero tells curl to go on.
  return 0;
}

}  // namespace

// The files one HandleUpload wrote: a private folder made for the call and
// the files created in it. Exactly these are removed when the call ends.
struct CorvaneRelay::CallFiles {
  // Empty until the first Create, so a call that writes no file makes no folder.
  fs::path folder;
  std::vector<fs::path> created;

  ~CallFiles() {
    // The files go first because rmdir only takes an empty folder. A file that is already gone
    // (ENOENT) is no reason for a warning.
    for (const fs::path& path : created) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LogMessage(LOG_WARNING, "Corvane upload: could not remove a temporary file (%s).", std::strerror(errno));
      }
    }
    if (!folder.empty()) ::rmdir(folder.c_str());
  }

  // Creates a new file (never an existing one) in the call's folder; -1 on
  // failure. The file is removed when the call ends.
  int Create(const std::string& fileName, fs::path& path) {
    if (folder.empty() && !MakeFolder()) return -1;
    path = folder / fileName;
    // O_EXCL makes the call fail if the name exists, even as a symbolic link, so nothing already
    // there is overwritten. Mode 0600 keeps other users out, and O_CLOEXEC keeps the descriptor
    // from programs started meanwhile. The caller closes the descriptor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      LogMessage(LOG_WARNING, "Corvane upload: cannot create a temporary file (%s).", std::strerror(errno));
      return -1;
    }
    // Recorded only once it exists, so the destructor does not unlink a file that this call failed
    // to create.
    created.push_back(path);
    return fd;
  }

  // Removes a file this call created now; any other path is left alone.
  void Remove(const std::string& path) {
    for (auto it = created.begin(); it != created.end(); ++it) {
      // A path that matches no record, such as the empty one after a failed step, changes nothing;
      // the destructor still removes whatever is on the list.
      if (fs::path(path) != *it) continue;
      ::unlink(it->c_str());
      created.erase(it);
      return;
    }
  }

  bool MakeFolder() {
    const fs::path parent = QX::Location::GetFolder(QX::Location::LocalAppData);
    if (parent.empty() || !QX::FileSystem::MkDirs(parent)) {
      LogMessage(LOG_WARNING, "Corvane upload: no local application-data folder.");
      return false;
    }
    // mkdtemp writes the unique ending over the six X in place, so it needs a writable buffer, and
    // pattern then holds the real folder name.
    std::string pattern = (parent / "CorvaneUpload.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {  // made 0700
      LogMessage(LOG_WARNING, "Corvane upload: cannot create a private folder (%s).", std::strerror(errno));
      return false;
    }
    folder = pattern;
    return true;
  }
};

void CorvaneRelay::SetRoomManager(RoomManager* roomManager, UserAuthenticator* userAuthenticator) {
  // Neither object is owned, and either may be null: without a room manager there is no progress
  // bar, without an authenticator CorvaneAddress gives the bare site.
  m_roomManager = roomManager;
  m_userAuthenticator = userAuthenticator;
}

std::string CorvaneRelay::SafeFileName(const std::string& name) {
  std::string safe;
  size_t i = 0;
  while (i < name.size() && safe.size() < kMaxNameBytes) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length of the UTF-8 sequence: 0x41 gives 1, 0xc3 gives 2, 0xe2 gives
    // 3 and 0xf0 gives 4. A stray continuation byte such as 0x80 gives 0 and becomes "_".
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length is tested before the continuation bytes are read, so a sequence cut off at the
    // end of the name is not read past it.
    bool valid = length > 0 && i + length <= name.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(name[i + k]) & 0xc0) == 0x80;
    if (!valid) {
      safe += '_';
      ++i;
      continue;
    }
    // Stops between characters, not inside one: with 99 bytes kept, a two-byte character would
    // make 101, so the name ends at 99.
    if (safe.size() + length > kMaxNameBytes) break;
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') safe += '_';
    else safe.append(name, i, length);
    i += length;
  }
  // Catches the empty name as well as names made only of dots, such as "..", which would mean a
  // folder.
  if (safe.find_first_not_of('.') == std::string::npos) safe = "item";
  // Valid UTF-8 is kept whole above; anything the check still refuses is not used.
  return QX::FileSystem::IsPlainName(safe) ? safe : std::string("item");
}

std::string CorvaneRelay::CorvaneAddress() const {
  const std::string site = WebUtils::GetBackEndAddress("corvaneSiteAddress");
  // Without a login the bare site is the answer, and it is empty when no address is set.
  if (site.empty() || !m_userAuthenticator || !m_userAuthenticator->IsLoggedIn()) return site;
  const std::string token = m_userAuthenticator->GetUserToken();
  const std::string email = m_userAuthenticator->GetEmail();
  // Both values go into the path without encoding, so a "/" or "?" in one of them would shift or
  // cut the parts after it.
  if (!IsPlainSegment(token) || !IsPlainSegment(email)) {
    LogMessage(LOG_WARNING, "Corvane: the user token or e-mail would change the page's address; the site is given.");
    return site;
  }
  return UrlPathJoin(site, "explore", token, email);
}

std::string CorvaneRelay::HandleUpload(const std::string& kind, const std::string& name,
                                       const std::string& thumbnail, bool thumbnailIsFile, bool zipProject,
                                       const std::string& dataPath, const std::string& notes) {
  const std::string site = WebUtils::GetBackEndAddress("corvaneSiteAddress");
  if (site.empty()) {
    LogMessage(LOG_WARNING, "Corvane upload: no site address is set (corvaneSiteAddress); nothing uploaded.");
    return std::string();
  }
  // Lives until the return, so files left over by a failed step are removed too.
  CallFiles files;
  const std::string safeName = SafeFileName(name);

  // One of three values reaches the page: this word when no thumbnail was given, kFailureText when
  // it could not be made or sent, or the address of the stored picture.
  std::string thumbnailResult = "noThumbnail";
  if (!thumbnail.empty()) {
    const std::string thumbnailPath = thumbnailIsFile ? thumbnail : WriteThumbnail(files, safeName, thumbnail);
    thumbnailResult = thumbnailPath.empty() ? kFailureText : UploadFile("thumbnails", thumbnailPath);
    if (!thumbnailIsFile) files.Remove(thumbnailPath);
  }

  std::string dataResult;
  if (zipProject) {
    const std::string zipPath = ZipProject(files, dataPath, safeName);
    dataResult = zipPath.empty() ? kFailureText : UploadFile(kind, zipPath);
    files.Remove(zipPath);
  } else {
    dataResult = UploadFile(kind, dataPath);
    // The caller's file: only files this call made are ever removed.
    if (dataPath.find(".zip") != std::string::npos) {
      LogMessage(LOG_INFO, "We won't delete something we didn't create");
    }
  }

  // Drops the last letter, whatever it is: "projects" becomes "project".
  const std::string kindSingular = kind.empty() ? kind : kind.substr(0, kind.size() - 1);
  std::string page = site + "/upload/" + kindSingular + "/" + Base64(dataResult) + "/";
  // The filler words keep each place in the path filled and go in unencoded. With 11 and 7
  // letters, neither can be mistaken for padded Base64, whose length is a multiple of 4.
  page += thumbnailResult == "noThumbnail" ? thumbnailResult : Base64(thumbnailResult);
  page += "/";
  // The limit applies to the notes before encoding; Base64 makes them about a third longer, 300
  // bytes becoming 400.
  page += notes.empty() ? std::string("noNotes") : Base64(notes.substr(0, kMaxNotesBytes));
  page += "/";
  // The page gets the name as the caller gave it; safeName only names files.
  page += Base64(name);
  return page;
}

std::string CorvaneRelay::WriteThumbnail(CallFiles& files, const std::string& name, const std::string& base64) {
  if (!IsBase64Text(base64)) {
    LogMessage(LOG_WARNING, "Corvane upload: the thumbnail is not Base64 text; not uploaded.");
    return std::string();
  }
  const std::string picture = Base64Decode(base64);
  // The size is tested first, because memcmp would read past the end of a shorter picture. Only
  // the signature is compared, not the rest of the picture.
  if (picture.size() < sizeof kPngSignature || std::memcmp(picture.data(), kPngSignature, sizeof kPngSignature) != 0) {
    LogMessage(LOG_WARNING, "Corvane upload: the thumbnail is not a PNG picture; not uploaded.");
    return std::string();
  }
  fs::path path;
  const int fd = files.Create(name + "_thumbnailForUpload.png", path);
  if (fd < 0) return std::string();
  size_t written = 0;
  // write may take less than it was offered: after 4096 of 10000 bytes the next round offers the
  // other 5904. An interrupted call is repeated; any other error ends the loop and shows up in the
  // size test below.
  while (written < picture.size()) {
    const ssize_t n = ::write(fd, picture.data() + written, picture.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  if (written != picture.size()) {
    LogMessage(LOG_WARNING, "Corvane upload: the thumbnail could not be written.");
    return std::string();
  }
  return AbsolutePathText(path);
}

std::string CorvaneRelay::ZipProject(CallFiles& files, const std::string& projectPath, const std::string& name) {
  fs::path zipPath;
  // Create makes the empty file with its private mode, then the descriptor is closed and the file
  // opened again by path, since ZipWriter works on a FileHandle.
  const int fd = files.Create(name + "_ForUpload.zip", zipPath);
  if (fd >= 0) ::close(fd);
  QX::FileHandle zipFile;
  if (fd >= 0) zipFile = QX::FileSystem::OpenFile(zipPath.string(), QX::IFile::FILE_WRITE, QX::Location::WorkingDir);
  VXASSERT(zipFile.Valid(), "Can not create zip file!");
  // Where VXASSERT lets the program go on, this test still ends the call with an empty path, which
  // HandleUpload turns into kFailureText.
  if (!zipFile.Valid()) return std::string();

  const QX::FileHandle projFile = projectPath.empty()
                                      ? QX::FileHandle()
                                      : QX::FileSystem::OpenFile(projectPath, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  VXASSERT(projFile.Valid(), "The Upload has failed due to the project files not zipping correctly.");
  // A zip without the project in it would be published as if it were one.
  if (!projFile.Valid()) return std::string();

  bool ok;
  {
    QX::ZipWriter writer(zipFile);
    // Inside the zip the project is named after the upload, not after its file on disk: the name
    // "Heart" gives "Heart.vxg".
    ok = writer.AddFile(name + ".vxg", projFile, QX::ZipWriter::STORED);
    const fs::path folder = fs::path(projectPath).parent_path();
    // At most one companion goes in, the first that opens: with both present, ".vxm" wins over
    // ".bak". Having neither is no failure.
    for (const char* extension : {".vxm", ".bak"}) {
      const fs::path companion = folder / (name + extension);
      const QX::FileHandle file = QX::FileSystem::OpenFile(companion.string(), QX::IFile::FILE_READ,
                                                           QX::Location::WorkingDir);
      if (!file.Valid()) continue;
      ok = writer.AddFile(name + extension, file, QX::ZipWriter::STORED) && ok;
      break;
    }
    // The call stands left of && so that it runs even after an earlier failure; with ok first,
    // Close would be skipped.
    ok = writer.Close() && ok;
  }
  if (!ok) {
    LogMessage(LOG_WARNING, "Corvane upload: the project could not be zipped.");
    return std::string();
  }
  return AbsolutePathText(zipPath);
}

void CorvaneRelay::OnTransferProgress(int64_t uploadTotal, int64_t uploaded) {
  // Curl reports far more often than the bar needs: 100 calls are only counted, and the next one
  // updates it.
  if (m_progressCounter < 100) {
    ++m_progressCounter;
    return;
  }
  m_progressCounter = 0;
  // The total can still be 0 early in a transfer, so this test also prevents a division by zero.
  // The bar gets a fraction: 512 of 2048 bytes gives 0.25.
  if (m_roomManager && uploadTotal > 0 && uploaded > 0) {
    m_roomManager->UpdateProgressBar(static_cast<float>(static_cast<double>(uploaded) / uploadTotal));
  }
}

std::string CorvaneRelay::UploadFile(const std::string& folder, const std::string& filePath) {
  // An empty path gives an empty string, not kFailureText. Where preparing a file failed,
  // HandleUpload sets kFailureText itself and does not call this.
  if (filePath.empty()) {
    LogMessage(LOG_INFO, "%s was empty, returning an empty string", folder.c_str());
    return std::string();
  }
  if (!QX::FileSystem::IsPlainName(folder)) {
    LogMessage(LOG_WARNING, "Corvane upload: the storage folder is not one plain name; not uploaded.");
    return kFailureText;
  }
  FILE* file = std::fopen(filePath.c_str(), "rb");
  struct stat info {};
  // fstat asks about the file already open, so type and size belong to what will be read even if
  // the path is replaced meanwhile. The type matters because fopen can succeed on a directory.
  if (!file || ::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    if (file) std::fclose(file);
    LogMessage(LOG_WARNING, "Corvane upload: a file to upload cannot be read.");
    return kFailureText;
  }
  // From here every return closes the file; the branch above had to do it by hand.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size >= kMaxFileBytes) {
    LogMessage(LOG_WARNING, "Corvane upload: files of 2 GiB or more cannot be uploaded (%llu bytes).",
               static_cast<unsigned long long>(size));
    return kFailureText;
  }

  // Asked for only after the local checks, so no address is requested for a file that cannot be
  // sent. The size given here is the one curl announces later.
  const std::string address = RequestUploadAddress(fs::path(filePath).filename().string(), folder, size);
  if (address.empty()) return kFailureText;

  WebUtils::CurlInstance curlInstance;
  CURL* curl = curl_easy_init();
  if (!curl) {
    LogMessage(LOG_WARNING, "Corvane upload: no transfer handle.");
    return kFailureText;
  }
  // Asks the storage to let anyone read the object, which is why the address can be handed on
  // without its query part.
  curl_slist* headers = curl_slist_append(nullptr, "x-amz-acl: public-read");
  // No "Expect: 100-continue" round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  // Curl keeps the pointer and does not copy the list, so the list is freed only after the handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // The address comes from a server's answer; this keeps curl from following it to its other
  // protocols, such as local files.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // For an HTTP address this makes the request a PUT, with the body read through ReadBody.
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, file);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardAnswer);
  // The address carries its signature: no transfer trace.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // There is no limit on the total time, so a large upload on a slow line may take as long as it
  // needs while bytes still move.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Curl calls the progress function only while this option is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, TransferProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  const std::string caFile = ConfigManager::GetVariable<std::string>("httpCaFile");
  // If this curl refuses one of the certificate settings, nothing is sent at all.
  const bool verified = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                        (caFile.empty() || curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK);

  long status = 0;
  // Starts as an error, so that a skipped transfer takes the failure path below.
  CURLcode code = CURLE_SSL_CACERT_BADFILE;
  if (verified) {
    // A count left over from the previous file would shift this one's first update.
    m_progressCounter = 0;
    if (m_roomManager) m_roomManager->OpenProgressBar(kProgressTitle);
    code = curl_easy_perform(curl);
    if (m_roomManager) m_roomManager->CloseProgressBar();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  if (code != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(code));
  } else {
    curl_off_t speed = 0, micros = 0;
    curl_easy_getinfo(curl, CURLINFO_SPEED_UPLOAD_T, &speed);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &micros);
    std::fprintf(stderr, "Speed: %.3f bytes/sec during %.3f seconds\n", static_cast<double>(speed),
                 static_cast<double>(micros) / 1e6);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  // CURLE_OK only says that the exchange was completed; a refusal such as 403 arrives with it too,
  // so the status is tested as well. Only 200 counts, not 201 or 204.
  if (code != CURLE_OK || status != 200) {
    LogMessage(LOG_WARNING, "Corvane upload: the transfer failed (%s, HTTP %ld).", curl_easy_strerror(code), status);
    return kFailureText;
  }
  // Cuts off the query with the signature: "a.zip?sig=1" becomes "a.zip". Without a "?", find
  // gives npos and the whole address is returned.
  return address.substr(0, address.find('?'));
}

std::string CorvaneRelay::RequestUploadAddress(const std::string& fileName, const std::string& folder, uint64_t size) {
  const std::string base = WebUtils::GetBackEndAddress("corvaneUploadAddress");
  if (base.empty()) {
    LogMessage(LOG_WARNING, "Corvane upload: no upload-address server is set (corvaneUploadAddress).");
    return std::string();
  }
  struct Exchange {
    WebUtils::RequestWaiter waiter;
    WebUtils::UrlResponsePtr response;  // set before the waiter is signalled
  };
  // Shared with the callback, whose copy of the pointer keeps the exchange alive: an answer that
  // comes after this function gave up still has somewhere to go.
  auto exchange = std::make_shared<Exchange>();
  WebUtils::UrlRequest request;
  // Folder and file name are encoded because each must stay one path segment, whatever characters
  // the file name holds.
  request.SetUrl(UrlPathJoin(base, "getUrlUpload", WebUtils::UrlEncode(folder), WebUtils::UrlEncode(fileName),
                             std::to_string(size)));
  request.SetMethod(WebUtils::UrlRequest::GET);
  request.SetMaxBodySize(kMaxAnswerBytes);
  request.SetCallback([exchange](WebUtils::UrlResponsePtr response) {
    exchange->response = std::move(response);
    exchange->waiter.Signal();
  });
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  service.AddRequest(request);
  if (!exchange->waiter.WaitFor(kAnswerWait)) {
    // The second wait gives the cancelled request up to 3 seconds to end. Its result is not used,
    // even if an answer arrives in that time.
    service.Cancel(request);
    exchange->waiter.WaitFor(std::chrono::seconds(3));
    LogMessage(LOG_WARNING, "Corvane upload: no upload address in time.");
    return std::string();
  }
  const WebUtils::UrlResponsePtr& response = exchange->response;
  if (!response || !response->IsSucceeded() || response->GetStatus() != 200) {
    LogMessage(LOG_WARNING, "Corvane upload: the upload-address request failed (HTTP %d).",
               response ? response->GetStatus() : 0);
    return std::string();
  }
  std::string body;
  response->GetDataAsString(body);
  Json::Value answer;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The order matters: the key may be looked up only in an object. A missing "url" reads as a null
  // value, which isString refuses.
  if (!reader->parse(body.data(), body.data() + body.size(), &answer, &errors) || !answer.isObject() ||
      !answer["url"].isString()) {
    LogMessage(LOG_WARNING, "Corvane upload: the upload-address answer holds no address.");
    return std::string();
  }
  const std::string url = answer["url"].asString();
  // The length 5 is given because the set begins with a NUL, where a plain C string would end. A
  // NUL inside the address would cut it short when UploadFile passes c_str() to curl.
  if (url.find_first_of(std::string("\0\r\n \t", 5)) != std::string::npos) {
    LogMessage(LOG_WARNING, "Corvane upload: the upload address is not usable.");
    return std::string();
  }
  return url;
}

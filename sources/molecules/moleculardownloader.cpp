/*
 * Brings a molecule into the cache, either from a local file or by downloading it first.
 * DownloadPDB fetches to a temporary file, and both it and LoadPDB end in Load, which picks a
 * parser by extension, runs it and writes the result to the cache. The calling thread blocks
 * throughout, while Cancel and GetParsingPercentage may come from other threads. m_state carries
 * the progress and any cancel between them; m_mutex guards the parser, request and transfer
 * pointers.
 */
#include "molecules/moleculardownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>

#include "configsettings/configmanager.h"
#include "molecules/mmcifmoleculeparser.h"
#include "molecules/moleculerecord.h"
#include "molecules/pdbtextparser.h"
#include "online/urlservice.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace fs = std::filesystem;

// What the waiting caller and the HTTP worker's completion share; it
// outlives both, so a completion that comes after the caller stopped waiting
// touches nothing of the downloader.
struct MolecularDownloader::Transfer {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;   // guarded by mutex
  bool abandoned = false;  // guarded by mutex: the caller no longer waits
  int status = 0;          // guarded by mutex
  // Set before the request is sent and not changed afterwards.
  std::string file;        // the temporary file the body goes to
};

namespace {

constexpr std::chrono::milliseconds kWaitCheck{100};

// The size test comes first because the subtraction would wrap around for a shorter text.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void RemoveQuietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

MolecularDownloader::MolecularDownloader() = default;

// Only the address is kept, so the dictionary must outlive the downloader.
MolecularDownloader::MolecularDownloader(const HetDictionary& dictionary) : m_dictionary(&dictionary) {}

MolecularDownloader::~MolecularDownloader() { DropFetched(); }

bool MolecularDownloader::IsDownloadId(const std::string& id) {
  if (id.size() < 4 || id.size() > 12) return false;
  for (char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Gives an empty string for an unusable address. Fetch appends the file name directly, hence the
// required closing slash.
std::string MolecularDownloader::DownloadBaseAddress() {
  const std::string base = ConfigManager::GetVariable<std::string>("moleculeDownloadBaseAddress");
  if (base.rfind("https://", 0) != 0 || !EndsWith(base, "/download/")) return {};
  return base;
}

// The lock keeps Load from replacing the parser during the call.
int32_t MolecularDownloader::GetParsingPercentage() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_parser ? m_parser->GetParsePercentage() : 0;
}

void MolecularDownloader::DropFetched() {
  RemoveQuietly(m_fetched);
  m_fetched.clear();
}

// Returns the HTTP status, or 0 if there was no usable answer or a cancel. Only after 200 does the
// temporary file remain, with m_fetched naming it; the other outcomes remove it.
int32_t MolecularDownloader::Fetch(const std::string& fileName) {
  DropFetched();
  const std::string base = DownloadBaseAddress();
  if (base.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "No molecule download: the archive address is not an https address ending in "
                                   "\"/download/\"");
    return 0;
  }
  if (!QX::FileSystem::IsPlainName(fileName)) {
    LOG_WITH_POSITION(LOG_WARNING, "No molecule download: the file name is not one plain name");
    return 0;
  }
  const fs::path folder = QX::FileSystem::GetAbsolutePath("", QX::Location::Documents);
  if (folder.empty() || !QX::FileSystem::MkDirs(folder)) {
    LOG_WITH_POSITION(LOG_WARNING, "No molecule download: the documents folder cannot be made");
    return 0;
  }
  // A fresh name of this call's own: the answer lands there, never on a
  // user's file, and is renamed into place only after it was loaded.
  std::string file = (folder / (fileName + ".XXXXXX")).string();
  // Creates the file and writes the chosen name over the six X's in place. Only the name is
  // needed, so the descriptor is closed at once.
  const int fd = ::mkostemp(file.data(), O_CLOEXEC);
  if (fd < 0) {
    LOG_WITH_POSITION(LOG_WARNING, "No molecule download: no temporary file in the documents folder");
    return 0;
  }
  ::close(fd);

  auto transfer = std::make_shared<Transfer>();
  transfer->file = file;
  WebUtils::UrlRequest request;
  request.ClearData();
  request.SetMethod(WebUtils::UrlRequest::GET);
  request.SetUrl(base + WebUtils::UrlEncode(fileName));
  request.SetBodyFile(file);
  // Captures the shared transfer and not this, because it may run after Fetch has returned.
  request.SetCallback([transfer](WebUtils::UrlResponsePtr response) {
    std::lock_guard<std::mutex> lock(transfer->mutex);
    int status = response ? response->GetStatus() : 0;
    // A 200 whose body could not be put in its file is no answer.
    if (status == 200 && !response->IsSucceeded()) status = 0;
    transfer->status = status;
    transfer->finished = true;
    if (transfer->abandoned) RemoveQuietly(transfer->file);
    transfer->done.notify_all();
  });

  // A cancel that came since DownloadPDB began stays: nothing is requested.
  for (int32_t state = m_state.load();;) {
    if (state == Cancelled) {
      RemoveQuietly(file);
      return 0;
    }
    // A plain store could overwrite a cancel. A failed exchange reloads state, so the loop tests
    // for Cancelled again before retrying.
    if (m_state.compare_exchange_weak(state, Downloading)) break;
  }
  {
    // Published before the request is added, so that Cancel can find both. A cancel arriving just
    // before this is still noticed, as the loop below checks the state before its first wait.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_request = request;
    m_transfer = transfer;
  }
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  service.AddRequest(request);

  int status = 0;
  {
    std::unique_lock<std::mutex> lock(transfer->mutex);
    while (!transfer->finished) {
      if (m_state.load() == Cancelled) {
        // The transfer may still be running: its completion removes what it
        // brings in.
        transfer->abandoned = true;
        break;
      }
      // The time limit makes the loop look at the state again even if no notification arrives.
      transfer->done.wait_for(lock, kWaitCheck);
    }
    if (transfer->finished) status = transfer->status;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transfer.reset();
  }
  // After an abandoned wait the status is still 0, so the file is removed here too; the completion
  // removes it again in case the body was written later.
  if (status == 200) m_fetched = file;
  else RemoveQuietly(file);
  return status;
}

bool MolecularDownloader::DownloadPDB(const std::string& id) {
  // Clears the outcome of an earlier run, including an old cancel. A cancel from here on is kept.
  if (m_state.load() != Idle) {
    m_state.store(Idle);
    m_downloadPercentage.store(0);
  }
  if (!IsDownloadId(id)) {
    m_state.store(Failed);
    LOG_WITH_POSITION(LOG_WARNING, "A molecule ID that is not 4 to 12 letters and digits was refused (%zu bytes)",
                      id.size());
    NotificationMessage("%s", "Failed to download: a structure ID is 4 to 12 letters and digits");
    return false;
  }
  const std::string normalised = NormalisedMoleculeId(id);
  std::string extension = ".pdb";
  int32_t status = Fetch(normalised + extension);
  // Only a 404 leads to the second format; a server error or a status of 0 ends the attempt.
  if (status == 404 && m_state.load() != Cancelled) {
    extension = ".cif";
    status = Fetch(normalised + extension);
  }
  if (status == 200) {
    if (m_state.load() != Cancelled && Load(m_fetched, extension, normalised, true)) {
      const fs::path kept = QX::FileSystem::GetAbsolutePath(normalised + extension, QX::Location::Documents);
      // Clearing m_fetched after the rename leaves DropFetched nothing to delete. If the rename
      // fails, the molecule is already cached, so the call still succeeds and the temporary file
      // is dropped.
      if (std::rename(m_fetched.c_str(), kept.c_str()) == 0) m_fetched.clear();
      else LOG_WITH_POSITION(LOG_WARNING, "The downloaded %s could not be kept", kept.filename().c_str());
      DropFetched();
      return true;
    }
    DropFetched();
    m_state.store(Failed);
    return false;
  }
  m_state.store(Failed);
  NotificationMessage("Failed to download %s Response: %d", normalised.c_str(), status);
  return false;
}

bool MolecularDownloader::LoadPDB(const std::string& path) {
  // No transfer comes first, so the state goes directly to Parsing, which Load expects for a local
  // file.
  m_state.store(Parsing);
  const fs::path file = QX::FileSystem::GetPathFromBytes(path.c_str());
  const std::string extension = file.extension().string();
  // The stem becomes the cache id: "1abc.pdb" gives "1abc" before normalising.
  const std::string stem = file.stem().string();
  if (!QX::FileSystem::IsPlainName(stem)) {
    LOG_WITH_POSITION(LOG_WARNING, "A molecule file whose name is not one plain name was refused");
    m_state.store(Failed);
    return false;
  }
  return Load(path, extension, NormalisedMoleculeId(stem), false);
}

bool MolecularDownloader::Load(const std::string& path, const std::string& extension, const std::string& id,
                               bool fromDownload) {
  if (fromDownload) {
    int32_t expected = Downloading;
    // Succeeds only if no cancel has replaced Downloading. The strong form matters because there
    // is no retry: a spurious failure would count as a cancel.
    if (!m_state.compare_exchange_strong(expected, Parsing)) {
      m_state.store(Failed);
      return false;
    }
  }
  MoleculeParser* parser = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_parser.reset();
    if (extension == ".pdb" || extension == ".ent" || extension == ".brk") {
      m_parser = m_dictionary ? std::make_unique<PDBTextParser>(*m_dictionary) : std::make_unique<PDBTextParser>();
    } else if (extension == ".cif") {
      m_parser = m_dictionary ? std::make_unique<MMCIFMoleculeParser>(*m_dictionary)
                              : std::make_unique<MMCIFMoleculeParser>();
    } else {
      LOG_WITH_POSITION(LOG_WARNING, "No molecule reader for the extension \"%s\"", extension.c_str());
      m_state.store(Failed);
      return false;
    }
    // Parse runs on this pointer without the lock, so Cancel and GetParsingPercentage can reach
    // the parser meanwhile. Two loads must not overlap, as the second would free the parser of the
    // first.
    parser = m_parser.get();
    // A cancel between the state change and this parser reaches it here.
    if (m_state.load() == Cancelled) parser->Cancel();
  }
  const Molecule* molecule = parser->Parse(path);
  // Tested in this order so that a failed or cancelled parse is never written to the cache.
  if (!molecule || m_state.load() == Cancelled || !WriteCachedMolecule(id, *molecule)) {
    m_state.store(Failed);
    return false;
  }
  m_state.store(Loaded);
  return true;
}

void MolecularDownloader::Cancel() {
  // The previous state tells which work was under way, and so whether the request or the parser
  // has to be stopped.
  const int32_t was = m_state.exchange(Cancelled);
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (was == Downloading && m_request.IsValid()) WebUtils::Service::GetInstance().Cancel(m_request);
    if (was == Parsing && m_parser) m_parser->Cancel();
    // The copy keeps the transfer alive after m_mutex is released, even if Fetch resets its
    // member.
    transfer = m_transfer;
  }
  if (transfer) {
    // With this lock held, the waiter is either already waiting and gets the notification, or has
    // yet to check the state and will see Cancelled.
    std::lock_guard<std::mutex> lock(transfer->mutex);
    transfer->done.notify_all();
  }
}

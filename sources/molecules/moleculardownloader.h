// MolecularDownloader: fetches a structure by its archive ID, or takes a
// local structure file, parses it with the reader its extension names and
// keeps the molecule as the cache file "<ID>.bin" (molecules/moleculerecord.h).
//
//   MolecularDownloader downloader;
//   downloader.DownloadPDB("1abc");       // "1ABC.pdb", else "1ABC.cif"
//   downloader.LoadPDB("/data/2xyz.cif"); // cached as "2XYZ.bin"
//
// IDs in file names are normalised to upper case. A download ID is 4 to 12
// ASCII letters and digits; a local file's stem must be one plain file name.
// The archive's base address is the setting "moleculeDownloadBaseAddress"
// (https, ending in "/download/"); empty or another form makes no request.
//
// Files: a download is streamed into a private temporary file in the
// Documents location and becomes "<ID>.pdb" (or ".cif") there only once it
// was parsed and cached; the cache file is replaced atomically. A failed,
// refused or cancelled call leaves existing files as they were and removes
// only the temporary files it made.
//
// Threads: DownloadPDB and LoadPDB block their caller; one at a time per
// downloader. Cancel, GetState and the percentages may be called from any
// other thread meanwhile. A cancelled download stops waiting at its next
// check (within 100 ms), also when the transfer itself is still running.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "online/urlrequest.h"

class HetDictionary;
class MoleculeParser;

class MolecularDownloader {
 public:
  enum State : int32_t { Idle = 0, Downloading = 1, Parsing = 2, Loaded = 3, Failed = 4, Cancelled = 5 };

  // The parsers use the shared HET dictionary of the resources...
  MolecularDownloader();
  // ...or this one, which must outlive the downloader.
  explicit MolecularDownloader(const HetDictionary& dictionary);
  ~MolecularDownloader();
  MolecularDownloader(const MolecularDownloader&) = delete;
  MolecularDownloader& operator=(const MolecularDownloader&) = delete;

  // Downloads "<ID>.pdb", or "<ID>.cif" after a 404, and loads it. True when
  // the molecule was parsed and cached. A failed download shows the
  // notification "Failed to download <ID> Response: <status>".
  bool DownloadPDB(const std::string& id);
  // Parses a local file (UTF-8 path) by its extension, compared exactly:
  // ".pdb", ".ent", ".brk" or ".cif"; caches it under the file's stem.
  bool LoadPDB(const std::string& path);
  void Cancel();

  int32_t GetState() const { return m_state.load(); }
  int32_t GetDownloadPercentage() const { return m_downloadPercentage.load(); }
  // 0 before the first load.
  int32_t GetParsingPercentage() const;

  // Downloads one file of the archive into a temporary file in Documents
  // (kept for DownloadPDB when the status is 200); returns the HTTP status,
  // 0 when no answer came (refused name, no base address, cancelled, failed
  // transfer).
  int32_t Fetch(const std::string& fileName);

  // 4 to 12 ASCII letters and digits.
  static bool IsDownloadId(const std::string& id);
  // The base address from the settings, or empty when it is not https or
  // does not end in "/download/".
  static std::string DownloadBaseAddress();

 private:
  struct Transfer;

  // Parses path with the reader of extension and caches the molecule as id
  // (already normalised). fromDownload: only when the download was not
  // cancelled meanwhile.
  bool Load(const std::string& path, const std::string& extension, const std::string& id, bool fromDownload);
  void DropFetched();

  const HetDictionary* m_dictionary = nullptr;
  std::atomic<int32_t> m_state{Idle};
  std::atomic<int32_t> m_downloadPercentage{0};
  mutable std::mutex m_mutex;  // guards m_request, m_parser and m_transfer
  WebUtils::UrlRequest m_request;
  std::unique_ptr<MoleculeParser> m_parser;
  std::shared_ptr<Transfer> m_transfer;
  // The temporary file of the last 200 answer; caller's thread only.
  std::string m_fetched;
};

// The catalogue of shared content on the back end: PresentationsDataSupplier
// (shared presentations) and ViewDataSupplier (shared project views), one
// design over two routes (CatalogueSupplier).
//
// Each member builds one HTTP exchange, hands it to WebUtils::Service and
// blocks its caller until the exchange has finished; the HTTP layer's limits
// end a silent server. The state of a call is shared with all of its
// callbacks, so a callback that runs after its caller returned is harmless.
//
// Addresses come from settings (docs/back_end.md): an empty base address means
// there is no catalogue and nothing is sent. The bearer token goes only over
// https (plain http only to a loopback host) and is never logged. Only http
// and https URLs are fetched.
//
// Threads: any thread; calls may run in parallel. They share only the
// supplier's download percentage (atomic).
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace Json {
class Value;
}

// A shared presentation as the catalogue lists it. An entry the back end does
// not fill (or an inactive one) has id 0, empty texts, not published, size 0.
struct PresentationEntry {
  int id = 0;
  std::string title;
  std::string author;
  std::string creationDateString;
  std::string description;
  std::string dataURL;
  std::string thumbnailURL;
  bool published = false;
  float dataSizeMB = 0.0f;
};

// A shared project view; thumbnailData is left for the caller to fill.
struct ViewProject {
  int id = 0;
  std::string projectName;
  std::string dataURL;
  std::string thumbnailURL;
  std::string thumbnailData;
  std::string citation;
  float dataSizeMB = 0.0f;
  bool published = false;
};

class CatalogueSupplier {
 public:
  // Submits an entry for review: learns the data size at hyperlink (without
  // downloading it), then posts the entry. False, with a notification, when
  // no size can be found.
  bool CreateEntry(const std::string& hyperlink, const std::string& title, const std::string& author,
                   const std::string& description, const std::string& contact, const std::string& thumbnailUrl);
  bool DeleteEntry(unsigned int id);
  bool SetPublished(unsigned int id, bool publish);
  // The image at url as Base64 text; empty on failure.
  std::string GetThumbnail(const std::string& url);
  // Percent of the running download received (0 when none runs).
  int GetDownloadPercentage() const { return m_downloadPercentage->load(); }

 protected:
  struct Routes {
    const char* entry;             // "presentation/"
    const char* publish;           // "publishPresentation"
    const char* unpublish;         // "unpublishPresentation"
    const char* addressSetting;    // base address setting
    const char* tokenSetting;      // bearer token setting
    const char* submittedMessage;  // shown after a successful submission
  };
  explicit CatalogueSupplier(const Routes& routes) : m_routes(routes) {}
  ~CatalogueSupplier() = default;

  // Streams url into the file at path (replaced only on success).
  bool Download(const std::string& url, const std::string& path);
  // The entry's JSON object when the back end answers 200 with an object whose
  // "is_active" is true; false otherwise.
  bool LookUp(unsigned int id, Json::Value& entry);

 private:
  const Routes m_routes;
  std::shared_ptr<std::atomic<int>> m_downloadPercentage = std::make_shared<std::atomic<int>>(0);
};

class PresentationsDataSupplier : public CatalogueSupplier {
 public:
  PresentationsDataSupplier();
  bool DownloadPresentation(const std::string& url, const std::string& path) { return Download(url, path); }
  PresentationEntry GetPresentation(unsigned int id);
};

class ViewDataSupplier : public CatalogueSupplier {
 public:
  ViewDataSupplier();
  bool DownloadProject(const std::string& url, const std::string& path) { return Download(url, path); }
  ViewProject GetViewProject(unsigned int id);
};

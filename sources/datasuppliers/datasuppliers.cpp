/*
 * Builds HTTP requests for a catalogue of shared items and turns their asynchronous answers into
 * plain return values. A call checks its address, sets up a request beside a heap-held CallState
 * and passes both to RunAndWait, which queues the request and sleeps until a callback signals; the
 * caller then reads the outcome from the state. The two derived suppliers add route names and map
 * the JSON object that LookUp accepts onto their own record. Failures come back as false, an empty
 * text or a default record.
 */
#include "datasuppliers/datasuppliers.h"

#include <json/json.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "configsettings/configmanager.h"
#include "online/backendaddress.h"
#include "online/requestwaiter.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"

namespace {

// A size probe reads at most this much of a body that announces no length.
constexpr uint64_t kProbeBodyLimit = 1u << 20;
// Thumbnails and entries are small; a larger answer is refused, not held.
constexpr uint64_t kThumbnailLimit = uint64_t{64} << 20;
constexpr uint64_t kEntryLimit = uint64_t{4} << 20;

// What the callbacks of one exchange leave for its caller. Shared with every
// callback, so one that runs after the caller returned writes into live memory.
struct CallState {
  // A size probe can signal this and its completion can signal it again later, so a state serves
  // one exchange and is not reused.
  WebUtils::RequestWaiter waiter;
  std::atomic<double> size{0.0};
  // A size probe wakes its caller while this may still be null or about to be written, which is
  // why CreateEntry reads just the size of its probe.
  WebUtils::UrlResponsePtr response;  // set by the completion callback
};

// Queues the request and waits for the state to be signalled: by the
// completion callback, or earlier by a size probe's size callback. The HTTP
// layer ends every request with its completion, so the wait ends.
void RunAndWait(WebUtils::UrlRequest& request, const std::shared_ptr<CallState>& state) {
  // The response is stored before the signal; the other order could wake the caller with nothing
  // to read.
  request.SetCallback([state](WebUtils::UrlResponsePtr response) {
    state->response = std::move(response);
    state->waiter.Signal();
  });
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  service.AddRequest(request);
  // A slice of one second that runs out is no failure: the loop waits again, and sets no limit of
  // its own.
  while (!state->waiter.WaitFor(std::chrono::milliseconds(1000))) {
  }
}

bool Succeeded(const std::shared_ptr<CallState>& state) { return state->response && state->response->IsSucceeded(); }

// Only http and https are fetched, whoever gave the URL.
bool IsWebUrl(const std::string& url) {
  auto startsWith = [&url](const char* prefix) {
    const size_t n = std::char_traits<char>::length(prefix);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (!startsWith("http://") && !startsWith("https://")) {
    LogMessage(LOG_WARNING, "Catalogue: only http and https addresses are fetched; request not sent.");
    return false;
  }
  return true;
}

// Changes spaces and nothing else, so an escaped URL is not escaped twice: "a b%20c" becomes
// "a%20b%20c".
std::string SpacesEscaped(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// The base address with a final "/"; empty when the setting holds none.
std::string BaseAddress(const char* setting) {
  std::string base = WebUtils::GetBackEndAddress(setting);
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

// Expects a JSON object, which LookUp guarantees. The const operator[] gives null for a missing
// key, so missing and wrongly typed members both read as empty.
std::string Text(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

// isInt checks the range too, so 3000000000 reads as 0 instead of making asInt throw.
int Integer(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  return value.isInt() ? value.asInt() : 0;
}

// "dataSize" is decimal text; anything else (empty, "abc", "nan") reads as 0.
float Megabytes(const Json::Value& object) {
  const std::string text = Text(object, "dataSize");
  if (text.empty()) return 0.0f;
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  // The whole text must be a number: "12.5" gives 12.5, but "12.5 MB" stops at the space and gives
  // 0. The finite test catches "1e99", which overflows a float.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return 0.0f;
  return value;
}

}  // namespace

// Runs two exchanges in turn, a GET that finds the size and a POST that submits the entry. The
// base address is tested first, so without a catalogue the hyperlink is not contacted either and
// no notification appears.
bool CatalogueSupplier::CreateEntry(const std::string& hyperlink, const std::string& title, const std::string& author,
                                    const std::string& description, const std::string& contact,
                                    const std::string& thumbnailUrl) {
  const std::string base = BaseAddress(m_routes.addressSetting);
  if (base.empty()) return false;

  // Learn the size: the layer ends the transfer as soon as a length is known.
  double size = 0.0;
  // An address of another scheme leaves size at 0 and ends in the same notification as a link
  // without data.
  if (IsWebUrl(hyperlink)) {
    auto probe = std::make_shared<CallState>();
    WebUtils::UrlRequest request;
    request.SetUrl(hyperlink);
    request.SetMethod(WebUtils::UrlRequest::GET);
    request.SetMaxBodySize(kProbeBodyLimit);
    request.SetSizeCallback([probe](double total) {
      // A total of 0 or less tells no length. The first positive one is kept, so later calls
      // neither change the size nor signal again.
      if (total <= 0.0 || probe->size.load() != 0.0) return;
      probe->size.store(total);
      probe->waiter.Signal();
    });
    RunAndWait(request, probe);
    size = probe->size.load();
  }
  if (size <= 0.0) {
    const std::string support = ConfigManager::GetVariable<std::string>("catalogueSupportEmail");
    NotificationMessage("No data was found at the link provided. Please contact support%s%s.",
                        support.empty() ? "" : " at ", support.c_str());
    return false;
  }

  char megabytes[64];
  // Sizes travel as decimal text in millions of bytes: 2500000 bytes become "2.500000", a form
  // that Megabytes can read back.
  std::snprintf(megabytes, sizeof(megabytes), "%f", size * 1e-6);
  Json::Value body(Json::objectValue);
  body["author"] = author;
  body["contact"] = contact;
  body["dataSize"] = megabytes;
  body["description"] = description;
  body["hyperlink"] = hyperlink;
  body["thumbnailUrl"] = thumbnailUrl;
  body["title"] = title;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;

  // A fresh state is needed: the probe's waiter is already signalled, so waiting on it again could
  // end before the post is answered.
  auto post = std::make_shared<CallState>();
  WebUtils::UrlRequest request;
  request.SetUrl(base + m_routes.entry);
  request.SetMethod(WebUtils::UrlRequest::POST);
  request.SetData(Json::writeString(writer, body) + "\n");
  request.SetMaxBodySize(kEntryLimit);
  RunAndWait(request, post);
  const bool success = Succeeded(post);
  if (success) NotificationMessage("%s", m_routes.submittedMessage);
  return success;
}

namespace {

// An authorised request to base + path, or false when the token would travel
// in clear: it goes over https, or plain http only to a loopback host.
bool AuthorisedExchange(const std::string& base, const std::string& path, int method, const char* tokenSetting) {
  if (base.empty()) return false;
  // An empty token skips the https test below, as there is no secret to expose.
  const std::string token = ConfigManager::GetVariable<std::string>(tokenSetting);
  // The redirect rule is this very rule: https anywhere, http on loopback.
  if (!token.empty() && !WebUtils::IsRedirectAllowed(base, base, false)) {
    LogMessage(LOG_WARNING, "Catalogue: the token is sent only over https (http only on loopback); %s not sent.",
               path.c_str());
    return false;
  }
  auto state = std::make_shared<CallState>();
  WebUtils::UrlRequest request;
  request.SetUrl(base + path);
  request.SetMethod(method);
  request.AddHeader("Authorization", "Bearer " + token);
  request.SetMaxBodySize(kEntryLimit);
  RunAndWait(request, state);
  return Succeeded(state);
}

}  // namespace

bool CatalogueSupplier::DeleteEntry(unsigned int id) {
  return AuthorisedExchange(BaseAddress(m_routes.addressSetting), m_routes.entry + std::to_string(id),
                            WebUtils::UrlRequest::DELETE, m_routes.tokenSetting);
}

bool CatalogueSupplier::SetPublished(unsigned int id, bool publish) {
  // Unlike the entry route, the publish routes have no final slash, so it is added here:
  // "unpublishProject" and 12 give "unpublishProject/12".
  const std::string path = std::string(publish ? m_routes.publish : m_routes.unpublish) + "/" + std::to_string(id);
  return AuthorisedExchange(BaseAddress(m_routes.addressSetting), path, WebUtils::UrlRequest::POST,
                            m_routes.tokenSetting);
}

std::string CatalogueSupplier::GetThumbnail(const std::string& url) {
  if (!IsWebUrl(url)) return {};
  auto state = std::make_shared<CallState>();
  WebUtils::UrlRequest request;
  request.SetUrl(SpacesEscaped(url));
  request.SetMethod(WebUtils::UrlRequest::GET);
  request.SetMaxBodySize(kThumbnailLimit);
  RunAndWait(request, state);
  if (!Succeeded(state)) return {};
  const uint8_t* data = nullptr;
  size_t size = 0;
  state->response->GetData(data, size);
  // The cast cannot overflow: the body limit is 67108864 bytes, far below the largest 32-bit int.
  return Base64Encode(data, static_cast<int>(size));
}

bool CatalogueSupplier::Download(const std::string& url, const std::string& path) {
  if (path.empty() || !IsWebUrl(url)) return false;
  auto state = std::make_shared<CallState>();
  // The progress callback captures this copy and not the supplier, so a late call still finds a
  // live counter after the supplier is destroyed.
  std::shared_ptr<std::atomic<int>> percentage = m_downloadPercentage;
  WebUtils::UrlRequest request;
  request.SetUrl(SpacesEscaped(url));
  request.SetMethod(WebUtils::UrlRequest::GET);
  // Straight to disk: memory stays small whatever the size.
  request.SetBodyFile(path);
  request.SetProgressCallback([percentage](int progress) { percentage->store(progress); });
  RunAndWait(request, state);
  // Reset after success and failure alike. Parallel downloads of one supplier overwrite each
  // other's figure.
  percentage->store(0);
  return Succeeded(state);
}

bool CatalogueSupplier::LookUp(unsigned int id, Json::Value& entry) {
  const std::string base = BaseAddress(m_routes.addressSetting);
  if (base.empty()) return false;
  auto state = std::make_shared<CallState>();
  WebUtils::UrlRequest request;
  request.SetUrl(base + m_routes.entry + std::to_string(id));
  request.SetMethod(WebUtils::UrlRequest::GET);
  request.SetMaxBodySize(kEntryLimit);
  RunAndWait(request, state);
  // Stricter than Succeeded: an answer with a status other than 200 is not parsed, even where the
  // layer counts it as a success.
  if (!state->response || !state->response->IsSucceeded() || state->response->GetStatus() != 200) return false;
  std::string text;
  state->response->GetDataAsString(text);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // parse fills the caller's object directly, so after a false return it may hold partial or
  // inactive data and must not be used.
  if (!reader->parse(text.data(), text.data() + text.size(), &entry, &errors) || !entry.isObject()) {
    LogMessage(LOG_WARNING, "Catalogue: entry %u is not a JSON object.", id);
    return false;
  }
  const Json::Value& active = entry["is_active"];
  // A missing key reads as null, and 1 or "true" are not booleans, so such entries count as
  // inactive.
  return active.isBool() && active.asBool();
}

// Routes is filled by position from six pointers of one type, so swapped values would still
// compile. String literals live as long as the program, which lets m_routes keep bare pointers.
PresentationsDataSupplier::PresentationsDataSupplier()
    : CatalogueSupplier({"presentation/", "publishPresentation", "unpublishPresentation",
                         "presentationCatalogueAddress", "presentationCatalogueToken",
                         "Your presentation has been submitted for review."}) {}

PresentationEntry PresentationsDataSupplier::GetPresentation(unsigned int id) {
  PresentationEntry record;
  Json::Value entry;
  if (!LookUp(id, entry)) return record;
  // Taken from the answer, not from the argument; an answer without an integer id gives 0.
  record.id = Integer(entry, "id");
  record.title = Text(entry, "title");
  record.author = Text(entry, "author");
  record.creationDateString = Text(entry, "date_submitted");
  record.description = Text(entry, "description");
  record.dataURL = Text(entry, "hyperlink");
  record.thumbnailURL = Text(entry, "thumbnailUrl");
  // LookUp accepts active entries alone, so reaching this line is proof enough.
  record.published = true;
  record.dataSizeMB = Megabytes(entry);
  return record;
}

ViewDataSupplier::ViewDataSupplier()
    : CatalogueSupplier({"project/", "publishProject", "unpublishProject", "projectCatalogueAddress",
                         "projectCatalogueToken", "Your project has been submitted for review."}) {}

// Reads the same JSON members as GetPresentation into other fields: "title" becomes the project
// name and "description" the citation, while author and date are left out.
ViewProject ViewDataSupplier::GetViewProject(unsigned int id) {
  ViewProject record;
  Json::Value entry;
  if (!LookUp(id, entry)) return record;
  record.id = Integer(entry, "id");
  record.projectName = Text(entry, "title");
  record.dataURL = Text(entry, "hyperlink");
  record.thumbnailURL = Text(entry, "thumbnailUrl");
  record.citation = Text(entry, "description");
  record.published = true;
  record.dataSizeMB = Megabytes(entry);
  return record;
}

// HTTP layer speed on loopback, against tests/oracles/http_server.py.
//
// BM_LargeBody/voxenta and BM_LargeBody/curl fetch the same 1 GiB body, the
// first through UrlConnection into the response's memory body, the second
// with `curl -s -o /dev/null` (goal: at least 70 % of curl's rate).
// BM_SmallRequest/service measures one small GET through the service, queue,
// worker and completion callback; BM_SmallRequest/rawcurl the same GET on a
// bare reused easy handle. Their difference is the per-request overhead
// (goal: under 1 ms).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "online/urlservice.h"

// Measures the service's HTTP code and plain curl against one local server, on a huge body for
// throughput and on a 64-byte body for latency. The benchmarks share only TheServer(), which
// starts on first use and is checked by each of them before any timing. The two curl yardsticks
// differ: the large body goes through a separate curl process, the small one through libcurl in
// this process.
extern char** environ;

namespace {

constexpr size_t kLargeBody = size_t{1} << 30;

// The loopback server, started once for the whole program.
vxbench::OracleServer& TheServer() {
  static vxbench::OracleServer server("http_server.py");
  return server;
}

void BM_LargeBody_Voxenta(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  WebUtils::CurlInstance curl;
  // Kept outside the loop, so its construction is not timed and the passes share one connection
  // object.
  WebUtils::UrlConnection connection{WebUtils::ConnectionSettings()};
  for (auto _ : state) {
    WebUtils::UrlRequest request;
    request.SetMethod(WebUtils::UrlRequest::GET);
    request.SetUrl(TheServer().Url("/bytes/" + std::to_string(kLargeBody)));
    // Each pass fills a response of its own, so success is judged on this transfer and not on the
    // one before.
    auto response = std::make_shared<WebUtils::UrlResponse>();
    if (connection.AttachRequest(request, response)) connection.RunRequest();
    // The size check also catches a body that was cut short.
    if (!response->IsSucceeded() || connection.GetReceivedDataSize() != kLargeBody) {
      return state.SkipWithError("transfer failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
}
BENCHMARK(BM_LargeBody_Voxenta)->Name("BM_LargeBody/voxenta")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LargeBody_Curl(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  const std::string url = TheServer().Url("/bytes/" + std::to_string(kLargeBody));
  for (auto _ : state) {
    // The clock runs from before the spawn until the child has been reaped, so curl's process
    // start is part of its time. Against a transfer of 1 GiB that is a small share.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawnp wants an array of non-const pointers ended by a null one; the casts are only
    // for that type, as the strings are not modified.
    std::vector<char*> argv = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                               const_cast<char*>("/dev/null"), const_cast<char*>(url.c_str()), nullptr};
    int status = -1;
    // posix_spawnp returns an error number, not -1, and waitpid runs only after a successful
    // spawn. A status of 0 means that curl exited normally with code 0.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        status != 0) {
      return state.SkipWithError("curl failed");
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
}
BENCHMARK(BM_LargeBody_Curl)->Name("BM_LargeBody/curl")->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_SmallRequest_Service(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  WebUtils::Service service;
  service.Init(2, WebUtils::ConnectionSettings());
  const std::string url = TheServer().Url("/bytes/64");
  for (auto _ : state) {
    // The callback shares ownership of the promise, so the promise stays alive for as long as
    // either side still needs it.
    auto done = std::make_shared<std::promise<bool>>();
    WebUtils::UrlRequest request;
    request.SetMethod(WebUtils::UrlRequest::GET);
    request.SetUrl(url);
    request.SetCallback([done](WebUtils::UrlResponsePtr response) { done->set_value(response->IsSucceeded()); });
    service.AddRequest(request);
    // Blocks until the callback has run, so one request is under way at a time and the loop
    // measures latency, not throughput.
    if (!done->get_future().get()) return state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_SmallRequest_Service)->Name("BM_SmallRequest/service")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Returning the full size tells libcurl that the data was consumed; a smaller number would abort
// the transfer. Without this function libcurl would write the body to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_SmallRequest_RawCurl(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  WebUtils::CurlInstance curl;
  // One handle serves all passes, which lets libcurl keep its connection open and reuse it when
  // the server allows.
  CURL* handle = curl_easy_init();
  const std::string url = TheServer().Url("/bytes/64");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    if (curl_easy_perform(handle) != CURLE_OK) return state.SkipWithError("request failed");
  }
  curl_easy_cleanup(handle);
}
BENCHMARK(BM_SmallRequest_RawCurl)->Name("BM_SmallRequest/rawcurl")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "curl", "curl"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}

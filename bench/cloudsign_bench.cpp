// Signing a cloud request with a 1 MB body beside a plain SHA-256 of the
// same body: the signature costs the body's one hash plus a few small HMACs,
// so the two should stay within 1.5x of each other.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>

#include "aws/awssigner.h"

namespace {

const std::string& Body() {
  static const std::string body = [] {
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
  }();
  return body;
}

void BM_PlainSha256(benchmark::State& state) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(Body().data()), Body().size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Body().size()));
}

void BM_SignRequest(benchmark::State& state) {
  const AwsCredentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                   "session-token"};
  for (auto _ : state) {
    AwsSigning::RequestToSign request;
    request.method = "POST";
    request.canonicalPath = "/";
    request.canonicalQuery = AwsSigning::CanonicalQuery({{"Action", "Upload"}, {"Key", "a b/c"}});
    request.headers = {{"Host", "ec2.us-east-2.amazonaws.com"}, {"Content-Type", "application/octet-stream"}};
    request.payloadHash = AwsSigning::PayloadHash(Body());
    AwsSigning::Sign(request, credentials, "us-east-2", "ec2", AwsSigning::AmzDateNow());
    benchmark::DoNotOptimize(request.headers.back().second.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Body().size()));
}

}  // namespace

BENCHMARK(BM_PlainSha256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

// Request signing for the cloud services (Signature Version 4): the
// canonical request, the string to sign and the HMAC-SHA-256 key chain, over
// OpenSSL's libcrypto. The body is hashed once by the caller (PayloadHash)
// and its hash passed in, so a large upload is read a single time.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct AwsCredentials {
  std::string keyId;
  std::string secret;
  std::string sessionToken;  // empty for long-term keys

  bool Empty() const { return keyId.empty() && secret.empty() && sessionToken.empty(); }
};

namespace AwsSigning {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lower-case hex of the SHA-256 of the bytes.
std::string PayloadHash(const void* data, size_t size);
inline std::string PayloadHash(const std::string& body) {
  return PayloadHash(body.data(), body.size());
}

// The same hash taken piece by piece, so a body can be hashed while it is
// read (each piece still in the cache). Over OpenSSL's EVP, which uses the
// CPU's SHA instructions where it has them.
class PayloadHasher {
 public:
  PayloadHasher();
  ~PayloadHasher();
  PayloadHasher(const PayloadHasher&) = delete;
  PayloadHasher& operator=(const PayloadHasher&) = delete;

  void Update(const void* data, size_t size);
  // The hex of everything given since construction or the last Finish;
  // the hasher starts again empty.
  std::string Finish();

 private:
  void* m_context;  // EVP_MD_CTX*
};

// Percent-encodes every byte outside the unreserved set (letters, digits,
// "-", ".", "_", "~"), upper-case hex; "/" is kept when keepSlash.
std::string UriEncode(const std::string& text, bool keepSlash = false);

// "k=v&..." with keys and values encoded and the pairs sorted by encoded key,
// then encoded value: the form both the canonical request and the URL use.
std::string CanonicalQuery(const Pairs& params);

// "YYYYMMDDTHHMMSSZ" for now (UTC).
std::string AmzDateNow();

struct RequestToSign {
  std::string method;          // "GET", "POST" ...
  std::string canonicalPath;   // already encoded as it goes on the wire ("/" for the query services)
  std::string canonicalQuery;  // from CanonicalQuery
  Pairs headers;               // must hold "host"; names in any case
  std::string payloadHash;     // PayloadHash of the body
};

// Adds "X-Amz-Date" (amzDate), "X-Amz-Security-Token" when the credentials
// have one, and "Authorization" to request.headers. Every header present
// then is signed.
void Sign(RequestToSign& request, const AwsCredentials& credentials, const std::string& region,
          const std::string& service, const std::string& amzDate);

}  // namespace AwsSigning

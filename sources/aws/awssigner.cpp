/*
 * Computes an AWS Signature Version 4 and adds it to a request's headers. Sign normalises the
 * headers, joins them with method, path, query and payload hash into the canonical request, hashes
 * that into the string to sign, and signs it with a key derived from the secret by four chained
 * HMACs. The helpers supply the exact byte forms this needs, because any difference from what the
 * service rebuilds gives another signature. The hasher is separate so that a body can be hashed in
 * pieces.
 */
#include "aws/awssigner.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <new>

namespace AwsSigning {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* bytes, size_t size) {
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High half first: byte 0x3f becomes "3f".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  // Returns the raw 32 bytes, not hex, because each result serves as the key of the next step;
  // only the final signature is turned into hex.
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Lower(std::string text) {
  // Changes ASCII letters only, so the result does not depend on the locale.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string TrimAll(const std::string& value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next other character. Leading
      // blanks are skipped while out is empty and trailing ones never get written: "  a   b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string PayloadHash(const void* data, size_t size) {
  PayloadHasher hasher;
  hasher.Update(data, size);
  return hasher.Finish();
}

PayloadHasher::PayloadHasher() : m_context(EVP_MD_CTX_new()) {
  if (!m_context || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

PayloadHasher::~PayloadHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context)); }

void PayloadHasher::Update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, size);
}

std::string PayloadHasher::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* context = static_cast<EVP_MD_CTX*>(m_context);
  EVP_DigestFinal_ex(context, digest, &size);
  // Finalising ends the digest, so the context is initialised again to let the same hasher take
  // another body.
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

std::string UriEncode(const std::string& text, bool keepSlash) {
  std::string out;
  // Room for the worst case, in which each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // kHex is lower case, but the signature's encoding rules require upper case here: a space
      // becomes "%20" and byte 0xC3 "%C3".
      out += static_cast<char>(std::toupper(kHex[c >> 4]));
      out += static_cast<char>(std::toupper(kHex[c & 15]));
    }
  }
  return out;
}

std::string CanonicalQuery(const Pairs& params) {
  Pairs encoded;
  encoded.reserve(params.size());
  for (const auto& [key, value] : params) encoded.emplace_back(UriEncode(key), UriEncode(value));
  // Sorting follows the encoding because encoding can change the order: "~" sorts after "é" as
  // plain bytes does not hold once "é" is "%C3%A9", which comes first.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [key, value] : encoded) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

std::string AmzDateNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  // The text takes 16 characters and the terminator, so 20 bytes are enough.
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

void Sign(RequestToSign& request, const AwsCredentials& credentials, const std::string& region,
          const std::string& service, const std::string& amzDate) {
  // Headers the signature covers; earlier copies of the ones set here go.
  Pairs& headers = request.headers;
  // Removing the earlier signing headers lets the same request be signed again without duplicates
  // or a stale signature being covered.
  std::erase_if(headers, [](const auto& header) {
    const std::string name = Lower(header.first);
    return name == "authorization" || name == "x-amz-date" || name == "x-amz-security-token";
  });
  headers.emplace_back("X-Amz-Date", amzDate);
  if (!credentials.sessionToken.empty())
    headers.emplace_back("X-Amz-Security-Token", credentials.sessionToken);

  // The map gives the order by lower-case name that the signature requires and merges repeated
  // names, joining their values with commas in the order given: "X-A: 1" and "x-a: 2" become
  // "x-a:1,2".
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) {
    std::string& joined = canonical[Lower(name)];
    if (!joined.empty()) joined += ',';
    joined += TrimAll(value);
  }
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (const auto& [name, value] : canonical) {
    canonicalHeaders += name + ':' + value + '\n';
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  // Each canonical header already ends in a newline, so the extra one makes the empty line that
  // separates headers from the list of signed names.
  const std::string canonicalRequest = request.method + '\n' + request.canonicalPath + '\n' +
                                       request.canonicalQuery + '\n' + canonicalHeaders + '\n' +
                                       signedHeaders + '\n' + request.payloadHash;

  // The first eight characters are the date: "20240102T030405Z" gives "20240102". Scope and key
  // must use the same day as the X-Amz-Date header.
  const std::string day = amzDate.substr(0, 8);
  const std::string scope = day + '/' + region + '/' + service + "/aws4_request";
  const std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + amzDate + '\n' + scope + '\n' + PayloadHash(canonicalRequest);
  // Each step narrows the key, to the day, the region, the service and the terminator. The order
  // is fixed and has to match the scope string.
  std::string key = Hmac("AWS4" + credentials.secret, day);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  const std::string signature = Hmac(key, stringToSign);
  OPENSSL_cleanse(key.data(), key.size());

  // Added last, since it holds the signature and cannot be covered by it.
  headers.emplace_back(
      "Authorization",
      "AWS4-HMAC-SHA256 Credential=" + credentials.keyId + '/' + scope + ", SignedHeaders=" + signedHeaders +
          ", Signature=" + Hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()));
}

}  // namespace AwsSigning

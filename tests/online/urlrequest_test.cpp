/*
 * Checks the request and response values that transfers work with, without sending anything over
 * the network. Request tests move the state by hand with SetState to show which calls CREATED,
 * RUNNING and DONE allow; response tests fill headers and body directly and read them back as JSON
 * or raw bytes. The remaining tests cover percent-encoding, the growing body buffer and the hiding
 * of login tokens in URLs and request lines.
 */
#include "online/urlrequest.h"

#include "online/responsebody.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/logcapture.h"

using WebUtils::UrlRequest;
using WebUtils::UrlResponse;

namespace {

void WriteBody(UrlResponse& response, const std::string& body) {
  response.GetBody().Write(body.data(), body.size());
}

}  // namespace

TEST(UrlRequest, SettersRefuseWhileRunning) {
  struct Case {
    std::function<void(UrlRequest&)> change;
    std::string warning;
  };
  const Case cases[] = {
      {[](UrlRequest& r) { r.SetUrl("http://127.0.0.1/other"); }, "Cannot modify url of a running request"},
      {[](UrlRequest& r) { r.SetMethod(UrlRequest::POST); },
       "Cannot modify method of a running request [http://127.0.0.1/a]"},
      {[](UrlRequest& r) { r.SetData("x=1"); }, "Cannot modify data of a running request [http://127.0.0.1/a]"},
      {[](UrlRequest& r) { r.AddParameter("x", "1"); }, "Cannot modify data of a running request [http://127.0.0.1/a]"},
      {[](UrlRequest& r) { r.ClearData(); }, "Cannot modify data of a running request [http://127.0.0.1/a]"},
      {[](UrlRequest& r) { r.AddHeader("X-New", "1"); },
       "Cannot modify headers of a running request [http://127.0.0.1/a]"},
      {[](UrlRequest& r) { r.ClearHeaders(); }, "Cannot modify headers of a running request [http://127.0.0.1/a]"},
  };
  for (const Case& c : cases) {
    UrlRequest request;
    request.SetMethod(UrlRequest::GET);
    request.SetUrl("http://127.0.0.1/a");
    request.AddParameter("k", "v");
    request.AddHeader("X-Old", "1");
    // Set last, because the setters above would refuse too once the request is RUNNING. No
    // transfer is needed: the state alone makes them refuse.
    request.SetState(UrlRequest::RUNNING);
    vxtest::LogCapture log;
    c.change(request);
    EXPECT_TRUE(log.Contains(c.warning)) << c.warning;
    EXPECT_EQ(request.GetUrl(), "http://127.0.0.1/a");
    EXPECT_EQ(request.GetMethod(), UrlRequest::GET);
    // k=v covers several rows at once: SetData would replace it, AddParameter would extend it to
    // k=v&x=1 and ClearData would empty it.
    EXPECT_EQ(request.GetData(), "k=v");
    EXPECT_TRUE(request.HasHeader("X-Old"));
    EXPECT_FALSE(request.HasHeader("X-New"));
    EXPECT_EQ(request.GetState(), UrlRequest::RUNNING);
  }
}

TEST(UrlRequest, ParametersJoinUnencodedAndCopiesShareOneState) {
  UrlRequest request;
  request.SetMethod(UrlRequest::GET);
  request.SetUrl("http://127.0.0.1/p");
  UrlRequest copy = request;
  copy.AddParameter("a", "1");
  copy.AddParameter("b", "x y");
  EXPECT_EQ(request.GetData(), "a=1&b=x y");
  EXPECT_EQ(request.GetEffectiveUrl(), "http://127.0.0.1/p?a=1&b=x y");
  EXPECT_TRUE(copy.IsSameRequest(request));
  EXPECT_FALSE(UrlRequest().IsSameRequest(request));
  // A POST carries its parameters as data, so the effective URL drops the query that the GET had.
  request.SetMethod(UrlRequest::POST);
  EXPECT_EQ(request.GetEffectiveUrl(), "http://127.0.0.1/p");
}

TEST(UrlRequest, ApplyNeedsCreatedStateAndSetUrlRearms) {
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  UrlRequest request;
  request.SetMethod(UrlRequest::GET);
  request.SetUrl("http://127.0.0.1/a");
  EXPECT_TRUE(request.ApplyToCurl(handle));
  request.SetState(UrlRequest::DONE);
  {
    vxtest::LogCapture log;
    EXPECT_FALSE(request.ApplyToCurl(handle));
    EXPECT_TRUE(log.Contains("Request is not initialized properly"));
  }
  // The same URL is enough: the call itself takes the state from DONE back to CREATED, whether or
  // not the text changes.
  request.SetUrl("http://127.0.0.1/a");
  EXPECT_EQ(request.GetState(), UrlRequest::CREATED);
  EXPECT_TRUE(request.ApplyToCurl(handle));
  curl_easy_cleanup(handle);
}

TEST(UrlRequest, HeaderLinesWithControlCharactersAreRefused) {
  UrlRequest request;
  request.SetUrl("http://127.0.0.1/a");
  vxtest::LogCapture log;
  request.AddHeader("X-A", "v\r\nX-Injected: 1");
  // The length 3 keeps the zero byte and the w in the value; without it the value would be a plain
  // v and pass.
  request.AddHeader("X-B", std::string("v\0w", 3));
  request.AddHeader("X-C\r\nX-Injected", "1");
  request.AddHeader("Bad Name", "1");
  request.AddHeader("", "1");
  EXPECT_FALSE(request.HasHeader("X-A"));
  EXPECT_FALSE(request.HasHeader("X-B"));
  // X-Injected is the name that would turn up if the line breaks in X-A or X-C split one header
  // into two.
  EXPECT_FALSE(request.HasHeader("X-Injected"));
  EXPECT_FALSE(request.HasHeader("Bad Name"));
  EXPECT_TRUE(log.Contains("Refused a header line with control characters"));
  // A tab is accepted, unlike the line breaks and the zero byte above. The lookup below finds
  // X-Tab as x-tab, so request header names ignore case.
  request.AddHeader("X-Tab", "a\tb");
  request.AddHeader("Authorization", "Token abc");
  EXPECT_TRUE(request.HasHeader("x-tab"));
  EXPECT_TRUE(request.HasCredentialHeader());
}

TEST(UrlResponse, JsonOnlyForJsonContentTypesAndOnlyWhenItParses) {
  struct Case {
    const char* headerName;
    const char* contentType;
    std::string body;
    bool expectObject;
  };
  // Three spellings of the header name are found, but not all capitals, because a response does
  // not ignore case as a request does. The row with null pointers sets no header at all.
  const Case cases[] = {
      {"content-type", "application/json; charset=utf-8", R"({"a": 1})", true},
      {"Content-type", "application/json", R"({"a": 1})", true},
      {"Content-Type", "application/vnd.api+json", R"({"a": 1})", true},
      {"Content-Type", "text/plain", R"({"a": 1})", false},
      {"CONTENT-TYPE", "application/json", R"({"a": 1})", false},
      {nullptr, nullptr, R"({"a": 1})", false},
      // Broken or partial JSON is no value, not a partial one.
      {"Content-Type", "application/json", R"({"a": 1, "b": )", false},
      {"Content-Type", "application/json", R"({"a": 1} trailing)", false},
  };
  for (const Case& c : cases) {
    UrlResponse response;
    if (c.headerName) response.SetHeader(c.headerName, c.contentType);
    WriteBody(response, c.body);
    vxtest::LogCapture log;
    const Json::Value value = response.GetJson();
    if (c.expectObject) {
      ASSERT_TRUE(value.isObject()) << c.body;
      EXPECT_EQ(value["a"].asInt(), 1);
    } else {
      EXPECT_TRUE(value.isNull()) << c.body << " " << (c.contentType ? c.contentType : "");
    }
  }
  UrlResponse broken;
  broken.SetHeader("Content-Type", "application/json");
  WriteBody(broken, "{\"a\":");
  vxtest::LogCapture log;
  EXPECT_TRUE(broken.GetJson().isNull());
  EXPECT_TRUE(log.Contains("Response body is not valid JSON"));
}

TEST(UrlResponse, HeadersAreCaseSensitiveAndEmptyBodyHasSizeZero) {
  UrlResponse response;
  response.SetHeader("Content-Type", "text/plain");
  ASSERT_NE(response.GetHeader("Content-Type"), nullptr);
  EXPECT_STREQ(response.GetHeader("Content-Type"), "text/plain");
  EXPECT_EQ(response.GetHeader("CONTENT-TYPE"), nullptr);
  response.SetHeader("Content-Type", "application/json");
  EXPECT_STREQ(response.GetHeader("Content-Type"), "application/json");

  const uint8_t* data = nullptr;
  // Starts at 99 so that the check for 0 shows GetData writes the size even when there is no body.
  size_t size = 99;
  EXPECT_EQ(response.GetData(data, size), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(response.GetState(), UrlRequest::CREATED);
  EXPECT_EQ(response.GetStatus(), 0);
}

TEST(UrlEncode, EncodesEverythingButTheUnreservedSet) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"\xE9", "%E9"},
      // "+" would read as a space in a query.
      {"1+1", "1%2B1"},
      {"$!*'(),", "%24%21%2A%27%28%29%2C"},
      {"?&=%#:", "%3F%26%3D%25%23%3A"},
      {"../x", "..%2Fx"},
      {std::string("\0\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    // Old content must be replaced, not appended to, also for the empty input, whose result is an
    // empty string.
    std::string out = "junk";
    EXPECT_TRUE(WebUtils::UrlEncode(input, out));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(WebUtils::UrlEncode(input), expected);
  }
}

TEST(ResponseBody, GrowsReservesAndReadsBackWhatWasWritten) {
  WebUtils::ResponseBody body;
  ASSERT_TRUE(body.Valid());
  EXPECT_EQ(body.GetSize(), 0u);
  ASSERT_TRUE(body.Write("abc", 3));
  // Seeking past the end leaves a gap: 3 bytes written, position 6 and one more byte give size 7,
  // with offsets 3 to 5 read back as zeros.
  body.Seek(6);
  ASSERT_TRUE(body.Write("z", 1));
  EXPECT_EQ(std::string(body.GetPointerConst(), body.GetSize()), std::string("abc\0\0\0z", 7));

  // A large reservation is faulted in behind the writer; the stream may go
  // (or grow past it) while that is still under way.
  const size_t large = size_t{80} << 20;
  ASSERT_TRUE(body.Reserve(large));
  const std::string chunk(1 << 20, 'q');
  body.Seek(body.GetSize());
  // 7 bytes plus 81 MiB exceed the 80 MiB reserved, so the last writes have to grow the body and
  // keep what is in it.
  for (int i = 0; i < 81; ++i) ASSERT_TRUE(body.Write(chunk.data(), chunk.size()));
  EXPECT_EQ(body.GetSize(), 7 + 81 * chunk.size());
  EXPECT_EQ(body.GetPointerConst()[body.GetSize() - 1], 'q');
  // Goes out of scope with nothing written, right after its reservation, and before body since it
  // was declared later.
  WebUtils::ResponseBody abandoned;
  EXPECT_TRUE(abandoned.Reserve(large));
}

TEST(RedactCredentialPaths, HidesWhatFollowsTheLogInSegmentsToTheUrlsEnd) {
  // The hidden part runs past further slashes and ends at a space, a quote or a question mark, so
  // role/viewer/ goes with the token while ?x=1 stays. logins is a different segment, and a login
  // with nothing after it has nothing to hide.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/login/YWI_Y2Q-ZQ==/", "https://h/login/[redacted]"},
      {"GET /loginWithToken/tok/role/viewer/ HTTP/1.1", "GET /loginWithToken/[redacted] HTTP/1.1"},
      {"to 'https://h/login/abc/' and https://h/login/def?x=1", "to 'https://h/login/[redacted]' and https://h/login/[redacted]?x=1"},
      {"https://h/login/", "https://h/login/"},
      {"https://h/logins/abc/ /serverApp/login", "https://h/logins/abc/ /serverApp/login"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(WebUtils::RedactCredentialPaths(input), expected) << input;
}

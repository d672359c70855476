/*
 * Turns hand-built HTTP answers with failing statuses into error text and kinds, and compares them
 * with tables of expected values. A response is written as status, headers and body, in that
 * order, so the error document can sit in the body or, Base64-encoded, in the x-oss-err header.
 * The text test covers where the code, message and request id come from, with the fallbacks when
 * no document can be read. The kind tests show that the status decides, except for the one
 * document code that makes an answer Archived.
 */
#include "oss/service_error.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http_transport.h"

#include "test_support.h"

namespace varnok::oss {
namespace {

using platform::HttpResponse;

constexpr char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>AccessDenied</Code>\n"
    "  <Message>You have no right to access this object.</Message>\n"
    "  <RequestId>5C3D9175B6FC201293AD4890</RequestId>\n</Error>";

// Strips every trailing '=' and leaves text without one as it is. The document is 195 bytes, a
// multiple of three, so its Base64 has no padding; the case that uses this adds a line feed, and
// 196 bytes leave one over, which gives two '=' to remove.
std::string unpadded(std::string text) {
  while (text.ends_with('=')) text.pop_back();
  return text;
}

TEST(ServiceError, TextFromTheDocumentTheHeaderOrTheStatus) {
  struct Case {
    const char* name;
    HttpResponse response;
    // Chooses the code when a 404 brings no document: NoSuchKey if true, NoSuchBucket if false.
    bool objectRequest;
    std::string want;
  };
  // The first row holds two ids, and the document's wins over the header's OTHER. Unknown parts
  // are left out with their separators: a 418 without headers or body ends right after the number.
  const Case cases[] = {
      {"document in the body",
       {403, {{"x-oss-request-id", "OTHER"}}, kDocument},
       true,
       "oss: service error: status 403, AccessDenied: You have no right to access this object., "
       "request id 5C3D9175B6FC201293AD4890"},
      {"document of a HEAD answer in x-oss-err",
       {403, {{"x-oss-err", varnok::test::base64(kDocument)}}, ""},
       true,
       "oss: service error: status 403, AccessDenied: You have no right to access this object., "
       "request id 5C3D9175B6FC201293AD4890"},
      {"x-oss-err without its padding",
       {403, {{"x-oss-err", unpadded(varnok::test::base64(std::string(kDocument) + "\n"))}}, ""},
       true,
       "oss: service error: status 403, AccessDenied: You have no right to access this object., "
       "request id 5C3D9175B6FC201293AD4890"},
      {"no document: code from the status, id from the header",
       {404, {{"x-oss-request-id", "ABC"}}, ""},
       true,
       "oss: service error: status 404, NoSuchKey, request id ABC"},
      {"no document, bucket request", {404, {}, ""}, false,
       "oss: service error: status 404, NoSuchBucket"},
      {"a body that is not an error document", {503, {}, "<html>busy</html>"}, true,
       "oss: service error: status 503, ServiceUnavailable"},
      {"an x-oss-err that is not Base64", {412, {{"x-oss-err", "%%%"}}, ""}, true,
       "oss: service error: status 412, PreconditionFailed"},
      {"unknown status", {418, {}, ""}, true, "oss: service error: status 418"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceErrorText(c.response, c.objectRequest), c.want);
  }
}

// The kind comes from the status; the code or message in the document (here
// words of transient failures) never changes it.
TEST(ServiceError, KindFollowsTheStatus) {
  struct Case {
    long status;
    ErrorKind want;
  };
  const Case cases[] = {
      {408, ErrorKind::Transient},  {429, ErrorKind::Transient},
      {500, ErrorKind::Transient},  {502, ErrorKind::Transient},
      {503, ErrorKind::Transient},  {504, ErrorKind::Transient},
      {400, ErrorKind::Permanent},  {403, ErrorKind::Permanent},
      {404, ErrorKind::NotFound},   {412, ErrorKind::PreconditionFailed},
      {416, ErrorKind::Permanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(kindOfStatus(c.status), c.want);
    HttpResponse response{c.status, {},
                          "<Error><Code>RequestTimeout</Code><Message>connection reset, "
                          "unexpected EOF</Message></Error>"};
    // The number alone and a whole response must give the same kind: a 404 stays NotFound although
    // its document says RequestTimeout.
    EXPECT_EQ(serviceError(response, true).kind(), c.want);
  }
}

// An object of a cold storage class that is not restored: the code of the
// answer makes it Archived, from the body or from a HEAD answer's x-oss-err;
// another 403 stays Permanent, and a message that names the code does not
// count.
TEST(ServiceError, InvalidObjectStateIsArchived) {
  // Joins the texts without escaping, so they must hold no '<' or '&'.
  auto document = [](const std::string& code, const std::string& message) {
    return "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>";
  };
  const std::string frozen =
      document("InvalidObjectState", "The operation is not valid for the object's state");
  struct Case {
    const char* name;
    HttpResponse response;
    ErrorKind want;
  };
  // All rows have status 403, which by itself means Permanent, so the status cannot account for
  // the Archived ones.
  const Case cases[] = {
      {"GET of a frozen object", {403, {}, frozen}, ErrorKind::Archived},
      {"the document in x-oss-err", {403, {{"x-oss-err", varnok::test::base64(frozen)}}, ""},
       ErrorKind::Archived},
      {"access denied", {403, {}, document("AccessDenied", "InvalidObjectState")},
       ErrorKind::Permanent},
      {"a 403 without a document", {403, {}, ""}, ErrorKind::Permanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = serviceError(c.response, true);
    EXPECT_EQ(err.kind(), c.want);
    // Being Archived changes the kind alone; the wording stays what serviceErrorText gives.
    EXPECT_EQ(err.message(), serviceErrorText(c.response, true));
  }
}

}  // namespace
}  // namespace varnok::oss

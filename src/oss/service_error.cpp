#include "oss/service_error.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <pugixml.hpp>

#include "base/strings.h"
#include "platform/http_transport.h"

namespace varnok::oss {
namespace {

using platform::HttpResponse;

// Standard base64 (padding optional); nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  return decodeBase64Digits(in, false);
}

struct ServiceErrorFields {
  std::string code;
  std::string message;
  std::string requestId;
};

// Reads Code, Message and RequestId of an <Error> document; false when the
// text is not one.
bool parseErrorDocument(std::string_view xml, ServiceErrorFields& out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return false;
  }
  pugi::xml_node root = doc.document_element();
  std::string_view name = root.name();
  // Drops a namespace prefix, so "x:Error" counts as "Error".
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (name != "Error") return false;
  for (auto n = root.first_child(); n; n = n.next_sibling()) {
    std::string_view child = n.name();
    if (auto colon = child.rfind(':'); colon != std::string_view::npos) {
      child.remove_prefix(colon + 1);
    }
    // An element without text gives an empty field, and a repeated one overwrites the earlier
    // value.
    if (child == "Code") out.code = trimSpace(n.child_value());
    if (child == "Message") out.message = trimSpace(n.child_value());
    if (child == "RequestId") out.requestId = trimSpace(n.child_value());
  }
  return true;
}

// The code a body-less answer stands for. HEAD answers never carry a body.
std::string codeForStatus(long status, bool objectRequest) {
  switch (status) {
    case 400: return "InvalidArgument";
    case 403: return "AccessDenied";
    case 404: return objectRequest ? "NoSuchKey" : "NoSuchBucket";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    // Empty leaves the code out of the text: a 408 without a document or request id gives "oss:
    // service error: status 408".
    default: return "";
  }
}

}  // namespace

ErrorKind kindOfStatus(long status) {
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return ErrorKind::Transient;
  }
  if (status == 404) return ErrorKind::NotFound;
  if (status == 412) return ErrorKind::PreconditionFailed;
  return ErrorKind::Permanent;
}

namespace {

// The fields of an error answer: from its document, from the x-oss-err header
// of a HEAD answer, or from the status alone.
ServiceErrorFields errorFields(const HttpResponse& response, bool objectRequest) {
  ServiceErrorFields fields;
  bool parsed = !response.body.empty() && parseErrorDocument(response.body, fields);
  if (!parsed) {
    // HEAD errors carry the error document base64-encoded in this header.
    if (const std::string* encoded = response.header("x-oss-err")) {
      if (auto xml = decodeBase64(*encoded)) parseErrorDocument(*xml, fields);
    }
  }
  if (fields.requestId.empty()) {
    if (const std::string* id = response.header("x-oss-request-id")) fields.requestId = *id;
  }
  if (fields.code.empty()) fields.code = codeForStatus(response.status, objectRequest);
  return fields;
}

std::string errorText(long status, const ServiceErrorFields& fields) {
  std::string text = "oss: service error: status " + std::to_string(status);
  if (!fields.code.empty()) text += ", " + fields.code;
  if (!fields.message.empty()) text += ": " + fields.message;
  if (!fields.requestId.empty()) text += ", request id " + fields.requestId;
  return text;
}

}  // namespace

std::string serviceErrorText(const HttpResponse& response, bool objectRequest) {
  return errorText(response.status, errorFields(response, objectRequest));
}

Error serviceError(const HttpResponse& response, bool objectRequest) {
  const ServiceErrorFields fields = errorFields(response, objectRequest);
  // By the code: the same 403 status also stands for a missing permission.
  const ErrorKind kind = fields.code == "InvalidObjectState" ? ErrorKind::Archived
                                                             : kindOfStatus(response.status);
  return Error(errorText(response.status, fields), kind);
}

}  // namespace varnok::oss

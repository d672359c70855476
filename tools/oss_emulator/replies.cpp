// Replies: request ids, the request log, status lines and the service's error
// document.
#include "oss_emulator/emulator_internal.h"

#include <algorithm>

namespace oss_emulator {

namespace {

// Injected errors can carry a status not listed here; the default still gives the status line a
// phrase.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// `text` with the bytes that could split a log line, and those in `alsoEscape`, as %XX.
std::string escapeLogField(std::string_view text, std::string_view alsoEscape) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Blanks, control bytes and everything from 0x7F up are escaped, so fields can be split at
    // spaces: "a b" becomes "a%20b".
    if (b <= 0x20 || b >= 0x7F || alsoEscape.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string accessLogLine(const LoggedRequest& entry) {
  std::string line = escapeLogField(entry.method, "%");
  line += ' ';
  line += std::to_string(entry.status);
  line += ' ';
  // A Range header of "-" itself must not read as none.
  line += entry.range.empty() ? "-" : entry.range == "-" ? "%2D" : escapeLogField(entry.range, "%");
  line += ' ';
  // The raw query is already percent-encoded, so its "%" stays.
  if (entry.key.empty()) {
    line += '?';
    line += escapeLogField(entry.query, "");
  } else {
    line += escapeLogField(entry.key, "%?");
  }
  line += '\n';
  return line;
}

// Supplies the error code for injected errors, which are configured by status alone. A status
// without an entry here gets "InjectedError".
std::string codeForStatus(int status) {
  switch (status) {
    case 400: return "InvalidArgument";
    case 403: return "AccessDenied";
    case 404: return "NoSuchKey";
    case 408: return "RequestTimeout";
    case 409: return "OperationAborted";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 504: return "GatewayTimeout";
    default: return "InjectedError";
  }
}

// Returns complete header lines, each with its line end, or an empty string, so callers can append
// the result to any unfinished head.
std::string faultHeaders(const Fault& fault) {
  std::string out;
  if (!fault.contentEncoding.empty()) out += "Content-Encoding: " + fault.contentEncoding + "\r\n";
  if (fault.padHeaderCount > 0) {
    const std::string value(static_cast<size_t>(std::max<int64_t>(fault.padHeaderBytes, 0)), 'v');
    // Each line has 19 fixed characters besides number and value, and the number adds at most 10,
    // so 30 is enough to avoid growing the string in the loop.
    out.reserve(static_cast<size_t>(fault.padHeaderCount) * (value.size() + 30));
    for (int n = 0; n < fault.padHeaderCount; ++n) {
      out += "x-oss-meta-pad-" + std::to_string(n) + ": " + value + "\r\n";
    }
  }
  return out;
}

std::string Emulator::Impl::newRequestId() {
  // fetch_add gives concurrent requests different numbers. Multiplying by an odd constant modulo
  // 2^64 and XOR with the seed both keep different numbers different, so ids stay distinct even
  // within the same second.
  uint64_t n = requestCounter.fetch_add(1) + 1;
  return hexUpper(static_cast<uint64_t>(nowSeconds()) & 0xFFFFFFFF, 8) +
         hexUpper(requestIdSeed ^ (n * 0x9E3779B97F4A7C15ull), 16);
}

// Logs an exchange once: the first status stands and later calls do nothing. It has to run before
// the answer is sent, so a client that has its answer can already find the request in the log.
void Emulator::Impl::record(Exchange& ex, int status) {
  if (ex.logged) return;
  ex.logged = true;
  ex.entry.status = status;
  std::scoped_lock lock(logMutex);
  log.push_back(ex.entry);
  // Unbuffered, so the line is in the file before the answer goes out.
  if (accessLog) appendToAccessLog(accessLogLine(ex.entry));
}

void Emulator::Impl::appendToAccessLog(const std::string& line) {
  // A full disk loses log lines, never answers.
  (void)os::writeAll(accessLog->get(), line);
}

// Adds a second line with the number of body bytes, marked by "#" to set it apart from requests:
// "# sent 500 GET 206 bytes=0-999 a.bin". It repeats the recorded entry, so record must have run
// first.
void Emulator::Impl::logSent(const Exchange& ex, int64_t bytes) {
  std::scoped_lock lock(logMutex);
  if (accessLog) appendToAccessLog("# sent " + std::to_string(bytes) + " " + accessLogLine(ex.entry));
}

// Leaves out the blank line that ends a head, so callers can add headers and must finish it
// themselves. contentLength must include any padding, or the client loses track of where the body
// ends.
std::string Emulator::Impl::headBlock(const Exchange& ex, int status, int64_t contentLength) const {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  out += "Server: AliyunOSS\r\n";
  out += "Date: " + httpDate(nowSeconds()) + "\r\n";
  out += "x-oss-request-id: " + ex.requestId + "\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  out += ex.conn->keepAlive() ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return out;
}

void Emulator::Impl::sendError(Exchange& ex, const ErrorReply& e, const Fault* shape) {
  record(ex, e.status);
  std::string hostId = ex.req->header("Host") ? *ex.req->header("Host") : options.host;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n";
  xml += "  <Code>" + xmlEscape(e.code) + "</Code>\n";
  xml += "  <Message>" + xmlEscape(e.message) + "</Message>\n";
  xml += "  <RequestId>" + ex.requestId + "</RequestId>\n";
  xml += "  <HostId>" + xmlEscape(hostId) + "</HostId>\n";
  for (const auto& [name, value] : e.extra) {
    // Only the value is escaped; the name goes in as it is and must be a valid XML element name.
    xml += "  <" + name + ">" + xmlEscape(value) + "</" + name + ">\n";
  }
  xml += "</Error>\n";
  const std::string extra = shape != nullptr ? faultHeaders(*shape) : "";
  // Error bodies are small; a request that sent one is safe to keep alive.
  if (ex.head) {
    // An answer to HEAD has no body, so the error document travels base64-encoded in a header and
    // the length is 0.
    std::string head = headBlock(ex, e.status, 0);
    head += "Content-Type: application/xml\r\n" + extra;
    head += "x-oss-err: " + base64Encode(xml, false) + "\r\n\r\n";
    ex.conn->send(head);
    return;
  }
  const int64_t pad = shape != nullptr ? shape->padXmlBytes : 0;
  std::string head = headBlock(ex, e.status, static_cast<int64_t>(xml.size()) + pad);
  head += "Content-Type: application/xml\r\n" + extra;
  sendDocument(ex, std::move(head), xml, pad);
}

void Emulator::Impl::sendXml(Exchange& ex, const std::string& xml, const Fault* shape) {
  record(ex, 200);
  // HEAD gets neither document nor padding, so both stay out of the announced length.
  const int64_t pad = shape != nullptr && !ex.head ? shape->padXmlBytes : 0;
  std::string head = headBlock(ex, 200, ex.head ? 0 : static_cast<int64_t>(xml.size()) + pad);
  head += "Content-Type: application/xml\r\n";
  if (shape != nullptr) head += faultHeaders(*shape);
  if (ex.head) {
    ex.conn->send(head + "\r\n");
    return;
  }
  sendDocument(ex, std::move(head), xml, pad);
}

// `head` arrives without its closing blank line, which is added here. Its Content-Length must
// already count padBytes, because the blanks are sent as part of the body.
void Emulator::Impl::sendDocument(Exchange& ex, std::string head, const std::string& xml,
                                  int64_t padBytes) {
  head += "\r\n";
  if (padBytes <= 0) {
    ex.conn->send(head + xml);
    return;
  }
  // Before the root's closing tag, where blanks change nothing of the document.
  size_t closing = xml.rfind("</");
  if (closing == std::string::npos) closing = xml.size();
  // One block of at most 64 KiB is sent repeatedly, so memory use does not grow with the padding:
  // 100000 blanks go out as 65536 and then 34464.
  const std::string blanks(std::min<int64_t>(padBytes, 64 * 1024), ' ');
  bool ok = ex.conn->send(head + xml.substr(0, closing), /*more=*/true);
  for (int64_t left = padBytes; ok && left > 0;) {
    const auto piece = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(blanks.size())));
    ok = ex.conn->send(std::string_view(blanks).substr(0, piece), /*more=*/true);
    left -= static_cast<int64_t>(piece);
  }
  // A client that hung up on the blanks leaves a connection with half an answer.
  if (!ok || !ex.conn->send(std::string_view(xml).substr(closing))) ex.conn->closeAfterResponse();
}

}  // namespace oss_emulator

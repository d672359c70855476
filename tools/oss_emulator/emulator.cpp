#include "oss_emulator/emulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "oss/crc64.h"
#include "oss/signer.h"
#include "oss_emulator/http_server.h"

namespace oss_emulator {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerName = ".folder-marker";
// Temporary files of putObject carry this prefix; listings skip them.
constexpr std::string_view kTempPrefix = ".oss-emulator-tmp-";
constexpr int64_t kMaxSkewSeconds = 15 * 60;
constexpr size_t kMaxKeyBytes = 1023;
constexpr int kDefaultMaxKeys = 100;
constexpr int kMaxMaxKeys = 1000;

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- text helpers

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.front() == '-' || s.front() == '+') {
    return std::nullopt;
  }
  return v;
}

std::string hexUpper(uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kHex[v & 0xF];
  return out;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in, bool urlSafe) {
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(n >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t n = at(i) << 16;
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    if (!urlSafe) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    if (!urlSafe) out.push_back('=');
  }
  if (urlSafe) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- time helpers

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatTime(int64_t t, const char* format) {
  time_t tt = static_cast<time_t>(t);
  tm parts{};
  gmtime_r(&tt, &parts);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), format, &parts);
  return std::string(buf, n);
}

// RFC 1123, as in Date and Last-Modified.
std::string httpDate(int64_t t) { return formatTime(t, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string isoDate(int64_t t) { return formatTime(t, "%Y-%m-%dT%H:%M:%S.000Z"); }

std::optional<int64_t> parseTime(const std::string& text, const char* format) {
  tm parts{};
  const char* end = strptime(text.c_str(), format, &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&parts));
}

std::optional<int64_t> parseOssDate(const std::string& text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  return parseTime(text, "%Y%m%dT%H%M%SZ");
}

// ---------------------------------------------------------------- HTTP helpers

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

// The error code the service uses for a status, for injected errors.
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

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool isIpLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  std::string h(host);
  in_addr v4{};
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1;
}

// Bucket names as the service accepts them, except that short names are
// allowed too (handy in tests): lower-case letters, digits and "-", starting
// and ending with a letter or digit, at most 63 characters.
bool validBucketName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return name.front() != '-' && name.back() != '-';
}

// ---------------------------------------------------------------- objects on disk

struct StatSig {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const StatSig&) const = default;
};

StatSig sigOf(const struct stat& st) {
  StatSig s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

struct ObjectMeta {
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  uint64_t crc = 0;
  std::string etag;  // with the quotes
};

// ETag: 32 upper-case hex digits from the content's CRC-64 and its size. The
// service's ETag of a simple upload is an MD5; clients treat it as opaque, and
// this one costs no second pass over multi-gigabyte files.
std::string etagOf(uint64_t crc, int64_t size) {
  return "\"" + hexUpper(crc, 16) + hexUpper(static_cast<uint64_t>(size), 16) + "\"";
}

std::optional<uint64_t> crcOfFile(int fd, int64_t size, const std::atomic<bool>* stop) {
  std::vector<char> buf(1 << 20);
  uint64_t crc = 0;
  int64_t off = 0;
  while (off < size) {
    if (stop != nullptr && stop->load()) return std::nullopt;
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    crc = varnok::oss::crc64(crc, buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return crc;
}

// Checksums of object files, recomputed whenever a file's identity, size or
// times change. Thread-safe; one computation per file at a time.
class MetaCache {
 public:
  // Metadata of the open regular file `fd` (stat `st`) at `path`.
  std::optional<ObjectMeta> get(const std::string& path, int fd, const struct stat& st,
                                const std::atomic<bool>* stop = nullptr) {
    std::shared_ptr<Slot> slot = slotFor(path);
    StatSig sig = sigOf(st);
    std::scoped_lock lock(slot->mutex);  // a second reader waits for the first's result
    if (slot->valid && slot->sig == sig) return slot->meta;
    auto crc = crcOfFile(fd, st.st_size, stop);
    if (!crc) return std::nullopt;
    slot->sig = sig;
    slot->valid = true;
    slot->meta.size = st.st_size;
    slot->meta.mtime = st.st_mtim.tv_sec;
    slot->meta.crc = *crc;
    slot->meta.etag = etagOf(*crc, st.st_size);
    return slot->meta;
  }

  // Records the checksum of content just written (saves reading it back).
  void put(const std::string& path, const struct stat& st, uint64_t crc) {
    std::shared_ptr<Slot> slot = slotFor(path);
    std::scoped_lock lock(slot->mutex);
    slot->sig = sigOf(st);
    slot->valid = true;
    slot->meta.size = st.st_size;
    slot->meta.mtime = st.st_mtim.tv_sec;
    slot->meta.crc = crc;
    slot->meta.etag = etagOf(crc, st.st_size);
  }

 private:
  struct Slot {
    std::mutex mutex;
    bool valid = false;  // guarded by mutex
    StatSig sig;         // guarded by mutex
    ObjectMeta meta;     // guarded by mutex
  };

  std::shared_ptr<Slot> slotFor(const std::string& path) {
    std::scoped_lock lock(mutex_);
    auto& slot = slots_[path];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // guarded by mutex_
};

// Splits a key into its folder segments; nullopt when some segment cannot be
// a file name ("", ".", "..", the marker name, or a NUL byte).
std::optional<std::vector<std::string_view>> keySegments(std::string_view body) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = body.find('/', start);
    std::string_view seg = body.substr(start, slash == body.npos ? body.npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg == kMarkerName ||
        seg.find('\0') != seg.npos || seg.starts_with(kTempPrefix)) {
      return std::nullopt;
    }
    out.push_back(seg);
    if (slash == body.npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<fs::path> keyPath(const fs::path& bucketDir, std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return std::nullopt;
  bool marker = key.back() == '/';
  std::string_view body = marker ? key.substr(0, key.size() - 1) : key;
  if (body.empty()) return std::nullopt;
  auto segments = keySegments(body);
  if (!segments) return std::nullopt;
  fs::path p = bucketDir;
  for (auto seg : *segments) p /= fs::path(std::string(seg));
  if (marker) p /= std::string(kMarkerName);
  return p;
}

// Every key in the bucket that starts with `prefix`, in byte order. The walk
// starts at the deepest folder the prefix names, so listing a small folder of a
// large bucket stays cheap.
std::vector<std::string> collectKeys(const fs::path& bucketDir, const std::string& prefix) {
  std::vector<std::string> keys;
  std::string dirPart;
  size_t slash = prefix.rfind('/');
  if (slash != std::string::npos) dirPart = prefix.substr(0, slash);
  fs::path start = bucketDir;
  if (!dirPart.empty()) {
    auto segments = keySegments(dirPart);
    if (!segments) return keys;
    for (auto seg : *segments) start /= fs::path(std::string(seg));
  }
  std::error_code ec;
  if (!fs::is_directory(start, ec)) return keys;
  std::string base = dirPart.empty() ? "" : dirPart + "/";
  fs::recursive_directory_iterator it(start, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code fileEc;
    if (!entry.is_regular_file(fileEc)) continue;
    std::string name = entry.path().filename().string();
    if (name.starts_with(kTempPrefix)) continue;
    std::string rel = entry.path().lexically_relative(start).generic_string();
    std::string key;
    if (name == kMarkerName) {
      std::string parent = entry.path().parent_path().lexically_relative(start).generic_string();
      if (parent == "." || parent.empty()) {
        if (base.empty()) continue;  // a marker in the bucket folder itself names no key
        key = base;
      } else {
        key = base + parent + "/";
      }
    } else {
      key = base + rel;
    }
    if (key.starts_with(prefix)) keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes `content` beside `target` and renames it over the target.
bool writeAtomically(const fs::path& target, std::string_view content, struct stat* st) {
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec && !fs::is_directory(target.parent_path())) return false;
  fs::path temp = target.parent_path() /
                  (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                   std::to_string(counter.fetch_add(1)));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return ::stat(target.c_str(), st) == 0;
}

// ---------------------------------------------------------------- request parsing

struct Range {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
};

enum class RangeVerdict { None, Valid, Invalid, Unsatisfiable };

// Reads "bytes=a-b", "bytes=a-" or "bytes=-n" against an object of `size`
// bytes. `standard` clips an end past the object, as the service does when
// asked for standard behaviour; the legacy behaviour treats it as invalid.
RangeVerdict parseRange(std::string_view header, int64_t size, bool standard, Range* out) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return RangeVerdict::Invalid;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != spec.npos) return RangeVerdict::Invalid;
  size_t dash = spec.find('-');
  if (dash == spec.npos) return RangeVerdict::Invalid;
  std::string_view a = trim(spec.substr(0, dash));
  std::string_view b = trim(spec.substr(dash + 1));
  if (a.empty()) {
    auto n = parseDecimal(b);
    if (!n) return RangeVerdict::Invalid;
    if (*n == 0 || size == 0) return RangeVerdict::Unsatisfiable;
    if (*n > size && !standard) return RangeVerdict::Invalid;
    out->first = size - std::min(*n, size);
    out->last = size - 1;
    return RangeVerdict::Valid;
  }
  auto first = parseDecimal(a);
  if (!first) return RangeVerdict::Invalid;
  std::optional<int64_t> last;
  if (!b.empty()) {
    last = parseDecimal(b);
    if (!last || *last < *first) return RangeVerdict::Invalid;
  }
  if (*first >= size) return RangeVerdict::Unsatisfiable;
  if (last && *last >= size) {
    if (!standard) return RangeVerdict::Invalid;
    last = size - 1;
  }
  out->first = *first;
  out->last = last ? *last : size - 1;
  return RangeVerdict::Valid;
}

// "a=b&c" → decoded pairs. In a query "+" stands for a blank.
Headers parseQuery(std::string_view raw) {
  Headers out;
  size_t start = 0;
  while (start <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == raw.npos ? raw.npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string name(part.substr(0, eq));
      std::string value(eq == part.npos ? std::string_view() : part.substr(eq + 1));
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      out.emplace_back(varnok::oss::percentDecode(name), varnok::oss::percentDecode(value));
    }
    if (amp == raw.npos) break;
    start = amp + 1;
  }
  return out;
}

const std::string* queryValue(const Headers& query, std::string_view name) {
  for (const auto& [n, v] : query) {
    if (n == name) return &v;
  }
  return nullptr;
}

struct Credential {
  std::string accessKeyId, date, region;
  std::vector<std::string> additionalHeaders;
  std::string signature;
};

std::optional<Credential> parseAuthorization(std::string_view value) {
  constexpr std::string_view kAlgorithm = "OSS4-HMAC-SHA256 ";
  if (!value.starts_with(kAlgorithm)) return std::nullopt;
  value.remove_prefix(kAlgorithm.size());
  Credential c;
  bool haveCredential = false;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = trim(value.substr(0, comma));
    value = comma == value.npos ? std::string_view() : value.substr(comma + 1);
    size_t eq = part.find('=');
    if (eq == part.npos) return std::nullopt;
    std::string_view name = part.substr(0, eq);
    std::string_view v = part.substr(eq + 1);
    if (name == "Credential") {
      std::vector<std::string> pieces;
      size_t s = 0;
      while (true) {
        size_t slash = v.find('/', s);
        pieces.emplace_back(v.substr(s, slash == v.npos ? v.npos : slash - s));
        if (slash == v.npos) break;
        s = slash + 1;
      }
      if (pieces.size() != 5 || pieces[3] != "oss" || pieces[4] != "aliyun_v4_request") {
        return std::nullopt;
      }
      c.accessKeyId = pieces[0];
      c.date = pieces[1];
      c.region = pieces[2];
      haveCredential = true;
    } else if (name == "AdditionalHeaders") {
      size_t s = 0;
      while (s <= v.size()) {
        size_t semi = v.find(';', s);
        std::string_view h = v.substr(s, semi == v.npos ? v.npos : semi - s);
        if (!h.empty()) c.additionalHeaders.emplace_back(h);
        if (semi == v.npos) break;
        s = semi + 1;
      }
    } else if (name == "Signature") {
      c.signature = std::string(v);
    } else {
      return std::nullopt;
    }
  }
  if (!haveCredential || c.signature.empty()) return std::nullopt;
  return c;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string stringToSignBytes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out.push_back(' ');
    out += hexUpper(static_cast<unsigned char>(s[i]), 2);
  }
  return out;
}

// Continuation tokens: opaque to clients; they carry the page number (for
// failListingPage) and the last name returned.
std::string makeToken(int page, const std::string& marker) {
  return base64Encode(std::to_string(page) + ":" + marker, true);
}

std::optional<std::pair<int, std::string>> readToken(std::string_view token) {
  auto raw = base64UrlDecode(token);
  if (!raw) return std::nullopt;
  size_t colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto page = parseDecimal(std::string_view(*raw).substr(0, colon));
  if (!page || *page < 2 || *page > 1000000000) return std::nullopt;
  return std::make_pair(static_cast<int>(*page), raw->substr(colon + 1));
}

bool etagMatches(std::string_view list, const std::string& etag) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = trim(list.substr(start, comma == list.npos ? list.npos : comma - start));
    if (item == "*" || item == etag) return true;
    // Tolerate an unquoted ETag, as some clients send one.
    if (item.size() + 2 == etag.size() && etag.substr(1, item.size()) == item) return true;
    if (comma == list.npos) break;
    start = comma + 1;
  }
  return false;
}

struct ErrorReply {
  int status = 0;
  std::string code;
  std::string message;
  Headers extra;  // further XML elements
};

}  // namespace

// ---------------------------------------------------------------- the emulator

struct Emulator::Impl {
  explicit Impl(EmulatorOptions o)
      : options(std::move(o)),
        root(options.rootDir),
        server([this](const HttpRequest& req, HttpConnection& conn) { handle(req, conn); }) {
    std::random_device rd;
    requestIdSeed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }

  EmulatorOptions options;
  fs::path root;
  HttpServer server;
  MetaCache cache;
  uint64_t requestIdSeed = 0;
  std::atomic<uint64_t> requestCounter{0};
  std::string lastError;
  bool running = false;

  std::atomic<bool> warmStop{false};
  std::jthread warmThread;

  mutable std::mutex faultMutex;
  std::map<std::string, Fault> faults;  // guarded by faultMutex
  int failPage = 0;                     // guarded by faultMutex
  int failPageCount = -1;               // guarded by faultMutex

  mutable std::mutex logMutex;
  std::vector<LoggedRequest> log;  // guarded by logMutex

  // What one request is about, filled in as the handler learns it.
  struct Exchange {
    const HttpRequest* req = nullptr;
    HttpConnection* conn = nullptr;
    std::string requestId;
    std::string bucket;
    std::string key;
    std::string rawQuery;
    Headers query;
    bool head = false;
    bool logged = false;
    LoggedRequest entry;
  };

  void handle(const HttpRequest& req, HttpConnection& conn);
  bool authorize(Exchange& ex);
  void serveBucketList(Exchange& ex);
  void serveListing(Exchange& ex, const fs::path& bucketDir);
  void serveObject(Exchange& ex, const fs::path& bucketDir);
  bool sendBody(Exchange& ex, int fd, const fs::path& path, int64_t offset, int64_t length,
                int64_t dropAt, int64_t flipAt, int64_t replaceAt, const std::string& replacement,
                int64_t throttle);
  void replaceObject(const fs::path& path, const std::string& content);
  void warmUpAll();

  std::string newRequestId() {
    uint64_t n = requestCounter.fetch_add(1) + 1;
    return hexUpper(static_cast<uint64_t>(nowSeconds()) & 0xFFFFFFFF, 8) +
           hexUpper(requestIdSeed ^ (n * 0x9E3779B97F4A7C15ull), 16);
  }

  void record(Exchange& ex, int status) {
    if (ex.logged) return;
    ex.logged = true;
    ex.entry.status = status;
    std::scoped_lock lock(logMutex);
    log.push_back(ex.entry);
  }

  std::string headBlock(const Exchange& ex, int status, int64_t contentLength) const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    out += "Server: AliyunOSS\r\n";
    out += "Date: " + httpDate(nowSeconds()) + "\r\n";
    out += "x-oss-request-id: " + ex.requestId + "\r\n";
    out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    out += ex.conn->keepAlive() ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return out;
  }

  void sendError(Exchange& ex, const ErrorReply& e) {
    record(ex, e.status);
    std::string hostId = ex.req->header("Host") ? *ex.req->header("Host") : options.host;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n";
    xml += "  <Code>" + xmlEscape(e.code) + "</Code>\n";
    xml += "  <Message>" + xmlEscape(e.message) + "</Message>\n";
    xml += "  <RequestId>" + ex.requestId + "</RequestId>\n";
    xml += "  <HostId>" + xmlEscape(hostId) + "</HostId>\n";
    for (const auto& [name, value] : e.extra) {
      xml += "  <" + name + ">" + xmlEscape(value) + "</" + name + ">\n";
    }
    xml += "</Error>\n";
    // Error bodies are small; a request that sent one is safe to keep alive.
    if (ex.head) {
      std::string head = headBlock(ex, e.status, 0);
      head += "Content-Type: application/xml\r\n";
      head += "x-oss-err: " + base64Encode(xml, false) + "\r\n\r\n";
      ex.conn->send(head);
      return;
    }
    std::string head = headBlock(ex, e.status, static_cast<int64_t>(xml.size()));
    head += "Content-Type: application/xml\r\n\r\n";
    ex.conn->send(head + xml);
  }
};

void Emulator::Impl::handle(const HttpRequest& req, HttpConnection& conn) {
  Exchange ex;
  ex.req = &req;
  ex.conn = &conn;
  ex.requestId = newRequestId();
  ex.head = req.method == "HEAD";
  ex.entry.method = req.method;
  ex.entry.requestId = ex.requestId;
  ex.entry.headers = req.headers;
  if (const std::string* range = req.header("Range")) ex.entry.range = *range;

  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  ex.rawQuery = q == target.npos ? "" : std::string(target.substr(q + 1));
  ex.entry.query = ex.rawQuery;
  ex.query = parseQuery(ex.rawQuery);
  if (!rawPath.starts_with("/")) {
    sendError(ex, {400, "InvalidURI", "The request target is not a path.", {}});
    return;
  }
  std::string path = varnok::oss::percentDecode(rawPath);

  // Virtual-hosted style names the bucket in the first label of the host;
  // path style (IP literals and plain "localhost") names it in the path.
  std::string host = req.header("Host") ? *req.header("Host") : "";
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  bool virtualHosted = !host.empty() && !isIpLiteral(host) && host != "localhost" &&
                       host.find('.') != std::string::npos;
  if (virtualHosted) {
    ex.bucket = host.substr(0, host.find('.'));
    ex.key = path.substr(1);
  } else if (path.size() > 1) {
    size_t slash = path.find('/', 1);
    ex.bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    ex.key = slash == std::string::npos ? "" : path.substr(slash + 1);
  }
  ex.entry.bucket = ex.bucket;
  ex.entry.key = ex.key;

  if (!authorize(ex)) return;
  if (req.method != "GET" && req.method != "HEAD") {
    sendError(ex, {405, "MethodNotAllowed", "The specified method is not allowed against this resource.",
                   {{"Method", req.method}}});
    return;
  }
  if (ex.bucket.empty()) {
    serveBucketList(ex);
    return;
  }
  if (!validBucketName(ex.bucket)) {
    sendError(ex, {400, "InvalidBucketName", "The specified bucket is not valid.", {{"BucketName", ex.bucket}}});
    return;
  }
  fs::path bucketDir = root / ex.bucket;
  std::error_code ec;
  if (!fs::is_directory(bucketDir, ec)) {
    sendError(ex, {404, "NoSuchBucket", "The specified bucket does not exist.", {{"BucketName", ex.bucket}}});
    return;
  }
  if (ex.key.empty()) {
    if (ex.head) {
      record(ex, 200);
      conn.send(headBlock(ex, 200, 0) + "\r\n");
      return;
    }
    serveListing(ex, bucketDir);
    return;
  }
  serveObject(ex, bucketDir);
}

bool Emulator::Impl::authorize(Exchange& ex) {
  const HttpRequest& req = *ex.req;
  const std::string* auth = req.header("Authorization");
  if (auth == nullptr) {
    if (options.allowUnsigned) return true;
    sendError(ex, {403, "AccessDenied", "You have no right to access this object because of bucket acl.", {}});
    return false;
  }
  auto cred = parseAuthorization(*auth);
  if (!cred) {
    sendError(ex, {400, "InvalidArgument", "Authorization header is invalid.", {}});
    return false;
  }
  if (cred->accessKeyId != options.accessKeyId) {
    sendError(ex, {403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.",
                   {{"OSSAccessKeyId", cred->accessKeyId}}});
    return false;
  }
  const std::string* dateHeader = req.header("x-oss-date");
  std::optional<int64_t> date = dateHeader ? parseOssDate(*dateHeader) : std::nullopt;
  if (!date) {
    sendError(ex, {400, "InvalidArgument", "The x-oss-date header is missing or malformed.", {}});
    return false;
  }
  int64_t now = nowSeconds();
  if (*date > now + kMaxSkewSeconds || *date < now - kMaxSkewSeconds) {
    sendError(ex, {403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.",
                   {{"RequestTime", *dateHeader}, {"ServerTime", varnok::oss::formatOssDate(now)}}});
    return false;
  }
  if (cred->date != dateHeader->substr(0, 8)) {
    sendError(ex, {403, "AccessDenied", "Invalid credential date in the Authorization header.", {}});
    return false;
  }
  if (cred->region != options.region) {
    sendError(ex, {403, "AccessDenied", "Invalid signing region in the Authorization header.",
                   {{"Region", cred->region}}});
    return false;
  }
  const std::string* payload = req.header("x-oss-content-sha256");
  if (payload != nullptr && *payload != "UNSIGNED-PAYLOAD") {
    sendError(ex, {400, "InvalidArgument", "x-oss-content-sha256 must be UNSIGNED-PAYLOAD.", {}});
    return false;
  }
  varnok::oss::SigningInput in;
  in.method = req.method;
  in.bucket = ex.bucket;
  in.key = ex.key;
  in.query = ex.query;
  in.headers = req.headers;
  in.additionalHeaders = cred->additionalHeaders;
  in.region = options.region;
  in.accessKeyId = options.accessKeyId;
  in.accessKeySecret = options.accessKeySecret;
  in.ossDate = *dateHeader;
  if (!constantTimeEqual(varnok::oss::signature(in), cred->signature)) {
    std::string sts = varnok::oss::stringToSign(in);
    sendError(ex, {403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided. "
                   "Check your key and signing method.",
                   {{"OSSAccessKeyId", cred->accessKeyId},
                    {"StringToSign", sts},
                    {"StringToSignBytes", stringToSignBytes(sts)},
                    {"CanonicalRequest", varnok::oss::canonicalRequest(in)}}});
    return false;
  }
  return true;
}

void Emulator::Impl::serveBucketList(Exchange& ex) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dirEc;
    std::string name = it->path().filename().string();
    if (it->is_directory(dirEc) && validBucketName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult>\n";
  xml += "  <Owner><ID>emulator</ID><DisplayName>emulator</DisplayName></Owner>\n  <Buckets>\n";
  for (const auto& name : names) {
    xml += "    <Bucket><Name>" + name + "</Name><Region>" + xmlEscape(options.region) +
           "</Region><StorageClass>Standard</StorageClass></Bucket>\n";
  }
  xml += "  </Buckets>\n</ListAllMyBucketsResult>\n";
  record(ex, 200);
  std::string head = headBlock(ex, 200, ex.head ? 0 : static_cast<int64_t>(xml.size()));
  head += "Content-Type: application/xml\r\n\r\n";
  ex.conn->send(ex.head ? head : head + xml);
}

void Emulator::Impl::serveListing(Exchange& ex, const fs::path& bucketDir) {
  auto param = [&](std::string_view name) { return queryValue(ex.query, name); };
  auto invalid = [&](const std::string& name, const std::string& value, const std::string& message) {
    sendError(ex, {400, "InvalidArgument", message, {{"ArgumentName", name}, {"ArgumentValue", value}}});
  };
  std::string prefix = param("prefix") ? *param("prefix") : "";
  std::string delimiter = param("delimiter") ? *param("delimiter") : "";
  std::string startAfter = param("start-after") ? *param("start-after") : "";
  int maxKeys = kDefaultMaxKeys;
  if (const std::string* mk = param("max-keys")) {
    auto v = parseDecimal(*mk);
    if (!v || *v > kMaxMaxKeys) {
      invalid("max-keys", *mk, "Argument max-keys must be an integer from 0 to 1000.");
      return;
    }
    maxKeys = static_cast<int>(*v);
  }
  bool urlEncoding = false;
  if (const std::string* enc = param("encoding-type")) {
    if (*enc != "url") {
      invalid("encoding-type", *enc, "Argument encoding-type may only be url.");
      return;
    }
    urlEncoding = true;
  }
  if (prefix.size() >= 1024 || startAfter.size() >= 1024) {
    invalid(prefix.size() >= 1024 ? "prefix" : "start-after", "",
            "Arguments prefix and start-after must be shorter than 1024 bytes.");
    return;
  }
  if (delimiter.size() > 1) {
    invalid("delimiter", delimiter, "Argument delimiter must be a single character.");
    return;
  }
  int page = 1;
  std::string marker = startAfter;
  const std::string* token = param("continuation-token");
  if (token != nullptr) {
    auto parsed = readToken(*token);
    if (!parsed) {
      invalid("continuation-token", *token, "The continuation token provided is incorrect.");
      return;
    }
    page = parsed->first;
    marker = parsed->second;
  }
  {
    std::unique_lock lock(faultMutex);
    if (failPage > 0 && page == failPage && failPageCount != 0) {
      if (failPageCount > 0) --failPageCount;
      lock.unlock();
      sendError(ex, {500, "InternalError", "We encountered an internal error. Please try again.", {}});
      return;
    }
    auto it = faults.find(prefix);
    if (it != faults.end() && it->second.errorStatus > 0 && it->second.errorCount > 0) {
      --it->second.errorCount;
      int status = it->second.errorStatus;
      lock.unlock();
      sendError(ex, {status, codeForStatus(status), "Injected error.", {}});
      return;
    }
  }

  std::vector<std::string> keys = collectKeys(bucketDir, prefix);
  struct Item {
    bool isPrefix;
    std::string name;
  };
  std::vector<Item> items;
  bool truncated = false;
  if (maxKeys > 0) {
    for (auto it = std::upper_bound(keys.begin(), keys.end(), marker); it != keys.end(); ++it) {
      const std::string& key = *it;
      Item item{false, key};
      if (!delimiter.empty()) {
        size_t pos = key.find(delimiter, prefix.size());
        if (pos != std::string::npos) {
          std::string common = key.substr(0, pos + delimiter.size());
          // A prefix returned on an earlier page (it sorts at or before the
          // marker) or just now is not returned again.
          if (common <= marker) continue;
          if (!items.empty() && items.back().isPrefix && items.back().name == common) continue;
          item = Item{true, std::move(common)};
        }
      }
      if (static_cast<int>(items.size()) == maxKeys) {
        truncated = true;
        break;
      }
      items.push_back(std::move(item));
    }
  }

  auto field = [&](const std::string& v) {
    return xmlEscape(urlEncoding ? varnok::oss::encodeQuery(v) : v);
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>\n";
  xml += "  <Name>" + ex.bucket + "</Name>\n";
  xml += "  <Prefix>" + field(prefix) + "</Prefix>\n";
  if (param("start-after")) xml += "  <StartAfter>" + field(startAfter) + "</StartAfter>\n";
  if (token) xml += "  <ContinuationToken>" + field(*token) + "</ContinuationToken>\n";
  xml += "  <MaxKeys>" + std::to_string(maxKeys) + "</MaxKeys>\n";
  xml += "  <Delimiter>" + field(delimiter) + "</Delimiter>\n";
  if (urlEncoding) xml += "  <EncodingType>url</EncodingType>\n";
  xml += std::string("  <IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>\n";
  if (truncated) {
    xml += "  <NextContinuationToken>" + field(makeToken(page + 1, items.back().name)) +
           "</NextContinuationToken>\n";
  }
  bool fetchOwner = param("fetch-owner") && *param("fetch-owner") == "true";
  for (const auto& item : items) {
    if (item.isPrefix) continue;
    auto filePath = keyPath(bucketDir, item.name);
    std::optional<ObjectMeta> meta;
    if (filePath) {
      FileHandle fd(::open(filePath->c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st{};
      if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        meta = cache.get(filePath->string(), fd.get(), st);
      }
    }
    if (!meta) continue;  // removed while we listed
    xml += "  <Contents>\n";
    xml += "    <Key>" + field(item.name) + "</Key>\n";
    xml += "    <LastModified>" + isoDate(meta->mtime) + "</LastModified>\n";
    xml += "    <ETag>" + meta->etag + "</ETag>\n";
    xml += "    <Type>Normal</Type>\n";
    xml += "    <Size>" + std::to_string(meta->size) + "</Size>\n";
    xml += "    <StorageClass>Standard</StorageClass>\n";
    if (fetchOwner) xml += "    <Owner><ID>emulator</ID><DisplayName>emulator</DisplayName></Owner>\n";
    xml += "  </Contents>\n";
  }
  for (const auto& item : items) {
    if (!item.isPrefix) continue;
    xml += "  <CommonPrefixes>\n    <Prefix>" + field(item.name) + "</Prefix>\n  </CommonPrefixes>\n";
  }
  xml += "  <KeyCount>" + std::to_string(items.size()) + "</KeyCount>\n";
  xml += "</ListBucketResult>\n";
  record(ex, 200);
  std::string head = headBlock(ex, 200, static_cast<int64_t>(xml.size()));
  head += "Content-Type: application/xml\r\n\r\n";
  ex.conn->send(head + xml);
}

void Emulator::Impl::serveObject(Exchange& ex, const fs::path& bucketDir) {
  const HttpRequest& req = *ex.req;
  // Injected faults: claimed here, under the lock, so that concurrent requests
  // each see a consistent share of the counters.
  Fault fault;
  bool haveFault = false;
  {
    std::unique_lock lock(faultMutex);
    auto it = faults.find(ex.key);
    if (it != faults.end()) {
      if (it->second.errorStatus > 0 && it->second.errorCount > 0) {
        --it->second.errorCount;
        int status = it->second.errorStatus;
        lock.unlock();
        sendError(ex, {status, codeForStatus(status), "Injected error.", {}});
        return;
      }
      fault = it->second;
      haveFault = true;
    }
  }

  auto noSuchKey = [&] {
    sendError(ex, {404, "NoSuchKey", "The specified key does not exist.", {{"Key", ex.key}}});
  };
  auto filePath = keyPath(bucketDir, ex.key);
  if (!filePath) {
    if (ex.key.size() > kMaxKeyBytes) {
      sendError(ex, {400, "InvalidObjectName", "The specified object name is not valid.", {{"Key", ex.key}}});
    } else {
      noSuchKey();
    }
    return;
  }
  FileHandle fd(::open(filePath->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    noSuchKey();
    return;
  }
  auto meta = cache.get(filePath->string(), fd.get(), st);
  if (!meta) {
    sendError(ex, {500, "InternalError", "The object could not be read.", {}});
    return;
  }

  // Conditions, in the order HTTP evaluates them.
  if (const std::string* h = req.header("If-Match"); h && !etagMatches(*h, meta->etag)) {
    sendError(ex, {412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.",
                   {{"Condition", "If-Match"}}});
    return;
  }
  if (const std::string* h = req.header("If-Unmodified-Since"); h && !req.header("If-Match")) {
    auto t = parseTime(*h, "%a, %d %b %Y %H:%M:%S GMT");
    if (t && meta->mtime > *t) {
      sendError(ex, {412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.",
                     {{"Condition", "If-Unmodified-Since"}}});
      return;
    }
  }
  bool notModified = false;
  if (const std::string* h = req.header("If-None-Match")) {
    notModified = etagMatches(*h, meta->etag);
  } else if (const std::string* h2 = req.header("If-Modified-Since")) {
    auto t = parseTime(*h2, "%a, %d %b %Y %H:%M:%S GMT");
    notModified = t && meta->mtime <= *t;
  }

  std::string objectHeaders;
  objectHeaders += "ETag: " + meta->etag + "\r\n";
  objectHeaders += "Last-Modified: " + httpDate(meta->mtime) + "\r\n";
  if (!(haveFault && fault.omitCrc)) {
    objectHeaders += "x-oss-hash-crc64ecma: " + std::to_string(meta->crc) + "\r\n";
  }
  objectHeaders += "x-oss-object-type: Normal\r\nx-oss-storage-class: Standard\r\n";
  objectHeaders += "Accept-Ranges: bytes\r\n";

  if (notModified) {
    record(ex, 304);
    std::string head = "HTTP/1.1 304 Not Modified\r\nServer: AliyunOSS\r\nDate: " + httpDate(nowSeconds()) +
                       "\r\nx-oss-request-id: " + ex.requestId + "\r\n" + objectHeaders + "\r\n";
    ex.conn->send(head);
    return;
  }

  int64_t size = meta->size;
  int status = 200;
  Range range{0, size - 1};
  const std::string* rangeHeader = req.header("Range");
  if (rangeHeader != nullptr && !ex.head && !(haveFault && fault.ignoreRange)) {
    const std::string* behavior = req.header("x-oss-range-behavior");
    bool standard = behavior != nullptr && equalsIgnoreCase(*behavior, "standard");
    Range r;
    RangeVerdict verdict = parseRange(*rangeHeader, size, standard, &r);
    if (verdict == RangeVerdict::Valid) {
      status = 206;
      range = r;
    } else if (standard) {
      sendError(ex, {416, "InvalidRange", "The requested range cannot be satisfied.",
                     {{"RangeRequested", *rangeHeader}, {"ActualObjectSize", std::to_string(size)}}});
      return;
    }
  }
  int64_t length = size == 0 ? 0 : range.last - range.first + 1;

  record(ex, status);
  std::string head = headBlock(ex, status, length);
  head += "Content-Type: application/octet-stream\r\n";
  head += objectHeaders;
  if (status == 206) {
    head += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
            std::to_string(size) + "\r\n";
  }
  head += "\r\n";
  if (ex.head || length == 0) {
    ex.conn->send(head);
    return;
  }

  int64_t dropAt = -1, flipAt = -1, replaceAt = -1, throttle = 0;
  std::string replacement;
  if (haveFault) {
    std::scoped_lock lock(faultMutex);
    auto it = faults.find(ex.key);
    if (it != faults.end()) {
      Fault& f = it->second;
      if (f.dropAfterBytes >= 0 && f.dropCount > 0 && length > f.dropAfterBytes) {
        --f.dropCount;
        dropAt = f.dropAfterBytes;
      }
      if (f.flipByte && f.flipCount != 0) {
        if (f.flipCount > 0) --f.flipCount;
        flipAt = length / 2;
      }
      if (f.replaceAfterBytes >= 0) {
        replaceAt = std::min(f.replaceAfterBytes, length);
        replacement = std::move(f.replacement);
        f.replaceAfterBytes = -1;
        f.replacement.clear();
      }
      throttle = f.throttleBytesPerSecond;
    }
  }
  if (!ex.conn->send(head, /*more=*/true)) {
    ex.conn->closeAfterResponse();
    return;
  }
  if (!sendBody(ex, fd.get(), *filePath, range.first, length, dropAt, flipAt, replaceAt, replacement, throttle)) {
    ex.conn->closeAfterResponse();
  }
}

bool Emulator::Impl::sendBody(Exchange& ex, int fd, const fs::path& path, int64_t offset, int64_t length,
                              int64_t dropAt, int64_t flipAt, int64_t replaceAt,
                              const std::string& replacement, int64_t throttle) {
  HttpConnection& conn = *ex.conn;
  int64_t end = dropAt >= 0 ? std::min(dropAt, length) : length;
  int64_t chunk = throttle > 0 ? std::clamp<int64_t>(throttle / 20, 1, 256 * 1024) : length;
  auto started = std::chrono::steady_clock::now();
  int64_t sent = 0;
  bool replaced = replaceAt < 0;
  while (sent < end) {
    if (!replaced && sent >= replaceAt) {
      replaceObject(path, replacement);
      replaced = true;
    }
    if (sent == flipAt) {
      char byte = 0;
      if (::pread(fd, &byte, 1, offset + sent) != 1) return false;
      byte = static_cast<char>(byte ^ 0x5A);
      if (!conn.send(std::string_view(&byte, 1))) return false;
      ++sent;
      continue;
    }
    int64_t stop = std::min(end, sent + chunk);
    if (flipAt > sent) stop = std::min(stop, flipAt);
    if (!replaced) stop = std::min(stop, replaceAt);
    if (!conn.sendFile(fd, offset + sent, stop - sent)) return false;
    sent = stop;
    if (throttle > 0) {
      auto due = started + std::chrono::nanoseconds(static_cast<int64_t>(
                               static_cast<double>(sent) * 1e9 / static_cast<double>(throttle)));
      auto now = std::chrono::steady_clock::now();
      if (due > now && !conn.pause(due - now)) return false;
    }
  }
  if (!replaced) replaceObject(path, replacement);
  // A dropped response ends the connection mid-body, as a network fault would.
  return dropAt < 0;
}

void Emulator::Impl::replaceObject(const fs::path& path, const std::string& content) {
  struct stat st{};
  if (writeAtomically(path, content, &st)) cache.put(path.string(), st, varnok::oss::crc64(0, content));
}

void Emulator::Impl::warmUpAll() {
  std::error_code ec;
  for (fs::directory_iterator b(root, ec); !ec && b != fs::directory_iterator(); b.increment(ec)) {
    std::error_code dirEc;
    if (!b->is_directory(dirEc)) continue;
    for (const auto& key : collectKeys(b->path(), "")) {
      if (warmStop.load()) return;
      auto p = keyPath(b->path(), key);
      if (!p) continue;
      FileHandle fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st{};
      if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)cache.get(p->string(), fd.get(), st, &warmStop);
      }
    }
  }
}

// ---------------------------------------------------------------- public API

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Emulator::~Emulator() { stop(); }

bool Emulator::start() {
  if (impl_->running) return true;
  if (!isLoopbackHost(impl_->options.host)) {
    impl_->lastError = "refusing to listen on " + impl_->options.host + ": only loopback addresses are allowed";
    return false;
  }
  std::error_code ec;
  if (impl_->options.rootDir.empty() || !fs::is_directory(impl_->root, ec)) {
    impl_->lastError = "root folder " + impl_->options.rootDir + " does not exist";
    return false;
  }
  if (!impl_->server.start(impl_->options.host, impl_->options.port, &impl_->lastError)) return false;
  impl_->running = true;
  if (impl_->options.warmUp) {
    impl_->warmStop = false;
    impl_->warmThread = std::jthread([this] { impl_->warmUpAll(); });
  }
  return true;
}

void Emulator::stop() {
  impl_->warmStop = true;
  if (impl_->warmThread.joinable()) impl_->warmThread.join();
  impl_->server.stop();
  impl_->running = false;
}

std::string Emulator::lastError() const { return impl_->lastError; }

int Emulator::port() const { return impl_->server.port(); }

std::string Emulator::endpoint() const {
  const std::string& host = impl_->options.host;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port());
  return host + ":" + std::to_string(port());
}

std::string Emulator::objectPath(const std::string& bucket, const std::string& key) const {
  if (!validBucketName(bucket)) return "";
  auto p = keyPath(impl_->root / bucket, key);
  return p ? p->string() : "";
}

bool Emulator::putObject(const std::string& bucket, const std::string& key, const std::string& content) {
  std::string path = objectPath(bucket, key);
  if (path.empty()) return false;
  struct stat st{};
  if (!writeAtomically(path, content, &st)) return false;
  impl_->cache.put(path, st, varnok::oss::crc64(0, content));
  return true;
}

void Emulator::setFault(const Fault& fault) {
  std::scoped_lock lock(impl_->faultMutex);
  impl_->faults[fault.key] = fault;
}

void Emulator::clearFaults() {
  std::scoped_lock lock(impl_->faultMutex);
  impl_->faults.clear();
  impl_->failPage = 0;
  impl_->failPageCount = -1;
}

void Emulator::failListingPage(int page, int count) {
  std::scoped_lock lock(impl_->faultMutex);
  impl_->failPage = page;
  impl_->failPageCount = count;
}

std::vector<LoggedRequest> Emulator::requests() const {
  std::scoped_lock lock(impl_->logMutex);
  return impl_->log;
}

void Emulator::clearRequests() {
  std::scoped_lock lock(impl_->logMutex);
  impl_->log.clear();
}

}  // namespace oss_emulator

#include "oss_emulator/emulator.h"

#include <algorithm>
#include <random>

#include "oss/crc64.h"
#include "oss/signer.h"
#include "oss_emulator/emulator_internal.h"

namespace oss_emulator {

namespace {

bool isIpLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return net::isIpv4Literal(std::string(host));
}

// "a=b&c" → decoded pairs. In a query "+" stands for a blank.
Headers parseQuery(std::string_view raw) {
  Headers out;
  size_t start = 0;
  // A trailing "&" leaves start equal to raw.size(), which is still a valid position for substr
  // and gives an empty part that is skipped.
  while (start <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == raw.npos ? raw.npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // Without "=" the whole part is the name and the value is empty; only the first "=" splits,
      // so "a=b=c" gives "a" and "b=c".
      std::string name(part.substr(0, eq));
      std::string value(eq == part.npos ? std::string_view() : part.substr(eq + 1));
      // Must come before percent-decoding, or an encoded plus would turn into a blank too:
      // "a%2Bb+c" has to become "a+b c".
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      out.emplace_back(varnok::oss::percentDecode(name), varnok::oss::percentDecode(value));
    }
    if (amp == raw.npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- request routing

Emulator::Impl::Impl(EmulatorOptions o)
    : options(std::move(o)),
      root(pathFromUtf8(options.rootDir)),
      server([this](const HttpRequest& req, HttpConnection& conn) { handle(req, conn); }) {
  std::random_device rd;
  requestIdSeed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// The Exchange points at req and conn without owning them, so it must not outlive this call.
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
  // Decoded after the query is cut off, so "%3F" stays part of the key, but before the bucket is
  // split off, so "/b%2Fk" names key "k" in bucket "b".
  std::string path = varnok::oss::percentDecode(rawPath);

  // Virtual-hosted style names the bucket in the first label of the host;
  // path style (IP literals and plain "localhost") names it in the path.
  std::string host = req.header("Host") ? *req.header("Host") : "";
  // The colons inside an IPv6 literal are not a port separator: "[::1]:9000" becomes "[::1]".
  // Without a closing bracket, npos + 1 wraps to 0 and leaves the host empty, which means path
  // style.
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
    // For "/photos/a/b.jpg" slash is 7, so the bucket is the 6 characters "photos" and the key is
    // "a/b.jpg".
    ex.bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    ex.key = slash == std::string::npos ? "" : path.substr(slash + 1);
  }
  ex.entry.bucket = ex.bucket;
  ex.entry.key = ex.key;

  // Comes before the method and existence checks, so a caller that fails authorisation does not
  // learn whether a bucket exists.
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
  // Must precede the join with root, so that a name such as ".." never becomes part of a path.
  if (!validBucketName(ex.bucket)) {
    sendError(ex, {400, "InvalidBucketName", "The specified bucket is not valid.", {{"BucketName", ex.bucket}}});
    return;
  }
  fs::path bucketDir = root / ex.bucket;
  std::error_code ec;
  // With the error code passed in, a failed lookup returns false instead of throwing and is
  // answered as a missing bucket.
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

// ---------------------------------------------------------------- public API

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The warm-up thread and the server's handler both use Impl, so they have to end before it is
// destroyed.
Emulator::~Emulator() { stop(); }

bool Emulator::start() {
  if (impl_->running) return true;
  if (!net::isLoopbackHost(impl_->options.host)) {
    impl_->lastError = "refusing to listen on " + impl_->options.host + ": only loopback addresses are allowed";
    return false;
  }
  std::error_code ec;
  if (impl_->options.rootDir.empty() || !fs::is_directory(impl_->root, ec)) {
    impl_->lastError = "root folder " + impl_->options.rootDir + " does not exist";
    return false;
  }
  if (!impl_->options.accessLogPath.empty() && !impl_->accessLog) {
    auto log = std::make_unique<os::File>(os::openForAppending(pathFromUtf8(impl_->options.accessLogPath)));
    if (!log->valid()) {
      impl_->lastError = "cannot open access log " + impl_->options.accessLogPath + ": " + os::lastErrorText();
      return false;
    }
    std::scoped_lock lock(impl_->logMutex);
    impl_->accessLog = std::move(log);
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
  // Closed, so that the file can be read, moved or removed once stopped (a
  // file held open cannot be removed on Windows); start() opens it again.
  std::scoped_lock lock(impl_->logMutex);
  impl_->accessLog.reset();
}

std::string Emulator::lastError() const { return impl_->lastError; }

int Emulator::port() const { return impl_->server.port(); }

// An IPv6 host needs brackets to set its colons apart from the port: "::1" gives "[::1]:<port>".
std::string Emulator::endpoint() const {
  const std::string& host = impl_->options.host;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port());
  return host + ":" + std::to_string(port());
}

std::string Emulator::objectPath(const std::string& bucket, const std::string& key) const {
  if (!validBucketName(bucket)) return "";
  auto p = keyPath(impl_->root / bucket, key);
  if (!p) return "";
  const std::u8string text = p->u8string();  // with the system's separators
  return std::string(text.begin(), text.end());
}

bool Emulator::putObject(const std::string& bucket, const std::string& key, const std::string& content) {
  if (!validBucketName(bucket)) return false;
  auto path = keyPath(impl_->root / bucket, key);
  if (!path) return false;
  os::FileStat st;
  if (!writeAtomically(*path, content, &st)) return false;
  impl_->cache.put(utf8Path(*path), st, varnok::oss::crc64(0, content));
  impl_->keyLists.invalidate();
  return true;
}

void Emulator::setStorageClass(const std::string& bucket, const std::string& key,
                               const std::string& storageClass, bool restored) {
  std::scoped_lock lock(impl_->classMutex);
  if (storageClass == "Standard") {
    impl_->storageClasses.erase({bucket, key});
  } else {
    impl_->storageClasses[{bucket, key}] = Impl::StorageState{storageClass, restored};
  }
}

Emulator::Impl::StorageState Emulator::Impl::storageOf(const std::string& bucket,
                                                       const std::string& key) const {
  std::scoped_lock lock(classMutex);
  auto it = storageClasses.find({bucket, key});
  return it != storageClasses.end() ? it->second : StorageState{"Standard", false};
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
  impl_->slowDownCount = 0;
  impl_->listingOverrides.clear();
}

void Emulator::slowDownListings(int count) {
  std::scoped_lock lock(impl_->faultMutex);
  impl_->slowDownCount = count;
}

void Emulator::failListingPage(int page, int count) {
  std::scoped_lock lock(impl_->faultMutex);
  impl_->failPage = page;
  impl_->failPageCount = count;
}

void Emulator::setListingOverride(const std::string& bucket, const std::string& prefix,
                                  std::vector<std::string> xmlPages) {
  std::scoped_lock lock(impl_->faultMutex);
  // An empty vector is erased, not stored, so a stored override has at least one page.
  if (xmlPages.empty()) {
    impl_->listingOverrides.erase({bucket, prefix});
  } else {
    impl_->listingOverrides[{bucket, prefix}] = std::move(xmlPages);
  }
}

std::vector<LoggedRequest> Emulator::requests() const {
  std::scoped_lock lock(impl_->logMutex);
  return impl_->log;
}

// Empties only the list in memory; lines already in the access log file stay.
void Emulator::clearRequests() {
  std::scoped_lock lock(impl_->logMutex);
  impl_->log.clear();
}

}  // namespace oss_emulator

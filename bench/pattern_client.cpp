// The simplest client with the program's request pattern, as a yardstick for
// the benchmark: one HEAD, then ranges of 30 MiB fetched by 3 workers over
// kept-alive plain-HTTP connections, each body written with pwrite from a
// 1 MiB buffer into "<output>.temp", CRC-64 per range combined into the
// object's CRC, checked against --expect-crc, optionally one fdatasync, then a
// rename onto the output. No retries, no resume, no TLS: any fault ends it
// with status 1.
//
// Usage: pattern_client [--fdatasync] [--expect-crc N] [--part-mib N]
//                       [--workers N] http://HOST:PORT/PATH OUTPUT
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oss/crc64.h"

namespace {

constexpr size_t kWriteBuffer = size_t{1} << 20;  // bytes per pwrite

struct Url {
  std::string host;
  std::string port;
  std::string path;
};

std::optional<Url> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(0, slash);
  size_t colon = authority.rfind(':');
  Url out;
  // Without a colon the count is npos, so substr takes the whole authority as the host.
  out.host = std::string(authority.substr(0, colon));
  out.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  out.path = std::string(url.substr(slash));
  return out;
}

// Takes decimal digits only and demands that they fill the text: "", "-1", "12a" and a number
// above 64 bits all give nothing.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Folds ASCII letters only, whatever the locale; HTTP header names compare without regard to case.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

struct Response {
  int status = 0;
  // Stays empty when the header is absent or not a plain number, which run and fetchPart both
  // treat as a failure.
  std::optional<uint64_t> contentLength;
  std::string etag;
  std::optional<uint64_t> crc;  // x-oss-hash-crc64ecma, when the server sends it
};

// One kept-alive HTTP/1.1 connection. Bytes read past the headers stay in
// pending_ and are handed out first by readBody.
class Connection {
 public:
  Connection() = default;
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const Url& url, std::string* err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0) {
      *err = std::string("resolve: ") + ::gai_strerror(rc);
      return false;
    }
    // Tries the resolved addresses in order and stops at the first that connects; a socket that
    // fails is closed before the next is tried.
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
      *err = "connect: " + std::string(std::strerror(errno));
      return false;
    }
    // Small requests go out at once instead of waiting for the peer's acknowledgement. A failure
    // here costs only speed, so the result is not tested.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // One call may take only part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed connection into an error return; without it SIGPIPE would end the process.
  bool send(const std::string& request, std::string* err) {
    size_t done = 0;
    while (done < request.size()) {
      ssize_t n = ::send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *err = "send: " + std::string(std::strerror(errno));
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads the status line and headers of one response.
  bool readHead(Response* out, std::string* err) {
    size_t end;
    // Bytes already in pending_ are searched before the socket is read. The limit is tested before
    // each read of at most 16 KiB, so pending_ can grow to 80 KiB at most.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > 64 * 1024) {
        *err = "response headers too long";
        return false;
      }
      char chunk[16 * 1024];
      ssize_t n = recvSome(chunk, sizeof chunk, err);
      if (n <= 0) return false;
      pending_.append(chunk, static_cast<size_t>(n));
    }
    // A view into pending_: what the caller needs must be copied out before the erase at the end
    // of this method.
    std::string_view head(pending_.data(), end);
    *out = Response{};
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // Twelve characters reach just to the end of the status code: in "HTTP/1.1 206" it stands at
    // offsets 9 to 11. A code that is not a number becomes 0, which the callers refuse.
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) {
      *err = "bad status line";
      return false;
    }
    out->status = static_cast<int>(parseUnsigned(statusLine.substr(9, 3)).value_or(0));
    // lineEnd marks the break before the line to be read. The last header has no break after it
    // inside head, so find gives npos, the line runs to the end and the loop stops after it.
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line =
          head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      // When a header is repeated, the last one counts.
      if (equalsIgnoreCase(name, "content-length")) out->contentLength = parseUnsigned(value);
      if (equalsIgnoreCase(name, "etag")) out->etag = std::string(value);
      if (equalsIgnoreCase(name, "x-oss-hash-crc64ecma")) out->crc = parseUnsigned(value);
    }
    // Drops the headers and their four closing bytes; what is left is the start of the body, which
    // readBody hands out first.
    pending_.erase(0, end + 4);
    return true;
  }

  // Reads up to `size` body bytes into `buf`; 0 bytes means the peer closed.
  ssize_t readBody(char* buf, size_t size, std::string* err) {
    // May return fewer bytes than asked for, even when more are waiting on the socket; the caller
    // loops until it has enough.
    if (!pending_.empty()) {
      size_t n = std::min(size, pending_.size());
      std::memcpy(buf, pending_.data(), n);
      pending_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    return recvSome(buf, size, err);
  }

 private:
  // Sets *err for a closed connection as well as for a failure, so callers can treat every result
  // of 0 or less alike.
  ssize_t recvSome(char* buf, size_t size, std::string* err) {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *err = "recv: " + std::string(std::strerror(errno));
      if (n == 0) *err = "connection closed early";
      return n;
    }
  }

  int fd_ = -1;
  std::string pending_;
};

struct Options {
  bool fdatasync = false;
  std::optional<uint64_t> expectCrc;
  uint64_t partSize = 30ULL << 20;  // bytes
  int workers = 3;
  std::string url;
  std::string output;
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves i on to the option's value, so the main loop does not take it for an argument of its
    // own.
    auto number = [&]() -> std::optional<uint64_t> {
      if (i + 1 >= argc) return std::nullopt;
      return parseUnsigned(argv[++i]);
    };
    if (arg == "--fdatasync") {
      o.fdatasync = true;
    } else if (arg == "--expect-crc") {
      // Tests whether a number was given, not whether it is nonzero: an expected CRC of 0 is
      // valid.
      if (!(o.expectCrc = number())) return std::nullopt;
    } else if (arg == "--part-mib") {
      auto v = number();
      if (!v || *v == 0) return std::nullopt;
      o.partSize = *v << 20;
    } else if (arg == "--workers") {
      auto v = number();
      if (!v || *v == 0 || *v > 64) return std::nullopt;
      o.workers = static_cast<int>(*v);
    } else {
      // An unknown option lands here too and is refused by the count below: "--foo URL OUTPUT"
      // makes three.
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return std::nullopt;
  o.url = std::string(positional[0]);
  o.output = std::string(positional[1]);
  return o;
}

// Shared by the workers: which range comes next, each range's CRC, the first error.
struct Job {
  // Points into run's own variable, which outlives the workers because run joins them before it
  // returns.
  const Url* url = nullptr;
  std::string etag;
  uint64_t size = 0;      // bytes
  uint64_t partSize = 0;  // bytes
  int fd = -1;
  // Each increment hands out one number, so no two workers fetch the same part.
  std::atomic<uint64_t> nextPart{0};
  std::vector<uint64_t> partCrcs;  // each slot written by the one worker that took the part
  std::mutex errorMutex;
  std::string error;  // guarded by errorMutex
  std::atomic<bool> failed{false};

  // Keeps the first message and drops later ones. Workers see the flag between parts; run reads
  // the text only after they have all been joined.
  void fail(const std::string& message) {
    std::scoped_lock lock(errorMutex);
    if (error.empty()) error = message;
    failed = true;
  }
};

// Fetches one range, writes it at its own offset and stores its CRC only once the whole range is
// on file. After a false return the connection may stand in the middle of a body, so the worker
// gives it up.
bool fetchPart(Job& job, Connection& conn, uint64_t part, std::vector<char>& buffer,
               std::string* err) {
  uint64_t first = part * job.partSize;
  // The last part may be shorter: with 70 MiB in parts of 30 MiB, part 2 starts at 60 MiB and has
  // 10 MiB. The Range header names its last byte inclusively, hence the minus 1 below.
  uint64_t length = std::min(job.partSize, job.size - first);
  std::string request = "GET " + job.url->path + " HTTP/1.1\r\nHost: " + job.url->host + ":" +
                        job.url->port + "\r\nRange: bytes=" + std::to_string(first) + "-" +
                        std::to_string(first + length - 1) + "\r\n";
  // Has the server refuse the range if the object has changed since the HEAD, so that parts of two
  // versions are not mixed in one file.
  if (!job.etag.empty()) request += "If-Match: " + job.etag + "\r\n";
  request += "\r\n";
  Response response;
  if (!conn.send(request, err) || !conn.readHead(&response, err)) return false;
  // A 200 would carry the whole object, which must not be written at this range's offset. A
  // missing Content-Length compares unequal to any length and fails here too.
  if (response.status != 206 || response.contentLength != length) {
    *err = "range " + std::to_string(part) + ": status " + std::to_string(response.status);
    return false;
  }
  uint64_t crc = 0;
  uint64_t received = 0;
  while (received < length) {
    // Fill the whole buffer (or the rest of the part) before one pwrite.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - received));
    size_t filled = 0;
    while (filled < want) {
      ssize_t n = conn.readBody(buffer.data() + filled, want - filled, err);
      if (n <= 0) return false;
      filled += static_cast<size_t>(n);
    }
    // Continues from the CRC of the part's earlier buffers, so the buffers must pass through in
    // order.
    crc = varnok::oss::crc64(crc, buffer.data(), filled);
    size_t written = 0;
    while (written < filled) {
      // pwrite takes an absolute offset and leaves the shared file position alone, so the workers
      // can use one descriptor without a lock.
      ssize_t n = ::pwrite(job.fd, buffer.data() + written, filled - written,
                           static_cast<off_t>(first + received + written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *err = "pwrite: " + std::string(std::strerror(errno));
        return false;
      }
      written += static_cast<size_t>(n);
    }
    received += filled;
  }
  job.partCrcs[part] = crc;
  return true;
}

// The connection and the buffer last for all of this worker's parts, which is what keeps the
// connection alive between requests.
void worker(Job& job) {
  Connection conn;
  std::string err;
  if (!conn.open(*job.url, &err)) {
    job.fail(err);
    return;
  }
  std::vector<char> buffer(kWriteBuffer);
  uint64_t parts = job.partCrcs.size();
  // The counter runs past the last part, once for each worker that finds nothing left. A failure
  // elsewhere stops this worker before its next part, not in the middle of one.
  for (uint64_t part = job.nextPart++; part < parts && !job.failed; part = job.nextPart++) {
    if (!fetchPart(job, conn, part, buffer, &err)) {
      job.fail(err);
      return;
    }
  }
}

int run(const Options& options) {
  std::optional<Url> url = parseUrl(options.url);
  if (!url) {
    std::fprintf(stderr, "pattern_client: only http://HOST[:PORT]/PATH is supported\n");
    return 2;
  }
  std::string err;
  Connection head;
  Response meta;
  if (!head.open(*url, &err) ||
      !head.send(
          "HEAD " + url->path + " HTTP/1.1\r\nHost: " + url->host + ":" + url->port + "\r\n\r\n",
          &err) ||
      !head.readHead(&meta, &err)) {
    std::fprintf(stderr, "pattern_client: HEAD: %s\n", err.c_str());
    return 1;
  }
  if (meta.status != 200 || !meta.contentLength) {
    std::fprintf(stderr, "pattern_client: HEAD: status %d\n", meta.status);
    return 1;
  }

  Job job;
  job.url = &*url;
  job.etag = meta.etag;
  job.size = *meta.contentLength;
  job.partSize = options.partSize;
  // Rounds up: 70 MiB in parts of 30 MiB gives 3. An empty object gives no parts, so the workers
  // request nothing and the CRC stays 0.
  job.partCrcs.assign((job.size + job.partSize - 1) / job.partSize, 0);
  std::string temp = options.output + ".temp";
  job.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Gives the file its full length first, so the parts can land in any order.
  if (job.fd < 0 || ::ftruncate(job.fd, static_cast<off_t>(job.size)) != 0) {
    std::fprintf(stderr, "pattern_client: %s: %s\n", temp.c_str(), std::strerror(errno));
    return 1;
  }
  {
    // The destructor of each jthread joins it, so the end of this block waits for all workers;
    // after it, job can be read without the lock.
    std::vector<std::jthread> workers;
    for (int i = 0; i < options.workers; ++i) workers.emplace_back([&job] { worker(job); });
  }
  if (job.failed) {
    std::fprintf(stderr, "pattern_client: %s\n", job.error.c_str());
    return 1;
  }

  // Combining must follow the order of the object, not the order in which parts finished, and
  // needs each part's true length, the short last one included.
  uint64_t crc = 0;
  for (size_t i = 0; i < job.partCrcs.size(); ++i) {
    uint64_t length = std::min(job.partSize, job.size - i * job.partSize);
    crc = varnok::oss::crc64Combine(crc, job.partCrcs[i], length);
  }
  // The command line takes precedence over the server's header; with neither, the CRC is printed
  // but not compared.
  std::optional<uint64_t> want = options.expectCrc ? options.expectCrc : meta.crc;
  if (want && *want != crc) {
    std::fprintf(stderr, "pattern_client: CRC-64 %llu, expected %llu\n",
                 static_cast<unsigned long long>(crc), static_cast<unsigned long long>(*want));
    return 1;
  }
  // Comes before the rename, so the data is on the disk before the output name points to it.
  if (options.fdatasync && ::fdatasync(job.fd) != 0) {
    std::fprintf(stderr, "pattern_client: fdatasync: %s\n", std::strerror(errno));
    return 1;
  }
  // The rename replaces an existing output in one step. An earlier failure leaves that output as
  // it was and the ".temp" file in place.
  if (::close(job.fd) != 0 || ::rename(temp.c_str(), options.output.c_str()) != 0) {
    std::fprintf(stderr, "pattern_client: %s: %s\n", options.output.c_str(), std::strerror(errno));
    return 1;
  }
  // Printed in decimal, the form that --expect-crc reads.
  std::printf("%llu\n", static_cast<unsigned long long>(crc));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parseArgs(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "Usage: pattern_client [--fdatasync] [--expect-crc N] [--part-mib N] [--workers N] "
        "http://HOST:PORT/PATH OUTPUT\n");
    return 2;
  }
  return run(*options);
}

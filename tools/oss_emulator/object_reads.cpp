// Object reads: HEAD and GET of one object with ranges and conditions, and
// the faults that shape their answers and bodies.
#include "oss_emulator/emulator_internal.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/crypto.h"

namespace oss_emulator {

namespace {

// Answers a read of one object in a fixed sequence: injected error or delay, file lookup,
// conditions, headers, range, then the body. serveObject decides everything that can still become
// an error before it sends the head, because afterwards the one way left to signal failure is to
// close the connection. Faults live in a map shared by concurrent requests and guarded by
// faultMutex; serveObject copies an entry at the start and takes the body faults from the live
// entry just before the body. sendBody then streams the file in pieces cut at the offsets where a
// fault must act.
struct Range {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
};

// Invalid covers syntax that is not supported and bounds that contradict each other; Unsatisfiable
// is a well-formed range that selects no byte of the object.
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
  // Suffix form, the last n bytes: for size 1000, "bytes=-300" gives 700-999. "bytes=-2000" gives
  // 0-999 under standard behaviour and is Invalid otherwise.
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
  // Tested before the end is looked at, so for size 1000 "bytes=1000-1200" is Unsatisfiable in
  // both modes, while "bytes=900-1500" becomes 900-999 or Invalid depending on the mode.
  if (*first >= size) return RangeVerdict::Unsatisfiable;
  if (last && *last >= size) {
    if (!standard) return RangeVerdict::Invalid;
    last = size - 1;
  }
  out->first = *first;
  out->last = last ? *last : size - 1;
  return RangeVerdict::Valid;
}

// Base64 of the MD5 of the whole file, as Content-MD5 gives it; nullopt when
// the file cannot be read.
std::optional<std::string> contentMd5Of(os::NativeFile file, int64_t size) {
  varnok::platform::Md5 md5;
  std::vector<char> buffer(1 << 16);
  for (int64_t at = 0; at < size;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(buffer.size())));
    const int64_t got = os::readAt(file, buffer.data(), want, at);
    // Zero here means the file ended before the size taken earlier, so a digest of the shorter
    // content is not passed off as the object's.
    if (got <= 0) return std::nullopt;
    md5.update(buffer.data(), static_cast<size_t>(got));
    at += got;
  }
  return base64Encode(md5.finish(), false);
}

// Tests a comma-separated If-Match or If-None-Match value. The etag passed in includes its quotes,
// so a bare item matches when it is exactly two characters shorter and equals the part between
// them. A weak tag such as W/"..." does not match.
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

}  // namespace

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
      // An injected error replaces the whole answer, so neither the delay below nor the file
      // lookup happens. The entry is copied before the unlock because another request may change
      // it while this one is sending.
      if (it->second.errorStatus > 0 && it->second.errorCount > 0) {
        --it->second.errorCount;
        const Fault shape = it->second;
        lock.unlock();
        sendError(ex, {shape.errorStatus, codeForStatus(shape.errorStatus), "Injected error.", {}}, &shape);
        return;
      }
      fault = it->second;
      haveFault = true;
    }
  }
  // The sleep uses the copy and runs after the lock is released, so a delayed key does not hold up
  // requests for other keys.
  if (haveFault && fault.answerDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.answerDelayMs));
  }

  auto noSuchKey = [&] {
    sendError(ex, {404, "NoSuchKey", "The specified key does not exist.", {{"Key", ex.key}}});
  };
  // keyPath gives nullopt both for a key that is too long and for one no file can be named after;
  // just the first is a 400, the second looks like a missing object.
  auto filePath = keyPath(bucketDir, ex.key);
  if (!filePath) {
    if (ex.key.size() > kMaxKeyBytes) {
      sendError(ex, {400, "InvalidObjectName", "The specified object name is not valid.", {{"Key", ex.key}}});
    } else {
      noSuchKey();
    }
    return;
  }
  os::File file(os::openForReading(*filePath));
  os::FileStat st;
  if (!file.valid() || !os::statFile(file.get(), &st) || !st.regular) {
    noSuchKey();
    return;
  }
  // May read the whole file to compute its checksum if the cache has no entry for this version, so
  // the first read of a large object can take a while before its head is sent.
  auto meta = cache.get(utf8Path(*filePath), file.get(), st);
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
  // Ignored when If-Match is present, and also when the date does not parse. The object passes if
  // its time in whole seconds equals the given one.
  if (const std::string* h = req.header("If-Unmodified-Since"); h && !req.header("If-Match")) {
    auto t = parseTime(*h, "%a, %d %b %Y %H:%M:%S GMT");
    if (t && meta->mtime > *t) {
      sendError(ex, {412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.",
                     {{"Condition", "If-Unmodified-Since"}}});
      return;
    }
  }
  // If-None-Match takes precedence: when it is present, If-Modified-Since is not consulted even if
  // no tag matched.
  bool notModified = false;
  if (const std::string* h = req.header("If-None-Match")) {
    notModified = etagMatches(*h, meta->etag);
  } else if (const std::string* h2 = req.header("If-Modified-Since")) {
    auto t = parseTime(*h2, "%a, %d %b %Y %H:%M:%S GMT");
    notModified = t && meta->mtime <= *t;
  }

  // Collected once for both the 304 and the 200 or 206 answers, so the two describe the object
  // alike.
  std::string objectHeaders;
  objectHeaders += "ETag: " + meta->etag + "\r\n";
  objectHeaders += "Last-Modified: " + httpDate(meta->mtime) + "\r\n";
  if (!(haveFault && fault.omitCrc)) {
    std::string crc = haveFault && fault.crcHeaderOverride ? *fault.crcHeaderOverride : std::to_string(meta->crc);
    objectHeaders += "x-oss-hash-crc64ecma: " + crc + "\r\n";
  }
  const StorageState storage = storageOf(ex.bucket, ex.key);
  const bool frozen = (storage.storageClass == "Archive" || storage.storageClass == "ColdArchive" ||
                       storage.storageClass == "DeepColdArchive") &&
                      !storage.restored;
  // An archived object that is not restored refuses GET but still answers HEAD, so a client can
  // read the storage class and see why.
  if (frozen && !ex.head) {
    sendError(ex, {403, "InvalidObjectState", "The operation is not valid for the object's state",
                   {{"Key", ex.key}}});
    return;
  }
  // The override wins and costs no read; a true digest means reading the whole file on this
  // request, since the cache holds no MD5.
  if (haveFault && fault.contentMd5Override) {
    objectHeaders += "Content-MD5: " + *fault.contentMd5Override + "\r\n";
  } else if (haveFault && fault.sendContentMd5) {
    auto md5 = contentMd5Of(file.get(), meta->size);
    if (!md5) {
      sendError(ex, {500, "InternalError", "The object could not be read.", {}});
      return;
    }
    objectHeaders += "Content-MD5: " + *md5 + "\r\n";
  }
  objectHeaders += "x-oss-object-type: Normal\r\nx-oss-storage-class: " + storage.storageClass + "\r\n";
  if (storage.restored) {
    objectHeaders += "x-oss-restore: ongoing-request=\"false\", expiry-date=\"" +
                     httpDate(nowSeconds() + 86400) + "\"\r\n";
  }
  objectHeaders += "Accept-Ranges: bytes\r\n";
  if (haveFault) objectHeaders += faultHeaders(fault);

  // Decided after the archive check, so a conditional GET of a frozen object gets the 403. The
  // head is put together by hand, with no length and no body.
  if (notModified) {
    record(ex, 304);
    std::string head = "HTTP/1.1 304 Not Modified\r\nServer: AliyunOSS\r\nDate: " + httpDate(nowSeconds()) +
                       "\r\nx-oss-request-id: " + ex.requestId + "\r\n" + objectHeaders + "\r\n";
    ex.conn->send(head);
    return;
  }

  int64_t size = meta->size;
  int status = 200;
  // For an empty object last is -1, which is why length below is set to 0 separately instead of
  // being derived from the range.
  Range range{0, size - 1};
  const std::string* rangeHeader = req.header("Range");
  if (rangeHeader != nullptr && !ex.head && !(haveFault && fault.ignoreRange)) {
    const std::string* behavior = req.header("x-oss-range-behavior");
    bool standard = behavior != nullptr && equalsIgnoreCase(*behavior, "standard");
    Range r;
    RangeVerdict verdict = parseRange(*rangeHeader, size, standard, &r);
    // Under standard behaviour both kinds of bad range give 416. Otherwise the header is dropped
    // and the whole object goes out with status 200.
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
  // Cuts the length but not the range: for bytes 0-99 shortened by 10, headBlock gets 90 while
  // Content-Range still says 0-99.
  if (status == 206 && haveFault && fault.shortenRangedBodyBy > 0) {
    length = std::max<int64_t>(length - fault.shortenRangedBodyBy, 0);
  }

  record(ex, status);
  std::string head = headBlock(ex, status, length);
  head += "Content-Type: application/octet-stream\r\n";
  head += objectHeaders;
  if (status == 206) {
    const int64_t stated = size + (haveFault ? fault.overstateRangeTotalBy : 0);
    head += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
            std::to_string(stated) + "\r\n";
  }
  head += "\r\n";
  if (ex.head || length == 0) {
    ex.conn->send(head);
    return;
  }

  // Body faults are claimed from the live entry only here, so a HEAD, a 304, an error or an empty
  // body does not use up their counts. A value of -1 for an offset means that the fault is off.
  int64_t dropAt = -1, flipAt = -1, replaceAt = -1, throttle = 0, throttleFrom = 0;
  std::string replacement;
  if (haveFault) {
    std::scoped_lock lock(faultMutex);
    auto it = faults.find(ex.key);
    if (it != faults.end()) {
      Fault& f = it->second;
      // The count is spent just when the cut falls inside the body: with dropAfterBytes 100, a
      // 100-byte body goes out whole and a 101-byte one ends after 100.
      if (f.dropAfterBytes >= 0 && f.dropCount > 0 && length > f.dropAfterBytes) {
        --f.dropCount;
        dropAt = f.dropAfterBytes;
      }
      // A negative flipCount means no limit and is not counted down; zero means no more flips.
      // throttleCount below works the same way.
      if (f.flipByte && f.flipCount != 0) {
        if (f.flipCount > 0) --f.flipCount;
        flipAt = length / 2;
      }
      // Happens once: the content is moved out and the offset reset under the lock, so one request
      // performs the replacement.
      if (f.replaceAfterBytes >= 0) {
        replaceAt = std::min(f.replaceAfterBytes, length);
        replacement = std::move(f.replacement);
        f.replaceAfterBytes = -1;
        f.replacement.clear();
      }
      if (f.throttleBytesPerSecond > 0 && f.throttleCount != 0) {
        if (f.throttleCount > 0) --f.throttleCount;
        throttle = f.throttleBytesPerSecond;
        throttleFrom = f.throttleAfterBytes;
      }
    }
  }
  if (!ex.conn->send(head, /*more=*/true)) {
    ex.conn->closeAfterResponse();
    return;
  }
  // After a body that stopped early the client still waits for the promised bytes, so the
  // connection cannot carry another response.
  if (!sendBody(ex, file.get(), *filePath, range.first, length, dropAt, flipAt, replaceAt, replacement, throttle,
                throttleFrom)) {
    ex.conn->closeAfterResponse();
  }
}

bool Emulator::Impl::sendBody(Exchange& ex, os::NativeFile file, const fs::path& path, int64_t offset, int64_t length,
                              int64_t dropAt, int64_t flipAt, int64_t replaceAt,
                              const std::string& replacement, int64_t throttle, int64_t throttleFrom) {
  HttpConnection& conn = *ex.conn;
  int64_t end = dropAt >= 0 ? std::min(dropAt, length) : length;
  // About a twentieth of a second of data per piece: 1,000,000 bytes/s gives 50,000. The lower
  // bound of 1 keeps rates below 20 moving; the upper one caps a piece at 256 KiB.
  const int64_t chunk = throttle > 0 ? std::clamp<int64_t>(throttle / 20, 1, 256 * 1024) : length;
  // The pace counts from the moment the body reaches throttleFrom.
  const bool paced = throttle > 0;
  std::optional<std::chrono::steady_clock::time_point> paceStart;
  int64_t sent = 0;
  int64_t handedOver = 0;  // bytes of the body given to the socket
  // Logged however the body ends: a client killed mid-body shows what it lost.
  struct LogSent {
    // References, so the destructor sees the final count on each return path; handedOver must
    // therefore be declared before logSent.
    Emulator::Impl& impl;
    const Exchange& ex;
    const int64_t& bytes;
    ~LogSent() { impl.logSent(ex, bytes); }
  } logSent{*this, ex, handedOver};
  bool replaced = replaceAt < 0;
  while (sent < end) {
    // Later pieces still come from the handle opened before the swap, while new requests open the
    // path again.
    if (!replaced && sent >= replaceAt) {
      replaceObject(path, replacement);
      replaced = true;
    }
    // XOR with a nonzero value changes the byte whatever it was, 0x41 becoming 0x1B for example.
    // It is sent alone because sendFile passes the file's bytes through as they are.
    if (sent == flipAt) {
      char byte = 0;
      if (os::readAt(file, &byte, 1, offset + sent) != 1) return false;
      byte = static_cast<char>(byte ^ 0x5A);
      if (!conn.send(std::string_view(&byte, 1))) return false;
      ++sent;
      ++handedOver;
      continue;
    }
    const bool crawling = paced && sent >= throttleFrom;
    // Each piece ends at the nearest of the body's end, the pace's chunk and the next fault
    // offset. Those offsets still lie ahead of sent, so every pass makes progress.
    int64_t stop = crawling ? std::min(end, sent + chunk) : end;
    if (paced && !crawling) stop = std::min(stop, throttleFrom);
    if (crawling && !paceStart) paceStart = std::chrono::steady_clock::now();
    if (flipAt > sent) stop = std::min(stop, flipAt);
    if (!replaced) stop = std::min(stop, replaceAt);
    if (!conn.sendFile(file, offset + sent, stop - sent, &handedOver)) return false;
    sent = stop;
    if (crawling) {
      // Due time is measured from paceStart over all paced bytes, so a slow piece is made up for
      // later. At 1000 bytes/s from offset 500, reaching 550 is due 50 ms after the start.
      auto due = *paceStart + std::chrono::nanoseconds(static_cast<int64_t>(
                                  static_cast<double>(sent - std::max<int64_t>(throttleFrom, 0)) * 1e9 /
                                  static_cast<double>(throttle)));
      auto now = std::chrono::steady_clock::now();
      if (due > now && !conn.pause(due - now)) return false;
    }
  }
  // Reached when the offset was not met inside the loop: a replaceAfterBytes of 500 on a 100-byte
  // body is clamped to 100, where the loop has already ended.
  if (!replaced) replaceObject(path, replacement);
  // A dropped response ends the connection mid-body, as a network fault would.
  return dropAt < 0;
}

}  // namespace oss_emulator

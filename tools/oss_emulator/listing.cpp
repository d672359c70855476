// Listings: ListObjectsV2 of a bucket and ListBuckets, with the listing faults.
#include "oss_emulator/emulator_internal.h"

#include <algorithm>

#include "oss/signer.h"

namespace oss_emulator {

namespace {

constexpr int kDefaultMaxKeys = 100;
// A larger max-keys is refused, not lowered to this limit.
constexpr int kMaxMaxKeys = 1000;

// Reverses base64Encode with urlSafe set; "=" counts as a bad character because that form has no
// padding.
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
    // Old bits run out at the top of the unsigned value, which does no harm: only the lowest
    // `bits` bits are still unread.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TQ" the values 19 and 16 make 12 bits; the upper 8 are 77, "M", and 4 filler bits
    // remain.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Six bits left mean a single character after the last full group, which cannot hold a byte.
  if (bits >= 6) return std::nullopt;
  return out;
}

// Returns the first match, case-sensitive; the pointer is valid as long as `query` is unchanged.
const std::string* queryValue(const Headers& query, std::string_view name) {
  for (const auto& [n, v] : query) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Continuation tokens: opaque to clients; they carry the page number (for
// failListingPage) and the last name returned.
std::string makeToken(int page, const std::string& marker) {
  // Page 2 after the name "a/b" is the text "2:a/b" before encoding.
  return base64Encode(std::to_string(page) + ":" + marker, true);
}

std::optional<std::pair<int, std::string>> readToken(std::string_view token) {
  auto raw = base64UrlDecode(token);
  if (!raw) return std::nullopt;
  // The page number has no colon, so the first one ends it and the name may contain more.
  size_t colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto page = parseDecimal(std::string_view(*raw).substr(0, colon));
  // Page 1 is asked for without a token. The upper limit keeps the cast, and the page + 1 of the
  // next token, within int.
  if (!page || *page < 2 || *page > 1000000000) return std::nullopt;
  return std::make_pair(static_cast<int>(*page), raw->substr(colon + 1));
}

}  // namespace

void Emulator::Impl::serveBucketList(Exchange& ex) {
  std::vector<std::string> names;
  std::error_code ec;
  // Uses the calls that report through ec: an unreadable root ends the loop and yields the names
  // found so far, not an exception.
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dirEc;
    std::string name = utf8Path(it->path().filename());
    if (it->is_directory(dirEc) && validBucketName(name)) names.push_back(name);
  }
  // The directory iterator gives no particular order.
  std::sort(names.begin(), names.end());
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult>\n";
  xml += "  <Owner><ID>emulator</ID><DisplayName>emulator</DisplayName></Owner>\n  <Buckets>\n";
  for (const auto& name : names) {
    xml += "    <Bucket><Name>" + name + "</Name><Region>" + xmlEscape(options.region) +
           "</Region><StorageClass>Standard</StorageClass></Bucket>\n";
  }
  xml += "  </Buckets>\n</ListAllMyBucketsResult>\n";
  sendXml(ex, xml);
}

// Arguments are checked before faults, so a refused request uses up no counted fault. Then come
// the injected errors, the verbatim pages and finally the real listing.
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
    // parseDecimal already refuses signs and empty text. 0 is allowed and gives an empty page that
    // is not truncated.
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
    // The value is left empty in the reply; it would be a kilobyte or more of text.
    invalid(prefix.size() >= 1024 ? "prefix" : "start-after", "",
            "Arguments prefix and start-after must be shorter than 1024 bytes.");
    return;
  }
  if (delimiter.size() > 1) {
    invalid("delimiter", delimiter, "Argument delimiter must be a single character.");
    return;
  }
  int page = 1;
  // Names up to and including the marker are skipped. A continuation token replaces start-after
  // with the last name of the page before.
  std::string marker = startAfter;
  const std::string* token = param("continuation-token");
  std::vector<std::string> verbatim;  // the override's pages, if one applies
  {
    std::scoped_lock lock(faultMutex);
    auto it = listingOverrides.find({ex.bucket, prefix});
    // Copied, so the pages can be used after the lock is gone.
    if (it != listingOverrides.end()) verbatim = it->second;
  }
  if (token != nullptr) {
    // With verbatim pages the token is a plain page number: of three pages, "2" and "3" can be
    // asked for.
    if (!verbatim.empty()) {
      auto n = parseDecimal(*token);
      if (n && *n >= 2 && *n <= static_cast<int64_t>(verbatim.size())) page = static_cast<int>(*n);
    } else if (auto parsed = readToken(*token)) {
      page = parsed->first;
      marker = parsed->second;
    }
    // Every token that is good names page 2 or later.
    if (page == 1) {
      invalid("continuation-token", *token, "The continuation token provided is incorrect.");
      return;
    }
  }
  // The fault on the prefix shapes every answer below.
  std::optional<Fault> shape;
  {
    // A unique_lock, so that each branch can release it before sending; a slow client must not
    // block other requests that need faultMutex. A request uses up at most one of the counters, in
    // the order below.
    std::unique_lock lock(faultMutex);
    auto it = faults.find(prefix);
    if (it != faults.end()) shape = it->second;
    if (slowDownCount > 0) {
      --slowDownCount;
      lock.unlock();
      sendError(ex, {503, "SlowDown", "Please reduce your request rate.", {}}, shape ? &*shape : nullptr);
      return;
    }
    // A negative failPageCount fails the page every time. A positive one counts down to 0, which
    // ends the fault: 2 gives two errors, then the page.
    if (failPage > 0 && page == failPage && failPageCount != 0) {
      if (failPageCount > 0) --failPageCount;
      lock.unlock();
      sendError(ex, {500, "InternalError", "We encountered an internal error. Please try again.", {}},
                shape ? &*shape : nullptr);
      return;
    }
    if (shape && shape->errorStatus > 0 && shape->errorCount > 0) {
      // Counts down in the map, since `shape` is only a copy. `it` is valid here: the lock is
      // still held, and `shape` is set only when the prefix was found.
      --it->second.errorCount;
      lock.unlock();
      sendError(ex, {shape->errorStatus, codeForStatus(shape->errorStatus), "Injected error.", {}}, &*shape);
      return;
    }
  }
  const Fault* shaping = shape ? &*shape : nullptr;
  if (!verbatim.empty()) {
    // The token check above keeps page - 1 within the vector.
    sendXml(ex, verbatim[static_cast<size_t>(page - 1)], shaping);
    return;
  }

  // `cached` shares ownership, so the list outlives a write that drops it from the cache
  // meanwhile.
  KeyListCache::Keys cached = keyLists.get(bucketDir, prefix, token == nullptr);
  const std::vector<std::string>& keys = *cached;
  struct Item {
    bool isPrefix;
    std::string name;
  };
  std::vector<Item> items;
  bool truncated = false;
  // With 0 the loop would report a truncated page without items, and the token below would call
  // back() on an empty vector.
  if (maxKeys > 0) {
    // The marker need not exist any more: the search finds the first name after it, relying on the
    // byte order of collectKeys.
    for (auto it = std::upper_bound(keys.begin(), keys.end(), marker); it != keys.end(); ++it) {
      const std::string& key = *it;
      Item item{false, key};
      if (!delimiter.empty()) {
        // Searches behind the prefix only. With prefix "a/" and delimiter "/", the key "a/b/c" is
        // grouped under "a/b/" and "a/x" is listed as a key.
        size_t pos = key.find(delimiter, prefix.size());
        if (pos != std::string::npos) {
          std::string common = key.substr(0, pos + delimiter.size());
          // A prefix returned on an earlier page (it sorts at or before the
          // marker) or just now is not returned again.
          if (common <= marker) continue;
          // Keys with the same beginning are neighbours in the sorted list, so comparing with the
          // last item is enough.
          if (!items.empty() && items.back().isPrefix && items.back().name == common) continue;
          item = Item{true, std::move(common)};
        }
      }
      // Tested only once a further item is at hand, so a page that is exactly full at the end of
      // the list is not truncated: with maxKeys 2, two keys give false and a third gives true.
      if (static_cast<int>(items.size()) == maxKeys) {
        truncated = true;
        break;
      }
      items.push_back(std::move(item));
    }
  }

  // URL encoding comes first, then XML escaping of its result.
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
    // The last item may be a common prefix; as the marker it makes the next page skip the
    // remaining keys below it.
    xml += "  <NextContinuationToken>" + field(makeToken(page + 1, items.back().name)) +
           "</NextContinuationToken>\n";
  }
  bool fetchOwner = param("fetch-owner") && *param("fetch-owner") == "true";
  const std::string bucketPrefix = utf8Path(bucketDir) + "/";
  for (const auto& item : items) {
    if (item.isPrefix) continue;
    auto relative = keyRelativePath(item.name);
    std::optional<ObjectMeta> meta;
    if (relative) {
      // The text keyPath gives, under which the metadata is cached.
      const std::string filePath = bucketPrefix + *relative;
      // A stat is enough for a file whose checksum is known already: opening
      // each of a thousand files per page cost more than the rest of the page.
      const fs::path path = pathFromUtf8(filePath);
      os::FileStat st;
      if (os::statPath(path, &st) && st.regular) meta = cache.known(filePath, st);
      if (!meta) {
        // The file may have changed since the stat by path, so it is examined again through the
        // open handle, which the checksum is read from as well.
        os::File file(os::openForReading(path));
        if (file.valid() && os::statFile(file.get(), &st) && st.regular) {
          meta = cache.get(filePath, file.get(), st);
        }
      }
    }
    if (!meta) continue;  // removed while we listed
    xml += "  <Contents>\n";
    xml += "    <Key>" + field(item.name) + "</Key>\n";
    xml += "    <LastModified>" + isoDate(meta->mtime) + "</LastModified>\n";
    xml += "    <ETag>" + meta->etag + "</ETag>\n";
    xml += "    <Type>Normal</Type>\n";
    xml += "    <Size>" + std::to_string(meta->size) + "</Size>\n";
    xml += "    <StorageClass>" + xmlEscape(storageOf(ex.bucket, item.name).storageClass) +
           "</StorageClass>\n";
    if (fetchOwner) xml += "    <Owner><ID>emulator</ID><DisplayName>emulator</DisplayName></Owner>\n";
    xml += "  </Contents>\n";
  }
  // `items` mixes keys and prefixes in name order, while the reply lists all Contents before the
  // CommonPrefixes, hence the second pass.
  for (const auto& item : items) {
    if (!item.isPrefix) continue;
    xml += "  <CommonPrefixes>\n    <Prefix>" + field(item.name) + "</Prefix>\n  </CommonPrefixes>\n";
  }
  // Keys and common prefixes count alike, as they do towards max-keys.
  xml += "  <KeyCount>" + std::to_string(items.size()) + "</KeyCount>\n";
  xml += "</ListBucketResult>\n";
  sendXml(ex, xml, shaping);
}

}  // namespace oss_emulator

// The object store: buckets are folders below the root, objects are files
// below them; checksums are cached per file.
#include "oss_emulator/emulator_internal.h"

#include <algorithm>

#include "oss/crc64.h"

namespace oss_emulator {

namespace {

// Maps object keys to files and back, and keeps two caches so that repeated requests need not read
// or walk the disk again. MetaCache holds size, time, checksum and ETag per path and trusts an
// entry only while the file's stat signature is unchanged. KeyListCache holds sorted key lists and
// trusts them only while no write has raised its generation. A write goes through writeAtomically,
// after which replaceObject stores the new checksum and invalidates the lists; a write that skips
// those steps would leave old listings in use.
constexpr std::string_view kMarkerName = ".folder-marker";
// Temporary files of putObject carry this prefix; listings skip them.
constexpr std::string_view kTempPrefix = ".oss-emulator-tmp-";

// The identity of one version of a file. A difference in any of these fields makes MetaCache
// compute the checksum again, so a changed change time counts even if size and modification time
// are the same.
StatSig sigOf(const os::FileStat& st) {
  StatSig s;
  s.dev = st.dev;
  s.ino = st.ino;
  s.size = st.size;
  s.mtimeNs = st.mtimeNs;
  s.ctimeNs = st.changeNs;
  return s;
}

int64_t mtimeSeconds(const os::FileStat& st) {
  // Rounds down on both sides of 1970, where plain division would round toward zero: 1.5 s gives 1
  // and -1.5 s gives -2.
  return st.mtimeNs >= 0 ? st.mtimeNs / 1000000000 : -((-st.mtimeNs + 999999999) / 1000000000);
}

// ETag: 32 upper-case hex digits from the content's CRC-64 and its size. The
// service's ETag of a simple upload is an MD5; clients treat it as opaque, and
// this one costs no second pass over multi-gigabyte files.
std::string etagOf(uint64_t crc, int64_t size) {
  // The quotes belong to the value, 34 characters in all, and etagMatches relies on them. Files
  // with equal content get equal ETags.
  std::string etag(1, '"');
  etag += hexUpper(crc, 16);
  etag += hexUpper(static_cast<uint64_t>(size), 16);
  etag += '"';
  return etag;
}

std::optional<uint64_t> crcOfFile(os::NativeFile file, int64_t size, const std::atomic<bool>* stop) {
  std::vector<char> buf(1 << 20);
  uint64_t crc = 0;
  int64_t off = 0;
  while (off < size) {
    // Looked at before each block of at most 1 MiB, so a stop need not wait for the rest of a huge
    // file.
    if (stop != nullptr && stop->load()) return std::nullopt;
    int64_t n = os::readAt(file, buf.data(), buf.size(), off);
    if (n <= 0) return std::nullopt;
    crc = varnok::oss::crc64(crc, buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return crc;
}

// Splits a key into its folder segments; nullopt when some segment cannot be
// a file name ("", ".", "..", the marker name, or a NUL byte).
std::optional<std::vector<std::string_view>> keySegments(std::string_view body) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = body.find('/', start);
    std::string_view seg = body.substr(start, slash == body.npos ? body.npos : slash - start);
    // Refusing "." and ".." keeps the path below the bucket's folder. The marker and temporary
    // names are refused because listings treat such files specially. "a//b" fails through its
    // empty segment.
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

// The key part that a relative path below a bucket's folder stands for.
std::string keyText(const fs::path& relative) {
  std::string out;
  for (const fs::path& part : relative) {
    if (!out.empty()) out.push_back('/');
    out += os::decodeName(utf8Path(part));
  }
  return out;
}

}  // namespace

bool validBucketName(std::string_view name) {
  // The empty test must come first, since front() and back() below are undefined on an empty name.
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return name.front() != '-' && name.back() != '-';
}

std::optional<ObjectMeta> MetaCache::get(const std::string& path, os::NativeFile file,
                                         const os::FileStat& st, const std::atomic<bool>* stop) {
  // slotFor holds the map's lock just for the lookup; the checksum then runs under the slot's own
  // lock, so a long read delays requests for this path and not for others.
  std::shared_ptr<Slot> slot = slotFor(path);
  StatSig sig = sigOf(st);
  std::scoped_lock lock(slot->mutex);  // a second reader waits for the first's result
  if (slot->valid && slot->sig == sig) return slot->meta;
  auto crc = crcOfFile(file, st.size, stop);
  // A failed or stopped read leaves the slot as it was, so a half-computed checksum is not stored.
  if (!crc) return std::nullopt;
  slot->sig = sig;
  slot->valid = true;
  slot->meta.size = st.size;
  slot->meta.mtime = mtimeSeconds(st);
  slot->meta.crc = *crc;
  slot->meta.etag = etagOf(*crc, st.size);
  return slot->meta;
}

// Answers from the cache alone: it reads no file and adds no slot for an unknown path. It can
// still wait while get computes a checksum for the same path.
std::optional<ObjectMeta> MetaCache::known(const std::string& path, const os::FileStat& st) {
  std::shared_ptr<Slot> slot;
  {
    std::scoped_lock lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end()) return std::nullopt;
    slot = it->second;
  }
  std::scoped_lock lock(slot->mutex);
  if (slot->valid && slot->sig == sigOf(st)) return slot->meta;
  return std::nullopt;
}

// Stores a checksum the caller already has. The stat must belong to the file holding exactly that
// content, because later calls of get trust the pair without reading.
void MetaCache::put(const std::string& path, const os::FileStat& st, uint64_t crc) {
  std::shared_ptr<Slot> slot = slotFor(path);
  std::scoped_lock lock(slot->mutex);
  slot->sig = sigOf(st);
  slot->valid = true;
  slot->meta.size = st.size;
  slot->meta.mtime = mtimeSeconds(st);
  slot->meta.crc = crc;
  slot->meta.etag = etagOf(crc, st.size);
}

// Handing out a shared_ptr lets callers lock and use the slot after the map's lock is released.
std::shared_ptr<MetaCache::Slot> MetaCache::slotFor(const std::string& path) {
  std::scoped_lock lock(mutex_);
  auto& slot = slots_[path];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::optional<fs::path> keyPath(const fs::path& bucketDir, std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return std::nullopt;
  // A key ending in "/" has no file name of its own, so it is stored as a marker file in that
  // folder: "photos/2024/" becomes photos, 2024, .folder-marker. A lone "/" leaves an empty body
  // and is refused.
  bool marker = key.back() == '/';
  std::string_view body = marker ? key.substr(0, key.size() - 1) : key;
  if (body.empty()) return std::nullopt;
  auto segments = keySegments(body);
  if (!segments) return std::nullopt;
  fs::path p = bucketDir;
  for (auto seg : *segments) p /= pathFromUtf8(os::encodeName(seg));
  if (marker) p /= std::string(kMarkerName);
  return p;
}

// Applies the same rules as keyPath but gives text joined with "/" and without the bucket's
// folder; a change to one mapping has to be made in the other too.
std::optional<std::string> keyRelativePath(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return std::nullopt;
  bool marker = key.back() == '/';
  std::string_view body = marker ? key.substr(0, key.size() - 1) : key;
  if (body.empty()) return std::nullopt;
  auto segments = keySegments(body);
  if (!segments) return std::nullopt;
  std::string rel;
  for (auto seg : *segments) {
    if (!rel.empty()) rel.push_back('/');
    rel += os::encodeName(seg);
  }
  if (marker) rel.append("/").append(kMarkerName);
  return rel;
}

std::vector<std::string> collectKeys(const fs::path& bucketDir, const std::string& prefix) {
  std::vector<std::string> keys;
  std::string dirPart;
  size_t slash = prefix.rfind('/');
  // Walks only the deepest folder the prefix names in full: "photos/20" starts in photos, and the
  // test at the loop's end drops keys such as "photos/1999".
  if (slash != std::string::npos) dirPart = prefix.substr(0, slash);
  fs::path start = bucketDir;
  if (!dirPart.empty()) {
    auto segments = keySegments(dirPart);
    if (!segments) return keys;
    for (auto seg : *segments) start /= pathFromUtf8(os::encodeName(seg));
  }
  std::error_code ec;
  if (!fs::is_directory(start, ec)) return keys;
  std::string base = dirPart.empty() ? "" : dirPart + "/";
  fs::recursive_directory_iterator it(start, fs::directory_options::skip_permission_denied, ec);
  // A missing folder gives an empty list, and an iteration error ends the walk with the keys found
  // so far.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code fileEc;
    if (!entry.is_regular_file(fileEc)) continue;
    std::string name = utf8Path(entry.path().filename());
    if (name.starts_with(kTempPrefix)) continue;
    std::string rel = keyText(entry.path().lexically_relative(start));
    std::string key;
    // Turns a marker file back into its folder key. Starting in photos, a marker directly there
    // gives "photos/", and one in its subfolder 2024 gives "photos/2024/".
    if (name == kMarkerName) {
      std::string parent = keyText(entry.path().parent_path().lexically_relative(start));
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
  // Directory order is unspecified, so the list is sorted bytewise; sorting also puts equal keys
  // side by side, as unique needs.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

KeyListCache::Keys KeyListCache::get(const fs::path& bucketDir, const std::string& prefix,
                                     bool fresh) {
  const std::string dir = utf8Path(bucketDir);
  uint64_t generation = 0;
  {
    std::scoped_lock lock(mutex_);
    // Read before the walk on purpose. If it were read afterwards, a write during the walk would
    // make an outdated list look current.
    generation = generation_;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.bucketDir == dir && e.prefix == prefix;
    });
    if (it != entries_.end()) {
      // A hit moves to the back, so the front is the entry unused for longest and the one evicted
      // below. A stale entry, or any when fresh is set, is dropped instead.
      Entry entry = std::move(*it);
      entries_.erase(it);
      if (!fresh && entry.generation == generation) {
        Keys keys = entry.keys;
        entries_.push_back(std::move(entry));
        return keys;
      }
    }
  }
  // The walk runs unlocked, so one long walk does not hold up other listings.
  Keys keys = std::make_shared<const std::vector<std::string>>(collectKeys(bucketDir, prefix));
  std::scoped_lock lock(mutex_);
  // Searched again because another thread may have stored the same listing while this one walked
  // unlocked.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.bucketDir == dir && e.prefix == prefix;
  });
  if (it != entries_.end()) entries_.erase(it);
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  // A write during the walk leaves the entry stale, so the next page walks again.
  entries_.push_back(Entry{dir, prefix, generation, keys});
  return keys;
}

void KeyListCache::invalidate() {
  std::scoped_lock lock(mutex_);
  // Clearing alone would miss walks in progress: one begun at generation 4 stores its list as 4,
  // and the next get sees 5 and walks again.
  ++generation_;
  entries_.clear();
}

bool writeAtomically(const fs::path& target, std::string_view content, os::FileStat* st) {
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec && !fs::is_directory(target.parent_path(), ec)) return false;
  // The temporary file sits in the target's own folder so that the swap stays within one file
  // system. Process id and counter keep the names of concurrent writers apart.
  fs::path temp = target.parent_path() /
                  (std::string(kTempPrefix) + std::to_string(os::processId()) + "-" +
                   std::to_string(counter.fetch_add(1)));
  os::File file(os::openForWriting(temp));
  if (!file.valid()) return false;
  if (!os::writeAll(file.get(), content)) {
    file.reset();
    os::removeFile(temp);
    return false;
  }
  // Closed before the swap, since Windows can refuse to replace a file with one that is still
  // open.
  file.reset();
  if (!os::replaceFile(temp, target)) {
    os::removeFile(temp);
    return false;
  }
  return os::statPath(target, st);
}

void Emulator::Impl::replaceObject(const fs::path& path, const std::string& content) {
  os::FileStat st;
  if (writeAtomically(path, content, &st)) cache.put(utf8Path(path), st, varnok::oss::crc64(0, content));
  // Runs even after a false result, because writeAtomically can also fail at the final stat, when
  // the new file is already in place.
  keyLists.invalidate();
}

void Emulator::Impl::warmUpAll() {
  std::error_code ec;
  for (fs::directory_iterator b(root, ec); !ec && b != fs::directory_iterator(); b.increment(ec)) {
    std::error_code dirEc;
    if (!b->is_directory(dirEc)) continue;
    for (const auto& key : collectKeys(b->path(), "")) {
      // Checked between files, while passing warmStop to get also interrupts a checksum under way.
      // Unreadable files are skipped, and get is tried again when they are requested.
      if (warmStop.load()) return;
      auto p = keyPath(b->path(), key);
      if (!p) continue;
      os::File file(os::openForReading(*p));
      os::FileStat st;
      if (file.valid() && os::statFile(file.get(), &st) && st.regular) {
        (void)cache.get(utf8Path(*p), file.get(), st, &warmStop);
      }
    }
  }
}

}  // namespace oss_emulator

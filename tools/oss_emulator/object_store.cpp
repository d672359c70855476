// The object store: buckets are folders below the root, objects are files
// below them; checksums are cached per file.
#include "oss_emulator/emulator_internal.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "oss/crc64.h"

namespace oss_emulator {

namespace {

// Stands in for a key that ends in "/", which has no file name of its own: "a/b/" is stored as
// "a/b/.folder-marker".
constexpr std::string_view kMarkerName = ".folder-marker";
// Temporary files of putObject carry this prefix; listings skip them.
constexpr std::string_view kTempPrefix = ".oss-emulator-tmp-";

// The signature decides whether a cached checksum still holds. Inode and change time are included
// because size and modification time can be the same after a file was replaced or its times were
// set back.
StatSig sigOf(const struct stat& st) {
  StatSig s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// ETag: 32 upper-case hex digits from the content's CRC-64 and its size. The
// service's ETag of a simple upload is an MD5; clients treat it as opaque, and
// this one costs no second pass over multi-gigabyte files.
std::string etagOf(uint64_t crc, int64_t size) {
  return "\"" + hexUpper(crc, 16) + hexUpper(static_cast<uint64_t>(size), 16) + "\"";
}

// Reads with pread, so the descriptor's own offset stays where it is. The result is nullopt if
// `stop` is set, a read fails or the file ends before `size`; an empty file gives 0. The stop flag
// is looked at once per read of at most 1 MiB.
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

// Splits a key into its folder segments; nullopt when some segment cannot be
// a file name ("", ".", "..", the marker name, or a NUL byte).
std::optional<std::vector<std::string_view>> keySegments(std::string_view body) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = body.find('/', start);
    std::string_view seg = body.substr(start, slash == body.npos ? body.npos : slash - start);
    // An empty segment covers a leading, trailing or double slash. Refusing ".." keeps the path
    // below the bucket folder, and refusing the marker and temporary names keeps keys from
    // clashing with the store's own files.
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

}  // namespace

// Accepts 1 to 63 lower-case letters, digits and hyphens, with no hyphen at either end. Neither
// "." nor "/" can occur, so a valid name is a single folder name.
bool validBucketName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return name.front() != '-' && name.back() != '-';
}

// `st` must come from `fd`, because the signature stored with the checksum is taken from it. The
// slot's lock is held while the file is read, which blocks only requests for the same path. If
// reading fails or is stopped, the slot keeps its former contents.
std::optional<ObjectMeta> MetaCache::get(const std::string& path, int fd, const struct stat& st,
                                         const std::atomic<bool>* stop) {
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

// Answers only from what is cached: it reads no file and creates no slot. It can still wait while
// get computes the checksum of the same path.
std::optional<ObjectMeta> MetaCache::known(const std::string& path, const struct stat& st) {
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

// Stores a checksum the caller already has, which saves the next get from reading the file. `st`
// must describe the file with exactly that content.
void MetaCache::put(const std::string& path, const struct stat& st, uint64_t crc) {
  std::shared_ptr<Slot> slot = slotFor(path);
  std::scoped_lock lock(slot->mutex);
  slot->sig = sigOf(st);
  slot->valid = true;
  slot->meta.size = st.st_size;
  slot->meta.mtime = st.st_mtim.tv_sec;
  slot->meta.crc = crc;
  slot->meta.etag = etagOf(crc, st.st_size);
}

// The map's lock is held just for the lookup, so a long checksum of one file does not block
// others. The shared pointer keeps the slot alive after the lock is released.
std::shared_ptr<MetaCache::Slot> MetaCache::slotFor(const std::string& path) {
  std::scoped_lock lock(mutex_);
  auto& slot = slots_[path];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

// Maps a key to its file, with nullopt for an empty, over-long or unusable key. "a/b" becomes a/b
// below the bucket folder, and "a/b/" the marker file inside a/b.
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

// Applies the same rules as keyPath, so the two must change together; the result is relative to
// the bucket folder and separated by "/".
std::optional<std::string> keyRelativePath(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return std::nullopt;
  bool marker = key.back() == '/';
  std::string_view body = marker ? key.substr(0, key.size() - 1) : key;
  if (body.empty() || !keySegments(body)) return std::nullopt;
  std::string rel(body);
  if (marker) rel.append("/").append(kMarkerName);
  return rel;
}

std::vector<std::string> collectKeys(const fs::path& bucketDir, const std::string& prefix) {
  std::vector<std::string> keys;
  std::string dirPart;
  // The walk starts at the deepest folder the prefix names in full: for "logs/2" it covers only
  // "logs", and the check on each key then drops names that do not start with "2".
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
      // A marker stands for its folder, so the key is the parent path plus "/". If it lies in the
      // start folder itself, the key is `base`: prefix "logs/" finds "logs/" this way.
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
  // The walk yields names in no fixed order; sorting gives listings a stable byte order and lets
  // unique find equal neighbours.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

KeyListCache::Keys KeyListCache::get(const fs::path& bucketDir, const std::string& prefix,
                                     bool fresh) {
  const std::string dir = bucketDir.string();
  uint64_t generation = 0;
  {
    std::scoped_lock lock(mutex_);
    // Read before the walk, so an invalidate during it makes the stored number differ from
    // generation_, and the next get sees the entry as outdated.
    generation = generation_;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.bucketDir == dir && e.prefix == prefix;
    });
    if (it != entries_.end()) {
      // A hit moves to the back of entries_, which makes the front the entry unused for longest
      // and the one dropped when the cache is full. With `fresh`, or if outdated, it is simply
      // removed.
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
  // Another thread may have stored the same listing during the unlocked walk; removing it keeps
  // one entry per folder and prefix.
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
  ++generation_;
  entries_.clear();
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes a temporary file next to the target and renames it into place, so readers see the old
// content or the new, never a part. The same folder keeps the rename within one file system. On
// success `st` describes the path after the rename.
bool writeAtomically(const fs::path& target, std::string_view content, struct stat* st) {
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec && !fs::is_directory(target.parent_path())) return false;
  // Process id and counter together keep simultaneous writers, in this process or another, from
  // sharing a temporary file.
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

// A reader that has the old file open goes on reading the old bytes, since the rename only changes
// what the path refers to. The listings are invalidated even if the write failed.
void Emulator::Impl::replaceObject(const fs::path& path, const std::string& content) {
  struct stat st{};
  if (writeAtomically(path, content, &st)) cache.put(path.string(), st, varnok::oss::crc64(0, content));
  keyLists.invalidate();
}

// Fills the checksum cache ahead of the first requests. warmStop is checked before each key and,
// through cache.get, between the reads of a file, so even a very large one does not delay stopping
// for long.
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

}  // namespace oss_emulator

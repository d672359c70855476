// OSSDownloader::listFolders: one folder level of the bucket.
#include "storage/listing.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "storage/connection.h"

namespace varnok::storage {

Result<FolderListing> OSSDownloader::listFolders(const CancelContext& ctx,
                                                 const std::string& prefix) const {
  // A throttled or busy service is asked again after pauses of seconds
  // (oss::Client::kListRetry), which an interrupt must be able to end.
  // The first page also tells a wrong key pair, bucket or region apart from
  // an empty level: no request of its own for that.
  FolderListing listing;
  oss::ListPaginator pages(*client, oss::ListRequest{bucket, prefix, "/", oss::kMaxListKeys, ""});
  for (bool first = true; pages.hasNext(); first = false) {
    auto page = pages.next(ctx);
    if (!page && isCancelled(page.error())) return fail(page.error());
    if (!page && first) return fail(Error::wrap("failed to access OSS path", page.error()));
    if (!page) return fail(page.error());
    for (const std::string& common : page->commonPrefixes) listing.folders.push_back(common);
    for (const oss::ObjectSummary& object : page->contents) {
      if (endsWith(object.key, "/")) continue;  // folder marker
      std::string relative =
          startsWith(object.key, prefix) ? object.key.substr(prefix.size()) : object.key;
      if (relative.find('/') != std::string::npos) continue;
      listing.files.push_back(ListedFile{object.key, std::move(relative), object.size});
    }
  }

  return listing;
}

std::vector<std::string> FolderListing::entries() const {
  std::vector<std::string> all(folders);
  for (const ListedFile& file : files) all.push_back(file.key);
  return all;
}

}  // namespace varnok::storage

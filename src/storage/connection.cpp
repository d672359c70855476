#include "storage/connection.h"

#include <utility>

namespace varnok::storage {

std::unique_ptr<OSSDownloader> newOSSDownloader(const std::string& region,
                                                const std::string& accessKeyID,
                                                const std::string& accessKeySecret,
                                                const std::string& bucket,
                                                platform::FileSystem& fileSystem) {
  // Making the client sends nothing: a wrong key pair, bucket or region shows
  // only at the first request, the first page of listFolders.
  return std::make_unique<OSSDownloader>(
      std::make_unique<oss::Client>(
          oss::ClientConfig{region, oss::endpointForRegion(region), accessKeyID, accessKeySecret}),
      bucket, nullptr, fileSystem);
}

}  // namespace varnok::storage

#include "storage/connection.h"

#include <utility>

namespace varnok::storage {

std::unique_ptr<OSSDownloader> newOSSDownloader(const std::string& region,
                                                const std::string& accessKeyID,
                                                const std::string& accessKeySecret,
                                                const std::string& bucket) {
  auto downloader = std::make_unique<OSSDownloader>();
  // Making the client sends nothing: a wrong key pair, bucket or region shows
  // only at the first request, the probe of listFolders.
  downloader->client = std::make_unique<oss::Client>(
      oss::ClientConfig{region, oss::endpointForRegion(region), accessKeyID, accessKeySecret});
  downloader->bucket = bucket;
  return downloader;
}

}  // namespace varnok::storage

// OSSDownloader::listFolders: the numbered menu of one folder level.
#include "storage/connection.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "console/output.h"
#include "i18n/translations.h"

namespace varnok::storage {

Result<std::vector<std::string>> OSSDownloader::listFolders(const std::string& prefix) const {
  // Listings must run to their end; an interrupt ends the process instead.
  const CancelContext& never = CancelContext::never();

  // A one-entry probe tells a wrong key pair, bucket or region apart from an
  // empty level before anything is printed.
  oss::ListRequest probe{bucket, prefix, "/", 1, ""};
  if (auto page = client->listObjectsV2(probe, never); !page) {
    return fail(Error::wrap("failed to access OSS path", page.error()));
  }

  std::vector<std::string> folders;
  std::vector<FileInfo> files;
  std::vector<std::string> relativeNames;
  oss::ListPaginator pages(*client, oss::ListRequest{bucket, prefix, "/", oss::kMaxListKeys, ""});
  while (pages.hasNext()) {
    auto page = pages.next(never);
    if (!page) return fail(page.error());
    for (const std::string& common : page->commonPrefixes) folders.push_back(common);
    for (const oss::ObjectSummary& object : page->contents) {
      if (endsWith(object.key, "/")) continue;  // folder marker
      std::string relative =
          startsWith(object.key, prefix) ? object.key.substr(prefix.size()) : object.key;
      if (relative.find('/') != std::string::npos) continue;
      files.push_back(FileInfo{object.key, object.size});
      relativeNames.push_back(std::move(relative));
    }
  }

  console::clearScreen();
  std::string out = i18n::T("available_folders") + "\n";
  std::vector<std::string> entries;
  if (folders.empty() && files.empty()) {
    out += i18n::T("empty_account") + "\n";
    std::cout << out;
    std::cout.flush();
    return entries;
  }
  const std::string folderFormat = i18n::T("folder_format");
  const std::string fileFormat = i18n::T("file_format");
  for (size_t i = 0; i < folders.size(); ++i) {
    out += i18n::format(folderFormat, {static_cast<int64_t>(i + 1), folders[i]}) + "\n";
    entries.push_back(folders[i]);
  }
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string size = console::formatFileSize(files[k].Size);
    out += i18n::format(fileFormat, {static_cast<int64_t>(folders.size() + k + 1),
                                     relativeNames[k], size}) +
           "\n";
    entries.push_back(files[k].Key);
  }
  std::cout << out;
  std::cout.flush();
  return entries;
}

}  // namespace varnok::storage

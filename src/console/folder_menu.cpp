#include "console/folder_menu.h"

#include <cstdint>

#include "console/output.h"
#include "i18n/translations.h"

namespace varnok::console {

std::string folderMenu(const storage::FolderListing& listing) {
  std::string out = i18n::T("available_folders") + "\n";
  if (listing.empty()) return out + i18n::T("empty_account") + "\n";
  const std::string folderFormat = i18n::T("folder_format");
  const std::string fileFormat = i18n::T("file_format");
  int64_t number = 0;
  for (const std::string& folder : listing.folders) {
    out += i18n::format(folderFormat, {++number, folder}) + "\n";
  }
  for (const storage::ListedFile& file : listing.files) {
    out += i18n::format(fileFormat, {++number, file.name, formatFileSize(file.size)}) + "\n";
  }
  return out;
}

}  // namespace varnok::console

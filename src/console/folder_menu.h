// The numbered menu of one folder level.
#pragma once

#include <string>

#include "storage/listing.h"

namespace varnok::console {

// The menu's text in the current language: the heading, then one line per
// entry ("[n] 📁 <prefix>" for folders, "[n] 📄 <name> (<size>)" for files),
// or the heading and the empty-account line when the level holds nothing.
std::string folderMenu(const storage::FolderListing& listing);

}  // namespace varnok::console

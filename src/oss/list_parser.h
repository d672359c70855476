// Reading a ListObjectsV2 response body into a ListPage.
#pragma once

#include <string_view>

#include "base/error.h"
#include "oss/client.h"

namespace varnok::oss {

// Parses one listing page. Elements are matched by local name, so a default
// namespace or a prefix does not matter; unknown elements are ignored. When
// the body declares EncodingType "url", keys, prefixes and the continuation
// token are percent-decoded ("+" stays "+").
// Fails with "oss: malformed listing response: <reason>" for a body that is not
// such a document, a Size that is not a non-negative integer, or a truncated
// page without a continuation token (which would make the page loop restart).
// A page with a document type declaration, or with an entity reference other
// than XML's five predefined ones, is malformed too: no entity is expanded.
[[nodiscard]] Result<ListPage> parseListObjectsV2(std::string_view xml);

// True for the storage classes whose objects cannot be read until their owner
// restores them: Archive, ColdArchive and DeepColdArchive. A restored object
// keeps its class, so the class alone does not tell that a read fails.
bool isArchiveClass(std::string_view storageClass);

}  // namespace varnok::oss

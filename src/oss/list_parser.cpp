#include "oss/list_parser.h"

#include <string>

#include <pugixml.hpp>

#include "base/strings.h"
#include "oss/signer.h"

namespace varnok::oss {
namespace {

std::unexpected<Error> malformed(std::string_view reason) {
  return fail("oss: malformed listing response: " + std::string(reason));
}

// The element name without any namespace prefix.
std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (auto n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && localName(n) == name) return n;
  }
  return {};
}

// Concatenated text of an element (CDATA included); empty for a missing one.
std::string text(const pugi::xml_node& node) {
  std::string out;
  for (auto n = node.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  }
  return out;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the reference at `xml[at]` (which is "&") when it is one of XML's
// five predefined entities or a character reference, else 0.
size_t predefinedReferenceLength(std::string_view xml, size_t at) {
  std::string_view rest = xml.substr(at + 1);
  for (std::string_view name : {"amp;", "lt;", "gt;", "quot;", "apos;"}) {
    if (rest.starts_with(name)) return name.size() + 1;
  }
  if (!rest.starts_with("#")) return 0;
  size_t i = 1;
  const bool hex = rest.size() > 1 && rest[1] == 'x';
  if (hex) ++i;
  const size_t digitsFrom = i;
  while (i < rest.size() && (hex ? isHexDigit(rest[i]) : (rest[i] >= '0' && rest[i] <= '9'))) ++i;
  if (i == digitsFrom || i == rest.size() || rest[i] != ';') return 0;
  return i + 2;
}

// The reference as the page wrote it, shortened for an error message.
std::string referenceText(std::string_view xml, size_t at) {
  std::string_view rest = xml.substr(at, 40);
  size_t end = rest.find_first_of("; \t\r\n<");
  if (end != std::string_view::npos) rest = rest.substr(0, rest[end] == ';' ? end + 1 : end);
  std::string out;
  for (char c : rest) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return out;
}

// A listing never needs a document type: one could declare entities whose
// expansion multiplies the page (or names outside files), so a page with a
// document type declaration, or with an entity reference other than the
// five predefined ones, is refused before the XML parser sees it. Comments,
// CDATA sections and processing instructions are skipped: what they hold is
// not markup.
Result<void> checkNoEntities(std::string_view xml) {
  auto skipTo = [&](size_t from, std::string_view end) {
    size_t found = xml.find(end, from);
    return found == std::string_view::npos ? xml.size() : found + end.size();
  };
  // Only markup and references matter: the text between them is skipped whole.
  for (size_t i = xml.find_first_of("<&"); i < xml.size(); i = xml.find_first_of("<&", i)) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      i = skipTo(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skipTo(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skipTo(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // Any other declaration in a document body is a document type (or
      // one of its parts).
      return malformed("document type declarations are not allowed");
    } else if (rest.front() == '&') {
      size_t length = predefinedReferenceLength(xml, i);
      if (length == 0) {
        return malformed("entity reference \"" + referenceText(xml, i) +
                         "\" is not one of XML's predefined entities");
      }
      i += length;
    } else {
      ++i;
    }
  }
  return {};
}

}  // namespace

Result<ListPage> parseListObjectsV2(std::string_view xml) {
  if (Result<void> clean = checkNoEntities(xml); !clean) return fail(clean.error());
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return malformed(parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root || localName(root) != "ListBucketResult") {
    return malformed("root element is not ListBucketResult");
  }

  const bool urlEncoded = text(child(root, "EncodingType")) == "url";
  auto decode = [urlEncoded](std::string value) {
    return urlEncoded ? percentDecode(value) : value;
  };

  ListPage page;
  std::string truncated = trimSpace(text(child(root, "IsTruncated")));
  if (truncated == "true") {
    page.isTruncated = true;
  } else if (truncated != "false" && !truncated.empty()) {
    return malformed("IsTruncated is \"" + truncated + "\"");
  }
  page.nextContinuationToken = decode(text(child(root, "NextContinuationToken")));
  if (page.isTruncated && page.nextContinuationToken.empty()) {
    return malformed("truncated page without NextContinuationToken");
  }

  page.prefix = decode(text(child(root, "Prefix")));
  page.delimiter = decode(text(child(root, "Delimiter")));
  page.startAfter = decode(text(child(root, "StartAfter")));

  for (auto n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view name = localName(n);
    if (name == "Contents") {
      ObjectSummary item;
      pugi::xml_node keyNode = child(n, "Key");
      if (!keyNode) return malformed("Contents without Key");
      item.key = decode(text(keyNode));
      std::string sizeText = trimSpace(text(child(n, "Size")));
      auto size = parseInt64(sizeText);
      if (!size || *size < 0) {
        return malformed("Size \"" + sizeText + "\" of key \"" + item.key + "\"");
      }
      item.size = *size;
      item.etag = text(child(n, "ETag"));
      item.lastModified = text(child(n, "LastModified"));
      item.storageClass = trimSpace(text(child(n, "StorageClass")));
      page.contents.push_back(std::move(item));
    } else if (name == "CommonPrefixes") {
      // One Prefix per CommonPrefixes element is the norm; accept several.
      for (auto p = n.first_child(); p; p = p.next_sibling()) {
        if (p.type() == pugi::node_element && localName(p) == "Prefix") {
          page.commonPrefixes.push_back(decode(text(p)));
        }
      }
    }
  }
  return page;
}

bool isArchiveClass(std::string_view storageClass) {
  return storageClass == "Archive" || storageClass == "ColdArchive" ||
         storageClass == "DeepColdArchive";
}

}  // namespace varnok::oss

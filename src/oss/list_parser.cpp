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

}  // namespace

Result<ListPage> parseListObjectsV2(std::string_view xml) {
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

}  // namespace varnok::oss

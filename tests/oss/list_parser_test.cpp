/*
 * Feeds complete listing pages, written as string literals, to parseListObjectsV2 and checks the
 * parsed page or the error text that comes back. The accepting tests look at two layers in turn:
 * the XML one, with entities, CDATA and namespace prefixes, and the url-encoding one, which
 * applies when the page declares it. The rejecting tests run tables of bad pages and expect an
 * error whose message starts with a fixed prefix. The calls need no network, files or shared
 * fixture, so the tests can run in any order.
 */
#include "oss/list_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok::oss {
namespace {

// The documented sample page, with its namespace and url-encoded names.
constexpr char kEncodedPage[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://doc.oss-cn-hangzhou.aliyuncs.com">
  <Name>acme-deliveries</Name>
  <Prefix>orders%2F2025%20Q1%2F</Prefix>
  <MaxKeys>2</MaxKeys>
  <Delimiter>%2F</Delimiter>
  <EncodingType>url</EncodingType>
  <IsTruncated>true</IsTruncated>
  <NextContinuationToken>Ch1vcmRlcnMv%2BMjAy</NextContinuationToken>
  <Contents>
    <Key>orders%2F2025%20Q1%2Fsummary%2Bv2.csv</Key>
    <LastModified>2025-03-10T02:15:09.000Z</LastModified>
    <ETag>"9E107D9D372BB6826BD81D3542A419D6"</ETag>
    <Type>Normal</Type>
    <Size>48213</Size>
    <StorageClass>Standard</StorageClass>
    <Owner><ID>1</ID><DisplayName>x</DisplayName></Owner>
  </Contents>
  <CommonPrefixes>
    <Prefix>orders%2F2025%20Q1%2Fraw%2F</Prefix>
  </CommonPrefixes>
  <Contents>
    <Key>orders/2025%20Q1/%E6%8A%A5%E5%91%8A+a.pdf</Key>
    <Size>0</Size>
  </Contents>
  <KeyCount>3</KeyCount>
  <SomethingNew>ignored</SomethingNew>
</ListBucketResult>)";

// The page declares EncodingType url, so the prefix, delimiter, token, keys and common prefixes
// are expected percent-decoded. The ETag, date and storage class are compared exactly as they
// stand in the XML.
TEST(ListParser, DecodesEveryEncodedField) {
  auto page = parseListObjectsV2(kEncodedPage);
  // A fatal check, because the lines below dereference the result; on failure the parser's own
  // reason is printed.
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->prefix, "orders/2025 Q1/");
  EXPECT_EQ(page->delimiter, "/");
  EXPECT_TRUE(page->isTruncated);
  // The token is decoded like a name: "%2B" in the page becomes "+" here.
  EXPECT_EQ(page->nextContinuationToken, "Ch1vcmRlcnMv+MjAy");
  // A CommonPrefixes element stands between the two Contents elements, so entries must be gathered
  // across the gap and keep their document order.
  ASSERT_EQ(page->contents.size(), 2u);
  EXPECT_EQ(page->contents[0].key, "orders/2025 Q1/summary+v2.csv");
  EXPECT_EQ(page->contents[0].size, 48213);
  // The double quotes belong to the ETag value and are kept.
  EXPECT_EQ(page->contents[0].etag, "\"9E107D9D372BB6826BD81D3542A419D6\"");
  EXPECT_EQ(page->contents[0].lastModified, "2025-03-10T02:15:09.000Z");
  EXPECT_EQ(page->contents[0].storageClass, "Standard");
  // "/" may come unencoded; a literal "+" is not a space.
  EXPECT_EQ(page->contents[1].key, "orders/2025 Q1/\xE6\x8A\xA5\xE5\x91\x8A+a.pdf");
  EXPECT_EQ(page->contents[1].size, 0);
  // A missing StorageClass gives an empty string and no error, unlike a missing Key or Size, which
  // rejects the page.
  EXPECT_EQ(page->contents[1].storageClass, "");
  EXPECT_EQ(page->commonPrefixes, std::vector<std::string>{"orders/2025 Q1/raw/"});
}

// Without EncodingType a percent sign is an ordinary character. Decoding anyway would turn
// "a%20b/" into "a b/", a different name, and "100%.csv" holds a percent sign that starts no valid
// escape.
TEST(ListParser, ReadsPlainNamesWithoutEncodingType) {
  constexpr char kPlain[] = R"(<ListBucketResult>
    <Prefix>a%20b/</Prefix>
    <IsTruncated>false</IsTruncated>
    <Contents><Key>a%20b/100%.csv</Key><Size>7</Size></Contents>
    <Contents><Key>a%20b/x &amp; y</Key><Size>1</Size></Contents>
    <CommonPrefixes><Prefix><![CDATA[a%20b/<sub>/]]></Prefix></CommonPrefixes>
  </ListBucketResult>)";
  auto page = parseListObjectsV2(kPlain);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_FALSE(page->isTruncated);
  EXPECT_EQ(page->prefix, "a%20b/");
  ASSERT_EQ(page->contents.size(), 2u);
  EXPECT_EQ(page->contents[0].key, "a%20b/100%.csv");
  // "&amp;" is XML markup, so it is resolved whether or not names are url-encoded.
  EXPECT_EQ(page->contents[1].key, "a%20b/x & y");
  // Inside CDATA "<sub>" is text, not a child element, so it stays in the prefix.
  EXPECT_EQ(page->commonPrefixes, std::vector<std::string>{"a%20b/<sub>/"});
}

TEST(ListParser, ReadsEmptyAndPrefixedDocuments) {
  // A listing with no entries is a valid page: an empty Prefix and absent Contents give empty
  // lists, not an error.
  auto empty = parseListObjectsV2(
      "<ListBucketResult><Name>b</Name><Prefix></Prefix><KeyCount>0</KeyCount>"
      "<IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->contents.empty());
  EXPECT_TRUE(empty->commonPrefixes.empty());
  EXPECT_FALSE(empty->isTruncated);

  // Elements are recognised by their local name, so the prefix "s:" and a namespace other than the
  // sample page's change nothing.
  auto prefixed = parseListObjectsV2(
      "<s:ListBucketResult xmlns:s='urn:x'><s:IsTruncated>false</s:IsTruncated>"
      "<s:Contents><s:Key>k</s:Key><s:Size>5</s:Size></s:Contents></s:ListBucketResult>");
  ASSERT_TRUE(prefixed.has_value()) << prefixed.error().message();
  ASSERT_EQ(prefixed->contents.size(), 1u);
  EXPECT_EQ(prefixed->contents[0].key, "k");
  EXPECT_EQ(prefixed->contents[0].size, 5);
}

// The classes whose objects must be restored before a read: by the listed
// class, each entry on its own.
TEST(ListParser, TellsArchivedEntriesByStorageClass) {
  auto page = parseListObjectsV2(R"(<ListBucketResult><IsTruncated>false</IsTruncated>
    <Contents><Key>a</Key><Size>1</Size><StorageClass>Archive</StorageClass></Contents>
    <Contents><Key>b</Key><Size>1</Size><StorageClass> ColdArchive </StorageClass></Contents>
    <Contents><Key>c</Key><Size>1</Size><StorageClass>DeepColdArchive</StorageClass></Contents>
    <Contents><Key>d</Key><Size>1</Size><StorageClass>IA</StorageClass></Contents>
    <Contents><Key>e</Key><Size>1</Size><StorageClass>Standard</StorageClass></Contents>
    <Contents><Key>f</Key><Size>1</Size></Contents>
  </ListBucketResult>)");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // In the order of keys a to f. The last entry names no class and counts as not archived.
  const bool want[] = {true, true, true, false, false, false};
  ASSERT_EQ(page->contents.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(page->contents[i].key);
    EXPECT_EQ(isArchiveClass(page->contents[i].storageClass), want[i]);
  }
  // The page has spaces around this value; they are trimmed, or the comparison by class name would
  // miss it.
  EXPECT_EQ(page->contents[1].storageClass, "ColdArchive");
}

TEST(ListParser, RejectsMalformedPages) {
  struct Case {
    const char* name;
    std::string xml;
  };
  // Most of these pages also lack IsTruncated, but that is not why they fail:
  // AcceptsPredefinedEntitiesAndLookalikes parses a page without it. "12kB" must not be read as
  // 12, and the twenty-digit size exceeds the int64_t maximum of 9223372036854775807.
  const std::vector<Case> cases = {
      {"not XML", "<html>oops"},
      {"empty body", ""},
      {"error document", "<Error><Code>AccessDenied</Code></Error>"},
      {"missing key", "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>"},
      {"missing size", "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>"},
      {"negative size",
       "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>"},
      {"size not a number",
       "<ListBucketResult><Contents><Key>k</Key><Size>12kB</Size></Contents></ListBucketResult>"},
      {"size out of range",
       "<ListBucketResult><Contents><Key>k</Key><Size>99999999999999999999</Size></Contents>"
       "</ListBucketResult>"},
      {"odd truncation flag", "<ListBucketResult><IsTruncated>yes</IsTruncated></ListBucketResult>"},
      // Following it would fetch the first page again, for ever.
      {"truncated without a token",
       "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = parseListObjectsV2(c.xml);
    ASSERT_FALSE(page.has_value());
    // Only the fixed start of the message is compared, so the reason after it may be reworded
    // freely.
    EXPECT_TRUE(page.error().message().starts_with("oss: malformed listing response: "))
        << page.error().message();
  }
}

// Entity declarations could multiply a page many times over or name outside
// files; a listing needs none, so nothing is ever expanded or shown literally.
TEST(ListParser, RefusesDocumentTypesAndUndeclaredEntities) {
  struct Case {
    const char* name;
    std::string xml;
    const char* wantReason;
  };
  // Expanded, "&lol2;" would be four copies of "lol", twelve characters from one short reference;
  // more levels would multiply that again.
  const std::string lol =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">\n]>\n"
      "<ListBucketResult><Contents><Key>&lol2;</Key><Size>1</Size></Contents>"
      "</ListBucketResult>";
  // Pages with both a document type and an entity reference must report the document type. The
  // bare one shows that the declaration alone is enough, even when it defines nothing.
  const std::vector<Case> cases = {
      {"internal subset", lol, "document type declarations are not allowed"},
      {"external entity",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<ListBucketResult><Contents><Key>&x;</Key><Size>1</Size></Contents></ListBucketResult>",
       "document type declarations are not allowed"},
      {"bare document type", "<!DOCTYPE ListBucketResult><ListBucketResult/>",
       "document type declarations are not allowed"},
      {"undeclared entity",
       "<ListBucketResult><Contents><Key>&lol9;</Key><Size>1</Size></Contents>"
       "</ListBucketResult>",
       "entity reference \"&lol9;\" is not one of XML's predefined entities"},
      {"entity in an attribute", "<ListBucketResult a='&x;'/>",
       "entity reference \"&x;\" is not one of XML's predefined entities"},
      {"stray ampersand", "<ListBucketResult><Prefix>a & b</Prefix></ListBucketResult>",
       "entity reference \"&\" is not one of XML's predefined entities"},
      {"character reference without digits", "<ListBucketResult><Prefix>&#x;</Prefix></ListBucketResult>",
       "entity reference \"&#x;\" is not one of XML's predefined entities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = parseListObjectsV2(c.xml);
    ASSERT_FALSE(page.has_value());
    // The whole message is compared here, so the quoted reference must match too: a stray
    // ampersand is reported as "&" alone, without the text after it.
    EXPECT_EQ(page.error().message(),
              std::string("oss: malformed listing response: ") + c.wantReason);
  }
}

// The predefined entities and character references are markup every service
// may use; text that only looks like a declaration is not one.
TEST(ListParser, AcceptsPredefinedEntitiesAndLookalikes) {
  // The declaration and "&fake;" in the comment, and those in the CDATA section, are plain
  // characters to XML. A bare text search for "<!DOCTYPE" or "&" would wrongly refuse this page.
  constexpr char kPage[] = R"(<?xml version="1.0"?>
<!-- <!DOCTYPE x> and &fake; in a comment -->
<ListBucketResult>
  <Prefix><![CDATA[<!DOCTYPE &y;>]]></Prefix>
  <Contents><Key>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;</Key><Size>1</Size></Contents>
</ListBucketResult>)";
  auto page = parseListObjectsV2(kPage);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->prefix, "<!DOCTYPE &y;>");
  ASSERT_EQ(page->contents.size(), 1u);
  // "&#65;" is decimal 65, "A"; "&#x42;" is hexadecimal 42, which is 66, "B".
  EXPECT_EQ(page->contents[0].key, "<>&\"'AB");
}

}  // namespace
}  // namespace varnok::oss

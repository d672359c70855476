#include "platform/name_case.h"

#include <gtest/gtest.h>

namespace varnok::platform {
namespace {

TEST(NameCase, PortableTableKnownAnswers) {
  struct Case {
    char16_t unit;
    char16_t want;
  };
  const Case cases[] = {
      {u'a', u'A'},          {u'z', u'Z'},          {u'A', u'A'},
      {u'0', u'0'},          {u'{', u'{'},          {u'`', u'`'},
      {u'à', u'À'},          {u'÷', u'÷'},          {u'ÿ', u'Ÿ'},
      {u'ā', u'Ā'},          {u'Ā', u'Ā'},          {u'ž', u'Ž'},
      {u'ɐ', u'Ɐ'},          {u'ω', u'Ω'},          {u'ϋ', u'Ϋ'},
      {u'щ', u'Щ'},          {u'ѐ', u'Ѐ'},          {u'ա', u'Ա'},
      {u'ⓐ', u'Ⓐ'},          {u'ａ', u'Ａ'},         {u'ｚ', u'Ｚ'},
      // Mappings that do not lower-case back: Windows leaves these letters
      // as they are.
      {u'ı', u'ı'},          {u'ſ', u'ſ'},          {u'µ', u'µ'},
      {u'ς', u'ς'},          {u'ǅ', u'ǅ'},          {u'ß', u'ß'},
      {u'数', u'数'},         {char16_t{0xD801}, char16_t{0xD801}},
      {char16_t{0xFFFF}, char16_t{0xFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.unit));
    EXPECT_EQ(static_cast<unsigned>(portableNameUpperCase(c.unit)),
              static_cast<unsigned>(c.want));
  }
}

// Upper-casing an upper-case name changes nothing, else a name could match
// another through a third.
TEST(NameCase, PortableTableIsSettledAfterOneStep) {
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    const char16_t upper = portableNameUpperCase(static_cast<char16_t>(unit));
    ASSERT_EQ(portableNameUpperCase(upper), upper) << std::hex << unit;
  }
}

}  // namespace
}  // namespace varnok::platform

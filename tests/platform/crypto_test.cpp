/*
 * Compares SHA-256, HMAC-SHA-256 and MD5 digests, turned into lower-case hex by toHex, with
 * published answers. The first two take their data in one call; Md5 collects it through update and
 * gives the digest at finish, so its test also varies how the data is cut.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace varnok::platform {
namespace {

// FIPS 180-2 and RFC 4231 known answers.
TEST(Crypto, KnownAnswers) {
  struct Case {
    const char* name;
    // The loop below picks sha256 when this is empty, so the table cannot hold an HMAC with an
    // empty key.
    std::string key;  // empty: plain SHA-256
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"sha256 empty", "", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", "", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hmac rfc4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac rfc4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"hmac rfc4231 case 6, key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string digest = c.key.empty() ? sha256(c.data) : hmacSha256(c.key, c.data);
    EXPECT_EQ(toHex(digest), c.want);
  }
}

// RFC 1321 known answers, fed whole and in pieces of every size from one
// byte up: the digest must not depend on how the bytes arrive.
TEST(Md5, KnownAnswersInAnyPieces) {
  struct Case {
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // Going one past the length gives the empty input its single round, in which update is not
    // called. For "abc" the rounds feed 1+1+1, 2+1, 3 and 3 bytes.
    for (size_t piece = 1; piece <= c.data.size() + 1; ++piece) {
      Md5 md5;
      for (size_t at = 0; at < c.data.size(); at += piece) {
        // The last piece is cut to what is left: 80 bytes in pieces of 64 go in as 64 and 16.
        md5.update(c.data.data() + at, std::min(piece, c.data.size() - at));
      }
      EXPECT_EQ(toHex(md5.finish()), c.want) << "pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace varnok::platform

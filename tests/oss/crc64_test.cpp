/*
 * Checks three functions against each other: crc64, the table loop crc64Portable, and
 * crc64Combine, which joins the values of pieces hashed separately. Fixed answers anchor the first
 * two, and the later tests then use one result as the reference for another. The first argument of
 * the hashing functions is the value to continue from, with 0 starting a new run.
 */
#include "oss/crc64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace varnok::oss {
namespace {

constexpr std::string_view kDigits = "123456789";
constexpr std::string_view kSentence = "This is a test of the emergency broadcast system.";

using varnok::test::randomBytes;

TEST(Crc64, KnownAnswers) {
  struct Case {
    const char* name;
    std::string input;
    uint64_t want;
  };
  // The last row is the two inputs joined, so its value is also what the continuation test must
  // reach when it feeds the digits first and the sentence second.
  const Case cases[] = {
      {"empty", "", 0},
      {"digits", std::string(kDigits), 0x995DC9BBDF1939FAULL},
      {"sentence", std::string(kSentence), 0x27DB187FC15BBC72ULL},
      {"digits then sentence", std::string(kDigits) + std::string(kSentence),
       0x6A7AA19FCBF48688ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crc64(0, c.input), c.want);
    EXPECT_EQ(crc64Portable(0, c.input.data(), c.input.size()), c.want);
  }
}

TEST(Crc64, ContinuesFromAnEarlierResult) {
  uint64_t first = crc64(0, kDigits);
  EXPECT_EQ(crc64(first, kSentence), 0x6A7AA19FCBF48688ULL);
  EXPECT_EQ(crc64Portable(first, kSentence.data(), kSentence.size()), 0x6A7AA19FCBF48688ULL);
  // Continuing over nothing leaves the value unchanged.
  EXPECT_EQ(crc64(first, ""), first);
  EXPECT_EQ(crc64Portable(first, nullptr, 0), first);
}

// The accelerated path (when built in) must agree with the table loop on every
// length around its block sizes and at every misalignment, also when continuing.
TEST(Crc64, AcceleratedMatchesPortable) {
  // The furthest read starts at offset 7 and takes 69990 bytes, ending at 69997, which stays
  // inside the 70000. A longer length or offset needs a larger buffer.
  std::string buffer = randomBytes(70000, 7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511u, 512u, 513u, 1023u, 1024u, 4095u, 4096u, 4097u, 65536u, 69990u}) {
    lengths.push_back(n);
  }
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
      const char* p = buffer.data() + offset;
      ASSERT_EQ(crc64(0, p, length), crc64Portable(0, p, length));
      ASSERT_EQ(crc64(0x0123456789ABCDEFULL, p, length),
                crc64Portable(0x0123456789ABCDEFULL, p, length));
    }
  }
}

TEST(Crc64, CombineOfSplitsEqualsWhole) {
  std::mt19937 gen(42);
  for (size_t total : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    std::string data = randomBytes(total, static_cast<uint32_t>(total) + 1);
    uint64_t whole = crc64(0, data);
    // Splits at 0 and at the end leave one side empty, and combining must then give back the other
    // side's value: with total 7 and split 7, b is 0 with length 0.
    std::vector<size_t> splits = {0, total};
    std::uniform_int_distribution<size_t> dist(0, total);
    for (int i = 0; i < 5; ++i) splits.push_back(dist(gen));
    for (size_t split : splits) {
      SCOPED_TRACE(testing::Message() << "total " << total << " split " << split);
      uint64_t a = crc64(0, data.data(), split);
      uint64_t b = crc64(0, data.data() + split, total - split);
      EXPECT_EQ(crc64Combine(a, b, total - split), whole);
    }
  }
}

TEST(Crc64, CombineFoldsManyPartsInOrder) {
  std::string data = randomBytes(100000, 9);
  const size_t partSize = 6007;  // deliberately not a power of two
  uint64_t total = 0;
  // The 100000 bytes make 16 parts of 6007 and a last one of 3888, so the combine must be given n,
  // not partSize.
  for (size_t off = 0; off < data.size(); off += partSize) {
    size_t n = std::min(partSize, data.size() - off);
    total = crc64Combine(total, crc64(0, data.data() + off, n), n);
  }
  EXPECT_EQ(total, crc64(0, data));
}

}  // namespace
}  // namespace varnok::oss

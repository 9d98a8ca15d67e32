#include "base/base64.h"

#include <gtest/gtest.h>

namespace qv::base64 {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), coded);
    auto d = Decode(coded);
    ASSERT_TRUE(d.ok()) << coded;
    EXPECT_EQ(std::string(d.value.begin(), d.value.end()), plain);
    std::string inPlace = coded;
    ASSERT_TRUE(DecodeInPlace(inPlace).ok()) << coded;
    EXPECT_EQ(inPlace, plain);
  }
}

// Documents may come with line breaks; nothing else outside the alphabet.
TEST(Base64, LineBreaksAreSkippedWhereAsked) {
  const struct {
    std::string in, out, error;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar", ""},
      {"Zm9\nvYg\n==\n", "foob", ""},
      {"Zm9v YmFy", "", "illegal base64 data at input byte 4"},
      {"Zm9v\tYmFy", "", "illegal base64 data at input byte 4"},
      {"Zm9\nvYg", "", "illegal base64 data at input byte 6"},  // the "=" fill is missing
  };
  for (const auto& c : cases) {
    auto d = DecodeLines(c.in);
    EXPECT_EQ(d.error.message(), c.error) << c.in;
    if (d.ok()) {
      EXPECT_EQ(std::string(d.value.begin(), d.value.end()), c.out);
    }
    std::string inPlace = c.in;
    Error e = DecodeInPlace(inPlace);
    EXPECT_EQ(e.message(), c.error) << c.in;
    if (e.ok()) {
      EXPECT_EQ(inPlace, c.out);
    }
  }
  EXPECT_FALSE(Decode("Zm9v\nYmFy").ok());  // the plain decoder takes none
}

TEST(Base64, RejectsBadInput) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zh=="}) {
    EXPECT_FALSE(Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qv::base64

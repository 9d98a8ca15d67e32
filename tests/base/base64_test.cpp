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
  }
}

TEST(Base64, RejectsBadInput) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zh=="}) {
    EXPECT_FALSE(Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qv::base64

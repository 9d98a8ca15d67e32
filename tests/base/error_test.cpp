#include "base/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Error, WrapsWithPrefixAndKeepsCauseAndKind) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  Error inner = Error::New("read timed out", ErrorKind::kTimeout);
  Error outer = Error::Wrap("read packet", Error::Wrap("scale", inner));
  EXPECT_EQ(outer.message(), "read packet: scale: read timed out");
  EXPECT_TRUE(outer.Is(ErrorKind::kTimeout));
  EXPECT_EQ(outer.cause().cause().message(), "read timed out");
  EXPECT_EQ(Error::FromErrno("open", "/x", ENOENT).message(), "open /x: no such file or directory");
  EXPECT_EQ(Error::FromErrno("write", "", EPIPE).message(), "write: broken pipe");
}

}  // namespace
}  // namespace qv

// Digest authentication: the RFC's worked examples, and challenges as any
// server may send them.
#include <gtest/gtest.h>

#include "camera/digest.h"

namespace qv::camera {
namespace {

// The value of `key` in an Authorization header ("" when absent).
std::string Field(const std::string& header, const std::string& key) {
  auto ch = ParseChallenges(header);
  if (ch.empty()) return "";
  const std::string* v = ch[0].param(key);
  return v ? *v : "";
}

TEST(Digest, Rfc7616Examples) {
  // Section 3.9.1: MD5 and SHA-256, qop auth.
  DigestAnswer a{.algorithm = "MD5", .realm = "http-auth@example.org",
                 .nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                 .opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", .qop = "auth",
                 .has_opaque = true};
  const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  std::string h = DigestAuthorization(a, "Mufasa", "Circle of Life", "GET", "/dir/index.html", cnonce);
  EXPECT_EQ(Field(h, "response"), "8ca523f5e9506fed4657c9700eebdbec") << h;
  EXPECT_EQ(h.rfind("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                    "uri=\"/dir/index.html\", algorithm=MD5, ",
                    0),
            0u)
      << h;
  EXPECT_EQ(Field(h, "nc"), "00000001");
  EXPECT_EQ(Field(h, "qop"), "auth");
  EXPECT_EQ(Field(h, "opaque"), a.opaque);
  a.algorithm = "SHA-256";
  h = DigestAuthorization(a, "Mufasa", "Circle of Life", "GET", "/dir/index.html", cnonce);
  EXPECT_EQ(Field(h, "response"), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");

  // Section 3.9.2's inputs: SHA-512-256 with the user name hashed. The
  // RFC's own figures for this example are wrong (reported as erratum 4897);
  // these were computed independently with Python's hashlib.
  DigestAnswer b{.algorithm = "SHA-512-256", .realm = "api@example.org",
                 .nonce = "5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK",
                 .opaque = "HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS", .qop = "auth",
                 .userhash = true, .has_opaque = true};
  h = DigestAuthorization(b, "J\xc3\xa4s\xc3\xb8n Doe", "Secret, or not?", "GET", "/doe.json",
                          "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v");
  EXPECT_EQ(Field(h, "username"), "793263caabb707a56211940d90411ea4a575adeccb7e360aeb624ed06ece9b0b");
  EXPECT_EQ(Field(h, "response"), "3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05db9d95eeb1cec68a5");
  EXPECT_EQ(Field(h, "userhash"), "true");
}

TEST(Digest, QopAbsentAndAuthInt) {
  DigestAnswer a;
  a.realm = "r";
  a.nonce = "n";
  std::string h = DigestAuthorization(a, "u", "p", "GET", "/x", "0123456789abcdef");
  // Without qop: H(H(A1):nonce:H(A2)), no nc, cnonce or algorithm.
  EXPECT_EQ(Field(h, "response"),
            DigestHash("MD5", DigestHash("MD5", "u:r:p") + ":n:" + DigestHash("MD5", "GET:/x")));
  EXPECT_EQ(h.find("cnonce"), std::string::npos);
  EXPECT_EQ(h.find("algorithm"), std::string::npos);
  // auth-int hashes the empty body into A2.
  a.qop = "auth-int";
  a.algorithm = "SHA-512";
  h = DigestAuthorization(a, "u", "p", "GET", "/x", "0123456789abcdef");
  auto H = [](const std::string& s) { return DigestHash("SHA-512", s); };
  EXPECT_EQ(Field(h, "response"),
            H(H("u:r:p") + ":n:00000001:0123456789abcdef:auth-int:" + H("GET:/x:" + H(""))));
}

TEST(Digest, ChoosesTheFirstChallengeItCanAnswer) {
  using V = std::vector<std::string>;
  const struct {
    V headers;
    std::string algorithm, qop, error;  // error: the failure, or "-" for "none to answer"
  } cases[] = {
      {{R"(Digest realm="r", nonce="n", qop="auth,auth-int", algorithm=SHA-256)"}, "SHA-256", "auth", ""},
      {{R"(Digest realm="r", nonce="n", qop="auth-int")"}, "", "auth-int", ""},
      {{R"(dIgEsT   REALM = "r" ,NONCE="n",algorithm="sha-512-256")"}, "sha-512-256", "", ""},
      // Several challenges in one value, and over several values.
      {{R"(Basic realm="b", Digest realm="r", nonce="n", algorithm=MD5-sess, Digest realm="r", nonce="m", algorithm=SHA-512)"},
       "SHA-512", "", ""},
      {{R"(Basic realm="b")", R"(Newscheme abc==, Digest realm="r", nonce="n")"}, "", "", ""},
      {{R"(Digest realm="r", nonce="n", algorithm=SHA-256-sess)"}, "", "", "-"},
      {{R"(Digest realm="r", nonce="n", qop="auth-conf")"}, "", "", "-"},
      {{R"(Digest realm="r", nonce="n", algorithm=SHA-1)"}, "", "", "-"},
      {{R"(Basic realm="x")"}, "", "", "-"},
      {{""}, "", "", "-"},
      // Malformed ones, with nothing usable beside them.
      {{R"(Digest realm="r, nonce=n)"}, "", "", "malformed Digest challenge: unterminated quoted string"},
      {{R"(Digest realm="r" nonce="n")"}, "", "", "malformed Digest challenge: expected ',' at byte 17"},
      {{R"(Digest realm="r")"}, "", "", "malformed Digest challenge: missing nonce"},
      {{R"(Digest realm=, nonce="n")"}, "", "", "malformed Digest challenge: missing value of realm"},
      // A malformed one does not hide a good one.
      {{R"(Digest realm="r")", R"(Digest realm="r", nonce="n")"}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ChooseDigest(c.headers);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.headers[0] << ": " << r.error.message();
      EXPECT_EQ(r.value.algorithm, c.algorithm) << c.headers[0];
      EXPECT_EQ(r.value.qop, c.qop) << c.headers[0];
    } else {
      EXPECT_EQ(r.error.message(), c.error == "-" ? "" : c.error) << c.headers[0];
      EXPECT_FALSE(r.ok()) << c.headers[0];
    }
  }
  auto escaped = ChooseDigest({R"(Digest realm="a \"quoted\" \\ realm", nonce="n", opaque="o", userhash=TRUE)"});
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped.value.realm, R"(a "quoted" \ realm)");
  EXPECT_TRUE(escaped.value.has_opaque);
  EXPECT_TRUE(escaped.value.userhash);
}

TEST(Digest, HostileChallengesEndCleanly) {
  // Every prefix of tricky input, and bytes of every kind: the parser ends,
  // and reads nothing outside its input (the sanitizers watch).
  const std::string tricky =
      R"(Digest realm="a\"b\\", nonce=xyz,, , qop="auth" ,Basic abc==,Digest a=b=c, "q", =, \)";
  for (std::size_t n = 0; n <= tricky.size(); ++n) (void)ParseChallenges(tricky.substr(0, n));
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  (void)ParseChallenges(bytes);
  (void)ParseChallenges("Digest realm=\"" + std::string(1 << 20, '\\'));
  (void)ChooseDigest({std::string(100000, ','), "Digest " + std::string(100000, '=')});
  SUCCEED();
}

TEST(Digest, ClientNonceIsFreshHex) {
  auto a = NewClientNonce(), b = NewClientNonce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value.size(), 16u);
  EXPECT_EQ(a.value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.value, b.value);
}

}  // namespace
}  // namespace qv::camera

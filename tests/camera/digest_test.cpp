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

TEST(Digest, HashesMatchPublishedValues) {
  // SHA-512-256 is SHA-512 restarted from other initial words (as on a Mac,
  // where CommonCrypto has no SHA-512/256): lengths on both sides of the
  // padding's extra block (112) and of a whole block (128) catch a state
  // set wrongly or a digest cut at the wrong place. "abc" is FIPS 180-4's
  // example; the rest from Python's hashlib.
  const struct {
    const char* algorithm;
    std::string text, hex;
  } cases[] = {
      {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"SHA-512-256", "", "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
      {"SHA-512-256", "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {"SHA-512-256", std::string(111, 'a'), "0239e429f98d0ed61ee8e2a7c30afe98c1c3a80ce5dff62a107e9c538f7632ce"},
      {"SHA-512-256", std::string(112, 'a'), "9216b5303edb66504570bee90e48ea5beaa5e9fe9f760bbd3e0460559fc005f6"},
      {"SHA-512-256", std::string(127, 'a'), "2fe3b2a6ee7e12f6fe4ba82166541ad9b4ed882c493581cbe300d68f3757b778"},
      {"SHA-512-256", std::string(128, 'a'), "b88f97e274f9c1d49f181c8cbd01a9c74930ad055a46ac4499a1d601f1c80bf2"},
      {"sha-512-256", std::string(1000, 'a'), "40eb4a70d4d69815407a9e272f0101cd67e3d11262a4a0bfc087712749c7fb53"},
      {"SHA-1", "abc", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestHash(c.algorithm, c.text), c.hex) << c.algorithm << " of " << c.text.size() << " bytes";
  }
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

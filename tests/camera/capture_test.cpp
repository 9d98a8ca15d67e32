// Taking snapshots from real and scripted camera servers on loopback.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "base/io.h"
#include "base/log.h"
#include "camera/camera.h"
#include "camera/camera_fixture.h"
#include "camera/digest.h"
#include "camera/jpeg.h"
#include "support/support.h"

namespace qv::camera {
namespace {

using namespace testing;
using namespace std::chrono_literals;

Camera Cam(const std::string& url, AuthType auth = AuthTypeNone, std::string user = "",
           std::string password = "", std::int64_t timeout = 10) {
  return Camera{url, "cam", auth, std::move(user), std::move(password), timeout};
}

// The image, or the error text.
std::string Outcome(const Result<ImageMessage>& r) {
  return r.ok() ? AsText(r.value.ImageData.data) : "error: " + r.error.message();
}

class RealCamera : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    small_ = new Bytes(MakeJpeg({.width = 320, .height = 240}));
    large_ = new Bytes(MakeJpeg({.width = 1920, .height = 1080, .quality = 98, .detail = 60}));
    server_ = new Lighttpd({{"small.jpg", *small_}, {"large.jpg", *large_}, {"note.txt", AsBytes("hi")}});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete small_;
    delete large_;
  }
  static Lighttpd* server_;
  static Bytes *small_, *large_;
};
Lighttpd* RealCamera::server_ = nullptr;
Bytes* RealCamera::small_ = nullptr;
Bytes* RealCamera::large_ = nullptr;

TEST_F(RealCamera, AuthenticationKinds) {
  const std::string image = AsText(*small_);
  const std::string denied =
      "error: unauthorized: check authentication type, username, and password for camera";
  const struct {
    std::string folder;
    AuthType auth;
    std::string password;
    std::string outcome;
  } cases[] = {
      {"open", AuthTypeNone, "", image},
      {"open", AuthTypeDigest, kPassword, image},  // answered at once: no challenge
      {"basic", AuthTypeBasic, kPassword, image},
      {"basic", AuthTypeBasic, "wrong", denied},
      {"basic", AuthTypeNone, "", denied},
      {"basic", AuthTypeDigest, kPassword, denied},  // a Basic challenge is not answered
      {"md5", AuthTypeDigest, kPassword, image},
      {"sha256", AuthTypeDigest, kPassword, image},
      {"sha512-256", AuthTypeDigest, kPassword, image},
      {"strong", AuthTypeDigest, kPassword, image},
      {"sha256", AuthTypeDigest, "wrong", denied},
      {"md5", AuthTypeBasic, kPassword, denied},
  };
  for (const auto& c : cases) {
    auto r = Cam(server_->Url("/" + c.folder + "/small.jpg"), c.auth, kUser, c.password)
                 .CaptureImage(Context::Background());
    EXPECT_EQ(Outcome(r), c.outcome) << c.folder << " authType " << int(c.auth);
    if (r.ok()) {
      EXPECT_EQ(r.value.CameraName, "cam");
    }
  }
}

TEST_F(RealCamera, LargeImagesComeBackUnder200KBAndOtherAnswersFail) {
  auto r = Cam(server_->Url("/strong/large.jpg"), AuthTypeDigest, kUser, kPassword)
               .CaptureImage(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_LT(r.value.ImageData.data.size(), kImageLimit);
  EXPECT_EQ(Inspect(r.value.ImageData.data).width, 1920);
  EXPECT_EQ(Outcome(Cam(server_->Url("/open/missing.jpg")).CaptureImage(Context::Background())),
            "error: unexpected status code: 404");
  const std::string text = Outcome(Cam(server_->Url("/open/note.txt")).CaptureImage(Context::Background()));
  EXPECT_EQ(text.rfind("error: only image/jpeg content type is supported, got: text/plain", 0), 0u) << text;
  // A certificate no system root vouches for is refused; so is TLS to a
  // port that does not speak it.
  EXPECT_EQ(Outcome(Cam(server_->TlsUrl("/open/small.jpg")).CaptureImage(Context::Background())),
            "error: sending request to camera: SSL certificate problem: self-signed certificate");
  const std::string tls = Outcome(Cam("https://127.0.0.1:" + std::to_string(server_->port()) +
                                      "/open/small.jpg").CaptureImage(Context::Background()));
  EXPECT_EQ(tls.rfind("error: sending request to camera: ", 0), 0u) << tls;
}

TEST(ScriptedCamera, StatusesTypesAndBodies) {
  FakeCamera cam;
  const std::string jpegBytes = std::string("\xff\xd8 not really a jpeg", 20);
  cam.Route("/no-type", FakeCamera::Reply(200, "", "x"));
  cam.Route("/empty-type", FakeCamera::Reply(200, "Content-Type: \r\n", "x"));
  cam.Route("/charset", FakeCamera::Reply(200, "Content-Type: image/jpeg; charset=binary\r\n", "x"));
  cam.Route("/upper", FakeCamera::Reply(200, "Content-Type: IMAGE/JPEG\r\n", "x"));
  cam.Route("/jpg", FakeCamera::Reply(200, "Content-Type: image/jpg\r\n", "x"));
  cam.Route("/204", FakeCamera::Reply(204, "Content-Type: image/jpeg\r\n", ""));
  cam.Route("/500", FakeCamera::Reply(500, "Content-Type: image/jpeg\r\n", "oops"));
  cam.Route("/301", FakeCamera::Reply(301, "Content-Type: image/jpeg\r\n", ""));
  cam.Route("/empty", FakeCamera::Reply(200, "Content-Type: image/jpeg\r\n", ""));
  cam.Route("/fake", FakeCamera::Reply(200, "Content-Type: image/jpeg\r\n", jpegBytes));
  cam.Route("/not-a-jpeg", FakeCamera::Reply(200, "Content-Type: image/jpeg\r\n", std::string(150000, 'z')));
  cam.Route("/cut", [](const Request&, int fd) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1000\r\n\r\n0123456789");
  });
  cam.Route("/long-type", FakeCamera::Reply(200, "Content-Type: " + std::string(300, 't') + "\r\n", "x"));
  cam.Route("/bomb", FakeCamera::Jpeg(ClaimSize(MakeJpeg({.width = 64, .height = 48}), 65500, 65500, 257000)));
  // A body without end, as fast as the connection takes it (bounded here).
  cam.Route("/flood", [](const Request&, int fd) {
    if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n")) return;
    const std::string block(1 << 20, '\xff');
    for (int i = 0; i < 100 && WriteAll(fd, block); ++i) {
    }
  });
  cam.Route("/to-image", FakeCamera::Reply(302, "Location: /fake\r\n", ""));
  cam.Route("/to-file", FakeCamera::Reply(302, "Location: file:///etc/passwd\r\n", ""));
  cam.Route("/loop", FakeCamera::Reply(302, "Location: /loop\r\n", ""));
  const struct {
    std::string path;
    std::string outcome;  // a prefix when it ends with "*"
  } cases[] = {
      {"/no-type", "error: content-type header is missing in response"},
      {"/empty-type", "error: content-type header is missing in response"},
      {"/charset", "error: only image/jpeg content type is supported, got: image/jpeg; charset=binary"},
      {"/upper", "error: only image/jpeg content type is supported, got: IMAGE/JPEG"},
      {"/jpg", "error: only image/jpeg content type is supported, got: image/jpg"},
      {"/204", "error: unexpected status code: 204"},
      {"/500", "error: unexpected status code: 500"},
      {"/301", "error: unexpected status code: 301"},  // no Location: nothing to follow
      {"/empty", ""},
      {"/fake", jpegBytes},
      {"/not-a-jpeg", std::string(150000, 'z')},  // small enough: not examined
      {"/cut", "error: reading camera response body: transfer closed with 990 bytes remaining to read"},
      {"/long-type", "error: only image/jpeg content type is supported, got: " + std::string(200, 't') +
                         "...(300 bytes)"},
      {"/bomb", "error: decoding JPEG data: image of 65500x65500 pixels is larger than the 64000000 pixels a "
                "snapshot may have"},
      {"/flood", "error: reading camera response body: response body is longer than 67108864 bytes"},
      {"/to-image", jpegBytes},
      {"/to-file", "error: sending request to camera: *"},
      {"/loop", "error: sending request to camera: Maximum (10) redirects followed"},
      {"/nothing-here", "error: unexpected status code: 404"},
  };
  for (const auto& c : cases) {
    const std::string got = Outcome(Cam(cam.Url(c.path)).CaptureImage(Context::Background()));
    if (!c.outcome.empty() && c.outcome.back() == '*') {
      EXPECT_EQ(got.rfind(c.outcome.substr(0, c.outcome.size() - 1), 0), 0u) << c.path << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.path;
    }
  }
  EXPECT_EQ(Outcome(Cam("").CaptureImage(Context::Background())).rfind("error: sending request to camera: ", 0), 0u);
  EXPECT_EQ(Outcome(Cam("http://127.0.0.1/%zz").CaptureImage(Context::Background())),
            "error: creating camera request: parse \"http://127.0.0.1/%zz\": invalid URL escape \"%zz\"");
}

// A camera address on a port of another protocol is refused before any
// connection, and so is a redirect that leads to one.
TEST(ScriptedCamera, PortsOfOtherProtocolsAreRefused) {
  test::BadPortListener irc;
  ASSERT_NE(irc.port(), 0) << "every unprivileged bad port is taken";
  const std::string port = std::to_string(irc.port());
  FakeCamera cam;
  cam.Route("/away", FakeCamera::Reply(302, "Location: http://127.0.0.1:" + port + "/snap.jpg\r\n", ""));
  const std::string refused = "error: sending request to camera: port " + port +
                              " is refused: it belongs to another protocol (IRC); browsers refuse it too, so that a "
                              "web page cannot speak that protocol through them";
  EXPECT_EQ(Outcome(Cam("http://127.0.0.1:" + port + "/snap.jpg").CaptureImage(Context::Background())), refused);
  EXPECT_EQ(Outcome(Cam(cam.Url("/away")).CaptureImage(Context::Background())), refused);
  EXPECT_EQ(cam.Requests().size(), 1u);
  EXPECT_FALSE(irc.Contacted());
  // Ports browsers allow stay allowed.
  cam.Route("/ok", FakeCamera::Reply(200, "Content-Type: image/jpeg\r\n", "x"));
  EXPECT_EQ(Outcome(Cam(cam.Url("/ok")).CaptureImage(Context::Background())), "x");
}

TEST(ScriptedCamera, CredentialsGoOnlyWhereTheyShould) {
  FakeCamera cam, other;
  const Bytes image = MakeJpeg({.width = 64, .height = 64});
  cam.Route("/img", FakeCamera::Jpeg(image));
  other.Route("/img", FakeCamera::Jpeg(image));
  // "localhost" is another host than 127.0.0.1 for the credentials' sake.
  cam.Route("/away", FakeCamera::Reply(302, "Location: http://localhost:" + std::to_string(other.port()) + "/img\r\n", ""));
  const struct {
    std::string url;
    AuthType auth;
    std::string password;
    std::string outcome;
  } cases[] = {
      {cam.Url("/img"), AuthTypeNone, "pw", AsText(image)},  // credentials ignored
      {cam.Url("/img"), 7, "pw", AsText(image)},             // unknown kinds send none
      {cam.Url("/img"), AuthTypeBasic, "", "error: username and password must be provided when camera requires authentication"},
      {cam.Url("/img"), 9, "", "error: username and password must be provided when camera requires authentication"},
      {cam.Url("/img"), AuthTypeBasic, "pw", AsText(image)},
      {cam.Url("/away"), AuthTypeBasic, "pw", AsText(image)},
  };
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    const auto before = cam.Requests().size() + other.Requests().size();
    EXPECT_EQ(Outcome(Cam(c.url, c.auth, "user", c.password).CaptureImage(Context::Background())), c.outcome)
        << c.url << " " << int(c.auth);
    std::vector<Request> all = cam.Requests();
    for (const auto& r : other.Requests()) all.push_back(r);
    seen.push_back(std::to_string(all.size() - before));
  }
  // The request counts: validation failures send nothing; the redirect is two requests.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "1", "0", "0", "1", "2"}));
  const auto mine = cam.Requests();
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0].headers.count("authorization"), 0u);
  EXPECT_EQ(mine[1].headers.count("authorization"), 0u);
  EXPECT_EQ(mine[2].headers.at("authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(mine[3].headers.at("authorization"), "Basic dXNlcjpwdw==");
  const auto theirs = other.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].headers.count("authorization"), 0u);  // not to the other host
}

// A camera that demands Digest with the given challenges, and checks answers
// with the same arithmetic the RFC gives.
void DigestRoute(FakeCamera& cam, const std::string& path, const std::vector<std::string>& challenges,
                 const Bytes& image) {
  cam.Route(path, [=](const Request& req, int fd) {
    auto it = req.headers.find("authorization");
    if (it == req.headers.end()) {
      std::string head = "HTTP/1.1 401 Unauthorized\r\n";
      for (const auto& c : challenges) head += "WWW-Authenticate: " + c + "\r\n";
      WriteAll(fd, head + "Content-Length: 6\r\nConnection: close\r\n\r\ndenied");
      return;
    }
    FakeCamera::Jpeg(image)(req, fd);
  });
}

TEST(ScriptedCamera, DigestChallengeVariants) {
  FakeCamera cam;
  const Bytes image = MakeJpeg({.width = 64, .height = 64});
  DigestRoute(cam, "/sess", {R"(Digest realm="r", nonce="n1", algorithm=MD5-sess, qop="auth")"}, image);
  DigestRoute(cam, "/int", {R"(Digest realm="r", nonce="n2", qop="auth-int", opaque="op")"}, image);
  DigestRoute(cam, "/userhash", {R"(Digest realm="r", nonce="n3", algorithm=SHA-512-256, qop="auth", userhash=true)"}, image);
  DigestRoute(cam, "/mixed", {R"(Basic realm="b", Digest realm="r", nonce="n4", algorithm=SHA-256)"}, image);
  DigestRoute(cam, "/bad", {R"(Digest realm="r", nonce="n5)"}, image);
  const std::string denied =
      "error: unauthorized: check authentication type, username, and password for camera";
  const struct {
    std::string path, outcome;
  } cases[] = {
      {"/sess", denied},
      {"/int", AsText(image)},
      {"/userhash", AsText(image)},
      {"/mixed", AsText(image)},
      {"/bad", "error: sending request to camera: malformed Digest challenge: unterminated quoted string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Cam(cam.Url(c.path + "?a=1"), AuthTypeDigest, "user", "pw").CaptureImage(Context::Background())),
              c.outcome)
        << c.path;
  }
  // What the answers said.
  std::map<std::string, std::string> answers;
  for (const auto& r : cam.Requests()) {
    if (r.headers.count("authorization")) answers[r.target] = r.headers.at("authorization");
  }
  ASSERT_EQ(answers.size(), 3u);
  auto field = [](const std::string& h, const std::string& k) {
    const auto ch = ParseChallenges(h);
    const std::string* v = ch.empty() ? nullptr : ch[0].param(k);
    return v ? *v : std::string("<none>");
  };
  const std::string authInt = answers["/int?a=1"];
  EXPECT_EQ(field(authInt, "qop"), "auth-int");
  EXPECT_EQ(field(authInt, "opaque"), "op");
  EXPECT_EQ(field(authInt, "uri"), "/int?a=1");
  EXPECT_EQ(field(authInt, "nc"), "00000001");
  EXPECT_EQ(field(authInt, "cnonce").size(), 16u);
  const std::string cnonce = field(authInt, "cnonce");
  auto H = [](const std::string& s) { return DigestHash("MD5", s); };
  EXPECT_EQ(field(authInt, "response"),
            H(H("user:r:pw") + ":n2:00000001:" + cnonce + ":auth-int:" + H("GET:/int?a=1:" + H(""))));
  const std::string hashed = answers["/userhash?a=1"];
  EXPECT_EQ(field(hashed, "username"), DigestHash("SHA-512-256", "user:r"));
  EXPECT_EQ(field(hashed, "userhash"), "true");
  EXPECT_EQ(field(hashed, "algorithm"), "SHA-512-256");
  EXPECT_EQ(field(answers["/mixed?a=1"], "algorithm"), "SHA-256");
  EXPECT_EQ(field(answers["/mixed?a=1"], "qop"), "<none>");
}

TEST(ScriptedCamera, TimeLimitsAndCancellation) {
  FakeCamera cam;
  cam.Route("/silent", FakeCamera::Silent());
  cam.Route("/endless", FakeCamera::Endless());
  std::string got = Outcome(Cam(cam.Url("/silent"), AuthTypeNone, "", "", 1).CaptureImage(Context::Background()));
  EXPECT_EQ(got.rfind("error: sending request to camera: Operation timed out after ", 0), 0u) << got;
  got = Outcome(Cam(cam.Url("/endless"), AuthTypeNone, "", "", 1).CaptureImage(Context::Background()));
  EXPECT_EQ(got.rfind("error: reading camera response body: Operation timed out after ", 0), 0u) << got;

  // No time limit: the command's end stops the transfer, at once.
  for (const char* path : {"/silent", "/endless"}) {
    const Context ctx = Context::WithCancel(Context::Background());
    std::thread interrupt([ctx] {
      std::this_thread::sleep_for(300ms);
      ctx.Cancel(Error::New("cancelled by user interrupt"));
    });
    const auto began = Clock::now();
    got = Outcome(Cam(cam.Url(path), AuthTypeNone, "", "", 0).CaptureImage(ctx));
    const auto took = Clock::now() - began;
    interrupt.join();
    const std::string stage = std::string(path) == "/silent" ? "sending request to camera"
                                                             : "reading camera response body";
    EXPECT_EQ(got, "error: " + stage + ": cancelled by user interrupt");
    EXPECT_LT(took, 2s) << path;
  }
}

TEST(ScriptedCamera, PasswordsNeverInErrorTexts) {
  const std::string closed = std::to_string(test::FreePort());
  const struct {
    std::string url, password, error;
  } cases[] = {
      {"http://user:Pa55word-in-url@127.0.0.1:" + closed + "/x", "Pa55word-setting", ""},
      // Addresses that fail to parse show themselves with the password hidden.
      {"http://admin:camsecret@10.0.0.1/snap%zz.jpg", "other",
       "creating camera request: parse \"http://admin:***@10.0.0.1/snap%zz.jpg\": invalid URL escape \"%zz\""},
      {"http://admin:cam%secret@10.0.0.1/snap.jpg", "other",
       "creating camera request: parse \"http://admin:***@10.0.0.1/snap.jpg\": invalid URL escape in the password"},
      {"http://admin:x@10.0.0.1/%zz", "camsecret",
       "creating camera request: parse \"http://admin:***@10.0.0.1/%zz\": invalid URL escape \"%zz\""},
      // The camera's own password where the address shows it elsewhere.
      {"http://10.0.0.1/camsecret/%zz", "camsecret",
       "creating camera request: parse \"http://10.0.0.1/***/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto r = Cam(c.url, AuthTypeDigest, "user", c.password).CaptureImage(Context::Background());
    ASSERT_FALSE(r.ok()) << c.url;
    for (const char* secret : {"Pa55word", "camsecret", "cam%secret"}) {
      EXPECT_EQ(r.error.message().find(secret), std::string::npos) << r.error.message();
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.error.message(), c.error);
    }
  }
}

// Credentials go into a header line: a line break in them would end it and
// start another, so they are refused before anything is sent.
TEST(ScriptedCamera, LineBreaksInCredentialsAreRefused) {
  FakeCamera cam;
  cam.Route("/img", FakeCamera::Jpeg(MakeJpeg({.width = 64, .height = 64})));
  const struct {
    AuthType auth;
    std::string user, password;
  } cases[] = {
      {AuthTypeDigest, "admin\r\nX-Injected: 1", "pw"},
      {AuthTypeDigest, "admin", "pw\nX-Injected: 1"},
      {AuthTypeBasic, "admin\r", "pw"},
      {AuthTypeBasic, "admin", "p\rw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Cam(cam.Url("/img"), c.auth, c.user, c.password).CaptureImage(Context::Background())),
              "error: username and password must not contain line breaks");
  }
  EXPECT_TRUE(cam.Requests().empty());
}

TEST(CaptureImages, OneElementPerCameraInCompletionOrder) {
  FakeCamera cam;
  const Bytes image = MakeJpeg({.width = 64, .height = 64});
  auto delayed = [&](int ms, FakeCamera::Handler h) {
    return [ms, h](const Request& req, int fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      h(req, fd);
    };
  };
  cam.Route("/slow", delayed(600, FakeCamera::Jpeg(image)));
  cam.Route("/fails", delayed(300, FakeCamera::Reply(404, "", "")));
  cam.Route("/fast", FakeCamera::Jpeg(image));
  std::vector<Camera> cams = {Camera{cam.Url("/slow"), "A", 0, "", "", 10},
                              Camera{cam.Url("/fails"), "B", 0, "", "", 10},
                              Camera{cam.Url("/fast"), "C", 0, "", "", 10},
                              Camera{cam.Url("/fast"), "C", 0, "", "", 10}};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  log::Init(fds[1]);
  const auto results = CaptureImages(cams, Context::Background());
  log::Init(2);
  ::close(fds[1]);
  const std::string logged = io::ReadAll(fds[0]).value;
  ::close(fds[0]);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].CameraName, "C");
  EXPECT_EQ(results[1].CameraName, "C");
  EXPECT_EQ(json::Encode(results[2]), R"({"cameraName":"B","hasError":true})");
  EXPECT_EQ(results[3].CameraName, "A");
  EXPECT_FALSE(results[3].HasError);
  EXPECT_EQ(results[3].ImageData.data, image);
  EXPECT_NE(logged.find("level=ERROR msg=\"capturing image from camera B: unexpected status code: 404\"\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  EXPECT_TRUE(CaptureImages({}, Context::Background()).empty());
}

}  // namespace
}  // namespace qv::camera

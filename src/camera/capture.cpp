#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "base/libraries.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/task.h"
#include "camera/camera.h"
#include "camera/digest.h"
#include "base/http.h"
#include "camera/jpeg.h"
#include "camera/mjpeg.h"

namespace qv::camera {

using namespace qv::net;

namespace {

// Sends the request through the client. For Digest the first request goes
// without credentials, and a 401 from the same origin is answered once.
Result<HttpResult> Send(const Client& client, HttpRequest req, const Context& ctx) {
  if (client.Timeout > 0) {
    req.deadline = After(std::chrono::milliseconds(
        client.Timeout > std::numeric_limits<std::int64_t>::max() / 1000 ? std::numeric_limits<std::int64_t>::max()
                                                                          : client.Timeout * 1000));
  }
  if (!client.Digest) return Fetch(req, ctx);

  HttpRequest first = req;
  first.onHead = [&](const HttpHead& h) -> Error {
    if (h.status == 401) return Error();  // its body is read and dropped
    return req.onHead ? req.onHead(h) : Error();
  };
  auto r = Fetch(first, ctx);
  if (!r.ok() || r.value.head.status != 401) return r;
  auto answer = ChooseDigest(r.value.head.values("www-authenticate"));
  if (!answer.ok()) {
    if (answer.error.message().empty()) return r;  // nothing to answer: the 401 stands
    r.value.stage = HttpResult::Stage::kSending;
    r.error = answer.error;
    return r;
  }
  // Credentials go only where they were meant to: not to another origin
  // that a redirect led to.
  auto asked = ParseUrl(req.url);
  auto answered = ParseUrl(r.value.head.url);
  if (!asked.ok() || !answered.ok() || asked.value.origin != answered.value.origin) return r;
  auto cnonce = NewClientNonce();
  if (!cnonce.ok()) {
    r.value.stage = HttpResult::Stage::kSending;
    r.error = cnonce.error;
    return r;
  }
  HttpRequest second = req;
  second.url = r.value.head.url;
  second.headers.push_back("Authorization: " +
                           DigestAuthorization(answer.value, client.Username, client.Password, "GET",
                                               answered.value.target, cnonce.value));
  return Fetch(second, ctx);
}

}  // namespace

Error Camera::validate() const {
  if (Auth != AuthTypeNone && (Username.empty() || Password.empty())) {
    return Error::New("username and password must be provided when camera requires authentication");
  }
  // Credentials go into a header line: a line break would end it and start
  // another of the sender's choosing.
  auto breaks = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  if (Auth != AuthTypeNone && (breaks(Username) || breaks(Password))) {
    return Error::New("username and password must not contain line breaks");
  }
  return Error();
}

Result<HttpRequest> Camera::buildRequest(const Context&) const {
  // The context is given to Send with the request.
  // The address is shown with its own password hidden, and the camera's
  // password wherever else it stands in it.
  auto parsed = ParseUrl(Url, {Password});
  if (!parsed.ok()) return {{}, Error::Wrap("creating camera request", parsed.error)};
  HttpRequest req;
  req.url = Url;
  req.maxBody = kMaxSnapshotBytes;
  req.refuseBadPorts = true;
  if (Auth == AuthTypeBasic) req.basic = std::make_pair(Username, Password);
  return {req, Error()};
}

Client Camera::buildClient() const {
  Client c;
  c.Timeout = Timeout;
  if (Auth == AuthTypeDigest) {
    c.Digest = true;
    c.Username = Username;
    c.Password = Password;
  }
  return c;
}

Error validateResponse(const HttpResult& response) {
  const HttpHead& h = response.head;
  if (h.status == 401) {
    return Error::New("unauthorized: check authentication type, username, and password for camera");
  }
  if (h.status != 200) return Error::New("unexpected status code: " + std::to_string(h.status));
  const std::string* type = h.first("content-type");
  if (type == nullptr || type->empty()) return Error::New("content-type header is missing in response");
  if (IsMjpeg(*type)) {
    // An MJPEG stream: its first whole JPEG part is the picture.
    if (BoundaryOf(*type).empty()) return Error::New("multipart/x-mixed-replace response has no boundary");
    return Error();
  }
  if (*type != "image/jpeg") {
    return Error::New("only image/jpeg content type is supported, got: " + CutText(*type, kMaxShownText));
  }
  return Error();
}

Result<ImageMessage> Camera::CaptureImage(const Context& ctx, std::size_t limit) const {
  if (Error e = validate()) return {{}, e};
  // Taken before the request, whose deadline counts from when it is built.
  const auto started = Clock::now();
  auto req = buildRequest(ctx);
  if (!req.ok()) return {{}, req.error};
  const Client client = buildClient();
  // A response that fails the checks ends the transfer before its body. An
  // MJPEG stream is read until its first whole JPEG part is in.
  std::optional<MjpegReader> stream;
  req.value.onHead = [&stream](const HttpHead& h) {
    HttpResult r;
    r.head = h;
    Error e = validateResponse(r);
    if (e.ok() && IsMjpeg(*h.first("content-type"))) {
      stream.emplace(BoundaryOf(*h.first("content-type")), kMaxSnapshotBytes);
    }
    return e;
  };
  req.value.onBody = [&stream](std::string_view data) -> Result<HttpRequest::BodyStep> {
    if (!stream) return {HttpRequest::BodyStep::kKeep, Error()};
    auto whole = stream->Feed(data);
    if (!whole.ok()) return {HttpRequest::BodyStep::kMore, whole.error};
    return {whole.value ? HttpRequest::BodyStep::kDone : HttpRequest::BodyStep::kMore, Error()};
  };
  auto sent = Send(client, req.value, ctx);
  if (!sent.ok() && stream && sent.value.stage == HttpResult::Stage::kReading && client.Timeout > 0 &&
      !ctx.Done() &&
      // libcurl's own clock may call the limit a little before ours does.
      Clock::now() - started + std::chrono::milliseconds(100) >= std::chrono::seconds(client.Timeout)) {
    return {{}, Error::New("MJPEG stream sent no whole JPEG part within " + std::to_string(client.Timeout) +
                           " s")};
  }
  if (!sent.ok()) {
    // Error texts from the HTTP layer never show a password: the camera's,
    // or one written into its address.
    std::vector<std::string> secrets = {Password};
    if (auto parts = ParseUrl(Url); parts.ok()) secrets.push_back(parts.value.password);
    const std::string why = Redact(sent.error.message(), secrets);
    switch (sent.value.stage) {
      case HttpResult::Stage::kHead: return {{}, sent.error};
      case HttpResult::Stage::kReading:
        return {{}, Error::New("reading camera response body: " + why)};
      case HttpResult::Stage::kSending:
        return {{}, Error::New("sending request to camera: " + why)};
    }
  }
  if (Error e = validateResponse(sent.value)) return {{}, e};
  if (stream && !stream->Done()) return {{}, Error::New("MJPEG stream ended before a whole JPEG part")};
  Bytes body = stream ? std::move(stream->Image()) : std::move(sent.value.body);
  auto image = body.size() <= kImageLimit ? Result<Bytes>{std::move(body), Error()}
                                          : compressUnder(std::move(body), std::min(limit, kImageLimit));
  if (!image.ok()) return {{}, image.error};
  ImageMessage m;
  m.CameraName = Name;
  m.ImageData.data = std::move(image.value);
  return {std::move(m), Error()};
}

std::vector<CaptureImagesResult> CaptureImages(const std::vector<Camera>& cameras,
                                               const Context& ctx, std::size_t limit) {
  // The queue the tasks deliver to; shared, so that it outlives any task.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CaptureImagesResult> results;
  };
  // The HTTP library is set up here, on the calling thread, rather than by
  // whichever task comes first: its one-time set-up keeps state for the
  // thread that ran it, which must not be a task that may still be ending
  // when the process does. A failure shows in each camera's result.
  (void)net::Curl();
  auto queue = std::make_shared<Queue>();
  queue->results.reserve(cameras.size());
  std::size_t started = 0;
  auto deliver = [](Queue& q, CaptureImagesResult r) {
    {
      std::lock_guard lock(q.mu);
      q.results.push_back(std::move(r));
    }
    q.cv.notify_all();
  };
  for (const Camera& cam : cameras) {
    auto run = [queue, cam, ctx, deliver, limit] {
      Result<ImageMessage> got;
      try {
        got = cam.CaptureImage(ctx, limit);
      } catch (const std::exception& e) {
        // Memory ran out (or the like): this camera's failure, not the process's.
        got.error = Error::New(std::string("capturing image: ") + e.what());
      }
      CaptureImagesResult r;
      r.CameraName = cam.Name;
      if (!got.ok()) {
        log::Error("capturing image from camera " + cam.Name + ": " + got.error.message());
        r.HasError = true;
      } else {
        r.ImageData = std::move(got.value.ImageData);
      }
      deliver(*queue, std::move(r));
    };
    if (Error e = StartTask(run)) {
      // No thread to be had: this camera is taken on the caller's own.
      run();
    }
    ++started;
  }
  std::unique_lock lock(queue->mu);
  queue->cv.wait(lock, [&] { return queue->results.size() == started; });
  return std::move(queue->results);
}

}  // namespace qv::camera

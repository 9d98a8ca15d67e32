// IP cameras: the settings of one camera as the browser sends them, and
// taking JPEG snapshots from one camera or from several at once. Nothing is
// kept between calls; every capture makes its own request and client.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "camera/jpeg.h"

namespace qv::net {
struct HttpRequest;
struct HttpResult;
}  // namespace qv::net

namespace qv::camera {

using net::HttpRequest;
using net::HttpResult;

using AuthType = std::uint8_t;
inline constexpr AuthType AuthTypeNone = 0;
inline constexpr AuthType AuthTypeBasic = 1;
inline constexpr AuthType AuthTypeDigest = 2;

struct ImageMessage;

// The most bytes a snapshot's body may have: far above any camera's JPEG,
// low enough that a camera sending without end cannot exhaust memory.
inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{64} << 20;
// Texts a camera sends (a content type) are cut to this many bytes in errors.
inline constexpr std::size_t kMaxShownText = 200;

// What sends a camera request: its time limit and, for Digest, the
// credentials the authenticating step answers a challenge with.
struct Client {
  std::int64_t Timeout = 0;  // whole seconds; 0 or less: none
  bool Digest = false;
  std::string Username, Password;
};

// The settings of one camera, as the browser sends them.
struct Camera {
  std::string Url;
  std::string Name;
  AuthType Auth = AuthTypeNone;
  std::string Username;
  std::string Password;
  std::int64_t Timeout = 0;  // whole seconds; 0 or less: no limit

  static constexpr auto JsonFields() {
    return std::tuple{json::F("url", &Camera::Url),           json::F("name", &Camera::Name),
                      json::F("authType", &Camera::Auth),     json::F("username", &Camera::Username),
                      json::F("password", &Camera::Password), json::F("timeout", &Camera::Timeout)};
  }

  Error validate() const;
  // The GET for Url, with Basic credentials for AuthTypeBasic only.
  Result<HttpRequest> buildRequest(const Context& ctx) const;
  Client buildClient() const;
  // An image over kImageLimit bytes is re-encoded under `limit` (at most
  // kImageLimit); a smaller one comes back as it is.
  Result<ImageMessage> CaptureImage(const Context& ctx, std::size_t limit = kImageLimit) const;
};

// One snapshot: the reply of CaptureImage.
struct ImageMessage {
  std::string CameraName;
  json::Bytes ImageData;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("cameraName", &ImageMessage::CameraName),
                      json::F("imageData", &ImageMessage::ImageData)};
  }
};

// One camera's element of the CaptureImages reply.
struct CaptureImagesResult {
  std::string CameraName;
  json::Bytes ImageData;
  bool HasError = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("cameraName", &CaptureImagesResult::CameraName),
                      json::OmitEmpty("imageData", &CaptureImagesResult::ImageData),
                      json::F("hasError", &CaptureImagesResult::HasError)};
  }
};

// Status and content type of a response: 401, another status than 200, and
// a content type other than exactly "image/jpeg" fail.
Error validateResponse(const HttpResult& response);

// Captures from every camera at once, one task each; one element per camera
// in the order the captures finished. A failed camera is logged and marked.
// Images over kImageLimit bytes are re-encoded under `limit`.
std::vector<CaptureImagesResult> CaptureImages(const std::vector<Camera>& cameras,
                                               const Context& ctx,
                                               std::size_t limit = kImageLimit);

}  // namespace qv::camera

// IP camera settings.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace qv::camera {

using AuthType = std::uint8_t;
inline constexpr AuthType AuthTypeNone = 0;
inline constexpr AuthType AuthTypeBasic = 1;
inline constexpr AuthType AuthTypeDigest = 2;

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
};

}  // namespace qv::camera

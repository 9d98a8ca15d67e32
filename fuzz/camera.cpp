// Camera settings as a request gives them, with a known password in the
// address and another as the camera's own: checking and preparing the
// request (nothing is sent) never puts either into an error or a log line.
#include "base/http.h"
#include "camera/camera.h"
#include "fuzz.h"
#include "secret.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = AsText(data + 1, size - 1);
  // The fifth field, after the address's four, follows the camera's own password.
  const auto fields = SecretFreeFields(text, 5);
  const std::string own = std::string(kOwnSecret) + fields[4];
  qv::camera::Camera cam{AddressWithSecret(text), "cam", static_cast<qv::camera::AuthType>(data[0] % 3), "user", own, 1};
  // Or the camera's own password written into the address somewhere.
  if (data[0] & 4) cam.Url = WithoutSecrets(std::string(text.substr(0, text.find('\n')))) + own;

  LogCapture log;
  std::vector<std::string> outs;
  outs.push_back(cam.validate().message());
  auto req = cam.buildRequest(qv::Context::Background());
  outs.push_back(req.error.message());
  outs.push_back(log.Take());
  for (const auto& out : outs) {
    FUZZ_CHECK(out.find(kUrlSecret) == std::string::npos);
    FUZZ_CHECK(out.find(kOwnSecret) == std::string::npos);
  }
  return 0;
}

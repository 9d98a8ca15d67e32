// A camera's answers: WS-Discovery ProbeMatches and SOAP replies, parsed by
// libxml2 into our tree and read field by field.
#include "camera/onvif.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  (void)qv::camera::onvif::ParseProbeMatches(text, "uuid:1");
  auto a = qv::camera::onvif::ParseAnswer(text);
  if (a.ok()) {
    const auto& body = a.value.Body;
    (void)qv::camera::onvif::ReadDeviceInformation(body);
    (void)qv::camera::onvif::ReadMediaAddress(body);
    (void)qv::camera::onvif::ReadProfiles(body);
    (void)qv::camera::onvif::ReadSnapshotUri(body);
    (void)qv::camera::onvif::ReadSystemTime(body);
    if (a.value.Fault) (void)a.value.Fault->NotAuthorized();
  }
  return 0;
}

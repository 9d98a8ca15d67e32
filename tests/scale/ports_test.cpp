#include <gtest/gtest.h>

#include <filesystem>

#include "scale/scale.h"
#include "scale/serial_port.h"
#include "support/support.h"

namespace qv::scale {
namespace {

TEST(PortList, SerialDevicesAscendingWithFullPaths) {
  test::TempDir dev;
  for (const char* f : {"ttyUSB1", "ttyACM0", "ttyUSB0", "ttyS0", "tty", "null", "cu.serial"}) {
    test::WriteFile(dev / f, "");
  }
  std::filesystem::create_directory(dev / "ttyUSB9");  // a folder is no port
  auto r = ListSerialPorts(dev.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (std::vector<std::string>{dev / "ttyACM0", dev / "ttyUSB0", dev / "ttyUSB1"}));
  EXPECT_FALSE(ListSerialPorts(dev / "missing").ok());
}

TEST(PortList, ByScaleType) {
  EXPECT_EQ(json::Encode(*PortListRequest{"IP"}.GetPorts().value), R"({"ports":[]})");
  auto serial = PortListRequest{"SERIAL"}.GetPorts();
  ASSERT_TRUE(serial.ok());
  EXPECT_EQ(json::Encode(*serial.value).rfind(R"({"ports":[)", 0), 0u);
  for (const char* t : {"serial", "Ip", ""}) {
    auto r = PortListRequest{t}.GetPorts();
    EXPECT_EQ(r.error.message(), std::string("invalid scale type: ") + t);
    EXPECT_FALSE(r.value.has_value());
  }
}

}  // namespace
}  // namespace qv::scale

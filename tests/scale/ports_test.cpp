/*
 * Checks port listing against a temporary device folder. The platform's names are created as empty
 * files, plus one folder, and ListSerialPorts must return exactly the expected names as full paths
 * in ascending order; a missing folder is an error. PortListRequest gives no ports for IP and a
 * list for SERIAL.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "scale/port_names.h"
#include "scale/scale.h"
#include "scale/serial_port.h"
#include "support/support.h"

namespace qv::scale {
namespace {

TEST(PortList, SerialDevicesAscendingWithFullPaths) {
  const auto& names = testing::PlatformPortNames();
  test::TempDir dev;
  for (const auto& f : names.entries) test::WriteFile(dev / f, "");
  std::filesystem::create_directory(dev / names.folder_entry);  // a folder is no port
  auto r = ListSerialPorts(dev.path());
  ASSERT_TRUE(r.ok());
  std::vector<std::string> expected;
  for (const auto& n : names.listed) expected.push_back(dev / n);
  EXPECT_EQ(r.value, expected);
  EXPECT_FALSE(ListSerialPorts(dev / "missing").ok());
}

TEST(PortList, ByScaleType) {
  EXPECT_EQ(json::Encode(*PortListRequest{"IP"}.GetPorts().value), R"({"ports":[]})");
  auto serial = PortListRequest{"SERIAL"}.GetPorts();
  ASSERT_TRUE(serial.ok());
  EXPECT_EQ(json::Encode(*serial.value).rfind(R"({"ports":[)", 0), 0u);
  // The scale type must match exactly: lowercase, mixed case and empty are refused with the type
  // named in the message.
  for (const char* t : {"serial", "Ip", ""}) {
    auto r = PortListRequest{t}.GetPorts();
    EXPECT_EQ(r.error.message(), std::string("invalid scale type: ") + t);
    EXPECT_FALSE(r.value.has_value());
  }
}

}  // namespace
}  // namespace qv::scale

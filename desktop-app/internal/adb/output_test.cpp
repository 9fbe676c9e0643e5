/*
 * Table tests for the adb output parsers: device listings and their JSON form, error
 * classification order, serial labels and ports, pairing support by release, and the version and
 * package dump readers. Device literals list fields positionally as serial, state, product, model,
 * device, transport id, emulator flag, host alias, watch flag and display name, the order the JSON
 * check shows. Each case either compares whole records or checks one value per input, naming the
 * case on failure.
 */
#include "desktop-app/internal/adb/output.h"

#include <gtest/gtest.h>

#include "internal/base/record.h"

namespace larkspindle::adb {
namespace {

TEST(AdbOutput, DeviceListing) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Device> want;
  };
  // The cases cover the header alone, alias choice by product or model, a network serial that
  // contains "vbox" but gets no alias, a line without a state, and repeated keys.
  const std::vector<Case> cases = {
      {"header only", "List of devices attached\n\n", {}},
      {"wear emulator",
       "List of devices attached\nemulator-5554 device product:sdk_gwear_arm64 model:sdk_gwear_arm64 device:emu64a "
       "transport_id:3\n",
       {{"emulator-5554", "device", "sdk_gwear_arm64", "sdk gwear arm64", "emu64a", "3", true, "10.0.2.2", true,
         "sdk gwear arm64"}}},
      {"genymotion and vbox emulators get the other alias",
       "emulator-5556 device product:vbox86p model:Galaxy_Watch device:vbox86p\n"
       "emulator-5558   device  product:x model:Genymotion_Phone device:y usb:1-1\n",
       {{"emulator-5556", "device", "vbox86p", "Galaxy Watch", "vbox86p", "", true, "10.0.3.2", true, "Galaxy Watch"},
        {"emulator-5558", "device", "x", "Genymotion Phone", "y", "", true, "10.0.3.2", false, "Genymotion Phone"}}},
      {"an address serial gets no alias whatever its model",
       "192.168.1.9:40221 device product:vbox model:Pixel_Watch_2 device:eos transport_id:12\n",
       {{"192.168.1.9:40221", "device", "vbox", "Pixel Watch 2", "eos", "12", false, "", true, "Pixel Watch 2"}}},
      {"serial alone skipped; offline without attributes listed",
       "lonely\n  adb-R3CT._adb-tls-connect._tcp   offline  \n",
       {{"adb-R3CT._adb-tls-connect._tcp", "offline", "", "", "", "", false, "", false,
         "adb-R3CT._adb-tls-connect._tcp"}}},
      {"later key wins, other keys and bare words ignored",
       "R58 unauthorized model:A model:B_c usb:2 noise\n",
       {{"R58", "unauthorized", "", "B c", "", "", false, "", false, "B c"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDevices(c.text), c.want) << c.name;
  }
}

// What the install page reads of each listed device: every key in its
// place, the attributes left out when the listing has none.
TEST(AdbOutput, DevicesAsThePageReadsThem) {
  // The second line has a state but no attributes, which tests how empty fields are written.
  const std::vector<Device> devices = ParseDevices(
      "List of devices attached\n"
      "emulator-5554 device product:sdk_gwear_arm64 model:sdk_gwear_arm64 device:emu64a transport_id:3\n"
      "192.168.1.9:40221 offline\n");
  ASSERT_EQ(devices.size(), 2u);
  // Empty product, model, device, transport id and host alias are left out of the JSON, while the
  // flags and display name always appear.
  EXPECT_EQ(base::ToJson(devices).dump(),
            R"([{"serial":"emulator-5554","state":"device","product":"sdk_gwear_arm64","model":"sdk gwear arm64",)"
            R"("device":"emu64a","transportId":"3","isEmulator":true,"hostAlias":"10.0.2.2","isWatch":true,)"
            R"("displayName":"sdk gwear arm64"},)"
            R"({"serial":"192.168.1.9:40221","state":"offline","isEmulator":false,"isWatch":false,)"
            R"("displayName":"192.168.1.9:40221"}])");
  EXPECT_EQ(base::ToJson(ParseDevices("List of devices attached\n\n")).dump(), "[]");
}

TEST(AdbOutput, ClassificationTakesTheFirstPhraseInOrder) {
  struct Case {
    std::string combined;
    std::string want;
  };
  // The second case holds both "unauthorized" and a mixed-case "More Than One Device", so it
  // checks both rule order and case-insensitive matching.
  const std::vector<Case> cases = {
      {"sh: adb: command not found", "ADB 不可用"},
      {"error: device unauthorized.\nerror: More Than One Device/emulator", "检测到多个 ADB 设备，请先选择目标手表"},
      {"Failed to authenticate to 192.168.1.5:37153", "无线调试认证失败，请重新确认配对码"},
      {"unable to connect to 192.168.1.9:5555", "连接设备失败，请检查 IP、端口和同一 Wi\u2011Fi"},
      {"error: device offline", "设备当前离线，请重新连接"},
      {"error: device unauthorized", "设备未授权 ADB 调试"},
      {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE]", "安装失败：设备上已有更高版本"},
      {"Failure [INSTALL_FAILED_NO_MATCHING_ABIS: x]", "安装失败：APK ABI 与设备不兼容"},
      {"Failure [INSTALL_PARSE_FAILED_NO_CERTIFICATES]", "安装失败：APK 签名异常或文件损坏"},
      {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: sig]", "安装失败：设备上已存在签名不一致的包"},
      {"adb: error: no devices/emulators found", "未检测到已连接的设备或模拟器"},
      {"  something else went wrong \n", "something else went wrong"},
      {"", "ADB 命令执行失败"},
  };
  for (const auto& c : cases) {
    CommandResult r;
    r.combined = c.combined;
    r.exit_code = 1;
    EXPECT_EQ(ClassifyADBError(r).message(), c.want) << c.combined;
  }
  // The hyphen of "Wi‑Fi" is U+2011.
  CommandResult r;
  r.combined = "unable to connect";
  EXPECT_NE(ClassifyADBError(r).message().find("Wi\xE2\x80\x91"
                                               "Fi"),
            std::string::npos);
}

TEST(AdbOutput, LabelAndPortOfASerial) {
  const std::vector<Device> devices =
      ParseDevices("192.168.1.9:5555 device model:Pixel_Watch\nR58 device\nemulator-5554 device model:sdk\n");
  struct Case {
    std::string serial;
    std::string label;
    int64_t port;
  };
  const std::vector<Case> cases = {
      {"192.168.1.9:5555", "Pixel Watch", 5555},
      {"R58", "R58", 0},                 // listed without a model
      {" gone ", "gone", 0},             // not listed: trimmed
      {"10.0.0.1:7 ", "10.0.0.1:7", 0},  // trailing blank: not a network serial, so trimmed
      {"emulator-5554", "sdk", 0},
      {"adb-R3CT._adb-tls-connect._tcp", "adb-R3CT._adb-tls-connect._tcp", 0},
      {"10.0.0.2:99999999999999999999999", "10.0.0.2:99999999999999999999999", 0},  // overlong: 0
      {"10.0.0.3:123456", "10.0.0.3:123456", 123456},                               // no range limit
      {":", ":", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceLabelForSerial(devices, c.serial), c.label) << c.serial;
    EXPECT_EQ(PortFromSerial(c.serial), c.port) << c.serial;
  }
}

// What adb releases print for "adb version", and whether they can pair.
TEST(AdbOutput, WirelessPairingByPlatformToolsRelease) {
  // Each case pairs an adb version output with the release line expected from it and whether
  // pairing is supported.
  const struct {
    const char* name;
    const char* out;
    const char* release;
    bool pairing;
  } cases[] = {
      {"Debian 12's adb", "Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\nInstalled as /usr/lib/android-sdk/platform-tools/adb\n",
       "29.0.6-debian", false},
      {"platform-tools 30.0.0", "Android Debug Bridge version 1.0.41\nVersion 30.0.0-6374843\n", "30.0.0-6374843", true},
      {"platform-tools 35", "Android Debug Bridge version 1.0.41\r\nVersion 35.0.2-12147458\r\nInstalled as /x/adb\r\n",
       "35.0.2-12147458", true},
      {"platform-tools 28", "Android Debug Bridge version 1.0.40\nVersion 28.0.1-4986621\n", "28.0.1-4986621", false},
      {"a release 9", "Android Debug Bridge version 1.0.39\nVersion 9.0.0\n", "9.0.0", false},
      {"before release lines", "Android Debug Bridge version 1.0.36\nRevision 0e9850346394-android\n", "", false},
      {"an unknown build", "Android Debug Bridge version 1.0.41\nVersion custom-build\n", "custom-build", true},
      {"nothing", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseToolsVersion(c.out), c.release);
    EXPECT_EQ(SupportsWirelessPairing(c.out), c.pairing);
  }
}

TEST(AdbOutput, VersionAndPackageDump) {
  // The second case shows a prefix line with no version text returned whole, and the third shows
  // the trimmed output returned when there is no prefix line.
  EXPECT_EQ(ParseVersion("Android Debug Bridge version 1.0.41\nVersion 35.0.2\n"), "1.0.41");
  EXPECT_EQ(ParseVersion("  Android Debug Bridge version\n"), "Android Debug Bridge version");
  EXPECT_EQ(ParseVersion("  something\n"), "something");

  PackageInfo info;
  // Lines are indented and interleaved, and the later versionName and versionCode lines win.
  ParsePackageDump("  versionCode=7 minSdk=30\n versionName=1.0\n    versionName=1.1.0\n  versionCode=9 targetSdk=34\n",
                   info);
  EXPECT_EQ(info.version_name, "1.1.0");
  EXPECT_EQ(info.version_code, 9);
  // The same info is reused, so each call must overwrite the code left by the one before.
  ParsePackageDump("versionCode=\n", info);  // nothing after it: 0, no crash
  EXPECT_EQ(info.version_code, 0);
  ParsePackageDump("versionCode=99999999999999999999999 x\n", info);
  EXPECT_EQ(info.version_code, 0);
  EXPECT_EQ(ParsePackagePath("junk\n package:/data/app/x/base.apk \npackage:/other\n"), "/data/app/x/base.apk");
  EXPECT_EQ(ParsePackagePath(""), "");
}

}  // namespace
}  // namespace larkspindle::adb

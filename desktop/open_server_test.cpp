// Opening a branch's main server: the connection file and the client's start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/paths.h"
#include "desktop/bridge.h"
#include "desktop/testing/fake_service.h"
#include "desktop/testing/members.h"
#include "platform/fs.h"

namespace tv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;

// Each test gets its own temporary folder as the config folder and a fake service for status
// answers. Calls to the Remote Desktop client and the browser are only recorded, never run.
class OpenServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the folder name keep concurrent test runs from sharing a folder.
    dir = fs::temp_directory_path() / ("tarvenhold-open-server-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing during teardown.
    fs::remove_all(dir, ec);
  }
  // Builds a Bridge whose status answer lists the given memberships. It starts from inert
  // facilities, then replaces configDir, openRemoteDesktop and openURL with lambdas that point
  // into dir or record their argument.
  Bridge bridge(std::vector<Membership> members) {
    svc.on("/api/status", Reply{200, testing::statusBody(members)});
    BridgeOptions o;
    o.service.baseURL = svc.url();
    o.system = testing::inertFacilities();
    o.system.configDir = [this]() -> Result<fs::path> { return dir; };
    o.system.openRemoteDesktop = [this](const fs::path& file) -> Result<void> {
      // openedMu is needed because SimultaneousOpeningsAllSucceed calls OpenServer from several
      // threads at once. urls takes no lock, since only single-threaded tests open portals.
      std::lock_guard lock(openedMu);
      opened.push_back(file);
      return {};
    };
    o.system.openURL = [this](const std::string& url) -> Result<void> {
      urls.push_back(url);
      return {};
    };
    return Bridge(o);
  }
  // The folder OpenServer creates under configDir and writes the connection files into.
  fs::path connections() const { return dir / "Tarvenhold" / "Connections"; }

  fs::path dir;
  testing::FakeService svc;
  std::mutex openedMu;
  std::vector<fs::path> opened;
  std::vector<std::string> urls;
};

TEST_F(OpenServerTest, WritesTheElevenLineFileAndStartsTheClientWithIt) {
  Bridge b = bridge({testing::branch()});
  ASSERT_TRUE(b.OpenServer("m1"));
  // The expected name joins the business name and the server name of testing::branch() with " - ".
  fs::path file = connections() / "Corner Shop - Front PC.rdp";
  ASSERT_EQ(opened, std::vector<fs::path>{file});
  EXPECT_EQ(platform::readFile(file).value(),
            "full address:s:127.0.0.2:13389\r\nprompt for credentials:i:1\r\nauthentication level:i:0\r\n"
            "enablecredsspsupport:i:1\r\nredirectprinters:i:1\r\nredirectclipboard:i:1\r\naudiomode:i:2\r\n"
            "screen mode id:i:2\r\nautoreconnection enabled:i:1\r\nnetworkautodetect:i:1\r\n"
            "bandwidthautodetect:i:1\r\n");
#ifndef _WIN32  // Windows files keep their folder's access list
  // On POSIX systems the 0600 file mode and the 0700 folder mode must show as owner-only
  // permission bits.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(connections()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // A second opening rewrites the same file whole.
  platform::writeFileSynced(file, "stale and longer than before\r\n" + std::string(1000, 'x'), 0600).value();
  // The file was first filled with different, longer content, so an in-place overwrite that kept
  // trailing bytes would fail the comparison below.
  ASSERT_TRUE(b.OpenServer("m1"));
  EXPECT_EQ(platform::readFile(file).value(), rdpFile(testing::branch()).value().content);
}

// The page and the tray may open the same server at the same moment: every
// opening succeeds, and the file is left whole with nothing else beside it.
TEST_F(OpenServerTest, SimultaneousOpeningsAllSucceed) {
  // 4 threads of 25 rounds give 100 openings, each expected to succeed.
  constexpr int kThreads = 4, kRounds = 25;
  Bridge b = bridge({testing::branch()});
  // The status answers of a round go out together, so that the writes which
  // follow them overlap.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // The handler acts as a barrier. Request n belongs to round n / kThreads, so requests 0–3 are
  // round 0 and requests 4–7 are round 1. Each request waits until all kThreads requests of its
  // round have arrived, so their replies, and the file writes that follow, overlap.
  svc.on("/api/status", [&](const testing::Received&) {
    std::unique_lock lock(mu);
    int round = arrived++ / kThreads;
    cv.notify_all();
    // The 5-second limit lets a request go on if its round never fills, instead of hanging the
    // test.
    cv.wait_for(lock, 5s, [&] { return arrived >= (round + 1) * kThreads; });
    return Reply{200, testing::statusBody({testing::branch()})};
  });

  std::mutex failuresMu;
  std::vector<std::string> failures;
  {
    // A jthread joins at the end of its block, so every thread has finished before the checks
    // below read failures and opened.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          if (auto r = b.OpenServer("m1"); !r) {
            std::lock_guard lock(failuresMu);
            failures.push_back(r.error().text());
          }
        }
      });
    }
  }
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(opened.size(), size_t{kThreads * kRounds} - failures.size());
  fs::path file = connections() / "Corner Shop - Front PC.rdp";
  EXPECT_EQ(platform::readFile(file).value(), rdpFile(testing::branch()).value().content);
  std::vector<fs::path> left;
  // Only the connection file itself must remain: no temporary file from the replacing writes is
  // left beside it.
  for (const auto& entry : fs::directory_iterator(connections())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{file});
}

TEST_F(OpenServerTest, FileNamesFromBusinessAndServerNames) {
  // With ServerName cleared, the file name falls back to "Main server".
  Membership unnamed = testing::branch("m1", "Corner Shop");
  unnamed.Config.ServerName.clear();
  Membership odd = testing::branch("m2", "Shop: North/South  ");
  Membership empty = testing::branch("m3", ":/?");
  Bridge b = bridge({unnamed, odd, empty});
  for (std::string id : {"m1", "m2", "m3"}) ASSERT_TRUE(b.OpenServer(id)) << id;
  // The test expects the colon, the slash and the trailing spaces to be dropped from the business
  // name. A business name with no usable character, ":/?", gives "Tarvenhold".
  EXPECT_EQ(opened, (std::vector<fs::path>{connections() / "Corner Shop - Main server.rdp",
                                           connections() / "Shop North South - Front PC.rdp",
                                           connections() / "Tarvenhold - Front PC.rdp"}));
}

TEST_F(OpenServerTest, RefusalsWriteNothing) {
  Membership noAddress = testing::branch("m2");
  noAddress.Config.ServerAddress.clear();
  Membership noRdp = testing::branch("m3");
  noRdp.RDPAddress.clear();
  // s1 has the main-server role, and m3 has no RDPAddress, so both get the main-server message. m2
  // lacks ServerAddress, and "gone" is in no membership.
  Bridge b = bridge({testing::server("s1"), noAddress, noRdp});
  struct Case {
    std::string id, error;
  } cases[] = {
      {"s1", "this device is the main server of that business"},
      {"m3", "this device is the main server of that business"},
      {"m2", "the main server hasn't come online yet"},
      {"gone", "that business isn't on this device any more"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.OpenServer(c.id).error().text(), c.error) << c.id;
  EXPECT_TRUE(opened.empty());
  // Every refusal happens before makeDirs, so not even the Tarvenhold folder is created.
  EXPECT_FALSE(fs::exists(dir / "Tarvenhold"));
}

// The Remote Desktop address comes from whatever answers on the service's
// port: only a loopback host:port is written, anything else is an error with
// no file and no client.
TEST_F(OpenServerTest, OnlyALoopbackRemoteDesktopAddressIsWritten) {
  // The accepted cases are loopback edges. The refused cases cover other hosts, names, IPv6, a
  // missing, zero, out-of-range, zero-led or signed port, octal or short or long dotted forms, an
  // octet over 255, a leading space, control characters, and line breaks that would add settings
  // to the file.
  struct Case {
    std::string address;
    bool opened;
  } cases[] = {
      {"127.0.0.2:13389", true},
      {"127.255.255.254:65535", true},
      {"127.0.0.1:1", true},
      {"10.0.0.5:3389", false},
      {"128.0.0.1:3389", false},
      {"rdp.evil.example:3389", false},
      {"localhost:3389", false},
      {"[::1]:3389", false},
      {"::1:3389", false},
      {"127.0.0.2", false},
      {"127.0.0.2:", false},
      {"127.0.0.2:0", false},
      {"127.0.0.2:65536", false},
      {"127.0.0.2:013389", false},
      {"127.0.0.2:+3389", false},
      {"0177.0.0.1:3389", false},
      {"127.1:3389", false},
      {"127.0.0.1.5:3389", false},
      {"127.0.0.256:3389", false},
      {" 127.0.0.2:13389", false},
      {"127.0.0.2:13389\r", false},
      {"127.0.0.2:13389\x1b[2J", false},
      {"127.0.0.2:13389\xc2\x85", false},  // U+0085, next line
      {"rdp.evil.example:3389\r\ndrivestoredirect:s:*\r\nusername:s:ADMIN", false},
      {"127.0.0.2:13389\r\ndrivestoredirect:s:*", false},
  };
  for (const auto& c : cases) {
    Membership m = testing::branch("m1", "Corner Shop");
    m.RDPAddress = c.address;
    opened.clear();
    // Removing the folder first lets the existence check below reflect this case alone.
    fs::remove_all(dir / "Tarvenhold");
    // A fresh Bridge per case makes the status answer carry this case's address.
    Bridge b = bridge({m});
    auto r = b.OpenServer("m1");
    EXPECT_EQ(r.has_value(), c.opened) << ::testing::PrintToString(c.address);
    if (c.opened) {
      EXPECT_THAT(platform::readFile(connections() / "Corner Shop - Front PC.rdp").value(),
                  ::testing::StartsWith("full address:s:" + c.address + "\r\nprompt for credentials:i:1\r\n"));
      continue;
    }
    EXPECT_EQ(r.error().text(), "the Remote Desktop address the Tarvenhold service gave is not one on this computer, "
                                "so the connection was not opened")
        << ::testing::PrintToString(c.address);
    EXPECT_TRUE(opened.empty()) << ::testing::PrintToString(c.address);
    EXPECT_FALSE(fs::exists(dir / "Tarvenhold")) << ::testing::PrintToString(c.address);
  }
}

TEST_F(OpenServerTest, PortalAndClientPages) {
  Membership plain = testing::branch("m2");
  // An address without an http or https scheme makes OpenPortal refuse.
  plain.PortalURL = "portal.example";
  Bridge b = bridge({testing::branch("m1"), plain});
  ASSERT_TRUE(b.OpenPortal("m1"));
  EXPECT_EQ(b.OpenPortal("m2").error().text(), "no portal address");
  ASSERT_TRUE(b.GetRemoteClient());
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "https://portal.example");
  // The test sets no remoteClientPage, so only the scheme of the page that GetRemoteClient opens
  // is checked.
  EXPECT_TRUE(urls[1].starts_with("https://")) << urls[1];
}

}  // namespace
}  // namespace tv::desktop

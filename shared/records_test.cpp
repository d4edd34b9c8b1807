#include "shared/records.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

Time timeOf(const char* text) { return parseRFC3339(text).value(); }

std::string compact(const OJson& j) { return dumpJson(j, false); }

Machine frontOffice() {
  return Machine{.Name = "Front Office PC",
                 .Role = "server",
                 .Online = true,
                 .IP = "100.64.0.1",
                 .OS = "Windows 11",
                 .Joined = true,
                 .Paused = false,
                 .You = false};
}

// A branch as the status view shows it once it is online.
MemberView onlineBranch() {
  MemberView v;
  v.ID = "acme-dental-42";
  v.BusinessID = "Acme Dental";
  v.BusinessName = "Acme Dental";
  v.SiteName = "Reception";
  v.Role = "branch";
  v.Hostname = "acme-reception";
  v.PortalURL = "https://portal.example";
  v.JoinedAt = timeOf("2026-03-01T08:30:00Z");
  v.Config.Ports = std::vector<int64_t>{3389, 445};
  v.Config.ServerAddress = "100.64.0.1";
  v.Config.ServerName = "Front Office PC";
  v.Config.ServerOnline = true;
  v.Config.Machines = std::vector<Machine>{frontOffice()};
  v.LocalHost = "127.0.0.2";
  v.RDPAddress = "127.0.0.2:13389";
  v.Status.Phase = "online";
  v.Status.IP = "100.64.0.7";
  v.Status.ServerReachable = true;
  v.Status.LastHeartbeat = timeOf("2026-03-01T10:30:00.25+02:00");
  v.Status.Forwards = std::vector<Forward>{{"127.0.0.2:13389", "Front Office PC:3389"}};
  v.Status.Checks = std::vector<Check>{{"Remote Desktop", true, ""}, {"Backup", false, "no folder"}};
  return v;
}

TEST(RecordsJson, MachineKeepsEveryKeyInOrder) {
  EXPECT_EQ(compact(toJson(frontOffice())),
            R"({"name":"Front Office PC","role":"server","online":true,"ip":"100.64.0.1",)"
            R"("os":"Windows 11","joined":true,"paused":false,"you":false})");
  EXPECT_EQ(compact(toJson(Machine{})),
            R"({"name":"","role":"","online":false,"ip":"","os":"","joined":false,"paused":false,"you":false})");
}

TEST(RecordsJson, ConfigWritesNeverFilledListsAsNullAndEmptyOnesAsLists) {
  Config never;
  EXPECT_EQ(compact(toJson(never)),
            R"({"ports":null,"backupPaths":null,"serverAddress":"","serverName":"","serverOnline":false,"machines":null})");

  Config empty;
  empty.Ports.emplace();
  empty.BackupPaths.emplace();
  empty.Machines.emplace();
  EXPECT_EQ(compact(toJson(empty)),
            R"({"ports":[],"backupPaths":[],"serverAddress":"","serverName":"","serverOnline":false,"machines":[]})");

  Config full;
  full.Ports = std::vector<int64_t>{3389};
  full.BackupPaths = std::vector<std::string>{"D:\\Data", "E:\\Scans"};
  full.ServerAddress = "100.64.0.1";
  full.ServerName = "Front Office PC";
  full.ServerOnline = true;
  full.Machines = std::vector<Machine>{Machine{.Name = "Till", .Role = "branch", .You = true}};
  EXPECT_EQ(compact(toJson(full)),
            R"({"ports":[3389],"backupPaths":["D:\\Data","E:\\Scans"],"serverAddress":"100.64.0.1",)"
            R"("serverName":"Front Office PC","serverOnline":true,"machines":[{"name":"Till","role":"branch",)"
            R"("online":false,"ip":"","os":"","joined":false,"paused":false,"you":true}]})");
}

TEST(RecordsJson, StatusLeavesOutEmptyKeysButAlwaysWritesHeartbeatAndSetup) {
  struct Case {
    const char* name;
    Status s;
    std::string want;
  } cases[] = {
      {"empty", Status{}, R"({"phase":"","lastHeartbeat":"0001-01-01T00:00:00Z","setupRunning":false})"},
      {"stopped", Status{.Phase = "starting", .Message = "Stopped"},
       R"({"phase":"starting","message":"Stopped","lastHeartbeat":"0001-01-01T00:00:00Z","setupRunning":false})"},
      {"filled but empty lists",
       Status{.Phase = "paused", .Forwards = std::vector<Forward>{}, .Checks = std::vector<Check>{}},
       R"({"phase":"paused","lastHeartbeat":"0001-01-01T00:00:00Z","setupRunning":false})"},
      {"unreachable server is written",
       Status{.Phase = "online", .ServerReachable = false, .SetupRunning = true},
       R"({"phase":"online","serverReachable":false,"lastHeartbeat":"0001-01-01T00:00:00Z","setupRunning":true})"},
      {"everything", onlineBranch().Status,
       R"({"phase":"online","ip":"100.64.0.7","serverReachable":true,)"
       R"("lastHeartbeat":"2026-03-01T10:30:00.25+02:00",)"
       R"("forwards":[{"listen":"127.0.0.2:13389","target":"Front Office PC:3389"}],)"
       R"("checks":[{"name":"Remote Desktop","ok":true},{"name":"Backup","ok":false,"info":"no folder"}],)"
       R"("setupRunning":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(toJson(c.s)), c.want) << c.name;
}

TEST(RecordsJson, BranchViewInOrderIndented) {
  EXPECT_EQ(dumpJson(toJson(onlineBranch()), true), R"({
  "id": "acme-dental-42",
  "businessId": "Acme Dental",
  "businessName": "Acme Dental",
  "siteName": "Reception",
  "role": "branch",
  "hostname": "acme-reception",
  "portalUrl": "https://portal.example",
  "joinedAt": "2026-03-01T08:30:00Z",
  "config": {
    "ports": [
      3389,
      445
    ],
    "backupPaths": null,
    "serverAddress": "100.64.0.1",
    "serverName": "Front Office PC",
    "serverOnline": true,
    "machines": [
      {
        "name": "Front Office PC",
        "role": "server",
        "online": true,
        "ip": "100.64.0.1",
        "os": "Windows 11",
        "joined": true,
        "paused": false,
        "you": false
      }
    ]
  },
  "localHost": "127.0.0.2",
  "rdpAddress": "127.0.0.2:13389",
  "paused": false,
  "status": {
    "phase": "online",
    "ip": "100.64.0.7",
    "serverReachable": true,
    "lastHeartbeat": "2026-03-01T10:30:00.25+02:00",
    "forwards": [
      {
        "listen": "127.0.0.2:13389",
        "target": "Front Office PC:3389"
      }
    ],
    "checks": [
      {
        "name": "Remote Desktop",
        "ok": true
      },
      {
        "name": "Backup",
        "ok": false,
        "info": "no folder"
      }
    ],
    "setupRunning": false
  }
})");
}

TEST(RecordsJson, MainServerViewHasNoLoopbackKeysAndPausedIsAlwaysWritten) {
  MemberView v;
  v.ID = "acme-1";
  v.BusinessID = "acme";
  v.BusinessName = "Acme";
  v.SiteName = "Office";
  v.Role = "server";
  v.Hostname = "acme-office";
  v.PortalURL = "https://portal.example";
  v.JoinedAt = timeOf("2026-03-01T08:30:00.123Z");
  v.Paused = true;
  v.Status.Phase = "paused";
  EXPECT_EQ(compact(toJson(v)),
            R"({"id":"acme-1","businessId":"acme","businessName":"Acme","siteName":"Office","role":"server",)"
            R"("hostname":"acme-office","portalUrl":"https://portal.example","joinedAt":"2026-03-01T08:30:00.123Z",)"
            R"("config":{"ports":null,"backupPaths":null,"serverAddress":"","serverName":"","serverOnline":false,)"
            R"("machines":null},"paused":true,)"
            R"("status":{"phase":"paused","lastHeartbeat":"0001-01-01T00:00:00Z","setupRunning":false}})");
}

TEST(RecordsJson, StatusResponseWritesAnEmptyListOfMemberships) {
  StatusResponse r{.Version = "0.2.1", .OS = "Windows", .DeviceName = "", .DefaultPortal = "https://portal.example"};
  EXPECT_EQ(compact(toJson(r)),
            R"({"version":"0.2.1","os":"Windows","deviceName":"","defaultPortal":"https://portal.example",)"
            R"("memberships":[]})");

  r.Memberships.push_back(MemberView{.ID = "a-1"});
  std::string out = compact(toJson(r));
  EXPECT_EQ(out.rfind(R"({"version":"0.2.1","os":"Windows","deviceName":"","defaultPortal":"https://portal.example",)"
                      R"("memberships":[{"id":"a-1",)",
                      0),
            0u)
      << out;
}

TEST(RecordsJson, ReadsBackWhatItWrites) {
  StatusResponse r{.Version = "0.2.1", .OS = "Windows", .DeviceName = "RECEPTION", .DefaultPortal = "https://p"};
  MemberView server{.ID = "b-2", .Role = "server", .Paused = true};
  server.Status.Forwards = std::vector<Forward>{{"private network :8080", "127.0.0.1:8080", "not allowed here"}};
  r.Memberships = {onlineBranch(), server};
  for (bool indent : {false, true}) {
    auto back = fromJsonText<StatusResponse>(dumpJson(toJson(r), indent));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r);
    // The zone of a point in time survives too.
    EXPECT_EQ(back->Memberships[0].Status.LastHeartbeat.offsetMinutes, 120);
  }
}

TEST(RecordsJson, ReadingIgnoresCaseAndUnknownKeysAndTakesNullOrEmptyLists) {
  auto v = fromJsonText<MemberView>(R"({
    "ID": "acme-42", "BusinessName": "Acme", "ROLE": "branch", "joinedat": "2026-03-01T08:30:00Z",
    "agentSecret": "never here", "slot": 3,
    "Config": {"Ports": [3389], "backupPaths": null, "Machines": [], "future": {"x": 1}},
    "Status": {"Phase": "online", "ServerReachable": false, "Forwards": null, "checks": []},
    "Paused": true
  })");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->ID, "acme-42");
  EXPECT_EQ(v->BusinessName, "Acme");
  EXPECT_EQ(v->Role, "branch");
  EXPECT_EQ(v->JoinedAt, timeOf("2026-03-01T08:30:00Z"));
  EXPECT_EQ(v->Config.Ports, (std::vector<int64_t>{3389}));
  EXPECT_FALSE(v->Config.BackupPaths.has_value());
  ASSERT_TRUE(v->Config.Machines.has_value());
  EXPECT_TRUE(v->Config.Machines->empty());
  EXPECT_EQ(v->Status.Phase, "online");
  EXPECT_EQ(v->Status.ServerReachable, std::optional<bool>(false));
  EXPECT_FALSE(v->Status.Forwards.has_value());
  EXPECT_TRUE(v->Status.Checks.has_value());
  EXPECT_TRUE(v->Paused);

  // Absent keys keep their empty values: no result, zero heartbeat.
  auto bare = fromJsonText<Status>(R"({"phase":"starting"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->ServerReachable.has_value());
  EXPECT_TRUE(bare->LastHeartbeat.isZero());

  for (const char* text : {R"({"memberships":null})", R"({})", R"({"memberships":[]})"}) {
    auto r = fromJsonText<StatusResponse>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->Memberships.empty());
  }
}

TEST(RecordsJson, WrongTypesAreErrorsThatNameThePath) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"version":2})", "field version: want a text, got number"},
      {R"({"memberships":{}})", "field memberships: want a list, got object"},
      {R"({"memberships":[{"paused":"no"}]})", "field memberships: field paused: want true or false, got string"},
      {R"({"memberships":[{"status":{"lastHeartbeat":"soon"}}]})",
       "field memberships: field status: field lastHeartbeat: parsing time \"soon\": not an RFC 3339 time"},
      {R"({"memberships":[{"config":{"ports":["3389"]}}]})",
       "field memberships: field config: field ports: want an integer, got string"},
      {R"({"memberships":[{"config":{"machines":[{"online":1}]}}]})",
       "field memberships: field config: field machines: field online: want true or false, got number"},
      {R"({"memberships":[{"status":{"checks":[{"ok":"yes"}]}}]})",
       "field memberships: field status: field checks: field ok: want true or false, got string"},
      {R"({"memberships":[{"status":{"forwards":[{"listen":13389}]}}]})",
       "field memberships: field status: field forwards: field listen: want a text, got number"},
      {R"({"memberships":[{"status":{"serverReachable":"yes"}}]})",
       "field memberships: field status: field serverReachable: want true or false, got string"},
      {R"({"memberships":[{"config":[]}]})", "field memberships: field config: want an object, got array"},
      {R"([1])", "want an object, got array"},
  };
  for (const auto& c : cases) {
    auto r = fromJsonText<StatusResponse>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto bad = fromJsonText<StatusResponse>("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("invalid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace tv

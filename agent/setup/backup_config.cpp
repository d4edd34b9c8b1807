// agent.json: the nightly backup's configuration in the product folder.
#include <array>
#include <map>

#include "agent/setup/server_setup.h"
#include "agent/setup/setup_files.h"
#include "base/json.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "shared/safe_name.h"

namespace tv {

namespace {

// The agent's own keys, spelled as the agent writes them.
constexpr std::array<std::string_view, 9> kAgentKeys = {"agentSecret", "backupDir", "backupPaths", "hostname",
                                                         "keepDays",    "kind",      "portalUrl",   "rcloneRemote",
                                                         "siteId"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The existing file's object, if it holds one.
std::optional<Json> existingConfig(const std::filesystem::path& path) {
  auto existing = platform::readFile(path);
  if (!existing) return std::nullopt;
  std::string_view text = *existing;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// The existing keys folded without regard to letter case, as Windows
// PowerShell refuses a file with two keys that differ only so. A key of the
// agent keeps the agent's spelling; a value under another spelling was written
// by a person and wins over the one under the agent's spelling.
Json foldKeys(const Json& existing) {
  std::map<std::string, std::string> agentSpelling;
  for (auto k : kAgentKeys) agentSpelling[lower(k)] = std::string(k);
  struct Folded {
    std::string key;
    Json value;
    bool byPerson = false;
  };
  std::map<std::string, Folded> folded;
  for (auto& [key, value] : existing.items()) {
    std::string low = lower(key);
    auto agent = agentSpelling.find(low);
    bool byPerson = agent == agentSpelling.end() || agent->second != key;
    auto [it, fresh] = folded.try_emplace(low, Folded{agent != agentSpelling.end() ? agent->second : key, value, byPerson});
    if (!fresh && byPerson) {
      it->second.value = value;
      it->second.byPerson = true;
    }
  }
  Json out = Json::object();
  for (auto& [low, f] : folded) out[f.key] = f.value;
  return out;
}

}  // namespace

std::vector<std::string> productFileNames() {
  return {"backup.ps1", "Add-BranchUser.ps1", std::string(kBackupConfigName)};
}

Result<void> writeBackupConfig(const std::filesystem::path& productFolder, const Membership& m) {
  // An administrator may change these; an existing file's values win.
  Json config = {{"backupDir", kDefaultBackupDir}, {"keepDays", 14}, {"rcloneRemote", ""}};
  std::filesystem::path path = productFolder / kBackupConfigName;
  // A file that is not a JSON object is replaced by a fresh one.
  if (auto existing = existingConfig(path)) {
    Json folded = foldKeys(*existing);
    for (auto& [key, value] : folded.items()) config[key] = value;
  }
  config["portalUrl"] = m.PortalURL;
  config["siteId"] = m.SiteID;
  config["agentSecret"] = m.AgentSecret;
  // The backup names its archives after it: a file name part, never a path.
  config["hostname"] = safeName(m.Hostname);
  config["kind"] = "server";
  config["backupPaths"] = m.Config.BackupPaths ? Json(*m.Config.BackupPaths) : Json(nullptr);

  // Json keeps its keys sorted, as the file wants them, and the copy keeps that order.
  return writeSetupFile(path, dumpJson(OJson(config), true), 0600);
}

std::optional<std::filesystem::path> backupFolder(const std::filesystem::path& productFolder) {
  auto config = existingConfig(productFolder / kBackupConfigName);
  if (!config) {
    std::error_code ec;
    if (!std::filesystem::exists(productFolder / kBackupConfigName, ec)) return std::nullopt;
    return pathFromUtf8(kDefaultBackupDir);
  }
  std::string dir;
  if (const Json* v = findKey(*config, "backupDir"); v && v->is_string()) dir = v->get<std::string>();
  return pathFromUtf8(dir.empty() ? kDefaultBackupDir : std::string_view(dir));
}

}  // namespace tv

// agent.json: the nightly backup's configuration in the product folder.
#include "agent/setup/server_setup.h"

#include "agent/setup/setup_files.h"
#include "base/json.h"
#include "platform/fs.h"

namespace tv {

Result<void> writeBackupConfig(const std::filesystem::path& productFolder, const Membership& m) {
  // An administrator may change these; an existing file's values win.
  Json config = {{"backupDir", "C:\\TarvenholdBackups"}, {"keepDays", 14}, {"rcloneRemote", ""}};
  std::filesystem::path path = productFolder / "agent.json";
  if (auto existing = platform::readFile(path)) {
    std::string_view text = *existing;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // A file that is not a JSON object is replaced by a fresh one.
    if (auto j = parseJson(text); j && j->is_object()) {
      for (auto& [key, value] : j->items()) config[key] = value;
    }
  }
  config["portalUrl"] = m.PortalURL;
  config["siteId"] = m.SiteID;
  config["agentSecret"] = m.AgentSecret;
  config["hostname"] = m.Hostname;
  config["kind"] = "server";
  config["backupPaths"] = m.Config.BackupPaths ? Json(*m.Config.BackupPaths) : Json(nullptr);

  // Json keeps its keys sorted, as the file wants them, and the copy keeps that order.
  return writeSetupFile(path, dumpJson(OJson(config), true), 0600);
}

}  // namespace tv

// Remote Desktop connection files on the desktop that all users of a branch PC
// share: one per business, leading to the branch's forward of the main
// server's Remote Desktop port.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "agent/engine/state.h"
#include "base/log.h"
#include "shared/records.h"

namespace tv {

// The shared desktop: "Desktop" inside the folder PUBLIC names; nullopt when
// PUBLIC is not set.
std::optional<std::filesystem::path> publicDesktop();

// File name → contents of the membership's shortcut; always one entry.
std::map<std::string, std::string> branchShortcutNames(const Membership& m);

// The branch's setup step: writes its shortcut and removes the one of an
// earlier server name. Never fails and reports no checks.
Result<List<Check>> setupBranch(const Membership& m, const Logf& logf);
// Deletes the membership's shortcut; reports nothing.
void removeBranchShortcuts(const Membership& m, const Logf& logf);

// The same with the desktop folder given (nullopt: write nowhere).
Result<List<Check>> setupBranchIn(const std::optional<std::filesystem::path>& desktop, const Membership& m,
                                  const Logf& logf);
void removeBranchShortcutsIn(const std::optional<std::filesystem::path>& desktop, const Membership& m);

}  // namespace tv

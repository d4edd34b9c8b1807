// Remote Desktop connection files on the desktop that all users of a branch PC
// share: one per business, leading to the branch's forward of the main
// server's Remote Desktop port.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/engine/state.h"
#include "base/log.h"
#include "shared/records.h"

namespace tv {

// The shared desktop: "Desktop" inside the folder PUBLIC names; nullopt when
// PUBLIC is not set.
std::optional<std::filesystem::path> publicDesktop();

// File name → contents of the membership's shortcut; always one entry.
std::map<std::string, std::string> branchShortcutNames(const Membership& m);

// A C0 control character, DEL or a C1 control character (in UTF-8).
bool hasControlCharacter(std::string_view text);
// A connection file's contents are settings separated by CR LF: an error names
// the first setting that holds a control character (a shortcut of such a
// file is not written).
Result<void> checkRdpFileBody(std::string_view body);

// Shortcuts of the membership's business: every file on the desktop named
// "<anything> - <business>.rdp", whatever server name it was written under.
// `keep` names files that other memberships have written and that stay,
// since two business names can give the same file-name part.

// The branch's setup step: writes its shortcut and removes the business's
// others (those of an earlier server name). Never fails and reports no checks.
Result<List<Check>> setupBranch(const Membership& m, const Logf& logf, const std::set<std::string>& keep = {});
// Deletes every shortcut of the membership's business; reports nothing.
void removeBranchShortcuts(const Membership& m, const Logf& logf, const std::set<std::string>& keep = {});

// The same with the desktop folder given (nullopt: write nowhere).
Result<List<Check>> setupBranchIn(const std::optional<std::filesystem::path>& desktop, const Membership& m,
                                  const Logf& logf, const std::set<std::string>& keep = {});
void removeBranchShortcutsIn(const std::optional<std::filesystem::path>& desktop, const Membership& m,
                             const std::set<std::string>& keep = {});

}  // namespace tv

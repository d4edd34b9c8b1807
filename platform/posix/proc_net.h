// The kernel's TCP tables in /proc/net ("tcp", "tcp6") read as listening
// sockets: the fallback where socket diagnostics over netlink can't be used.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tv::platform {

using Address = std::array<unsigned char, 16>;  // IPv4 as ::ffff:a.b.c.d

struct Row {
  Address addr{};
  uint16_t port = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The rows in state LISTEN of one table's text; lines that don't parse are left out.
std::vector<Row> listeningRows(std::string_view table, bool v6);

}  // namespace tv::platform

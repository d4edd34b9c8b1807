#include "platform/posix/proc_net.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace tv::platform {

namespace {

constexpr const char* kListenState = "0A";

// The kernel prints each 32-bit word of an address as the hexadecimal of its
// value in host order, so the bytes come back by reading the word in host order.
bool parseWords(std::string_view hex, unsigned char* out) {
  for (size_t w = 0; w * 8 < hex.size(); ++w) {
    uint32_t v = 0;
    for (char c : hex.substr(w * 8, 8)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v << 4 | uint32_t(d);
    }
    std::memcpy(out + w * 4, &v, 4);
  }
  return true;
}

}  // namespace

std::vector<Row> listeningRows(std::string_view table, bool v6) {
  std::vector<Row> rows;
  size_t pos = table.find('\n');  // the heading
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    size_t end = table.find('\n', pos + 1);
    std::string_view line = table.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // sl local rem st queues timer retransmits uid timeout inode ...
    if (f.size() < 10 || f[3] != kListenState) continue;
    size_t colon = f[1].find(':');
    if (colon != (v6 ? 32u : 8u)) continue;
    Row r;
    unsigned char raw[16] = {};
    if (!parseWords(f[1].substr(0, colon), raw)) continue;
    if (v6) {
      std::memcpy(r.addr.data(), raw, 16);
    } else {
      r.addr[10] = r.addr[11] = 0xff;
      std::memcpy(r.addr.data() + 12, raw, 4);
    }
    r.port = uint16_t(std::strtoul(std::string(f[1].substr(colon + 1)).c_str(), nullptr, 16));
    r.uid = uint32_t(std::strtoul(std::string(f[7]).c_str(), nullptr, 10));
    r.inode = std::strtoull(std::string(f[9]).c_str(), nullptr, 10);
    rows.push_back(r);
  }
  return rows;
}

}  // namespace tv::platform

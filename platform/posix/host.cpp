#include "platform/host.h"

#include <time.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace tv::platform {

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string osName() { return "Linux"; }

int localOffsetMinutes(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60);
}

namespace {

constexpr int kDefaultRemoteDesktopPort = 3389;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int xrdpPort(std::string_view ini) {
  std::string section;
  std::string_view value;
  bool found = false;
  while (!ini.empty()) {
    size_t end = ini.find('\n');
    std::string_view line = trimmed(ini.substr(0, end));
    ini = end == std::string_view::npos ? std::string_view() : ini.substr(end + 1);
    if (line.starts_with('[')) {
      section = lower(line);
      std::erase_if(section, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
      continue;
    }
    size_t eq = line.find('=');
    if (section != "[globals]" || eq == std::string_view::npos || lower(trimmed(line.substr(0, eq))) != "port") {
      continue;
    }
    value = trimmed(line.substr(eq + 1));
    found = true;
  }
  if (!found) return kDefaultRemoteDesktopPort;
  if (size_t colon = value.rfind(':'); colon != std::string_view::npos) value.remove_prefix(colon + 1);
  if (value.empty() || value.size() > 5) return kDefaultRemoteDesktopPort;
  int port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return kDefaultRemoteDesktopPort;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : kDefaultRemoteDesktopPort;
}

int remoteDesktopPort() {
  std::ifstream in("/etc/xrdp/xrdp.ini", std::ios::binary);
  if (!in) return kDefaultRemoteDesktopPort;
  std::ostringstream text;
  text << in.rdbuf();
  return xrdpPort(text.str());
}

}  // namespace tv::platform

#include "platform/host.h"

#include <windows.h>

#include <string>

#include "platform/windows/text.h"

namespace tv::platform {

std::string hostName() {
  // The DNS host name as typed ("front-desk-pc-01"), not the NetBIOS name,
  // which is upper case and cut at 15 characters ("FRONT-DESK-PC-0").
  DWORD n = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) return {};
  buf.resize(n);
  return narrow(buf);
}

std::string osName() { return "Windows"; }

int localOffsetMinutes(long long unixSeconds) {
  // Convert the instant to local time and back to find the offset in force then.
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>((unixSeconds + 11644473600LL) * 10000000LL);
  FILETIME utc{u.LowPart, u.HighPart};
  SYSTEMTIME su, sl;
  if (!FileTimeToSystemTime(&utc, &su) || !SystemTimeToTzSpecificLocalTime(nullptr, &su, &sl)) return 0;
  FILETIME lf;
  if (!SystemTimeToFileTime(&sl, &lf)) return 0;
  ULARGE_INTEGER l{};
  l.LowPart = lf.dwLowDateTime;
  l.HighPart = lf.dwHighDateTime;
  long long diff = static_cast<long long>(l.QuadPart) - static_cast<long long>(u.QuadPart);
  return static_cast<int>(diff / (10000000LL * 60));
}

int remoteDesktopPort() {
  constexpr int kDefault = 3389;
  constexpr const wchar_t* kStation = L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
  DWORD port = 0, size = sizeof port;
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kStation, L"PortNumber", RRF_RT_REG_DWORD, nullptr, &port, &size);
  if (rc != ERROR_SUCCESS || port < 1 || port > 65535) return kDefault;
  return static_cast<int>(port);
}

}  // namespace tv::platform

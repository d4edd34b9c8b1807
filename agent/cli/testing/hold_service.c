// Test helper (Windows, built by the wine tests): holds a handle to a service
// the way the Services console or a monitoring tool does, so that deleting the
// service only marks it for deletion while this runs.
//
// usage: hold_service.exe SERVICE RELEASE_FILE
// Prints "holding" once the handle is open, then waits until RELEASE_FILE
// exists and closes the handle. Exit 0; 2 when the service can't be opened.
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fputs("usage: hold_service.exe SERVICE RELEASE_FILE\n", stderr);
    return 1;
  }
  SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, argv[1], SERVICE_QUERY_STATUS) : NULL;
  if (!service) {
    fprintf(stderr, "opening the service: error %lu\n", GetLastError());
    return 2;
  }
  puts("holding");
  fflush(stdout);
  while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) Sleep(100);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  puts("released");
  fflush(stdout);
  return 0;
}

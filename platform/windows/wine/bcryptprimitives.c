// A stand-in for bcryptprimitives.dll, which wine 8 lacks and which the Go
// runtime in the agent (Go 1.22 and later) loads for ProcessPrng. Used only by
// the wine smoke test, next to a copy of the program; Windows has its own.
// It draws from the system's preferred random source, as the original does.
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x40000000u ? 0x40000000u : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}

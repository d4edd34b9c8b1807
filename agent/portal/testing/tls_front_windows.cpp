// The test portal's TLS side runs on Linux only; the Windows test programs are
// compiled, not run.
#include <cstdlib>

#include "agent/portal/testing/tls_front.h"

namespace tv::testportal {

Result<std::unique_ptr<TlsFront>> startTlsFront(uint16_t, bool, const std::function<uint16_t()>&) {
  return fail("the test portal is not supported on this system");
}

void setCertFileVariable(const std::string& path) { _putenv_s("SSL_CERT_FILE", path.c_str()); }

}  // namespace tv::testportal

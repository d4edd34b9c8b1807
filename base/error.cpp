#include "base/error.h"

namespace tv {

Error Error::wrap(std::string_view step, Error cause) {
  Error e(std::string(step) + ": " + cause.text());
  e.kind_ = ErrorKind::Other;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error& Error::withCause(Error c) {
  cause_ = std::make_shared<const Error>(std::move(c));
  return *this;
}

bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->kind_ == k) return true;
  }
  return false;
}

const Error* Error::findCode() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_) return e;
  }
  return nullptr;
}

}  // namespace tv

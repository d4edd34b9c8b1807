#include "shared/admin_result.h"

namespace tv {

namespace {

struct KindKey {
  ErrorKind kind;
  std::string_view key;
};
constexpr KindKey kKeys[] = {
    {ErrorKind::Unreachable, problem::kPortalUnreachable}, {ErrorKind::DeadlineExceeded, problem::kPortalTimeout},
    {ErrorKind::Tls, problem::kPortalTls},                 {ErrorKind::Refused, problem::kPortalRefused},
    {ErrorKind::ServerFailed, problem::kPortalFailed},     {ErrorKind::Unavailable, problem::kServiceUnavailable},
};

}  // namespace

std::string_view problemKey(ErrorKind kind) {
  for (const auto& k : kKeys) {
    if (k.kind == kind) return k.key;
  }
  return {};
}

ErrorKind problemKind(std::string_view key) {
  for (const auto& k : kKeys) {
    if (k.key == key) return k.kind;
  }
  return ErrorKind::Other;
}

OJson toJson(const AdminResult& r) {
  OJson j = OJson::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Problem.empty()) j["problem"] = r.Problem;
  if (r.PortalStatus) j["portalStatus"] = *r.PortalStatus;
  if (r.Membership) j["membership"] = toJson(*r.Membership);
  return j;
}

Result<AdminResult> parseAdminResult(std::string_view line) {
  Json j = TV_TRY(parseJson(line));
  if (!j.is_object()) return fail(std::string("want an object, got ") + j.type_name());
  AdminResult r;
  int64_t status = 0;
  TV_CHECK(JsonIn(j).get("ok", r.OK).get("error", r.Error).get("problem", r.Problem).get("portalStatus", status)
               .result());
  if (status > 0) r.PortalStatus = status;
  if (const Json* m = findKey(j, "membership"); m && m->is_object()) {
    MemberView v;
    if (readValue(*m, v)) r.Membership = std::move(v);
  }
  return r;
}

}  // namespace tv

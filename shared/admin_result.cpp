#include "shared/admin_result.h"

namespace tv {

OJson toJson(const AdminResult& r) {
  OJson j = OJson::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Membership) j["membership"] = toJson(*r.Membership);
  return j;
}

Result<AdminResult> parseAdminResult(std::string_view line) {
  Json j = TV_TRY(parseJson(line));
  if (!j.is_object()) return fail(std::string("want an object, got ") + j.type_name());
  AdminResult r;
  TV_CHECK(JsonIn(j).get("ok", r.OK).get("error", r.Error).result());
  if (const Json* m = findKey(j, "membership"); m && m->is_object()) {
    MemberView v;
    if (readValue(*m, v)) r.Membership = std::move(v);
  }
  return r;
}

}  // namespace tv

/*
 * Runs the page's calls by method name. callBridge looks the name up in a static table, parses the
 * argument text as a JSON array and passes it, wrapped in Args, to that table entry. The entry
 * checks the count and kind of each argument before calling the Bridge method, then turns its
 * result into OJson. noArgs and oneId build the entries for the two common shapes, and done turns
 * a void result into null. Every check runs before the Bridge method, so a refused call reaches
 * nothing.
 */
#include "desktop/page_calls.h"

#include <functional>
#include <map>

#include "base/json.h"

namespace tv::desktop {
namespace {

// The page's arguments of one call, read in order.
class Args {
 public:
  // Args keeps a reference to the parsed list, so it must not outlive that Json; callBridge holds
  // both on its stack for the one call.
  Args(std::string_view method, const Json& list) : method_(method), list_(list) {}

  Result<std::string> text(size_t i) const {
    // An index past the end, or a value of the wrong JSON kind, gives the method's "wrong
    // arguments" error.
    if (i >= list_.size() || !list_[i].is_string()) return wrong();
    return list_[i].get<std::string>();
  }
  Result<bool> flag(size_t i) const {
    if (i >= list_.size() || !list_[i].is_boolean()) return wrong();
    return list_[i].get<bool>();
  }
  size_t count() const { return list_.size(); }
  std::unexpected<Error> wrong() const { return fail(std::string(method_) + ": wrong arguments"); }

 private:
  std::string_view method_;
  const Json& list_;
};

using Method = std::function<Result<OJson>(Bridge&, const Args&)>;

OJson none() { return OJson(nullptr); }

// An error passes through unchanged; success becomes JSON null, which the page receives as null.
Result<OJson> done(Result<void> r) {
  if (!r) return fail(r.error());
  return none();
}

template <class F>
Method noArgs(F f) {
  return [f](Bridge& b, const Args& a) -> Result<OJson> {
    if (a.count() != 0) return a.wrong();
    return f(b);
  };
}

template <class F>
Method oneId(F f) {
  return [f](Bridge& b, const Args& a) -> Result<OJson> {
    if (a.count() != 1) return a.wrong();
    std::string id = TV_TRY(a.text(0));
    return done(f(b, id));
  };
}

// std::less<> lets find take the string_view method name without building a string. The
// function-local static builds the table once, on the first call.
const std::map<std::string, Method, std::less<>>& methods() {
  static const std::map<std::string, Method, std::less<>> table = {
      {"State", noArgs([](Bridge& b) -> Result<OJson> { return toJson(b.State()); })},
      {"DeviceName", noArgs([](Bridge& b) -> Result<OJson> { return OJson(b.DeviceName()); })},
      {"LaunchAtLogin", noArgs([](Bridge& b) -> Result<OJson> { return OJson(b.LaunchAtLogin()); })},
      {"RepairService", noArgs([](Bridge& b) { return done(b.RepairService()); })},
      {"GetRemoteClient", noArgs([](Bridge& b) { return done(b.GetRemoteClient()); })},
      {"DownloadUpdate", noArgs([](Bridge& b) { return done(b.DownloadUpdate()); })},
      {"Leave", oneId([](Bridge& b, const std::string& id) { return b.Leave(id); })},
      {"RunSetup", oneId([](Bridge& b, const std::string& id) { return b.RunSetup(id); })},
      {"OpenServer", oneId([](Bridge& b, const std::string& id) { return b.OpenServer(id); })},
      {"OpenPortal", oneId([](Bridge& b, const std::string& id) { return b.OpenPortal(id); })},
      {"SetOn",
       [](Bridge& b, const Args& a) -> Result<OJson> {
         if (a.count() != 2) return a.wrong();
         std::string id = TV_TRY(a.text(0));
         bool on = TV_TRY(a.flag(1));
         return done(b.SetOn(id, on));
       }},
      {"SetLaunchAtLogin",
       [](Bridge& b, const Args& a) -> Result<OJson> {
         if (a.count() != 1) return a.wrong();
         bool on = TV_TRY(a.flag(0));
         return done(b.SetLaunchAtLogin(on));
       }},
      {"Join",
       [](Bridge& b, const Args& a) -> Result<OJson> {
         if (a.count() != 3) return a.wrong();
         std::string business = TV_TRY(a.text(0));
         std::string code = TV_TRY(a.text(1));
         std::string name = TV_TRY(a.text(2));
         Membership m = TV_TRY(b.Join(business, code, name));
         // The membership returned to the page leaves out backup paths: they are cleared on the
         // value and their key is erased from the JSON.
         m.Config.BackupPaths.reset();
         OJson j = ::tv::toJson(m);
         j["config"].erase("backupPaths");
         return j;
       }},
  };
  return table;
}

}  // namespace

Result<std::string> callBridge(Bridge& bridge, std::string_view method, std::string_view argsJson) {
  auto found = methods().find(method);
  if (found == methods().end()) return fail("no method " + std::string(method));
  auto list = parseJson(argsJson);
  // Text that is not JSON, or JSON that is not an array such as an object, gives the same error as
  // a wrong argument count.
  if (!list || !list->is_array()) return fail(std::string(method) + ": wrong arguments");
  OJson result = TV_TRY(found->second(bridge, Args(method, *list)));
  return dumpJson(result, false);
}

}  // namespace tv::desktop

// The rejection parser and the access-module loader.
#include <cstring>
#include <string_view>
#include <utility>

#include "win/library.h"
#include "win/paths.h"
#include "win/text.h"
#include "zktmux/vtl_access.h"

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads name=value pairs, separated by semicolons, from the bracketed groups of a server's
// description. "[ code=a; authmod=b ]" gives code "a" and method "b". The result is true once an
// authmod pair is seen, even with an empty value; a code alone gives false. When a name repeats,
// the last value wins. Either output may be null.
bool ParseRejection(const char* description, std::string* code, std::string* method) {
  if (code) code->clear();
  if (method) method->clear();
  if (!description) return false;
  const std::string_view text(description);
  bool found = false;
  size_t open = text.find('[');
  // A "[" without a later "]" ends the search, so an unclosed group is ignored.
  size_t close = open == std::string_view::npos ? open : text.find(']', open);
  while (open != std::string_view::npos && close != std::string_view::npos) {
    // The group's text, without the character right after "[".
    std::string_view group = text.substr(open + 1, close - open - 1);
    if (!group.empty()) group.remove_prefix(1);
    while (true) {
      const size_t semi = group.find(';');
      const std::string_view pair = TrimBlanks(group.substr(0, semi));
      // The first '=' splits the pair, so a value may itself contain '='. Blanks are trimmed
      // around the pair but not around the '=', so "code =a" does not match.
      const size_t eq = pair.find('=');
      if (!pair.empty() && eq != std::string_view::npos) {
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = pair.substr(eq + 1);
        if (name == "code") {
          if (code) code->assign(value);
        } else if (name == "authmod") {
          if (method) method->assign(value);
          found = true;
        }
      }
      if (semi == std::string_view::npos) break;
      group.remove_prefix(semi + 1);
    }
    // The search goes on from the closing bracket, so groups do not nest.
    open = text.find('[', close);
    close = open == std::string_view::npos ? open : text.find(']', open);
  }
  return found;
}

// The name becomes part of a file path in ModulePath, so '/' and '.' must not pass, and neither
// does an empty name.
bool IsPlainMethodName(const std::string& method) {
  if (method.empty()) return false;
  for (char c : method) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

AccessModuleLoader::AccessModuleLoader(std::string base_folder) : base_folder_(std::move(base_folder)) {}

void AccessModuleLoader::SetBaseFolder(std::string base_folder) {
  std::lock_guard<std::mutex> lk(mu_);
  base_folder_ = std::move(base_folder);
}

// Takes mu_ itself, and the mutex is not recursive, so a caller must not hold it. Base "/opt/app"
// and method "abc" give "/opt/app/AccessModule/abc.so"; an empty base stands for the program
// folder.
std::string AccessModuleLoader::ModulePath(const std::string& method) const {
  std::string base;
  {
    std::lock_guard<std::mutex> lk(mu_);
    base = base_folder_;
  }
  if (base.empty()) base = vtl::win::ToUtf8(vtl::win::ProgramFolder());
  if (base.empty() || base.back() != '/') base += '/';
  return base + "AccessModule/" + method + ".so";
}

void AccessModuleLoader::SetHost(IVtlConnectionContainer* host) {
  std::lock_guard<std::mutex> lk(mu_);
  host_ = host;
}

IVtlConnectionContainer* AccessModuleLoader::host() const {
  std::lock_guard<std::mutex> lk(mu_);
  return host_;
}

// Clears what is known about a module but keeps the place pointer. The library is not freed, since
// the caller owns the handle stored there.
void AccessModuleLoader::Forget(Record* r) {
  r->method.clear();
  r->adaptor = nullptr;
  r->adaptor_host = nullptr;
  r->bound = false;
  r->server = 0;
}

// The place is set and holds a module that is still loaded (the caller may have freed it).
bool AccessModuleLoader::HoldsModule(const Record& r) {
  if (!r.place || !*r.place) return false;
  char name[8];
  // Just zero or nonzero matters here; the name itself is not used.
  return GetModuleFileNameA(*r.place, name, sizeof name) != 0;
}

// Tells the loader where the caller keeps its two module handles. The pointers are kept and read
// on later calls, so the variables must stay alive until other places are set. Passing the same
// places again keeps the records, while a changed place or two nulls drops them.
void AccessModuleLoader::SetModulePlaces(HMODULE* first, HMODULE* second) {
  std::lock_guard<std::mutex> lk(mu_);
  HMODULE* places[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    if (records_[i].place != places[i] || (!first && !second)) Forget(&records_[i]);
    records_[i].place = places[i];
  }
}

// Unbinds the server's modules without unloading them, so that another server using the same
// method can take them over. Their places stay occupied until the caller frees the modules.
void AccessModuleLoader::ReleaseServer(uint32_t server) {
  std::lock_guard<std::mutex> lk(mu_);
  for (Record& r : records_) {
    if (r.bound && r.server == server) r.bound = false;
  }
}

// Finds or loads the module for a method and binds it to the server. The order is: the server's
// own module, an unbound one for the same method, then a fresh load into a free place. A module
// bound to another server is not shared, so one method can take both places.
bool AccessModuleLoader::LoadAccessModule(uint32_t server, const std::string& method, IVtlAccessAdaptor** adaptor,
                                          AccessLoadError* why) {
  AccessLoadError dummy;
  if (!why) why = &dummy;
  *why = AccessLoadError::kNone;
  if (adaptor) *adaptor = nullptr;
  if (!IsPlainMethodName(method)) {
    *why = AccessLoadError::kBadMethod;
    return false;
  }
  // The path is built before the lock is taken, because ModulePath locks mu_ too.
  const std::string path = ModulePath(method);

  std::lock_guard<std::mutex> lk(mu_);
  if (!host_) {
    *why = AccessLoadError::kNoHost;
    return false;
  }

  // A record whose module the caller freed serves nothing any more.
  for (Record& r : records_) {
    if (!HoldsModule(r)) Forget(&r);
  }

  // Prefer the server's own module for this method, then one a finished server left behind.
  Record* pick = nullptr;
  for (Record& r : records_) {
    if (r.adaptor && r.method == method && r.bound && r.server == server) pick = &r;
  }
  for (Record& r : records_) {
    if (!pick && r.adaptor && r.method == method && !r.bound) pick = &r;
  }
  if (pick) {
    if (pick->adaptor_host != host_) {
      // The adaptor was made for another host object: ask the module for a new one.
      auto entry = vtl::win::GetProc<VtlCreateAccessAdaptorProc>(*pick->place, VTL_ACCESS_ENTRY_NAME);
      IVtlAccessAdaptor* fresh = nullptr;
      if (entry) entry(host_, &fresh);
      // On this failure the record keeps its old adaptor and host, so the next call asks the
      // module again.
      if (!fresh) {
        *why = AccessLoadError::kNoAdaptor;
        return false;
      }
      pick->adaptor = fresh;
      pick->adaptor_host = host_;
    }
    pick->bound = true;
    pick->server = server;
    if (adaptor) *adaptor = pick->adaptor;
    return true;
  }

  // A fresh load goes into the first free place.
  for (Record& r : records_) {
    if (!pick && r.place && !HoldsModule(r)) pick = &r;
  }
  if (!pick) {
    // Refused rather than written through a place the caller never gave.
    *why = (records_[0].place && records_[1].place) ? AccessLoadError::kBothInUse : AccessLoadError::kNoPlace;
    return false;
  }
  // The record is emptied before the load, so a failed attempt leaves no stale method or adaptor
  // in it.
  Forget(pick);

  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    *why = AccessLoadError::kLoadFailed;
    return false;
  }
  auto entry = vtl::win::GetProc<VtlCreateAccessAdaptorProc>(module, VTL_ACCESS_ENTRY_NAME);
  if (!entry) {
    FreeLibrary(module);
    *why = AccessLoadError::kNoEntryPoint;
    return false;
  }
  IVtlAccessAdaptor* made = nullptr;
  entry(host_, &made);
  // The caller's place is written once both the entry point and the adaptor are there. Until then
  // the library belongs to this function, which frees it on failure.
  if (!made) {
    FreeLibrary(module);
    *why = AccessLoadError::kNoAdaptor;
    return false;
  }
  *pick->place = module;
  pick->method = method;
  pick->adaptor = made;
  pick->adaptor_host = host_;
  pick->bound = true;
  pick->server = server;
  if (adaptor) *adaptor = made;
  return true;
}

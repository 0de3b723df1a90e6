// A small access module for tests: answers a server's challenge (scheme in vtltest_protocol.h).
// Built in three forms: the working module, one without the entry point (VTLTEST_NO_ENTRY)
// and one whose entry point hands out no adaptor (VTLTEST_NO_ADAPTOR).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtltest_protocol.h"
#include "zktmux/vtl_access.h"

namespace {

struct Credentials {
  std::string user, password, flags;
};

Credentials SplitAuth(const char* auth) {
  Credentials c;
  const std::string s = auth ? auth : "";
  const size_t a = s.find(':');
  if (a == std::string::npos) {
    c.user = s;
    return c;
  }
  c.user = s.substr(0, a);
  const size_t b = s.find(':', a + 1);
  c.password = s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) c.flags = s.substr(b + 1);
  return c;
}

bool HasFlag(const std::string& flags, const char* flag) {
  const std::string f = "," + flags + ",";
  return f.find(std::string(",") + flag + ",") != std::string::npos;
}

// The value after "name=" in text, up to "&", a blank or the end; empty when absent.
std::string FindValue(const std::string& text, const char* name) {
  const std::string key = std::string(name) + "=";
  const size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  const size_t to = text.find_first_of("& \t", from);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Signals sent from other threads; joined when the module is unloaded.
struct LateSignals {
  std::mutex mu;
  std::vector<std::thread> threads;
  ~LateSignals() {
    for (auto& t : threads) t.join();
  }
};
LateSignals g_late;

class TestAdaptor final : public IVtlAccessAdaptor {
 public:
  explicit TestAdaptor(IVtlConnectionContainer* host) : host_(host) {}
  void ModuleEntry0() override {}
  void ModuleEntry1() override {}
  void ModuleEntry2() override {}

  int32_t HandleConnection(IVtlConnection* c) override {
    const Credentials cred = SplitAuth(AuthOf(c));
    const int32_t stage = c->getStage();
    std::string seen = c->getField2();
    seen += (seen.empty() ? "" : ",") + std::to_string(stage);
    c->setField2(seen.c_str());
    c->setField1(cred.user.c_str());
    Decide(c, cred, stage);
    if (HasFlag(cred.flags, "silent")) return 0;
    if (HasFlag(cred.flags, "async")) {
      IVtlConnectionContainer* host = host_;
      std::lock_guard<std::mutex> lk(g_late.mu);
      g_late.threads.emplace_back([host, c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host->Signal(c);
      });
      return 0;
    }
    host_->Signal(c);
    return 0;
  }

 private:
  // A host with a user at hand (the windowed program) gives no string: the module asks the
  // user, as a real module's login prompt would; tests give the answer in
  // VTLTEST_ATTENDED_ANSWER.
  const char* AuthOf(IVtlConnection* c) {
    const char* given = c->getAuthString();
    if ((!given || !*given) && !host_->IsUnattended()) {
      if (const char* answer = std::getenv("VTLTEST_ATTENDED_ANSWER")) return answer;
    }
    return given;
  }

  void Decide(IVtlConnection* c, const Credentials& cred, int32_t stage) {
    if (cred.user.empty()) {
      c->setAction(VTL_ABORT, "vtltest: no user name and password given");
      return;
    }
    if (stage == VTL_STAGE_FIRST) {
      std::string url = c->getUrl();
      url += url.find('?') == std::string::npos ? "?" : "&";
      url += "authmod=vtltest&user=" + cred.user;
      c->setUrl(url.c_str());
      c->setAction(VTL_CONTINUE, "");
      return;
    }
    if (stage == VTL_STAGE_REJECTED) {
      const std::string description = c->getDescription();
      if (description.find("reason=authfailed") != std::string::npos) {
        c->setAction(VTL_ABORT, "vtltest: the server refused the password");
        return;
      }
      const std::string challenge = FindValue(description, "challenge");
      if (challenge.empty()) {
        c->setAction(VTL_ABORT, "vtltest: the server sent no challenge");
        return;
      }
      std::string url = c->getUrl();
      const size_t old = url.find("&challenge=");
      if (old != std::string::npos) url.erase(old);
      url += "&challenge=" + challenge + "&response=" + VtlTestResponse(cred.user, cred.password, challenge);
      c->setUrl(url.c_str());
      c->setAction(VTL_CONTINUE, "");
      return;
    }
    if (HasFlag(cred.flags, "abort-on-connect")) {
      c->setAction(VTL_ABORT, "vtltest: gave up after connecting");
      return;
    }
    c->setAction(VTL_CONTINUE, "");
  }

  IVtlConnectionContainer* host_;
};

// One adaptor per call of the entry point, freed when the module is unloaded.
struct Adaptors {
  std::mutex mu;
  std::vector<std::unique_ptr<TestAdaptor>> list;
};
Adaptors g_adaptors;

}  // namespace

#if defined(VTLTEST_NO_ENTRY)
// A misspelt entry point: the module loads but offers nothing the host looks for.
extern "C" __attribute__((visibility("default"))) int32_t VtlCreateAccessAdapter(IVtlConnectionContainer*,
                                                                                 IVtlAccessAdaptor** adaptor) {
  if (adaptor) *adaptor = nullptr;
  return 0;
}
#elif defined(VTLTEST_NO_ADAPTOR)
extern "C" int32_t VtlCreateAccessAdaptor(IVtlConnectionContainer*, IVtlAccessAdaptor** adaptor) {
  if (adaptor) *adaptor = nullptr;
  return 0;
}
#else
extern "C" int32_t VtlCreateAccessAdaptor(IVtlConnectionContainer* host, IVtlAccessAdaptor** adaptor) {
  if (!adaptor) return -1;
  *adaptor = nullptr;
  if (!host) return -1;
  std::lock_guard<std::mutex> lk(g_adaptors.mu);
  g_adaptors.list.push_back(std::make_unique<TestAdaptor>(host));
  *adaptor = g_adaptors.list.back().get();
  return 0;
}
#endif

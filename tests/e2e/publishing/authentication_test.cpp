// A scripted server that rejects connects naming the authentication method "vtltest" and
// answers its challenge; the test access module, loaded from AccessModule beside the test
// program, drives the retries through the stream pin's publishing interface.
#include <gtest/gtest.h>

#include "zktmux_testing/publish_harness.h"
#include "vtltest_protocol.h"
#include "win/library.h"
#include "zktmux/vtl_access.h"

using namespace pubtest;

namespace {

constexpr const char* kChallenge = "c0ffee42";

std::string Payload(const vtl::rtmp::RtmpMessage& m) { return std::string(m.data(), m.data() + m.length()); }

// Rejects a bare connect with the method, an answerless one with the challenge, and accepts
// the right response; a wrong one is refused for good.
ScriptedServer::Script ChallengeScript(const std::string& method, int* connects) {
  return [method, connects](ScriptedServer& s, const vtl::rtmp::RtmpMessage& m) {
    if (ScriptedServer::CommandName(m) != "connect") return;
    ++*connects;
    const std::string p = Payload(m);
    auto reject = [&](const std::string& description) {
      s.SendCommand("_error", 1, {ScriptedServer::Status("error", "NetConnection.Connect.Rejected", description)});
      s.Drop();
    };
    const std::string mod = "[ AccessManager.Reject ] : [ code=403 ; authmod=" + method + " ] : ";
    if (p.find("authmod=vtltest&user=alice") == std::string::npos) {
      reject(mod + "?reason=needauth");
    } else if (p.find("response=") == std::string::npos) {
      reject(mod + "?reason=needauth&challenge=" + kChallenge);
    } else if (p.find("response=" + VtlTestResponse("alice", "secret", kChallenge)) != std::string::npos) {
      s.AcceptConnect();
    } else {
      reject(mod + "?reason=authfailed");
    }
  };
}

struct AuthMux : PublishMux {
  VtlConnectionContainer host;
  HMODULE first = nullptr, second = nullptr;
  AuthMux() {
    plc->SetAccessHost(&host);
    plc->SetAccessModules(&first, &second);
  }
  ~AuthMux() {
    plc->SetAccessModules(nullptr, nullptr);
    if (first) FreeLibrary(first);
    if (second) FreeLibrary(second);
  }
};

TEST(Authentication, ModuleAnswersTheChallengeAndTheConnectSucceeds) {
  int connects = 0;
  ScriptedServer server(ChallengeScript("vtltest", &connects));
  AuthMux mux;
  DWORD key = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "alice:secret", nullptr, 0, &key), S_OK)
      << mux.host.GetMessage();
  EXPECT_EQ(key, 2u);
  EXPECT_EQ(connects, 3);
  EXPECT_NE(mux.first, nullptr);  // the module went into the caller's first place
  EXPECT_EQ(mux.second, nullptr);
  EXPECT_EQ(vtl::zktmux::testing::AccessConnectionField2(mux.filter.get(), key), "0,1,2");  // the stages the module saw
  EXPECT_EQ(mux.plc->Disconnect(key), S_OK);
}

TEST(Authentication, RefusalsEndTheConnectWithTheirReason) {
  struct Case {
    const char* name;
    const char* method;  // what the server names
    const char* auth;
    HRESULT expected;
    const char* message;  // left in the host
    bool module_loaded;
  };
  const Case cases[] = {
      {"wrong password", "vtltest", "alice:wrong", E_ABORT, "vtltest: the server refused the password", true},
      {"no credentials", "vtltest", "", E_ABORT, "vtltest: no user name and password given", true},
      {"module gives up after connecting", "vtltest", "alice:secret:abort-on-connect", E_ABORT,
       "vtltest: gave up after connecting", true},
      {"method that is a path", "../x", "alice:secret", E_ACCESSDENIED, "", false},
      {"method without a module", "nosuchmethod", "alice:secret", E_ACCESSDENIED, "", false},
      {"module without the entry point", "noentry", "alice:secret", E_ACCESSDENIED, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int connects = 0;
    ScriptedServer server(ChallengeScript(c.method, &connects));
    AuthMux mux;
    DWORD key = 0;
    EXPECT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), c.auth, nullptr, 0, &key), c.expected);
    EXPECT_EQ(key, 0u);
    EXPECT_STREQ(mux.host.GetMessage(), c.message);
    EXPECT_EQ(mux.first != nullptr, c.module_loaded);
    EXPECT_EQ(mux.second, nullptr);
    // Nothing is left open: the key's record is idle.
    EXPECT_EQ(mux.plc->Disconnect(2), S_FALSE);
  }
}

// Two servers asking for the same method each get a module of their own, so that freeing one
// server's module (the engine does so when it gives the server up) leaves the other's loaded.
TEST(Authentication, EachServerHasItsOwnModule) {
  int connects_a = 0, connects_b = 0;
  ScriptedServer a(ChallengeScript("vtltest", &connects_a)), b(ChallengeScript("vtltest", &connects_b));
  AuthMux mux;
  DWORD ka = 0, kb = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(a.port()).c_str(), "alice:secret", nullptr, 0, &ka), S_OK);
  ASSERT_EQ(mux.plc->Connect(UrlOf(b.port()).c_str(), "alice:secret", nullptr, 0, &kb), S_OK);
  EXPECT_NE(mux.first, nullptr);
  EXPECT_NE(mux.second, nullptr);
  // Server a given up and its module freed by the engine: b goes on, and a reconnect of a loads
  // the module again into the freed place.
  EXPECT_EQ(mux.plc->Disconnect(ka), S_OK);
  FreeLibrary(mux.first);
  mux.first = nullptr;
  DWORD again = 0;
  EXPECT_EQ(mux.plc->Connect(UrlOf(a.port()).c_str(), "alice:secret", nullptr, 0, &again), S_OK)
      << mux.host.GetMessage();
  EXPECT_NE(mux.first, nullptr);
  EXPECT_EQ(mux.plc->Disconnect(again), S_OK);
  EXPECT_EQ(mux.plc->Disconnect(kb), S_OK);
}

// Without the engine's host object no module is loaded: the rejection stands.
TEST(Authentication, WithoutAHostTheRejectionStands) {
  int connects = 0;
  ScriptedServer server(ChallengeScript("vtltest", &connects));
  PublishMux mux;
  HMODULE first = nullptr, second = nullptr;
  mux.plc->SetAccessModules(&first, &second);
  DWORD key = 0;
  EXPECT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "alice:secret", nullptr, 0, &key), E_ACCESSDENIED);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  mux.plc->SetAccessModules(nullptr, nullptr);
}

// A module that never signals: the wait ends at its time-out, and the streaming thread was
// never kept from the filter mutex meanwhile.
TEST(Authentication, SilentModuleTimesOutWithoutHoldingTheFilter) {
  int connects = 0;
  ScriptedServer server(ChallengeScript("vtltest", &connects));
  AuthMux mux;
  ASSERT_EQ(vtl::zktmux::testing::SetModuleTimeout(mux.filter.get(), 800), S_OK);
  std::atomic<bool> done{false};
  std::atomic<int> locked{0};
  std::thread other([&] {
    while (!done) {
      ULONG v;
      ComPtr<IZktMuxStatistics> stats;
      mux.stream->QueryInterface(IID_IZktMuxStatistics, stats.put_void());
      if (stats->GetVideoBitrate(&v) == S_OK) ++locked;  // takes the filter mutex
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  DWORD key = 0;
  EXPECT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "alice:secret:silent", nullptr, 0, &key), E_ABORT);
  done = true;
  other.join();
  EXPECT_GT(locked.load(), 20);
  EXPECT_STRNE(mux.host.GetMessage(), "");
}

}  // namespace

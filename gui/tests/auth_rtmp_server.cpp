// A scripted RTMP server on 127.0.0.1 for the screen tests. It accepts a connect only after the
// test access module's challenge and response ("vtltest", user alice, password secret) and
// answers the rest as a publishing server does. It prints its port, then "accepted <user>" for
// each connect it accepts and "refused" for each it refuses for good, and runs until SIGTERM or
// SIGINT.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "rtmp_testing/scripted_server.h"
#include "vtltest_protocol.h"

namespace {

constexpr const char* kChallenge = "5eed1e55";

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Script(rtmp_test::ScriptedServer& s, const vtl::rtmp::RtmpMessage& m) {
  if (rtmp_test::ScriptedServer::CommandName(m) != "connect") {
    rtmp_test::PublishingScript(s, m);
    return;
  }
  const std::string payload(m.data(), m.data() + m.length());
  auto reject = [&](const std::string& reason) {
    s.SendCommand("_error", 1,
                  {rtmp_test::ScriptedServer::Status(
                      "error", "NetConnection.Connect.Rejected",
                      "[ AccessManager.Reject ] : [ code=403 ; authmod=vtltest ] : ?reason=" + reason)});
    s.Drop();
  };
  if (payload.find("authmod=vtltest&user=alice") == std::string::npos) {
    reject("needauth");
  } else if (payload.find("response=") == std::string::npos) {
    reject(std::string("needauth&challenge=") + kChallenge);
  } else if (payload.find("response=" + VtlTestResponse("alice", "secret", kChallenge)) != std::string::npos) {
    s.AcceptConnect();
    Say("accepted alice");
  } else {
    reject("authfailed");
    Say("refused");
  }
}

}  // namespace

int main() {
  // The signals are taken by sigwait only: blocked before the server's thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  rtmp_test::ScriptedServer server(Script);
  Say(std::to_string(server.port()));
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

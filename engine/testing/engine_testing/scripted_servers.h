// Scripted servers of our own for session tests: one that answers the publish sequence with
// a chosen status, one that asks for the test access module's authentication first.
#pragma once

#include <string>

#include "rtmp_testing/scripted_server.h"
#include "vtltest_protocol.h"

namespace vtl::engine::testing {

using rtmp_test::ScriptedServer;

// Answers the publish sequence; `publish_code` is the status of "publish" (empty: none).
inline ScriptedServer::Script PublishScript(const std::string& publish_code) {
  return [publish_code](ScriptedServer& s, const vtl::rtmp::RtmpMessage& m) {
    const std::string name = ScriptedServer::CommandName(m);
    if (name == "connect") {
      s.AcceptConnect();
    } else if (name == "createStream") {
      s.SendCommand("_result", ScriptedServer::CommandTxn(m), {vtl::rtmp::AmfValue::Number(1)});
    } else if (name == "publish" && !publish_code.empty()) {
      const bool ok = publish_code == "NetStream.Publish.Start";
      s.SendCommand("onStatus", 0, {ScriptedServer::Status(ok ? "status" : "error", publish_code, "p")}, 1);
    } else if (name == "closeStream") {
      s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Unpublish.Success", "u")}, 1);
    }
  };
}

// Rejects a connect until it carries the test module's right answer to the challenge, then
// answers the publish sequence.
inline ScriptedServer::Script ChallengeScript() {
  auto publish = PublishScript("NetStream.Publish.Start");
  return [publish](ScriptedServer& s, const vtl::rtmp::RtmpMessage& m) {
    if (ScriptedServer::CommandName(m) != "connect") return publish(s, m);
    const std::string p(m.data(), m.data() + m.length());
    const std::string mod = "[ AccessManager.Reject ] : [ code=403 ; authmod=vtltest ] : ";
    auto reject = [&](const std::string& description) {
      s.SendCommand("_error", 1, {ScriptedServer::Status("error", "NetConnection.Connect.Rejected", description)});
      s.Drop();
    };
    if (p.find("authmod=vtltest&user=alice") == std::string::npos)
      reject(mod + "?reason=needauth");
    else if (p.find("response=") == std::string::npos)
      reject(mod + "?reason=needauth&challenge=c0ffee42");
    else if (p.find("response=" + VtlTestResponse("alice", "secret", "c0ffee42")) != std::string::npos)
      s.AcceptConnect();
    else
      reject(mod + "?reason=authfailed");
  };
}

inline std::string UrlOf(int port) { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live"; }

}  // namespace vtl::engine::testing

/*
 * Plays the server's side of shared objects by hand and checks what the client reports and sends.
 * Helpers build raw messages and values and count what the server received, while a recording sink
 * turns callbacks into lines of text. The main test keeps one connection and one sink throughout,
 * so its steps depend on their order: a change counts only after the use success, and the expected
 * event list only grows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtmp/connection.h"
#include "rtmp/shared_object.h"
#include "rtmp_testing/scripted_server.h"
#include "rtmp_testing/test_sinks.h"
#include "vtl_testing/wait.h"

using namespace vtl::rtmp;
using namespace rtmp_test;
using namespace std::chrono_literals;

namespace {

// Flattens both kinds of callback into one list, so a test compares content and order at once. The
// mutex lets the test poll the list while callbacks append to it.
class SoSink : public ISharedObjectSink {
 public:
  void OnMessage(const char* handler, const uint8_t*, uint32_t length) override {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::string("msg:") + handler + ":" + std::to_string(length));
  }
  void OnSync(const SharedObjectSyncEvent& e) override {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::string(e.code) + ":" + e.name);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  std::mutex m;
  std::vector<std::string> events;
};

// Layout: the name behind a 2-byte length, three 32-bit words with the persistence in the middle,
// then for each event a type byte, a 32-bit length and the payload. CountSo relies on the same
// layout.
std::vector<uint8_t> SoMessage(const std::string& name, uint32_t persistence,
                               const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& events) {
  AmfBuffer b;
  b.InitWrite();
  b.WriteText(name, 2);
  b.WriteU32(0);
  b.WriteU32(persistence);
  b.WriteU32(0);
  for (const auto& e : events) {
    b.WriteByte(e.first);
    b.WriteU32(uint32_t(e.second.size()));
    b.WriteBytes(e.second.data(), e.second.size());
  }
  return std::vector<uint8_t>(b.bytes(), b.bytes() + b.size());
}

// With an empty slot the result still begins with the two length bytes of the name; the test below
// drops them to get the bare value.
std::vector<uint8_t> Named(const std::string& slot, AmfValue v) {
  AmfCodec c;
  c.InitWrite();
  std::string n = slot;
  c.Value(v, &n);
  return std::vector<uint8_t>(c.buffer().bytes(), c.buffer().bytes() + c.buffer().size());
}

int CountSo(const std::vector<RtmpMessage>& v, uint8_t event) {
  int n = 0;
  for (const auto& m : v) {
    if (m.type != kMsgSharedObject) continue;
    AmfBuffer b;
    b.InitRead(m.data(), m.length());
    b.ReadText(2);
    b.Skip(12);
    // Past the three words comes the first event's type, and only that one is compared: a message
    // counts once at most, whatever events follow.
    n += b.ReadByte() == event;
  }
  return n;
}

}  // namespace

// Two dots are refused only as a whole path segment, so "../x" fails and "..x/y" passes; an empty
// segment, as in "a//b", fails too.
TEST(SharedObject, NameRules) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"room", true},   {"a/b", true}, {"a:b", false}, {"a//b", false},  {"../x", false},
               {"/../x", false}, {"x~", false}, {"", false},    {"tab\t", false}, {"..x/y", true}};
  for (const auto& c : cases) EXPECT_EQ(IsValidSharedObjectName(c.name), c.ok) << c.name;
  EXPECT_FALSE(IsValidSharedObjectName(nullptr));
}

TEST(SharedObject, UseChangeSuccessAndEventsBeforeUse) {
  SoSink sink;
  ScriptedServer server([](ScriptedServer& s, const RtmpMessage& m) {
    if (ScriptedServer::CommandName(m) == "connect") s.AcceptConnect();
  });
  ConnSink cs;
  INetConnection* c = nullptr;
  CreateNetConnection(&c, &cs);
  OwnedConnection owned_c(c);
  c->Connect(("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/app").c_str(), nullptr, 0);
  ASSERT_TRUE(cs.WaitCode("NetConnection.Connect.Success")) << cs.Seen();

  // A bad name still yields an object; the refusal shows when it connects.
  ISharedObject* bad = c->CreateSharedObject("a:b", 0, &sink);
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(bad->Connect());
  EXPECT_FALSE(c->CreateSharedObject("ok", 2, &sink)->Connect());  // persistence must be 0 or 1

  ISharedObject* a = c->CreateSharedObject("room", 0, &sink);
  ISharedObject* b = c->CreateSharedObject("room", 0, &sink);
  EXPECT_EQ(static_cast<SharedObject*>(a)->record(), static_cast<SharedObject*>(b)->record());
  // Only this handle connects; b goes on to read and write through the shared record without a
  // Connect of its own.
  EXPECT_TRUE(a->Connect());
  // A change before use success is ignored.
  auto early = SoMessage("room", 0, {{kSoChange, Named("x", AmfValue::Number(1))}});
  server.Send(MakeMessage(kMsgSharedObject, early.data(), early.size()));
  auto use = SoMessage("room", 0,
                       {{kSoUseSuccess, {}},
                        {kSoChange, Named("x", AmfValue::Number(2))},
                        {kSoSendMessage, {0, 5, 'h', 'e', 'l', 'l', 'o', 5}},
                        {42, {1, 2, 3}},  // unknown: skipped by length
                        {kSoStatus, {0, 1, 'a', 0, 1, 'b'}}});
  server.Send(MakeMessage(kMsgSharedObject, use.data(), use.size()));
  vtl::testing::WaitUntil([&] { return sink.Events().size() >= 2; });
  // The send payload is a 2-byte length of 5, "hello" and one byte of arguments, hence
  // msg:hello:1. It is expected ahead of the change although it came later in the message.
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"msg:hello:1", "change:x"}));

  // The value as AMF0 through either handle.
  uint8_t buf[16];
  // Nine bytes: the AMF0 type marker and an 8-byte double.
  EXPECT_EQ(b->GetProperty("x", buf, sizeof buf), 9u);
  EXPECT_EQ(buf[0], kAmfNumber);
  EXPECT_EQ(b->GetProperty("missing", buf, sizeof buf), 0u);

  // Two local changes before the server's success: one change request goes out.
  auto v = Named("", AmfValue::Number(5));
  const std::vector<uint8_t> five(v.begin() + 2, v.end());
  EXPECT_TRUE(a->SetProperty("y", five.data(), uint32_t(five.size())));
  EXPECT_TRUE(b->SetProperty("y", five.data(), uint32_t(five.size())));
  ASSERT_TRUE(server.WaitFor([](const std::vector<RtmpMessage>& r) { return CountSo(r, kSoRequestChange) >= 1; }));
  std::this_thread::sleep_for(100ms);  // room for a second request, which must not come
  EXPECT_EQ(CountSo(server.Received(), kSoRequestChange), 1);
  EXPECT_EQ(CountSo(server.Received(), kSoUse), 1);

  // Success for "y"; a hostile event length beyond the message is bounded.
  auto ok = SoMessage("room", 0, {{kSoSuccess, {0, 1, 'y'}}});
  // The length claims 4294967295 bytes but three are left; those still spell the name x, so the
  // remove takes effect.
  ok.insert(ok.end(), {kSoRemove, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 'x'});
  server.Send(MakeMessage(kMsgSharedObject, ok.data(), ok.size()));
  vtl::testing::WaitUntil([&] { return sink.Events().size() >= 4; });
  const auto ev = sink.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2], "delete:x");  // newest first
  EXPECT_EQ(ev[3], "success:y");
  EXPECT_TRUE(a->Send("ping", nullptr, 0));
  c->DeleteSharedObject(a);
  owned_c.reset();
}

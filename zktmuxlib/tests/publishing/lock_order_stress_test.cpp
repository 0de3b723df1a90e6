// Control calls, server statuses, tags and the auto-adjust queries all at once: the RTMP
// client's threads report under the filter mutex while the control calls close and destroy
// connections and the streaming thread sends. Nothing may wait for a thread that waits for
// it; run under ThreadSanitizer this also checks the lock order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "publisher_of.h"

using namespace pubtest;

namespace {

TEST(PublishingStress, ControlCallsStatusesTagsAndQueriesOnManyThreads) {
  std::atomic<int> publishes{0};
  ScriptedServer server([&](ScriptedServer& s, const vtl::rtmp::RtmpMessage& m) {
    const std::string name = ScriptedServer::CommandName(m);
    if (name == "connect") {
      s.AcceptConnect();
    } else if (name == "createStream") {
      s.SendCommand("_result", ScriptedServer::CommandTxn(m), {vtl::rtmp::AmfValue::Number(1)});
    } else if (name == "publish") {
      s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Publish.Start", "p")}, 1);
      // Every third publication the server goes away on its own, while tags are flowing.
      if (++publishes % 3 == 0) s.Drop();
    } else if (name == "closeStream") {
      s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Unpublish.Success", "u")}, 1);
    }
  });
  PublishMux mux;
  PublisherOf(mux).set_answer_timeout_ms(500);
  ASSERT_EQ(mux.ConnectAudio(Mp3Type()), S_OK);
  ASSERT_EQ(mux.filter->Run(0), S_OK);

  std::atomic<bool> stop{false};
  std::atomic<DWORD> current{0};
  std::thread streaming([&] {
    Pusher ap(mux.audio.get(), 4096, 1);
    std::vector<uint8_t> frame(400, 0x55);
    REFERENCE_TIME t = 0;
    while (!stop) {
      ap.Push(frame.data(), frame.size(), t, t + 1, true);
      t += 261224;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread queries([&] {
    while (!stop) {
      const DWORD k = current;
      double seconds = 0;
      uint32_t v = 0;
      BOOL b = FALSE;
      mux.plc->GetBufferLength(k, &seconds, &v);
      mux.plc->GetDroppedFrames(k, &v);
      mux.plc->GetQueueStatistic(k, &v);
      mux.plc->GetBandwidth(k, &v);
      mux.plc->SetFrameDropMode(k, 0, 0);
      mux.plc->IsPublishing(k, &b);
      std::this_thread::yield();
    }
  });

  RecordingSink* sink = new RecordingSink;
  // A sink that asks the pin questions from the client's threads.
  sink->on_line = [&](const std::string&) {
    BOOL b;
    mux.plc->IsPublishing(current, &b);
  };
  int connected = 0;
  for (int i = 0; i < 12; ++i) {
    DWORD key = 0;
    if (mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key) != S_OK) continue;
    ++connected;
    current = key;
    DWORD cookie = 0;
    mux.plc->Advise(key, sink, &cookie);
    mux.plc->Publish(key, L"s", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (i % 2) mux.plc->Unpublish(key);
    mux.plc->Disconnect(key);
    mux.plc->Unadvise(key, cookie);
  }
  stop = true;
  streaming.join();
  queries.join();
  EXPECT_GT(connected, 6);
  EXPECT_GT(sink->Count("sent"), 0);
  EXPECT_EQ(sink->refs(), 1u);
  sink->Release();
}

}  // namespace

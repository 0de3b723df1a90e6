// Test doubles for publishing: a status sink that records what it is told, a scripted RTMP
// server that answers the publish sequence the way the test asks, and the multiplexer with
// its publishing interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zktmux_testing/mux_harness.h"
#include "rtmp_testing/scripted_server.h"
#include "vtl_testing/wait.h"
#include "zktmux/zktmux_interfaces.h"
#include "zktmux/zktmux_testing.h"

namespace pubtest {

using namespace muxtest;
using rtmp_test::ScriptedServer;

// Everything a server's sink is told, as lines ("net NetConnection.Connect.Success", "send 9",
// "sent", "stream NetStream.Publish.Start", "call onPLPublish", "data onMetaData").
class RecordingSink final : public Counted<IPlcConfigSink> {
 public:
  // A successful query hands out one more reference, which the caller has to release. For an
  // unknown interface the output is set to null before the refusal.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPlcConfigSink) {
      *ppv = static_cast<IPlcConfigSink*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Only the message type is kept, so an audio message, type 8, becomes "send 8". The time and the
  // size are dropped, which keeps lines comparable between runs.
  HRESULT OnSendMessage(LONG key, double, LONG type, ULONG) override {
    return Add(key, "send " + std::to_string(type));
  }
  HRESULT OnMessageSent(LONG key, double) override { return Add(key, "sent"); }
  HRESULT OnNetworkStatus(LONG key, const char* code, const char*, const char*, const char*) override {
    return Add(key, std::string("net ") + code);
  }
  HRESULT OnStreamStatus(LONG key, const char* code, const char*, const char*, const char*) override {
    return Add(key, std::string("stream ") + code);
  }
  HRESULT OnNetworkCommand(LONG key, const char* method, const BYTE*, ULONG, ICallReply*) override {
    return Add(key, std::string("call ") + method);
  }
  HRESULT OnStreamCommand(LONG key, const char* method, const BYTE*, ULONG, ICallReply*) override {
    return Add(key, std::string("command ") + method);
  }
  HRESULT OnStreamData(LONG key, const char* handler, const BYTE*, ULONG) override {
    return Add(key, std::string("data ") + handler);
  }

  // Returns a copy taken under the lock, so a test can walk it while client threads go on adding
  // lines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  // Counts whole-line matches over everything recorded so far; each comparison adds 0 or 1.
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (auto& l : lines_) n += l == line;
    return n;
  }
  // Searches the whole history, so a line that came before the call satisfies it at once. Lines
  // are not consumed: a second wait for the same text is met by the first occurrence. Returns
  // false on time-out.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] {
      for (auto& l : lines_)
        if (l == line) return true;
      return false;
    });
  }
  // Runs parallel to the lines: entry i is the key that was reported with line i.
  std::vector<LONG> keys() {
    std::lock_guard<std::mutex> g(m_);
    return keys_;
  }
  // A new sink counts 1, the creator's own reference. Tests compare with 1 to see that the
  // multiplexer has let go of the sink.
  ULONG refs() const { return references(); }
  // Runs on the thread that reports the status. It is read without the lock, so set it before the
  // sink is advised.
  std::function<void(const std::string&)> on_line;

 private:
  // Each callback ends here. Line and key are stored under one lock, so the two vectors stay the
  // same length.
  HRESULT Add(LONG key, std::string line) {
    {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(line);
      keys_.push_back(key);
    }
    cv_.notify_all();
    // Called after the lock is released, because the mutex is not recursive and the callback may
    // itself use Count or Lines.
    if (on_line) on_line(line);
    return S_OK;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<LONG> keys_;
};

// How the scripted server answers.
struct Answers {
  bool accept_connect = true;
  std::string reject_description;  // with accept_connect false: the rejection's description
  bool answer_create = true;
  // Sent as the level of the status, with the code below beside it.
  std::string publish_level = "status";  // empty: no answer to "publish"
  std::string publish_code = "NetStream.Publish.Start";
  bool answer_close = true;  // "NetStream.Unpublish.Success" to "closeStream"
  bool extra_status_after_connect = false;
};

// The script keeps its own copy of the answers, so a temporary may be passed and later changes to
// the caller's object have no effect. A command that matches no branch gets no reply.
inline ScriptedServer::Script PublishScript(const Answers& a) {
  return [a](ScriptedServer& s, const vtl::rtmp::RtmpMessage& m) {
    const std::string name = ScriptedServer::CommandName(m);
    if (name == "connect") {
      if (a.accept_connect) {
        s.AcceptConnect();
        if (a.extra_status_after_connect)
          s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetConnection.Connect.Extra", "x")});
      } else {
        // The reply names transaction 1, the number RTMP gives to "connect". It goes out before
        // the drop, since the client could not learn the reason from a closed connection.
        s.SendCommand("_error", 1,
                      {ScriptedServer::Status("error", "NetConnection.Connect.Rejected", a.reject_description)});
        s.Drop();
      }
    } else if (name == "createStream" && a.answer_create) {
      // The reply repeats the request's transaction number so that the client can match it. The
      // result, 1, is the stream that the statuses below are sent on.
      s.SendCommand("_result", ScriptedServer::CommandTxn(m), {vtl::rtmp::AmfValue::Number(1)});
    } else if (name == "publish" && !a.publish_level.empty()) {
      s.SendCommand("onStatus", 0, {ScriptedServer::Status(a.publish_level, a.publish_code, "p")}, 1);
    } else if (name == "closeStream" && a.answer_close) {
      s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Unpublish.Success", "u")}, 1);
    }
  };
}

// Widens byte by byte, which is right for ASCII text only.
inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::wstring UrlOf(int port, const char* app = "live") {
  return Wide("rtmp://127.0.0.1:" + std::to_string(port) + "/" + app);
}

// The multiplexer with an in-memory ZKT file and its publishing interface.
struct PublishMux {
  ComPtr<IBaseFilter> filter;
  ComPtr<IPin> video, audio, stream;
  ComPtr<IPlcConfig2> plc;
  // Held by a plain pointer with its creation reference, which the destructor releases.
  MemorySinkPin* sink = new MemorySinkPin;

  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  PublishMux() {
    EXPECT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, filter.put_void()), S_OK);
    filter->FindPin(L"video", video.put());
    filter->FindPin(L"audio", audio.put());
    filter->FindPin(L"stream", stream.put());
    EXPECT_EQ(stream->QueryInterface(IID_IPlcConfig2, plc.put_void()), S_OK);
    // A test that needs another limit sets it after construction, which replaces this one.
    EXPECT_EQ(vtl::zktmux::testing::SetAnswerTimeout(filter.get(), 5000), S_OK);
  }
  // Stops the filter before the pins are disconnected, and releases the file sink last so that it
  // outlives the connection to it. Pins that were not connected are disconnected as well; the
  // results are ignored.
  ~PublishMux() {
    filter->Stop();
    video->Disconnect();
    audio->Disconnect();
    stream->Disconnect();
    plc = nullptr;
    filter = nullptr;
    sink->Release();
  }
  HRESULT ConnectAudio(const AM_MEDIA_TYPE& mt) {
    ComPtr<IPin> src(new SourcePin, false);
    return audio->ReceiveConnection(src.get(), &mt);
  }
  HRESULT ConnectVideo(const AM_MEDIA_TYPE& mt) {
    ComPtr<IPin> src(new SourcePin, false);
    return video->ReceiveConnection(src.get(), &mt);
  }
  // The null type leaves the format to the two pins. After this the written file can be read from
  // the sink's bytes.
  HRESULT ConnectFile() { return stream->Connect(sink, nullptr); }
};

// The defaults match the tag byte 0x2F that the publishing test expects in front of each MP3
// frame.
inline MediaType Mp3Type(DWORD rate = 44100, WORD channels = 2) {
  return AudioType(FourccGuid(0x55), 0x55, rate, 16, channels, 12);
}

}  // namespace pubtest

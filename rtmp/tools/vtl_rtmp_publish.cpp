// vtl-rtmp-publish URL STREAM FILE.zkt
// Publishes the tags of a ZKT file to an RTMP server at their own pace, for checks by
// hand against a real server.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/net.h"
#include "zktmux/zkt_reader.h"

namespace {

class Waiter {
 public:
  void Post(const char* code, const char* level, const char* description) {
    std::fprintf(stderr, "status: %s (%s)%s%s\n", code ? code : "-", level ? level : "-", description ? ": " : "",
                 description ? description : "");
    std::lock_guard<std::mutex> g(m_);
    codes_.push_back(code ? code : "");
    levels_.push_back(level ? level : "");
    cv_.notify_all();
  }
  // Waits for `code`; false on a status of level "error" or after the time-out.
  bool Wait(const std::string& code, int ms) {
    std::unique_lock<std::mutex> g(m_);
    bool found = false, failed = false;
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (size_t i = 0; i < codes_.size(); ++i) {
        if (codes_[i] == code) found = true;
        if (levels_[i] == "error" || codes_[i] == "NetConnection.Connect.Closed") failed = true;
      }
      return found || failed;
    });
    return found;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> codes_, levels_;
};

class ConnectionSink : public vtl::rtmp::INetConnectionSink {
 public:
  explicit ConnectionSink(Waiter* w) : w_(w) {}
  void OnStatus(const char* code, const char* level, const char* description, const char*) override {
    w_->Post(code, level, description);
  }
  void OnCall(const char* method, const uint8_t*, uint32_t, vtl::rtmp::ICallReply*) override {
    std::fprintf(stderr, "server call: %s\n", method ? method : "-");
  }

 private:
  Waiter* w_;
};

class StreamSink : public vtl::rtmp::INetStreamSink {
 public:
  explicit StreamSink(Waiter* w) : w_(w) {}
  void OnStatus(const char* code, const char* level, const char* description, const char*) override {
    w_->Post(code, level, description);
  }
  void OnCommand(const char*, const uint8_t*, uint32_t, vtl::rtmp::ICallReply*) override {}
  void OnData(const char*, const uint8_t*, uint32_t) override {}
  void OnMedia(uint32_t, uint8_t, const uint8_t*, uint32_t) override {}

 private:
  Waiter* w_;
};

// A jump forward in time stamps larger than this is a new origin too, not a pause to wait out.
constexpr int64_t kMaxGapMs = 60000;
// How long the queue may take to drain once the last tag is handed over.
constexpr int kDrainMs = 10000;

// Waits until the stream's queue is empty, the connection is gone or ms pass; returns the
// bytes still queued (0: everything went out).
uint32_t WaitForDrain(vtl::rtmp::INetConnection* conn, vtl::rtmp::INetStream* stream, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    uint32_t queued = 0;
    stream->GetBufferLength(&queued);
    if (queued == 0 || !conn->IsConnected() || std::chrono::steady_clock::now() >= until) return queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vtl-rtmp-publish URL STREAM FILE.zkt\n");
    return 2;
  }
  const char* url = argv[1];
  const char* stream_name = argv[2];
  vtl::zktmux::zkt::ZktFile file;
  std::string error;
  if (!file.Open(argv[3], &error)) {
    std::fprintf(stderr, "vtl-rtmp-publish: %s\n", error.c_str());
    return 2;
  }
  vtl::zktmux::zkt::ZktReader reader(file);
  vtl::zktmux::zkt::FileHeaderInfo header;
  if (!reader.ReadHeader(&header, &error) || std::strcmp(header.signature, "ZKT") != 0) {
    if (error.empty()) error = "not a ZKT file";
    std::fprintf(stderr, "vtl-rtmp-publish: %s\n", error.c_str());
    return 2;
  }
  Waiter conn_wait, stream_wait;
  ConnectionSink conn_sink(&conn_wait);
  StreamSink stream_sink(&stream_wait);
  vtl::rtmp::INetConnection* conn = nullptr;
  if (!vtl::rtmp::CreateNetConnection(&conn, &conn_sink)) {
    std::fprintf(stderr, "vtl-rtmp-publish: cannot create a connection\n");
    return 1;
  }
  int rc = 0;
  vtl::rtmp::INetStream* stream = nullptr;
  conn->SetProperty("zektVer", "VTL/2.5");
  if (!conn->Connect(url, nullptr, 0) || !conn_wait.Wait("NetConnection.Connect.Success", 15000)) {
    std::fprintf(stderr, "vtl-rtmp-publish: cannot connect to %s\n", url);
    rc = 1;
  } else {
    stream = conn->CreateStream(&stream_sink);
    if (!stream->Publish(stream_name, "live") || !stream_wait.Wait("NetStream.Publish.Start", 5000)) {
      std::fprintf(stderr, "vtl-rtmp-publish: the server did not start the publication\n");
      rc = 1;
    }
  }
  size_t tags = 0;
  uint64_t bytes = 0;
  bool lost = false;
  if (rc == 0) {
    vtl::zktmux::zkt::TagInfo tag;
    bool have_origin = false;
    uint32_t origin_ts = 0;
    auto origin = std::chrono::steady_clock::now();
    // A tag goes out only once its trailer is checked: a damaged file stops the publication.
    while (reader.Next(&tag, &error) && vtl::zktmux::zkt::CheckTrailer(tag, &error)) {
      if (tag.type != 8 && tag.type != 9 && tag.type != 18) continue;
      // Each tag goes out when its time comes, measured from an origin tag. The difference is
      // signed: a time stamp that jumps back (or far ahead) starts a new origin instead of a
      // wait of weeks.
      const int64_t ahead = have_origin ? int64_t(int32_t(tag.time_ms - origin_ts)) : 0;
      if (!have_origin || ahead < 0 || ahead > kMaxGapMs) {
        origin_ts = tag.time_ms;
        origin = std::chrono::steady_clock::now();
        have_origin = true;
      } else {
        std::this_thread::sleep_until(origin + std::chrono::milliseconds(ahead));
      }
      if (!conn->IsConnected()) {
        std::fprintf(stderr, "vtl-rtmp-publish: connection lost after %zu tags\n", tags);
        lost = true;
        rc = 1;
        break;
      }
      stream->SendMessage(tag.time_ms, tag.type, tag.body, tag.data_size);
      ++tags;
      bytes += tag.data_size;
    }
    if (!error.empty()) {
      std::fprintf(stderr, "vtl-rtmp-publish: %s\n", error.c_str());
      rc = 2;
    }
    // What is still queued when the last tag is handed over must reach the server before the
    // stream closes; whatever does not, or was dropped on the way, is reported.
    const uint32_t queued = WaitForDrain(conn, stream, kDrainMs);
    const uint32_t dropped = stream->GetDroppedFrames();
    if (queued > 0 || dropped > 0 || (!lost && !conn->IsConnected())) {
      std::fprintf(stderr,
                   "vtl-rtmp-publish: the stream was not delivered: %u tags dropped by congestion control, "
                   "%u of %llu bytes not delivered%s\n",
                   dropped, queued, static_cast<unsigned long long>(bytes),
                   conn->IsConnected() ? "" : " (connection closed)");
      if (rc == 0) rc = 1;
    }
    stream->Close();
    // Tags in the kernel's buffers are not delivered yet: only the server's answer to the end
    // of the publication, which comes after everything sent before it, says they arrived. A
    // connection that ends by an error or a time-out first is a failure.
    if (rc == 0 && !stream_wait.Wait("NetStream.Unpublish.Success", kDrainMs)) {
      std::fprintf(stderr, "vtl-rtmp-publish: the server did not confirm the end of the publication%s\n",
                   conn->IsConnected() ? "" : " (connection closed)");
      rc = 1;
    }
  }
  if (stream) conn->DeleteStream(stream);
  conn->Close();
  vtl::rtmp::DestroyNetConnection(conn);
  std::fprintf(stderr, "vtl-rtmp-publish: %zu tags %s\n", tags, rc == 0 ? "sent" : "handed to the client");
  return rc;
}

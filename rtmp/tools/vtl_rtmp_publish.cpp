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

class ConnectionSink : public rtmp::INetConnectionSink {
 public:
  explicit ConnectionSink(Waiter* w) : w_(w) {}
  void OnStatus(const char* code, const char* level, const char* description, const char*) override {
    w_->Post(code, level, description);
  }
  void OnCall(const char* method, const uint8_t*, uint32_t, rtmp::ICallReply*) override {
    std::fprintf(stderr, "server call: %s\n", method ? method : "-");
  }

 private:
  Waiter* w_;
};

class StreamSink : public rtmp::INetStreamSink {
 public:
  explicit StreamSink(Waiter* w) : w_(w) {}
  void OnStatus(const char* code, const char* level, const char* description, const char*) override {
    w_->Post(code, level, description);
  }
  void OnCommand(const char*, const uint8_t*, uint32_t, rtmp::ICallReply*) override {}
  void OnData(const char*, const uint8_t*, uint32_t) override {}
  void OnMedia(uint32_t, uint8_t, const uint8_t*, uint32_t) override {}

 private:
  Waiter* w_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vtl-rtmp-publish URL STREAM FILE.zkt\n");
    return 2;
  }
  const char* url = argv[1];
  const char* stream_name = argv[2];
  zkt::ZktFile file;
  std::string error;
  if (!file.Open(argv[3], &error)) {
    std::fprintf(stderr, "vtl-rtmp-publish: %s\n", error.c_str());
    return 2;
  }
  zkt::ZktReader reader(file);
  zkt::FileHeaderInfo header;
  if (!reader.ReadHeader(&header, &error) || std::strcmp(header.signature, "ZKT") != 0) {
    if (error.empty()) error = "not a ZKT file";
    std::fprintf(stderr, "vtl-rtmp-publish: %s\n", error.c_str());
    return 2;
  }
  Waiter conn_wait, stream_wait;
  ConnectionSink conn_sink(&conn_wait);
  StreamSink stream_sink(&stream_wait);
  rtmp::INetConnection* conn = nullptr;
  if (!rtmp::CreateNetConnection(&conn, &conn_sink)) {
    std::fprintf(stderr, "vtl-rtmp-publish: cannot create a connection\n");
    return 1;
  }
  int rc = 0;
  rtmp::INetStream* stream = nullptr;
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
  if (rc == 0) {
    const auto start = std::chrono::steady_clock::now();
    zkt::TagInfo tag;
    bool have_first = false;
    uint32_t first_ts = 0;
    // A tag goes out only once its trailer is checked: a damaged file stops the publication.
    while (reader.Next(&tag, &error) && zkt::CheckTrailer(tag, &error)) {
      if (tag.type != 8 && tag.type != 9 && tag.type != 18) continue;
      if (!have_first) {
        first_ts = tag.time_ms;
        have_first = true;
      }
      // Each tag goes out when its time comes, measured from the first tag.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(tag.time_ms - first_ts));
      if (!conn->IsConnected()) {
        std::fprintf(stderr, "vtl-rtmp-publish: connection lost after %zu tags\n", tags);
        rc = 1;
        break;
      }
      stream->SendMessage(tag.time_ms, tag.type, tag.body, tag.data_size);
      ++tags;
    }
    if (!error.empty()) {
      std::fprintf(stderr, "vtl-rtmp-publish: %s\n", error.c_str());
      rc = 2;
    }
    stream->Close();
    stream_wait.Wait("NetStream.Unpublish.Success", 5000);
  }
  if (stream) conn->DeleteStream(stream);
  conn->Close();
  rtmp::DestroyNetConnection(conn);
  std::fprintf(stderr, "vtl-rtmp-publish: %zu tags sent\n", tags);
  return rc;
}

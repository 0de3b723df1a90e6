// Recording sinks for connection and stream tests.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtmp/net.h"
#include "vtl_testing/wait.h"

namespace rtmp_test {

inline std::string Text(const char* s) { return s ? s : "<null>"; }

using Status = std::array<std::string, 4>;  // code, level, description, details

class Recorder {
 public:
  virtual ~Recorder() = default;
  void Add(Status s) {
    {
      std::lock_guard<std::mutex> g(m_);
      statuses_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::vector<Status> statuses() {
    std::lock_guard<std::mutex> g(m_);
    return statuses_;
  }
  // Waits until a status with `code` is recorded: true. False as soon as a status comes after
  // which it cannot come any more (Ends: the connection failed or closed, the stream failed),
  // so a fault fails a test at once however long the time-out; `timeout` only catches hangs.
  // A recorder follows one connection (or stream): a test that connects the same object again
  // counts the new statuses (Count) instead. What came is in Seen, for the failure's message.
  bool WaitCode(const std::string& code, std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      bool ended = false;
      for (const auto& s : statuses_) {
        if (s[0] == code) return true;
        ended = ended || Ends(s);
      }
      if (ended || EndedElsewhere() || std::chrono::steady_clock::now() >= until) return false;
      // Another recorder's end (a stream's connection) wakes no one here: looked at in slices.
      cv_.wait_until(g, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
  }
  int Count(const std::string& code) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const auto& s : statuses_) n += s[0] == code;
    return n;
  }
  // Whether a status that ends the connection (or stream) has been recorded.
  bool Ended() {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& s : statuses_)
      if (Ends(s)) return true;
    return false;
  }
  // The statuses recorded so far, for a failure's message.
  std::string Seen() {
    std::lock_guard<std::mutex> g(m_);
    std::string text = statuses_.empty() ? "no status came" : "statuses:";
    for (const auto& s : statuses_) text += "\n  " + s[0] + " (" + s[1] + ", " + s[2] + ", " + s[3] + ")";
    return text + "\n";
  }

 protected:
  virtual bool Ends(const Status& s) const = 0;
  virtual bool EndedElsewhere() { return false; }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Status> statuses_;
};

class ConnSink : public vtl::rtmp::INetConnectionSink, public Recorder {
 public:
  // The connection failed or closed: nothing but a new connection follows.
  static bool EndsConnection(const std::string& code) {
    return code == "NetConnection.Connect.Failed" || code == "NetConnection.Connect.Closed";
  }
  void OnStatus(const char* code, const char* level, const char* description, const char* details) override {
    if (on_status) on_status(Text(code));
    Add({Text(code), Text(level), Text(description), Text(details)});
  }
  void OnCall(const char* method, const uint8_t* args, uint32_t length, vtl::rtmp::ICallReply* reply) override {
    {
      std::lock_guard<std::mutex> g(m_);
      calls.push_back({Text(method), std::string(args ? reinterpret_cast<const char*>(args) : "", length)});
      had_reply.push_back(reply != nullptr);
    }
    if (on_call) on_call(method, reply);
    cv_.notify_all();
  }
  std::vector<bool> HadReply() {
    std::lock_guard<std::mutex> g(m_);
    return had_reply;
  }
  std::function<void(const char*, vtl::rtmp::ICallReply*)> on_call;
  std::function<void(const std::string&)> on_status;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<bool> had_reply;

 protected:
  bool Ends(const Status& s) const override { return EndsConnection(s[0]); }
};

class StreamSink : public vtl::rtmp::INetStreamSink, public Recorder {
 public:
  // The stream's waits end also when `connection` (the sink of the stream's connection) records
  // the connection's end: a stream hears nothing more then. The connection's sink must live
  // while this one's waits run.
  void Follow(ConnSink& connection) { connection_ = &connection; }
  void OnStatus(const char* code, const char* level, const char* description, const char* details) override {
    Add({Text(code), Text(level), Text(description), Text(details)});
  }
  void OnCommand(const char*, const uint8_t*, uint32_t, vtl::rtmp::ICallReply*) override {}
  void OnData(const char* handler, const uint8_t*, uint32_t length) override {
    Add({"data:" + Text(handler), std::to_string(length), "", ""});
  }
  void OnMedia(uint32_t timestamp, uint8_t type, const uint8_t*, uint32_t length) override {
    if (on_media) on_media();
    Add({"media:" + std::to_string(type), std::to_string(timestamp), std::to_string(length), ""});
  }
  std::function<void()> on_media;

 protected:
  // A status of level "error" (the stream name refused, publishing or playing failed).
  bool Ends(const Status& s) const override { return s[1] == "error"; }
  bool EndedElsewhere() override {
    ConnSink* connection = connection_;
    return connection && connection->Ended();
  }

 private:
  std::atomic<ConnSink*> connection_{nullptr};
};

// Owns a connection: destroyed (its threads stopped) when the test leaves the scope, also
// through a failed assertion, so its threads never call a sink that is gone. Declared after
// the sinks; reset() where the test destroys the connection itself.
struct ConnectionDeleter {
  void operator()(vtl::rtmp::INetConnection* connection) const { vtl::rtmp::DestroyNetConnection(connection); }
};
using OwnedConnection = std::unique_ptr<vtl::rtmp::INetConnection, ConnectionDeleter>;

// Answers arrive on the connection's receive thread; a test waits for them.
class Handler : public vtl::rtmp::IResultHandler {
 public:
  void OnResult(const uint8_t*, uint32_t length) override {
    // Notified under the lock: a test may destroy the handler as soon as its wait ends.
    std::lock_guard<std::mutex> g(m_);
    ++results;
    last_length = length;
    cv_.notify_all();
  }
  void OnError(const char* code, const char* level, const char* description) override {
    std::lock_guard<std::mutex> g(m_);
    error_ = {Text(code), Text(level), Text(description), ""};
    ++errors;
    cv_.notify_all();
  }
  Status error() {
    std::lock_guard<std::mutex> g(m_);
    return error_;
  }
  // Waits until there is at least one answer (the time-out only catches hangs).
  bool WaitAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] { return results > 0 || errors > 0; });
  }
  std::atomic<int> results{0}, errors{0};
  std::atomic<uint32_t> last_length{0};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Status error_;
};

}  // namespace rtmp_test

// Publishing of the pin "stream": the server table with one record per server, the blocking
// control calls over the RTMP client's asynchronous statuses, the per-server send of every
// tag and the status fan-out to the engine's sinks.
//
// Lock order, outermost first: a record's control lock, the filter mutex, the table lock.
// The RTMP client delivers its statuses on its own threads and those callbacks take the filter
// mutex, so nothing here holds the filter mutex across a call that waits for the client's
// threads (connection Connect, Close and destruction).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/dshow.h"
#include "rtmp/net.h"
#include "zktmux/vtl_access.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::zktmux {

class Outpin;
class Publisher;

// The URLs the single-server connect tries in order: the URL as given when it names a port,
// else the host on 1935, 80 and 443 over TCP, then the tunnel on 80.
std::vector<std::string> PrimaryCandidates(const std::string& url);

struct StatusRecord {
  std::string code, level, description, details;
};

// One publishing server.
class PlcInfo final : public vtl::rtmp::INetConnectionSink {
 public:
  explicit PlcInfo(Publisher* owner);
  ~PlcInfo() override;
  PlcInfo(const PlcInfo&) = delete;
  PlcInfo& operator=(const PlcInfo&) = delete;

  // INetConnectionSink (RTMP client threads).
  void OnStatus(const char* code, const char* level, const char* description, const char* details) override;
  void OnCall(const char* method, const uint8_t* args, uint32_t length, vtl::rtmp::ICallReply* reply) override;

  // Filter mutex held.
  bool Send(double ms, uint8_t type, const BYTE* bytes, uint32_t length);
  bool publishing() const { return m_publishing.load(std::memory_order_relaxed); }
  LONG abs_key() const { return static_cast<LONG>(m_plcinfo_key < 0 ? -m_plcinfo_key : m_plcinfo_key); }

  struct StreamSink final : vtl::rtmp::INetStreamSink {
    PlcInfo* info;
    void OnStatus(const char* code, const char* level, const char* description, const char* details) override;
    void OnCommand(const char* name, const uint8_t* args, uint32_t length, vtl::rtmp::ICallReply* reply) override;
    void OnData(const char* handler, const uint8_t* args, uint32_t length) override;
    void OnMedia(uint32_t, uint8_t, const uint8_t*, uint32_t) override {}
  };

  Publisher* owner_;
  vtl::rtmp::INetConnection* m_NC = nullptr;
  vtl::rtmp::INetStream* m_NS = nullptr;  // changed under the filter mutex and the table lock
  std::atomic<bool> m_publishing{false};
  std::wstring m_url, m_stream_name;
  LONG m_mode = 0;
  StreamSink m_stream_sink;
  std::deque<StatusRecord> m_server_status_list, m_stream_status_list;
  HANDLE m_hServerStatus = nullptr, m_hStreamStatus = nullptr;
  std::string m_reject_description;
  int64_t m_plcinfo_key = 0;    // 0 idle, -key connecting, key connected
  bool m_publish_sent = false;  // "publish" went out on the current stream
  DWORD m_advise_key = 0;
  std::map<DWORD, ComPtr<IPlcConfigSink>> m_sinks;
  // Serialises the control calls (connect, publish, unpublish, disconnect) of this server, so
  // that a disconnect never destroys the connection under a publish that waits for an answer.
  std::mutex control_;
  // The authentication record of the last attempt, kept until the next one.
  std::unique_ptr<AuthConnection> m_pAuthConnection;
};

class Publisher {
 public:
  explicit Publisher(Outpin* pin);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  IPlcConfig2* plc2() { return &plc2_; }
  IPlcConfig* plc1() { return &plc1_; }
  Outpin* pin() const { return pin_; }
  HANDLE mutex() const;

  // Tag fan-out, filter mutex held: every publishing server gets the body (head then data).
  bool any_publishing() const;
  void SendAll(double ms, uint8_t type, const BYTE* head, size_t head_length, const BYTE* data, size_t length);
  void SendOnFI(const std::string& object);
  bool codec_config_resend() const { return m_codec_config_resend.load(std::memory_order_relaxed); }

  // Status fan-out (filter mutex held).
  template <class F, class G>
  void Report(PlcInfo& info, F to_events, G to_sinks);

  // The operations of both interfaces.
  HRESULT Connect(LPCWSTR url, const char* auth, const BYTE* args, ULONG length, DWORD* key);
  HRESULT ConnectPrimary(LPCWSTR url, const BYTE* args, ULONG length);
  HRESULT Disconnect(DWORD key);
  HRESULT Call(DWORD key, const char* method, const BYTE* args, ULONG length, IResultHandler* handler);
  HRESULT Publish(DWORD key, LPCWSTR name, LONG mode);
  HRESULT Unpublish(DWORD key);
  HRESULT GetUrl(DWORD key, LPWSTR* url);
  HRESULT GetStreamName(DWORD key, LPWSTR* name);
  HRESULT IsPublishing(DWORD key, BOOL* publishing);
  HRESULT SendScriptData(DWORD key, const BYTE* bytes, ULONG length);
  HRESULT SendDataMessage(DWORD key, const char* handler, const BYTE* args, ULONG length);
  HRESULT Advise(DWORD key, IPlcConfigSink* sink, DWORD* cookie);
  HRESULT Unadvise(DWORD key, DWORD cookie);
  HRESULT SetAccessHost(VtlConnectionContainer* host);
  HRESULT SetAccessModules(HMODULE* first, HMODULE* second);
  HRESULT GetBufferLength(DWORD key, double* seconds, uint32_t* bytes);
  HRESULT GetDroppedFrames(DWORD key, uint32_t* count);
  HRESULT GetQueueStatistic(DWORD key, uint32_t* value);
  HRESULT SetFrameDropMode(DWORD key, LONG mode, LONG value);
  HRESULT GetBandwidth(DWORD key, uint32_t* bytes_per_second);

  // For tests: the number of records in the table and whether a key is present.
  size_t record_count();
  bool has_record(DWORD key);
  PlcInfo& record_for_tests(DWORD key) { return *Find(key); }
  // Time-outs of the answers to "createStream", "publish" and "closeStream" (5000 ms).
  void set_answer_timeout_ms(DWORD ms) { answer_timeout_ms_ = ms; }
  // How long an access module may take per attempt (120 s), and where modules are found.
  void set_module_timeout_ms(DWORD ms) { module_timeout_ms_ = ms; }
  AccessModuleLoader& loader() { return loader_; }

 private:
  friend class PlcInfo;
  using Record = std::shared_ptr<PlcInfo>;
  Record Find(DWORD key);  // table lock only
  Record Collect(DWORD new_key);
  HRESULT ConnectAndWait(PlcInfo& info, const std::string& url, const BYTE* args, ULONG length);
  // After a rejection: the access module named by the server drives further attempts.
  HRESULT Authenticate(PlcInfo& info, const char* auth, const std::string& url, const BYTE* args, ULONG length);
  // Waits on an event with the filter mutex released; true when it was signalled.
  bool WaitUnlocked(HANDLE event, DWORD ms);
  // Hands the record to the adaptor and waits for its signal, without the filter mutex.
  bool AskModule(IVtlAccessAdaptor* adaptor, AuthConnection& record, VtlConnectionContainer* host);
  // Closes the stream, waits for one answer and deletes it (control lock and filter mutex held).
  void CloseStream(PlcInfo& info);
  void DeleteStream(PlcInfo& info);
  template <class F>
  HRESULT StreamQuery(DWORD key, F f);

  struct Plc2 final : IPlcConfig2 {
    Publisher* p;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Connect(LPCWSTR url, const char* auth, const BYTE* args, ULONG length, DWORD* key) override {
      return p->Connect(url, auth, args, length, key);
    }
    HRESULT Disconnect(DWORD key) override { return p->Disconnect(key); }
    HRESULT ResendCodecConfig() override {
      p->m_codec_config_resend = true;
      return S_OK;
    }
    HRESULT Call(DWORD key, const char* method, const BYTE* args, ULONG length, IResultHandler* handler) override {
      return p->Call(key, method, args, length, handler);
    }
    HRESULT Publish(DWORD key, LPCWSTR name, LONG mode) override { return p->Publish(key, name, mode); }
    HRESULT Unpublish(DWORD key) override { return p->Unpublish(key); }
    HRESULT GetUrl(DWORD key, LPWSTR* url) override { return p->GetUrl(key, url); }
    HRESULT GetStreamName(DWORD key, LPWSTR* name) override { return p->GetStreamName(key, name); }
    HRESULT IsPublishing(DWORD key, BOOL* publishing) override { return p->IsPublishing(key, publishing); }
    HRESULT SendScriptData(DWORD key, const BYTE* bytes, ULONG length) override {
      return p->SendScriptData(key, bytes, length);
    }
    HRESULT SendDataMessage(DWORD key, const char* handler, const BYTE* args, ULONG length) override {
      return p->SendDataMessage(key, handler, args, length);
    }
    HRESULT Advise(DWORD key, IPlcConfigSink* sink, DWORD* cookie) override { return p->Advise(key, sink, cookie); }
    HRESULT Unadvise(DWORD key, DWORD cookie) override { return p->Unadvise(key, cookie); }
    HRESULT SetAccessHost(VtlConnectionContainer* host) override { return p->SetAccessHost(host); }
    HRESULT SetAccessModules(HMODULE* first, HMODULE* second) override { return p->SetAccessModules(first, second); }
    HRESULT SetVideoQueueLimit(double seconds) override;
    HRESULT SetAudioQueueLimit(double seconds) override;
    HRESULT SetTimecodeSource(TimecodeCallback source) override;
    HRESULT SetTimecodeInterval(int64_t interval) override;
    HRESULT GetBufferLength(DWORD key, double* seconds, uint32_t* bytes) override {
      return p->GetBufferLength(key, seconds, bytes);
    }
    HRESULT GetDroppedFrames(DWORD key, uint32_t* count) override { return p->GetDroppedFrames(key, count); }
    HRESULT GetQueueStatistic(DWORD key, uint32_t* value) override { return p->GetQueueStatistic(key, value); }
    HRESULT SetFrameDropMode(DWORD key, LONG mode, LONG value) override {
      return p->SetFrameDropMode(key, mode, value);
    }
    HRESULT GetBandwidth(DWORD key, uint32_t* bytes_per_second) override {
      return p->GetBandwidth(key, bytes_per_second);
    }
  };

  struct Plc1 final : IPlcConfig {
    Publisher* p;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Connect(LPCWSTR url, const BYTE* args, ULONG length) override {
      return p->ConnectPrimary(url, args, length);
    }
    HRESULT Disconnect() override { return p->Disconnect(1); }
    HRESULT Call(const char* method, const BYTE* args, ULONG length, IResultHandler* handler) override {
      return p->Call(1, method, args, length, handler);
    }
    HRESULT Publish(LPCWSTR name, LONG mode) override { return p->Publish(1, name, mode); }
    HRESULT Unpublish() override { return p->Unpublish(1); }
    HRESULT GetUrl(LPWSTR* url) override { return p->GetUrl(1, url); }
    HRESULT GetStreamName(LPWSTR* name) override { return p->GetStreamName(1, name); }
    HRESULT IsPublishing(BOOL* publishing) override { return p->IsPublishing(1, publishing); }
    HRESULT SendScriptData(const BYTE* bytes, ULONG length) override { return p->SendScriptData(1, bytes, length); }
    HRESULT SendDataMessage(const char* handler, const BYTE* args, ULONG length) override {
      return p->SendDataMessage(1, handler, args, length);
    }
  };

  Outpin* pin_;
  Plc2 plc2_;
  Plc1 plc1_;
  // The server table. Changes hold the filter mutex and table_lock_; the queries of the
  // auto-adjust thread hold only table_lock_, so they never wait behind a tag being sent.
  std::map<DWORD, Record> servers_;
  std::mutex table_lock_;
  DWORD m_plcinfo_map_key = 1;
  std::map<std::string, std::string> host_cache_;
  std::atomic<bool> m_codec_config_resend{false};
  DWORD answer_timeout_ms_ = 5000;
  std::vector<BYTE> send_buffer_;
  // Authentication: the engine's host object, the module loader (one module per server) and
  // how long a module may take to decide.
  std::atomic<VtlConnectionContainer*> access_host_{nullptr};
  AccessModuleLoader loader_;
  DWORD module_timeout_ms_ = 120000;
};

}  // namespace vtl::zktmux

// Server records, the blocking control calls of IPlcConfig2 and IPlcConfig over the RTMP
// client's statuses, the per-server send of the tags and the status fan-out.
#include "publisher.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "win/sync.h"
#include "zktmux/url.h"
#include "zktmuxpin.h"

namespace vtl::zktmux {

namespace {

constexpr const char* kRejected = "NetConnection.Connect.Rejected";
constexpr const char* kClosed = "NetConnection.Connect.Closed";
constexpr const wchar_t* kApplyFault = L"Exception Caught.[void apply(func_t f)]";
// The RTMP client reports every connection attempt within its own time-out (10 s); this is
// only a backstop so that a client fault can never hold a caller for ever.
constexpr DWORD kConnectBackstopMs = 60000;

const char* Text(const char* s) { return s ? s : ""; }

// Holds the filter mutex (recursive, no time-out).
class MutexHold {
 public:
  explicit MutexHold(HANDLE h) : h_(h) { WaitForSingleObject(h_, INFINITE); }
  ~MutexHold() { ReleaseMutex(h_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  HANDLE h_;
};

// Wide text to the wire's narrow form one character at a time; only characters with a
// single-byte form in every locale (7-bit) are accepted.
bool Narrow(LPCWSTR text, std::string* out) {
  out->clear();
  for (const wchar_t* p = text; *p; ++p) {
    if (static_cast<uint32_t>(*p) >= 0x80) return false;
    out->push_back(static_cast<char>(*p));
  }
  return true;
}

LPWSTR CopyToTaskMem(const std::wstring& s) {
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

// Dotted IPv4 text of a host; an empty host is 0.0.0.0; empty on failure.
std::string ResolveHost(const std::string& host) {
  if (host.empty()) return "0.0.0.0";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const bool ok = inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(res);
  return ok ? text : "";
}

std::mutex& HostCacheLock() {
  static std::mutex m;
  return m;
}

}  // namespace

// --- records -------------------------------------------------------------------------------------

PlcInfo::PlcInfo(Publisher* owner) : owner_(owner) {
  m_stream_sink.info = this;
  // Auto-reset events: one that is set while nobody waits lets the next wait through at once,
  // perhaps for a status that was already cleared. Waiters therefore go by their status list,
  // tested in a loop, and not by the event alone.
  m_hServerStatus = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hStreamStatus = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

PlcInfo::~PlcInfo() {
  // A record leaves the table only when its connection is gone; its sinks go with it.
  CloseHandle(m_hServerStatus);
  CloseHandle(m_hStreamStatus);
}

// to_events runs only for the server with key 1; to_sinks runs for each sink advised on the
// record.
template <class F, class G>
void Publisher::Report(PlcInfo& info, F to_events, G to_sinks) {
  if (info.abs_key() == 1) pin_->plc_events().apply<IPlcConfigEvents>(to_events, kApplyFault);
  // Cookie order; a sink may unadvise itself (or another) during its callback.
  DWORD last = 0;
  for (;;) {
    // Looking up the next cookie afresh keeps the loop valid when the map changes: with cookies 1,
    // 2 and 3, if sink 1 removes 2, the next lookup after 1 finds 3.
    auto it = info.m_sinks.upper_bound(last);
    if (it == info.m_sinks.end()) break;
    last = it->first;
    // The extra reference keeps the sink alive when it unadvises itself in the call.
    ComPtr<IPlcConfigSink> sink = it->second;
    to_sinks(sink.get());
  }
}

void PlcInfo::OnStatus(const char* code, const char* level, const char* description, const char* details) {
  MutexHold l(owner_->mutex());
  const char *c = Text(code), *lv = Text(level), *d = Text(description), *t = Text(details);
  const bool rejected = std::strcmp(c, kRejected) == 0;
  if (rejected) m_reject_description = description ? description : "<NULL>";
  // The sign of m_plcinfo_key is the state of the record: 0 is idle, -k means that server k is
  // still connecting, k that it is connected. An idle record drops late statuses here.
  if (m_plcinfo_key == 0) return;
  const LONG key = abs_key();
  owner_->Report(
      *this, [&](IPlcConfigEvents* e) { e->OnNetworkStatus(c, lv, d, t); },
      [&](IPlcConfigSink* s) { s->OnNetworkStatus(key, c, lv, d, t); });
  // Each status that gets this far is queued, but once the connection is up only the close sets
  // the event, because Disconnect waits for that one.
  m_server_status_list.push_back({c, lv, d, t});
  // While connecting, a rejection is followed by the close of the connection; the waiter is
  // woken by that and then finds the rejection first.
  if (m_plcinfo_key < 0 ? !rejected : std::strcmp(c, kClosed) == 0) SetEvent(m_hServerStatus);
}

void PlcInfo::OnCall(const char* method, const uint8_t* args, uint32_t length, vtl::rtmp::ICallReply* reply) {
  MutexHold l(owner_->mutex());
  if (m_plcinfo_key == 0) return;
  const LONG key = abs_key();
  const char* m = Text(method);
  owner_->Report(
      *this, [&](IPlcConfigEvents* e) { e->OnNetworkCommand(m, args, length, reply); },
      [&](IPlcConfigSink* s) { s->OnNetworkCommand(key, m, args, length, reply); });
}

void PlcInfo::StreamSink::OnStatus(const char* code, const char* level, const char* description, const char* details) {
  MutexHold l(info->owner_->mutex());
  const char *c = Text(code), *lv = Text(level), *d = Text(description), *t = Text(details);
  const LONG key = info->abs_key();
  info->owner_->Report(
      *info, [&](IPlcConfigEvents* e) { e->OnStreamStatus(c, lv, d, t); },
      [&](IPlcConfigSink* s) { s->OnStreamStatus(key, c, lv, d, t); });
  // A server's own "NetStream.Unpublish.Success" during the publication is no answer to a
  // pending call. The control calls clear the publishing flag before they close the stream,
  // so the answer to their "closeStream" counts.
  if (info->publishing() && std::strcmp(c, "NetStream.Unpublish.Success") == 0) return;
  // Queued under the mutex and before the event is set, so a waiter that wakes and has the mutex
  // back finds the status.
  info->m_stream_status_list.push_back({c, lv, d, t});
  SetEvent(info->m_hStreamStatus);
}

void PlcInfo::StreamSink::OnCommand(const char* name, const uint8_t* args, uint32_t length,
                                    vtl::rtmp::ICallReply* reply) {
  MutexHold l(info->owner_->mutex());
  const LONG key = info->abs_key();
  const char* n = Text(name);
  info->owner_->Report(
      *info, [&](IPlcConfigEvents* e) { e->OnStreamCommand(n, args, length, reply); },
      [&](IPlcConfigSink* s) { s->OnStreamCommand(key, n, args, length, reply); });
}

void PlcInfo::StreamSink::OnData(const char* handler, const uint8_t* args, uint32_t length) {
  MutexHold l(info->owner_->mutex());
  const LONG key = info->abs_key();
  const char* h = Text(handler);
  info->owner_->Report(
      *info, [&](IPlcConfigEvents* e) { e->OnStreamData(h, args, length); },
      [&](IPlcConfigSink* s) { s->OnStreamData(key, h, args, length); });
}

bool PlcInfo::Send(double ms, uint8_t type, const BYTE* bytes, uint32_t length) {
  const LONG key = abs_key();
  owner_->Report(
      *this, [&](IPlcConfigEvents* e) { e->OnSendMessage(ms, type, length); },
      [&](IPlcConfigSink* s) { s->OnSendMessage(key, ms, type, length); });
  if (!m_NS) return false;  // a sink gave the stream up during its callback
  // On a connection that is gone the stream queues nothing more and counts the frame lost.
  const bool ok = m_NC && m_NS->SendMessage(ms, type, bytes, length);
  if (ok)
    owner_->Report(
        *this, [&](IPlcConfigEvents* e) { e->OnMessageSent(ms); },
        [&](IPlcConfigSink* s) { s->OnMessageSent(key, ms); });
  return ok;
}

// --- publisher -----------------------------------------------------------------------------------

Publisher::Publisher(Outpin* pin) : pin_(pin) {
  plc2_.p = this;
  plc1_.p = this;
}

Publisher::~Publisher() {
  // Callers disconnect every server before they release the filter; a connection still open
  // is closed here so that none of the client's threads calls into a freed record.
  std::vector<vtl::rtmp::INetConnection*> open;
  // Holds the records until the function ends, after the connections are destroyed, because their
  // threads may report to a record up to that point.
  std::map<DWORD, Record> servers;
  {
    MutexHold l(mutex());
    for (auto& [key, r] : servers_) {
      if (r->m_NS && r->m_NC) r->m_NC->DeleteStream(r->m_NS);
      r->m_NS = nullptr;
      if (r->m_NC) open.push_back(r->m_NC);
      r->m_NC = nullptr;
      r->m_plcinfo_key = 0;
    }
    std::lock_guard<std::mutex> t(table_lock_);
    servers.swap(servers_);
  }
  // Runs without the filter mutex: the call joins threads that may be waiting for it.
  for (vtl::rtmp::INetConnection* nc : open) vtl::rtmp::DestroyNetConnection(nc);
}

HANDLE Publisher::mutex() const { return pin_->filter()->mutex(); }

// Locks are taken in the order control_, filter mutex, table_lock_. The returned reference keeps a
// record alive even if Collect takes it out of the table meanwhile, so table_lock_ is needed just
// for the lookup.
Publisher::Record Publisher::Find(DWORD key) {
  std::lock_guard<std::mutex> t(table_lock_);
  auto it = servers_.find(key);
  return it == servers_.end() ? nullptr : it->second;
}

size_t Publisher::record_count() {
  std::lock_guard<std::mutex> t(table_lock_);
  return servers_.size();
}

bool Publisher::has_record(DWORD key) { return Find(key) != nullptr; }

// Statuses are delivered under the filter mutex, so a wait that kept it would block the very
// thread it waits for. The mutex is recursive and one release gives up one level: the caller must
// hold it exactly once. What it guards may have changed on return. On false a status may still
// have come in before the mutex was taken back, so Publish and ConnectAndWait look at the list
// once more before giving up.
bool Publisher::WaitUnlocked(HANDLE event, DWORD ms) {
  const HANDLE m = mutex();
  ReleaseMutex(m);
  const DWORD r = WaitForSingleObject(event, ms);
  WaitForSingleObject(m, INFINITE);
  return r == WAIT_OBJECT_0;
}

// servers_ changes only with both the filter mutex and table_lock_ held, so holding either is
// enough to read it. This method, SendAll and SendOnFI take neither, so their caller must already
// hold the filter mutex.
bool Publisher::any_publishing() const {
  for (auto& [key, r] : servers_)
    if (r->publishing() && r->m_NS && r->m_plcinfo_key > 0) return true;
  return false;
}

void Publisher::SendAll(double ms, uint8_t type, const BYTE* head, size_t head_length, const BYTE* data,
                        size_t length) {
  if (!any_publishing()) return;
  send_buffer_.clear();
  if (head_length) send_buffer_.insert(send_buffer_.end(), head, head + head_length);
  if (length) send_buffer_.insert(send_buffer_.end(), data, data + length);
  // Key order; a sink may connect or disconnect another server during its callback.
  DWORD last = 0;
  for (;;) {
    auto it = servers_.upper_bound(last);
    if (it == servers_.end()) break;
    last = it->first;
    PlcInfo* r = it->second.get();
    // Tested again for each server, as a callback of an earlier one may have closed this stream
    // since any_publishing.
    if (r->publishing() && r->m_NS && r->m_plcinfo_key > 0)
      r->Send(ms, type, send_buffer_.data(), static_cast<uint32_t>(send_buffer_.size()));
  }
}

void Publisher::SendOnFI(const std::string& object) {
  for (auto& [key, r] : servers_)
    if (r->publishing() && r->m_NS && r->m_plcinfo_key > 0 && r->m_NC && r->m_NC->IsConnected())
      r->m_NS->SendDataMessage("onFI", reinterpret_cast<const uint8_t*>(object.data()),
                               static_cast<uint32_t>(object.size()));
}

// Returns S_OK when the first status of the attempt is the success, E_ACCESSDENIED when it is a
// rejection, and E_FAIL otherwise or after the backstop. The caller holds the filter mutex once
// and has set a negative key; without that OnStatus would not wake this wait for a success.
HRESULT Publisher::ConnectAndWait(PlcInfo& info, const std::string& url, const BYTE* args, ULONG length) {
  info.m_server_status_list.clear();
  // Connect ends the threads of an earlier attempt on this connection, and those may be
  // waiting for the filter mutex to deliver a status: call it without the mutex.
  vtl::rtmp::INetConnection* nc = info.m_NC;
  const HANDLE m = mutex();
  ReleaseMutex(m);
  nc->Connect(url.c_str(), args, length);
  WaitForSingleObject(m, INFINITE);
  while (info.m_server_status_list.empty())
    if (!WaitUnlocked(info.m_hServerStatus, kConnectBackstopMs) && info.m_server_status_list.empty()) return E_FAIL;
  const StatusRecord first = info.m_server_status_list.front();
  if (first.level == "error") {
    info.m_server_status_list.clear();
    return first.code == kRejected ? E_ACCESSDENIED : E_FAIL;
  }
  // Only the success is removed; a close that came right behind it stays in the list and ends the
  // wait of a later Disconnect at once.
  info.m_server_status_list.pop_front();
  if (first.level == "status" && first.code == "NetConnection.Connect.Success") return S_OK;
  info.m_server_status_list.clear();
  return E_FAIL;
}

// Blocks until the outcome is known. For the new key 5 the record holds -5 while connecting, 5
// after success and 0 after failure; *key is filled in only on success.
HRESULT Publisher::Connect(LPCWSTR url, const char* auth, const BYTE* args, ULONG length, DWORD* key) {
  if (key) *key = 0;
  if (!key || !url) return E_POINTER;
  std::string narrow;
  if (!Narrow(url, &narrow)) return E_FAIL;
  const std::string host = Url(narrow.c_str()).host();
  {
    // A host that cannot be resolved ends the call before a record exists. It is not remembered,
    // so the next call tries again. The URL that goes to the client keeps the host name.
    std::lock_guard<std::mutex> h(HostCacheLock());
    auto it = host_cache_.find(host);
    if (it == host_cache_.end()) {
      const std::string dotted = ResolveHost(host);
      if (dotted.empty()) return E_FAIL;
      host_cache_.emplace(host, dotted);
    }
  }
  auto rec = std::make_shared<PlcInfo>(this);
  // Taken before the record is in the table, so a Publish or Disconnect that finds the key early
  // waits until this attempt is over.
  std::lock_guard<std::mutex> control(rec->control_);
  vtl::rtmp::INetConnection* failed = nullptr;
  Record collected;
  HRESULT hr;
  {
    MutexHold l(mutex());
    if (m_plcinfo_map_key == 0xFFFFFFFFu) return E_FAIL;
    const DWORD k = ++m_plcinfo_map_key;
    rec->m_url = url;
    {
      std::lock_guard<std::mutex> t(table_lock_);
      servers_[k] = rec;
    }
    rec->m_plcinfo_key = -static_cast<int64_t>(k);
    vtl::rtmp::INetConnection* nc = nullptr;
    vtl::rtmp::CreateNetConnection(&nc, rec.get());
    if (!nc) {
      rec->m_plcinfo_key = 0;
      return E_FAIL;
    }
    nc->SetProperty("zektVer", "VTL/2.5");
    rec->m_NC = nc;
    hr = ConnectAndWait(*rec, narrow, args, length);
    if (hr == E_ACCESSDENIED) hr = Authenticate(*rec, auth ? auth : "", narrow, args, length);
    if (SUCCEEDED(hr)) {
      rec->m_plcinfo_key = k;
      *key = k;
      collected = Collect(k);
    } else {
      // The failed record stays in the table as idle until a later Collect removes it. Its pointer
      // is cleared under the mutex, so that no other call uses the connection while it is
      // destroyed below.
      rec->m_plcinfo_key = 0;
      failed = rec->m_NC;
      rec->m_NC = nullptr;
      loader_.ReleaseServer(k);
    }
  }
  // Destroying a connection joins its threads, which take the filter mutex to report.
  vtl::rtmp::DestroyNetConnection(failed);
  return hr;
}

// Removes at most one idle record, and looks only at the lowest key other than 1. With keys 1, 2,
// 3 and a new 4, record 2 goes if it is idle; if it is in use nothing goes, even when 3 is idle.
// With 1, 3 and 4, record 3 stays, being directly before the new one. The filter mutex must be
// held.
Publisher::Record Publisher::Collect(DWORD new_key) {
  std::lock_guard<std::mutex> t(table_lock_);
  auto it = servers_.begin();
  if (it != servers_.end() && it->first == 1) ++it;
  if (it == servers_.end() || it->first == new_key) return nullptr;
  auto next = std::next(it);
  if (next != servers_.end() && next->first == new_key) return nullptr;  // directly before the new one
  PlcInfo& r = *it->second;
  if (r.m_plcinfo_key != 0 || r.m_NC) return nullptr;
  Record removed = std::move(it->second);
  servers_.erase(it);
  return removed;  // released by the caller after the locks
}

// Without a port the order of attempts is rtmp on 1935, 80 and 443, then rtmpt on 80. With a port
// there is just the URL as given.
std::vector<std::string> PrimaryCandidates(const std::string& url) {
  const Url u(url.c_str());
  std::vector<std::string> candidates;
  if (u.port_length() > 0) {
    candidates.push_back(url);
    return candidates;
  }
  // The scheme of the given URL is not kept; path and query follow as written.
  const auto& path = u.path_part();
  const auto& query = u.query_part();
  std::string rest;
  // path.ptr has to point into url itself for this range to be valid; it runs to the end of url
  // and so takes in the query.
  if (path.length || query.length) rest.assign(path.ptr, url.c_str() + url.size());
  const std::string host = u.host();
  for (const char* prefix : {"rtmp://%:1935/", "rtmp://%:80/", "rtmp://%:443/", "rtmpt://%:80/"}) {
    std::string c = prefix;
    c.replace(c.find('%'), 1, host);
    candidates.push_back(c + rest);
  }
  return candidates;
}

// Server 1 keeps its record: Collect passes over it, and a failed attempt or a Disconnect only
// leaves it idle. Sinks advised on key 1 thus stay for the next connection.
HRESULT Publisher::ConnectPrimary(LPCWSTR url, const BYTE* args, ULONG length) {
  if (!url) return E_POINTER;
  std::string narrow;
  if (!Narrow(url, &narrow)) return E_FAIL;
  const std::vector<std::string> candidates = PrimaryCandidates(narrow);
  Record rec = Find(1);
  if (!rec) {
    auto fresh = std::make_shared<PlcInfo>(this);
    MutexHold l(mutex());
    std::lock_guard<std::mutex> t(table_lock_);
    auto [it, inserted] = servers_.emplace(1, fresh);
    rec = it->second;
  }
  std::lock_guard<std::mutex> control(rec->control_);
  vtl::rtmp::INetConnection* failed = nullptr;
  {
    MutexHold l(mutex());
    if (rec->m_plcinfo_key != 0 || rec->m_NC) return E_FAIL;
    rec->m_url = url;
    vtl::rtmp::INetConnection* nc = nullptr;
    vtl::rtmp::CreateNetConnection(&nc, rec.get());
    if (!nc) return E_FAIL;
    rec->m_NC = nc;
    // The candidates go through the same connection object, one attempt after the other, and the
    // first success wins. A rejection counts as any other failure: there is no Authenticate here.
    for (const std::string& c : candidates) {
      rec->m_plcinfo_key = -1;
      if (ConnectAndWait(*rec, c, args, length) == S_OK) {
        rec->m_plcinfo_key = 1;
        return S_OK;
      }
    }
    rec->m_plcinfo_key = 0;
    failed = rec->m_NC;
    rec->m_NC = nullptr;
  }
  vtl::rtmp::DestroyNetConnection(failed);
  return E_FAIL;
}

void Publisher::DeleteStream(PlcInfo& info) {
  vtl::rtmp::INetStream* ns;
  {
    // StreamQuery uses m_NS under table_lock_ alone. Clearing the pointer under that lock means
    // that no query is still using the stream, or can reach it, when the connection deletes it.
    std::lock_guard<std::mutex> t(table_lock_);
    ns = info.m_NS;
    info.m_NS = nullptr;
  }
  info.m_publishing = false;
  info.m_publish_sent = false;
  if (ns && info.m_NC) info.m_NC->DeleteStream(ns);
}

// Needs m_NS set and the filter mutex held exactly once, as the wait gives it up. The stream is
// deleted whether or not the answer comes, so a silent server costs the answer time-out and no
// more.
void Publisher::CloseStream(PlcInfo& info) {
  // Only a publication that went out on a live connection can be answered.
  const bool answer_expected = info.m_publish_sent && info.m_NC && info.m_NC->IsConnected();
  // From here the server's "NetStream.Unpublish.Success" is the answer to the close, and no
  // tag goes to this server any more.
  info.m_publishing = false;
  info.m_stream_status_list.clear();
  info.m_NS->Close();
  if (answer_expected) {
    // A fixed end time keeps wake-ups without a status from stretching the wait: with 5000 ms and
    // such a wake after 2000, the next wait gets 3000.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_timeout_ms_);
    while (info.m_stream_status_list.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitUnlocked(info.m_hStreamStatus, static_cast<DWORD>(left.count()))) break;
    }
  }
  info.m_stream_status_list.clear();
  DeleteStream(info);
}

// Creates a stream if the record has none and waits for that answer, then sends the publish
// request and waits again. Each wait has its own answer time-out, so a slow server can hold the
// caller for about twice that time.
HRESULT Publisher::Publish(DWORD key, LPCWSTR name, LONG mode) {
  static const char* const kModes[] = {"live", "record", "append"};
  Record r = Find(key);
  if (!r) return VFW_E_NOT_CONNECTED;
  if (!name) return E_POINTER;
  if (mode < 0 || mode > 2) return E_INVALIDARG;
  // WaitUnlocked gives up the filter mutex during both waits; control_ is what keeps another
  // Publish, Unpublish or Disconnect of this server out until the call ends.
  std::lock_guard<std::mutex> control(r->control_);
  MutexHold l(mutex());
  // An idle or still connecting record has no connection to publish on.
  if (!r->m_NC || r->m_plcinfo_key <= 0) return VFW_E_NOT_CONNECTED;
  std::string narrow;
  if (!Narrow(name, &narrow)) return E_FAIL;
  r->m_stream_name = name;
  r->m_mode = mode;
  // A late answer left behind by an earlier wait that timed out is no answer to this call.
  r->m_stream_status_list.clear();
  if (!r->m_NS) {
    vtl::rtmp::INetStream* ns = r->m_NC->CreateStream(&r->m_stream_sink);
    if (!ns) return E_FAIL;
    {
      std::lock_guard<std::mutex> t(table_lock_);
      r->m_NS = ns;
    }
    while (r->m_stream_status_list.empty())
      if (!WaitUnlocked(r->m_hStreamStatus, answer_timeout_ms_) && r->m_stream_status_list.empty()) return E_FAIL;
    const StatusRecord s = r->m_stream_status_list.front();
    if (s.level == "error" || s.code != "Success") {
      r->m_NS->Close();
      DeleteStream(*r);
      r->m_stream_status_list.clear();
      return E_FAIL;
    }
    r->m_stream_status_list.pop_front();
  }
  r->m_NS->Publish(narrow.c_str(), kModes[mode]);
  r->m_publish_sent = true;
  while (r->m_stream_status_list.empty()) {
    if (!WaitUnlocked(r->m_hStreamStatus, answer_timeout_ms_) && r->m_stream_status_list.empty()) {
      // The stream is kept, so a later Publish goes straight to the publish request and Unpublish
      // can still close it.
      r->m_publishing = false;
      return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
    }
  }
  const StatusRecord s = r->m_stream_status_list.front();
  if (s.level == "error") {
    r->m_NS->Close();
    DeleteStream(*r);
    r->m_stream_status_list.clear();
    return E_FAIL;
  }
  const bool started = s.code == "NetStream.Publish.Start";
  r->m_publishing = started;
  r->m_stream_status_list.pop_front();
  // Comes after m_publishing is set, because SendAll passes over a server without it. The flag is
  // used up by the first answer that is no error, whichever server gave it.
  if (m_codec_config_resend) {
    pin_->ResendCodecConfig();
    m_codec_config_resend = false;
  }
  return started ? S_OK : E_FAIL;
}

// Ends the publication and deletes the stream but leaves the connection up, so Publish can follow
// on the same key. S_FALSE means that there was no such server or no stream.
HRESULT Publisher::Unpublish(DWORD key) {
  Record r = Find(key);
  if (!r) return S_FALSE;
  std::lock_guard<std::mutex> control(r->control_);
  MutexHold l(mutex());
  if (!r->m_NS) return S_FALSE;
  CloseStream(*r);
  return S_OK;
}

// Closes the stream first, then the connection. The record stays in the table as idle, so GetUrl
// and GetStreamName still answer for the key until a Collect removes it.
HRESULT Publisher::Disconnect(DWORD key) {
  Record r = Find(key);
  if (!r) return S_FALSE;
  std::lock_guard<std::mutex> control(r->control_);
  vtl::rtmp::INetConnection* nc;
  {
    MutexHold l(mutex());
    if (r->m_plcinfo_key == 0 && !r->m_NC) return S_FALSE;
    if (r->m_NS) CloseStream(*r);
    // control_ is still held, so no other control call can replace or destroy the connection while
    // the mutex is free.
    nc = r->m_NC;
  }
  // The client's threads take the filter mutex to deliver their last statuses: close without it.
  if (nc) nc->Close();
  {
    MutexHold l(mutex());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_timeout_ms_);
    while (r->m_server_status_list.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitUnlocked(r->m_hServerStatus, static_cast<DWORD>(left.count()))) break;
    }
    r->m_server_status_list.clear();
    // From here a late status finds key 0 and is dropped, and Call finds no connection, before the
    // object is destroyed.
    r->m_NC = nullptr;
    r->m_plcinfo_key = 0;
  }
  loader_.ReleaseServer(key);
  vtl::rtmp::DestroyNetConnection(nc);
  return S_OK;
}

// Does not wait for the answer; handler is passed on for that. S_OK says that the record exists,
// even if there was no connection or no method and so nothing was sent.
HRESULT Publisher::Call(DWORD key, const char* method, const BYTE* args, ULONG length, IResultHandler* handler) {
  Record r = Find(key);
  if (!r) return E_FAIL;
  MutexHold l(mutex());
  if (r->m_NC && method) r->m_NC->Call(method, args, length, handler);
  return S_OK;
}

HRESULT Publisher::GetUrl(DWORD key, LPWSTR* url) {
  if (!url) return E_POINTER;
  *url = nullptr;
  Record r = Find(key);
  if (!r) return S_FALSE;
  MutexHold l(mutex());
  *url = CopyToTaskMem(r->m_url);
  return *url ? S_OK : S_FALSE;
}

// A server that has not published yet gives an empty text with S_OK; S_FALSE is for a missing
// record or a failed allocation.
HRESULT Publisher::GetStreamName(DWORD key, LPWSTR* name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  Record r = Find(key);
  if (!r) return S_FALSE;
  MutexHold l(mutex());
  *name = CopyToTaskMem(r->m_stream_name);
  return *name ? S_OK : S_FALSE;
}

HRESULT Publisher::IsPublishing(DWORD key, BOOL* publishing) {
  if (!publishing) return E_POINTER;
  *publishing = FALSE;
  Record r = Find(key);
  if (!r) return S_FALSE;
  *publishing = r->publishing() ? TRUE : FALSE;
  return S_OK;
}

HRESULT Publisher::SendScriptData(DWORD key, const BYTE* bytes, ULONG length) {
  Record r = Find(key);
  if (!r) return E_UNEXPECTED;
  MutexHold l(mutex());
  if (!r->m_NS) return E_UNEXPECTED;
  return r->m_NS->SendMessage(0, 18, bytes, length) ? S_OK : S_FALSE;
}

HRESULT Publisher::SendDataMessage(DWORD key, const char* handler, const BYTE* args, ULONG length) {
  Record r = Find(key);
  if (!r) return E_UNEXPECTED;
  MutexHold l(mutex());
  if (!r->m_NS) return E_UNEXPECTED;
  return r->m_NS->SendDataMessage(handler, args, length) ? S_OK : S_FALSE;
}

HRESULT Publisher::Advise(DWORD key, IPlcConfigSink* sink, DWORD* cookie) {
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_POINTER;
  Record r = Find(key);
  if (!r) return E_UNEXPECTED;
  MutexHold l(mutex());
  // Report starts looking above 0, so a sink whose cookie had wrapped to 0 would never be called.
  if (r->m_advise_key == 0xFFFFFFFFu) return CONNECT_E_ADVISELIMIT;
  const DWORD c = ++r->m_advise_key;
  r->m_sinks[c] = ComPtr<IPlcConfigSink>(sink);
  *cookie = c;
  return S_OK;
}

HRESULT Publisher::Unadvise(DWORD key, DWORD cookie) {
  Record r = Find(key);
  if (!r) return E_FAIL;
  ComPtr<IPlcConfigSink> sink;  // let go outside the lock
  {
    MutexHold l(mutex());
    auto it = r->m_sinks.find(cookie);
    if (it == r->m_sinks.end()) return CONNECT_E_NOCONNECTION;
    sink = std::move(it->second);
    r->m_sinks.erase(it);
  }
  return S_OK;
}

template <class F>
HRESULT Publisher::StreamQuery(DWORD key, F f) {
  // The filter mutex is not taken, so a query does not wait for a send or a callback that holds
  // it. table_lock_ is held while f runs and is not recursive: f must not call anything that takes
  // it again.
  std::lock_guard<std::mutex> t(table_lock_);
  auto it = servers_.find(key);
  if (it == servers_.end()) return E_FAIL;
  PlcInfo& r = *it->second;
  if (!r.m_NS || !r.publishing()) return E_FAIL;
  try {
    f(r.m_NS);
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

// The result is cleared first, so a failed query leaves 0 and not an old value; the other getters
// below do the same.
HRESULT Publisher::GetBufferLength(DWORD key, double* seconds, uint32_t* bytes) {
  if (!seconds) return E_FAIL;
  *seconds = 0;
  return StreamQuery(key, [&](vtl::rtmp::INetStream* s) { *seconds = s->GetBufferLength(bytes); });
}

HRESULT Publisher::GetDroppedFrames(DWORD key, uint32_t* count) {
  if (!count) return E_FAIL;
  *count = 0;
  return StreamQuery(key, [&](vtl::rtmp::INetStream* s) { *count = s->GetDroppedFrames(); });
}

HRESULT Publisher::GetQueueStatistic(DWORD key, uint32_t* value) {
  if (!value) return E_FAIL;
  *value = 0;
  return StreamQuery(key, [&](vtl::rtmp::INetStream* s) { *value = s->GetQueueStatistic(); });
}

HRESULT Publisher::SetFrameDropMode(DWORD key, LONG mode, LONG value) {
  // A failed query becomes S_FALSE, which SUCCEEDED accepts, unlike the E_FAIL of the getters.
  const HRESULT hr = StreamQuery(key, [&](vtl::rtmp::INetStream* s) { s->SetFrameDropMode(mode, value); });
  return hr == S_OK ? S_OK : S_FALSE;
}

HRESULT Publisher::GetBandwidth(DWORD key, uint32_t* bytes_per_second) {
  if (!bytes_per_second) return E_FAIL;
  *bytes_per_second = 0;
  return StreamQuery(key, [&](vtl::rtmp::INetStream* s) { s->GetBandwidth(bytes_per_second); });
}

// --- interface parts -----------------------------------------------------------------------------

HRESULT Publisher::Plc2::QueryInterface(REFIID riid, void** ppv) { return p->pin_->QueryInterface(riid, ppv); }
// Reference counts and interface queries go to the pin, so both interface parts share its identity
// and lifetime.
ULONG Publisher::Plc2::AddRef() { return p->pin_->AddRef(); }
ULONG Publisher::Plc2::Release() { return p->pin_->Release(); }
HRESULT Publisher::Plc2::SetVideoQueueLimit(double seconds) { return p->pin_->SetVideoQueueLimit(seconds); }
HRESULT Publisher::Plc2::SetAudioQueueLimit(double seconds) { return p->pin_->SetAudioQueueLimit(seconds); }
HRESULT Publisher::Plc2::SetTimecodeSource(TimecodeCallback source) { return p->pin_->SetTimecodeSource(source); }
HRESULT Publisher::Plc2::SetTimecodeInterval(int64_t interval) { return p->pin_->SetTimecodeInterval(interval); }

HRESULT Publisher::Plc1::QueryInterface(REFIID riid, void** ppv) { return p->pin_->QueryInterface(riid, ppv); }
ULONG Publisher::Plc1::AddRef() { return p->pin_->AddRef(); }
ULONG Publisher::Plc1::Release() { return p->pin_->Release(); }

}  // namespace vtl::zktmux

/*
 * Holds one server connection of the controller and forwards its calls to the publisher's
 * IPlcConfig2 interface, which Attach obtains from a stream pin. Each call takes its own reference
 * under the lock and uses it after letting go, so a slow call does not block the others and Detach
 * cannot free the interface in the middle of one. The usual order is Attach, Connect, Publish,
 * Unpublish, Disconnect, Detach. The state moves from idle to connected to publishing, and the key
 * received by Connect identifies the connection in the later calls.
 */
#include "engine/server_connection.h"

#include "engine/session_sinks.h"

namespace vtl::engine {

ServerConnection::ServerConnection(DialogMain* owner, const wchar_t* name)
    : m_pSink(ServerStatusSink::Create(owner), false), name_(name) {}

ServerConnection::~ServerConnection() {
  // The publisher may still hold the sink (a record it keeps until the multiplexer goes):
  // from now on its statuses reach nobody.
  m_pSink->Disown();
  Detach();
}

// The attempt counter is reset even when attaching fails; a failed call leaves any interface
// attached earlier in place.
HRESULT ServerConnection::Attach(IUnknown* stream_pin) {
  m_nAttempts = 0;
  if (!stream_pin) return E_FAIL;
  ComPtr<IPlcConfig2> config;
  const HRESULT hr = stream_pin->QueryInterface(IID_IPlcConfig2, config.put_void());
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> g(lock_);
  m_pConfig = std::move(config);
  return S_OK;
}

void ServerConnection::Detach() {
  // Declared before the guard on purpose: locals are destroyed in reverse order, so the mutex is
  // unlocked before this reference goes.
  ComPtr<IPlcConfig2> old;
  std::lock_guard<std::mutex> g(lock_);
  old = std::move(m_pConfig);
  // Released after the lock: the last reference may take the multiplexer down with it.
  (void)old;
}

bool ServerConnection::IsAttached() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<bool>(m_pConfig);
}

ComPtr<IPlcConfig2> ServerConnection::config() const {
  std::lock_guard<std::mutex> g(lock_);
  return m_pConfig;
}

// Returns S_FALSE when nothing is attached, which SUCCEEDED accepts, so callers that need a real
// connection must compare with S_OK or check the state.
HRESULT ServerConnection::Connect(const std::wstring& url, const std::string& auth) {
  ComPtr<IPlcConfig2> c = config();
  if (!c) return S_FALSE;
  DWORD key = 0;
  const HRESULT hr = c->Connect(url.c_str(), auth.c_str(), nullptr, 0, &key);
  if (SUCCEEDED(hr)) {
    // The key first: the sink names the server by it as soon as it is advised.
    m_iKey = key;
    m_iState = kConnected;
    DWORD cookie = 0;
    c->Advise(key, m_pSink.get(), &cookie);
    std::lock_guard<std::mutex> g(lock_);
    m_dwCookie = cookie;
  }
  return hr;
}

HRESULT ServerConnection::Disconnect() {
  ComPtr<IPlcConfig2> c = config();
  // Taking the key and zeroing it in one step means that of two simultaneous calls only one closes
  // the connection; the other sees 0.
  const DWORD key = m_iKey.exchange(0);
  if (key != 0) m_iClosedKey = key;
  DWORD cookie;
  {
    std::lock_guard<std::mutex> g(lock_);
    cookie = std::exchange(m_dwCookie, 0);
  }
  // A connection waiting for reconnection may still be marked publishing: it is closed all the
  // same, or its record would stay open in the publisher.
  if (c && key != 0 && m_iState != kIdle) {
    c->Disconnect(key);
    if (cookie) c->Unadvise(key, cookie);
  }
  m_iState = kIdle;
  return S_OK;
}

HRESULT ServerConnection::ResendCodecConfig() {
  ComPtr<IPlcConfig2> c = config();
  if (!c) return S_FALSE;
  if (m_iState == kConnected) c->ResendCodecConfig();
  return S_OK;
}

HRESULT ServerConnection::Publish(const std::wstring& stream_name) {
  ComPtr<IPlcConfig2> c = config();
  if (!c) return S_FALSE;
  const HRESULT hr = c->Publish(m_iKey, stream_name.c_str(), 0);
  if (SUCCEEDED(hr)) {
    m_nAttempts = 0;
    m_iState = kPublishing;
  }
  return hr;
}

HRESULT ServerConnection::Unpublish() {
  ComPtr<IPlcConfig2> c = config();
  if (!c) return S_FALSE;
  const HRESULT hr = c->Unpublish(m_iKey);
  // Applied whatever the publisher answered, but only from publishing, so an idle connection is
  // not turned into a connected one.
  if (m_iState == kPublishing) m_iState = kConnected;
  return hr;
}

HRESULT ServerConnection::Call(const char* method, const BYTE* args, ULONG length, IResultHandler* handler) {
  ComPtr<IPlcConfig2> c = config();
  return c ? c->Call(m_iKey, method, args, length, handler) : S_FALSE;
}

HRESULT ServerConnection::SendScriptData(const BYTE* bytes, ULONG length) {
  ComPtr<IPlcConfig2> c = config();
  return c ? c->SendScriptData(m_iKey, bytes, length) : S_FALSE;
}

HRESULT ServerConnection::SendDataMessage(const char* handler, const BYTE* bytes, ULONG length) {
  ComPtr<IPlcConfig2> c = config();
  return c ? c->SendDataMessage(m_iKey, handler, bytes, length) : S_FALSE;
}

// The calls that fill in a figure return E_FAIL when detached, not S_FALSE, so an output that was
// never written is not taken for a result.
HRESULT ServerConnection::GetBufferLength(double* seconds, uint32_t* bytes) {
  ComPtr<IPlcConfig2> c = config();
  return c ? c->GetBufferLength(m_iKey, seconds, bytes) : E_FAIL;
}

HRESULT ServerConnection::GetDroppedFrames(uint32_t* count) {
  ComPtr<IPlcConfig2> c = config();
  return c ? c->GetDroppedFrames(m_iKey, count) : E_FAIL;
}

HRESULT ServerConnection::GetQueueStatistic(uint32_t* value) {
  ComPtr<IPlcConfig2> c = config();
  return c ? c->GetQueueStatistic(m_iKey, value) : E_FAIL;
}

HRESULT ServerConnection::SetFrameDropMode(LONG mode, LONG value) {
  ComPtr<IPlcConfig2> c = config();
  return c ? c->SetFrameDropMode(m_iKey, mode, value) : S_FALSE;
}

HRESULT ServerConnection::GetBandwidth(uint32_t* bytes_per_second) {
  ComPtr<IPlcConfig2> c = config();
  return c ? c->GetBandwidth(m_iKey, bytes_per_second) : E_FAIL;
}

}  // namespace vtl::engine

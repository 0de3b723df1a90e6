// The base pin of the multiplexer, its media-type and connection-point enumerators, and the
// connection points with their connection enumerator.
#include <cstring>
#include <mutex>
#include <new>

#include "dshow/pin_info.h"
#include "win/check.h"
#include "win/log.h"
#include "win/text.h"
#include "zktmuxpin.h"

namespace vtl::zktmux {

// Lets clients register event sinks on a pin and walk its sinks, media types and connection
// points. Advise stores a sink under a fresh cookie, Unadvise removes it, and event callers walk
// the counted copy that Snapshot makes. Changes to the sink map take the filter mutex first and
// sinks_mutex_ second, so holding either one is enough to read it. Connection points and pins pass
// their reference counts on to the filter, so a reference to one of them holds the filter.
void OutputDebugStringW(const wchar_t* text) {
  vtl::win::Log(vtl::win::LogLevel::kDebug, vtl::win::ToUtf8(text ? text : L""));
}

const std::vector<std::wstring>& DebugOutputForTests() {
  thread_local std::vector<std::wstring> lines;
  lines.clear();
  for (const std::string& line : vtl::win::DebuggerLines()) lines.push_back(vtl::win::FromUtf8(line));
  return lines;
}

// --- connection enumerator -------------------------------------------------------------------

namespace {

// Walks a copy of the sink map taken at creation or Reset, and checks it against the live map on
// each Next, so a client learns that the sinks changed instead of getting a stale one.
class ZktEnumConnections final : public IEnumConnections {
 public:
  explicit ZktEnumConnections(ZktConnectionPoint* point) : point_(point) { Take(); }
  // A clone takes over the snapshot and position as they are, without rereading the live map; its
  // own count starts at 1, which is the caller's reference.
  ZktEnumConnections(const ZktEnumConnections& o) : point_(o.point_), snapshot_(o.snapshot_), pos_(o.pos_) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumConnections) {
      *ppv = static_cast<IEnumConnections*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refcount; }
  ULONG Release() override {
    // A release too many would delete the enumerator twice.
    if (!VTL_CHECK(m_refcount > 0)) return 0;
    // The count is kept in a local because the member is gone once delete has run.
    ULONG n = --m_refcount;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) override {
    // sinks() returns the live map itself, not a copy, so the filter mutex must stay held until
    // the comparison below is done.
    ZktMuxFilter::lock_t l(point_->owner()->filter());
    if (fetched) *fetched = 0;
    if (count == 0) return E_INVALIDARG;
    if (!out) return E_POINTER;
    const auto& live = point_->sinks();
    // A differing size shows a change at once: with 3 sinks in the snapshot and one unadvised
    // since, 2 != 3 and the walk stays out of sync until Reset. One sink added and another removed
    // leaves the size equal; the check per entry below is for that case.
    if (live.size() != snapshot_.size()) return VFW_E_ENUM_OUT_OF_SYNC;
    // Skip can move the position beyond the end, so this test must come before the subtraction
    // below, which would wrap around.
    if (pos_ >= snapshot_.size()) {
      for (ULONG i = 0; i < count; ++i) out[i] = CONNECTDATA{nullptr, 0};
      return S_FALSE;
    }
    // With 5 sinks, position 3 and count 4, n is 2: two entries are filled, two nulled, and the
    // answer is S_FALSE. Without a fetched counter the caller could not learn n, so one entry at
    // most is handed out.
    ULONG n = std::min<ULONG>(count, static_cast<ULONG>(snapshot_.size() - pos_));
    if (!fetched) n = 1;
    // Nothing is handed out unless every entry of the batch is still advised.
    for (ULONG i = 0; i < n; ++i) {
      const auto& e = snapshot_[pos_ + i];
      auto it = live.find(e.first);
      // The snapshot holds a reference to its sinks, so an equal address means the same object and
      // not a new one at a reused address.
      if (it == live.end() || it->second.get() != e.second.get()) {
        for (ULONG j = 0; j < count; ++j) out[j] = CONNECTDATA{nullptr, 0};
        return VFW_E_ENUM_OUT_OF_SYNC;
      }
    }
    for (ULONG i = 0; i < n; ++i) {
      const auto& e = snapshot_[pos_ + i];
      // Copying the ComPtr adds a reference and detach passes it to the caller, who must release
      // it.
      out[i] = CONNECTDATA{ComPtr<IUnknown>(e.second).detach(), e.first};
    }
    for (ULONG i = n; i < count; ++i) out[i] = CONNECTDATA{nullptr, 0};
    pos_ += n;
    if (fetched) *fetched = n;
    return n < count ? S_FALSE : S_OK;
  }
  HRESULT Skip(ULONG count) override {
    // Reaching the end exactly also answers S_FALSE: from position 1 of 3, Skip(2) gives 3 >= 3.
    pos_ += count;
    return snapshot_.empty() || pos_ >= snapshot_.size() ? S_FALSE : S_OK;
  }
  HRESULT Reset() override {
    ZktMuxFilter::lock_t l(point_->owner()->filter());
    Take();
    return S_OK;
  }
  HRESULT Clone(IEnumConnections** out) override {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) ZktEnumConnections(*this);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~ZktEnumConnections() = default;
  void Take() {
    snapshot_.clear();
    for (auto& [k, s] : point_->sinks()) snapshot_.emplace_back(k, s);
    pos_ = 0;
  }
  ComPtr<ZktConnectionPoint> point_;
  std::vector<std::pair<DWORD, ComPtr<IUnknown>>> snapshot_;
  size_t pos_ = 0;
  std::atomic<ULONG> m_refcount{1};
};

// A pin's preferred types; an unset format (size 0xFFFFFFFF) is handed out without one.
struct MediaTypeAccess {
  using Item = AM_MEDIA_TYPE*;
  static size_t count(ZktMuxPin* pin) { return static_cast<size_t>(pin->PreferredMediaTypeCount()); }
  // Builds a deep copy in COM task memory that the caller owns and frees, both the structure and
  // its format block.
  static HRESULT fetch(ZktMuxPin* pin, size_t i, AM_MEDIA_TYPE** out) {
    const AM_MEDIA_TYPE* src = pin->PreferredMediaType(static_cast<int>(i));
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!mt) return E_OUTOFMEMORY;
    *mt = *src;
    // The structure copy above took over the source's pointers without owning them; they are
    // cleared so that the caller cannot release or free what belongs to the pin.
    mt->pUnk = nullptr;
    mt->pbFormat = nullptr;
    if (src->cbFormat == 0xFFFFFFFFu || src->cbFormat == 0 || !src->pbFormat) {
      mt->cbFormat = 0;
    } else {
      mt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
      if (!mt->pbFormat) {
        CoTaskMemFree(mt);
        return E_OUTOFMEMORY;
      }
      std::memcpy(mt->pbFormat, src->pbFormat, src->cbFormat);
    }
    *out = mt;
    return S_OK;
  }
};
using ZktMediaTypeEnum = vtl::dshow::Enumerator<IEnumMediaTypes, IID_IEnumMediaTypes,
                                                vtl::dshow::OwnerItems<ZktMuxPin, MediaTypeAccess>, kZktEnumAnswers>;

struct ConnectionPointAccess {
  using Item = IConnectionPoint*;
  static size_t count(ZktMuxPin* pin) { return static_cast<size_t>(pin->ConnectionPointCount()); }
  static HRESULT fetch(ZktMuxPin* pin, size_t i, IConnectionPoint** out) {
    *out = pin->ConnectionPoint(static_cast<int>(i));
    (*out)->AddRef();
    return S_OK;
  }
};
using ZktConnectionPointEnum =
    vtl::dshow::Enumerator<IEnumConnectionPoints, IID_IEnumConnectionPoints,
                           vtl::dshow::OwnerItems<ZktMuxPin, ConnectionPointAccess>, kZktEnumAnswers>;

}  // namespace

// --- connection point --------------------------------------------------------------------------

ZktConnectionPoint::~ZktConnectionPoint() = default;

HRESULT ZktConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG ZktConnectionPoint::AddRef() { return owner_->AddRef(); }
ULONG ZktConnectionPoint::Release() { return owner_->Release(); }

HRESULT ZktConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ZktConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  *out = static_cast<IConnectionPointContainer*>(owner_);
  (*out)->AddRef();
  return S_OK;
}

HRESULT ZktConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink) {
    if (cookie) *cookie = 0;
    return E_POINTER;
  }
  if (!cookie) return E_POINTER;
  ComPtr<IUnknown> s;
  // The sink is asked for iid_ before any lock is taken, since this runs client code. The pointer
  // kept is the one for iid_, although typed IUnknown; apply relies on that when it casts back
  // without another query.
  if (FAILED(sink->QueryInterface(iid_, s.put_void())) || !s) {
    *cookie = 0;
    return CONNECT_E_CANNOTCONNECT;
  }
  ZktMuxFilter::lock_t l(owner_->filter());
  vtl::dshow::ScopedLock g(sinks_mutex_);
  // Cookies count up from 1 and are not reused after Unadvise. At the last value the next
  // increment would wrap to 0, the value that failures report, so further sinks are refused.
  if (m_key == 0xFFFFFFFFu) {
    *cookie = 0;
    return CONNECT_E_ADVISELIMIT;
  }
  m_sinks[++m_key] = std::move(s);
  *cookie = m_key;
  return S_OK;
}

HRESULT ZktConnectionPoint::Unadvise(DWORD cookie) {
  ComPtr<IUnknown> s;  // let go outside the locks
  {
    ZktMuxFilter::lock_t l(owner_->filter());
    vtl::dshow::ScopedLock g(sinks_mutex_);
    auto it = m_sinks.find(cookie);
    if (it == m_sinks.end()) return CONNECT_E_NOCONNECTION;
    // Moving the reference out leaves erase nothing to release; the sink's Release, which may run
    // client code, comes when s goes out of scope after both guards.
    s = std::move(it->second);
    m_sinks.erase(it);
  }
  return S_OK;
}

HRESULT ZktConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  // The enumerator's constructor reads the sink map, so the mutex must be held before it is
  // created.
  ZktMuxFilter::lock_t l(owner_->filter());
  *out = new (std::nothrow) ZktEnumConnections(this);
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::vector<ComPtr<IUnknown>> ZktConnectionPoint::Snapshot() {
  // Takes no filter mutex, so it also works on a thread that must not wait for it. The references
  // in the copy keep each sink alive even if it is unadvised during the walk.
  vtl::dshow::ScopedLock g(sinks_mutex_);
  std::vector<ComPtr<IUnknown>> v;
  v.reserve(m_sinks.size());
  for (auto& [k, s] : m_sinks) {
    if (VTL_CHECK(s)) v.emplace_back(s);
  }
  return v;
}

// --- base pin ------------------------------------------------------------------------------------

ZktMuxPin::ZktMuxPin(ZktMuxFilter* filter, const wchar_t* id, PIN_DIRECTION dir, const wchar_t* name)
    : PinConnection(filter, id, dir), filter_(filter), m_name(name) {
  ClearConnectionType();
}

ZktMuxPin::~ZktMuxPin() = default;

void ZktMuxPin::ClearConnectionType() {
  m_connection_mt = AM_MEDIA_TYPE{};
  m_connection_mt.cbFormat = 0xFFFFFFFFu;
  m_connection_mt.pbFormat = nullptr;
}

ULONG ZktMuxPin::AddRef() { return filter_->AddRef(); }
ULONG ZktMuxPin::Release() { return filter_->Release(); }

// IUnknown is answered through the IPin base each time, because COM identity needs one fixed
// pointer and this class inherits IUnknown along more than one path.
HRESULT ZktMuxPin::QueryPinInterface(REFIID riid, void** ppv) {
  return vtl::dshow::AnswerInterface(static_cast<IPin*>(this), riid, ppv,
                                     {{IID_IUnknown, static_cast<IPin*>(this)},
                                      {IID_IPin, static_cast<IPin*>(this)},
                                      {IID_IConnectionPointContainer, static_cast<IConnectionPointContainer*>(this)}});
}

// Both marks must be present for "no type": a size of 0 without a block still counts as a type
// that is set.
bool ZktMuxPin::has_connection_type() {
  return !(m_connection_mt.cbFormat == 0xFFFFFFFFu && !m_connection_mt.pbFormat);
}

// Gives the caller a copy with its own format block. If that allocation fails the whole structure
// is zeroed, so no size is left standing without a block.
HRESULT ZktMuxPin::copy_connection_type(AM_MEDIA_TYPE* mt) {
  *mt = m_connection_mt;
  mt->pUnk = nullptr;
  mt->pbFormat = nullptr;
  if (m_connection_mt.cbFormat > 0 && m_connection_mt.pbFormat) {
    mt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(m_connection_mt.cbFormat));
    if (!mt->pbFormat) {
      *mt = AM_MEDIA_TYPE{};
      return E_OUTOFMEMORY;
    }
    std::memcpy(mt->pbFormat, m_connection_mt.pbFormat, m_connection_mt.cbFormat);
  } else {
    // Without a block the size must be 0; otherwise the all-ones mark would reach the caller as a
    // length.
    mt->cbFormat = 0;
  }
  return S_OK;
}

HRESULT ZktMuxPin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  return ZktMediaTypeEnum::Create(out, this);
}

HRESULT ZktMuxPin::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  return ZktConnectionPointEnum::Create(out, this);
}

}  // namespace vtl::zktmux

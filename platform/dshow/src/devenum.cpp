// The system device enumerator: monikers over the registered devices of a category, each
// binding to a new filter and offering a property bag with "FriendlyName".
#include <cwchar>

#include "dshow/base.h"
#include "internal.h"

namespace vtl::dshow {
namespace {

// Lists the registered devices of a category and creates their filters on demand.
// CreateClassEnumerator puts the category's DeviceInfo records into an enumerator, which builds a
// DeviceMoniker from a record through DeviceTraits::make. The moniker keeps its own record:
// BindToObject calls its create function, and BindToStorage passes its name to a
// DevicePropertyBag. Listing devices and reading their names therefore does not call create.
constexpr HRESULT kNoSuchProperty = HRESULT_FROM_WIN32(2);  // ERROR_FILE_NOT_FOUND

class DevicePropertyBag final : public ComObject<IPropertyBag, IID_IPropertyBag> {
 public:
  explicit DevicePropertyBag(std::wstring name) : name_(std::move(name)) {}
  HRESULT Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override {
    if (!name || !var) return E_POINTER;
    // The name is compared exactly, case included; any other property counts as missing.
    if (std::wcscmp(name, L"FriendlyName") != 0) return kNoSuchProperty;
    // No conversion is done, so the caller must pass an empty variant or one already typed as a
    // string.
    if (var->vt != VT_EMPTY && var->vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    BSTR s = SysAllocString(name_.c_str());
    if (!s) return E_OUTOFMEMORY;
    // The variant is changed only after the allocation has succeeded, so a failure leaves it as it
    // was. The caller has to free the string.
    var->vt = VT_BSTR;
    var->bstrVal = s;
    return S_OK;
  }
  HRESULT Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

 private:
  std::wstring name_;
};

class DeviceMoniker final : public ComObject<IMoniker, IID_IMoniker> {
 public:
  explicit DeviceMoniker(DeviceInfo info) : info_(std::move(info)) {}
  // IMoniker inherits from IPersistStream and IPersist, so one pointer serves all four interfaces.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IMoniker)
      return GetInterface(static_cast<IMoniker*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = GUID_NULL;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream*) override { return E_NOTIMPL; }
  HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

  // Runs the device's create function on each call and asks the result for riid. The local pointer
  // drops its reference on return, so a filter without riid is not kept here.
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<IBaseFilter> filter;
    HRESULT hr = info_.create(filter.put());
    if (FAILED(hr)) return hr;
    // Covers a create function that reports success but gives no filter.
    if (!filter) return MK_E_NOOBJECT;
    return filter->QueryInterface(riid, ppv);
  }
  // The bag holds its own string, so it stays usable after the moniker is released.
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IPropertyBag && riid != IID_IUnknown) return E_NOINTERFACE;
    const ComPtr<DevicePropertyBag> bag(new DevicePropertyBag(info_.friendly_name), false);
    return bag->QueryInterface(riid, ppv);
  }
  HRESULT Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
  HRESULT ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  // Succeeds with a null enumerator, as this moniker has no parts to list.
  HRESULT Enum(BOOL, IEnumMoniker** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_OK;
  }
  // Equality is object identity. Since each Next makes a new moniker, two monikers for the same
  // device compare as different.
  HRESULT IsEqual(IMoniker* other) override { return other == this ? S_OK : S_FALSE; }
  // The hash comes from the name alone, so devices that share a name share a hash, even across
  // categories.
  HRESULT Hash(DWORD* hash) override {
    if (!hash) return E_POINTER;
    *hash = static_cast<DWORD>(std::hash<std::wstring>()(info_.friendly_name));
    return S_OK;
  }
  HRESULT IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
  HRESULT GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  HRESULT Inverse(IMoniker**) override { return E_NOTIMPL; }
  HRESULT CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    if (!name) return E_POINTER;
    // The braced GUID takes 38 characters plus the terminator, so 40 is enough.
    wchar_t cat[40];
    const GUID& g = info_.category;
    std::swprintf(cat, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
                  g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    std::wstring text = L"@device:vtl:" + std::wstring(cat) + L"\\" + info_.friendly_name;
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!*name) return E_OUTOFMEMORY;
    // The + 1 copies the terminator too. The caller frees the buffer with CoTaskMemFree.
    std::wmemcpy(*name, text.c_str(), text.size() + 1);
    return S_OK;
  }
  HRESULT ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT IsSystemMoniker(DWORD* mksys) override {
    if (!mksys) return E_POINTER;
    *mksys = 0;
    return S_FALSE;
  }

 private:
  DeviceInfo info_;
};

// A snapshot of the devices; each Next makes a fresh moniker.
struct DeviceTraits {
  // The snapshot stores records, not COM pointers, so there is no reference to take or release; a
  // moniker exists only once make has run.
  static void hold(const DeviceInfo&) {}
  static void drop(const DeviceInfo&) {}
  static HRESULT make(const DeviceInfo& d, IMoniker** out) {
    *out = new DeviceMoniker(d);
    return S_OK;
  }
};
using MonikerEnum = Enumerator<IEnumMoniker, IID_IEnumMoniker, Snapshot<DeviceInfo, IMoniker*, DeviceTraits>>;

class SystemDeviceEnum final : public ComObject<ICreateDevEnum, IID_ICreateDevEnum> {
 public:
  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<DeviceInfo> devices = RegisteredDevices(category);
    // An empty category gives S_FALSE with a null enumerator, so callers must test for S_OK and
    // not just use SUCCEEDED.
    if (devices.empty()) return S_FALSE;
    return MonikerEnum::Create(out, std::move(devices));
  }
};

}  // namespace

HRESULT CreateSystemDeviceEnum(IUnknown* outer, REFIID riid, void** ppv) {
  return CreatePlainObject<SystemDeviceEnum>(outer, riid, ppv);
}

}  // namespace vtl::dshow

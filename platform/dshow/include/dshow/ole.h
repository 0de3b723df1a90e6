// The OLE pieces the media graph interfaces build on: 64-bit integer unions, file times,
// text strings with a length prefix (BSTR), variants, persistence, streams, monikers,
// property bags, connection points, property pages and the dispatch base.
#pragma once

#include "win/com.h"
#include "win/types.h"

// LARGE_INTEGER, ULARGE_INTEGER, FILETIME and HWND come from win/types.h.

using SHORT = int16_t;
using USHORT = uint16_t;
using DWORDLONG = uint64_t;
using OLECHAR = wchar_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LCID = DWORD;
using DISPID = LONG;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
// Automation truth is -1, all 16 bits set, so ~VARIANT_TRUE equals VARIANT_FALSE. Comparing a
// VARIANT_BOOL with C++ true (1) fails for VARIANT_TRUE; test against VARIANT_FALSE instead.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// BSTR: wide text allocated with a byte-length prefix in front of the characters.
using BSTR = OLECHAR*;
// The returned pointer addresses the characters, past the length prefix, so it must go back
// through SysFreeString and not through CoTaskMemFree or delete.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars);  // text may be null: zero-filled
void SysFreeString(BSTR s);
// Reads the prefix instead of scanning for a terminator, so embedded zeros count. The byte length
// differs by sizeof(OLECHAR): "abc" is 3 characters, but 6 bytes where wchar_t has 2 bytes and 12
// where it has 4.
UINT SysStringLen(BSTR s);  // characters, without the terminator
UINT SysStringByteLen(BSTR s);

// The underlying type matches VARIANT::vt, and the enum is unscoped, so an enumerator is assigned
// to vt without a cast. The numbers have gaps (6, 7 and 9, for example) and vt is a plain integer,
// so a switch over it needs a default case.
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
};

// vt says which union member is valid; read no other. Under VT_BSTR and VT_UNKNOWN the variant
// owns what it points to, so a plain struct assignment leaves two owners of one string or
// reference. Use VariantCopy to duplicate and VariantClear before overwriting.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    BYTE bVal;
    SHORT iVal;
    USHORT uiVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    void* byref;
    // The two pointers make this the widest union member, and so set the size of the whole
    // variant.
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  };
};
// Four 16-bit fields take 8 bytes and the two 8-byte pointers of brecVal 16, together 24. With
// 4-byte pointers the union would shrink to 8 and the assertion would stop the build.
static_assert(sizeof(VARIANT) == 24);
// For raw storage: it frees nothing, so calling it on a variant that holds a BSTR leaks the
// string. Without it, VariantClear would act on whatever vt happens to contain.
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);  // frees a BSTR, releases an IUnknown; then VT_EMPTY
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);

// The literals are unsigned because they exceed the positive range of a signed 32-bit integer; the
// cast sets the sign bit that FAILED tests. Here 0x80020005 becomes -2147352571.
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
constexpr HRESULT STG_E_CANTSAVE = static_cast<HRESULT>(0x80030103u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057u);
constexpr HRESULT E_PROP_ID_UNSUPPORTED = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT E_PROP_SET_UNSUPPORTED = static_cast<HRESULT>(0x80070492u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);
constexpr HRESULT CONNECT_E_OVERRIDDEN = static_cast<HRESULT>(0x80040203u);
constexpr HRESULT MK_E_NOOBJECT = static_cast<HRESULT>(0x800401E5u);
constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000Bu);

// QueryInterface matches these ids by value, so every digit counts. Many differ only in the first
// field: IStream has 0x0C and IMoniker 0x0F, with the same remaining bytes.
VTL_DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VTL_DEFINE_GUID(IID_IPersistStream, 0x00000109, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VTL_DEFINE_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D);
VTL_DEFINE_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VTL_DEFINE_GUID(IID_IBindCtx, 0x0000000E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VTL_DEFINE_GUID(IID_IMoniker, 0x0000000F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VTL_DEFINE_GUID(IID_IEnumMoniker, 0x00000102, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VTL_DEFINE_GUID(IID_IPropertyBag, 0x55272A00, 0x42CB, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51);
VTL_DEFINE_GUID(IID_IErrorLog, 0x3127CA40, 0x446E, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51);
VTL_DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VTL_DEFINE_GUID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D,
                0x07);
VTL_DEFINE_GUID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
VTL_DEFINE_GUID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
VTL_DEFINE_GUID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
VTL_DEFINE_GUID(IID_ISpecifyPropertyPages, 0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
VTL_DEFINE_GUID(IID_IKsPropertySet, 0x31EFAC30, 0x515C, 0x11D0, 0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93);

struct IPersist : public IUnknown {
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct ISequentialStream : public IUnknown {
  // A read may deliver fewer than cb bytes at the end of the stream, so callers go by *read and
  // not by the result alone.
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* read) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* written) = 0;
};

enum STREAM_SEEK : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STGC_DEFAULT = 0;

struct STATSTG {
  LPOLESTR pwcsName;  // CoTaskMemAlloc'd unless STATFLAG_NONAME
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

struct IStream : public ISequentialStream {
  // move is signed and counted from origin: in a stream of 100 bytes, -10 from STREAM_SEEK_END
  // gives position 90. A move of 0 from STREAM_SEEK_CUR just reports the position.
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER new_size) = 0;
  virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lock_type) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lock_type) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  // The clone shares the stream's bytes but has a seek position of its own.
  virtual HRESULT Clone(IStream** out) = 0;
};

struct IPersistStream : public IPersist {
  // S_OK means changed and S_FALSE unchanged. Both are success codes, so SUCCEEDED cannot tell
  // them apart.
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clear_dirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
};

// Bind contexts are accepted and ignored by every moniker of this platform.
struct IBindCtx : public IUnknown {};

struct IErrorLog : public IUnknown {
  // excep_info is untyped; EXCEPINFO is declared only further down.
  virtual HRESULT AddError(LPCOLESTR property_name, void* excep_info) = 0;
};

struct IPropertyBag : public IUnknown {
  // Reads a named property; when var->vt is not VT_EMPTY on entry it names the wanted type.
  virtual HRESULT Read(LPCOLESTR name, VARIANT* var, IErrorLog* log) = 0;
  virtual HRESULT Write(LPCOLESTR name, VARIANT* var) = 0;
};

// Declared ahead because IMoniker::Enum and IEnumMoniker::Next refer to each other's interface.
struct IEnumMoniker;

// Deriving from IPersistStream obliges a moniker to implement GetClassID and the load and save
// methods as well.
struct IMoniker : public IPersistStream {
  virtual HRESULT BindToObject(IBindCtx* bc, IMoniker* left, REFIID riid, void** ppv) = 0;
  virtual HRESULT BindToStorage(IBindCtx* bc, IMoniker* left, REFIID riid, void** ppv) = 0;
  virtual HRESULT Reduce(IBindCtx* bc, DWORD how_far, IMoniker** to_left, IMoniker** reduced) = 0;
  virtual HRESULT ComposeWith(IMoniker* right, BOOL only_if_not_generic, IMoniker** composite) = 0;
  virtual HRESULT Enum(BOOL forward, IEnumMoniker** out) = 0;
  // Answers S_OK for equal and S_FALSE for different, so compare with S_OK and do not use
  // SUCCEEDED.
  virtual HRESULT IsEqual(IMoniker* other) = 0;
  virtual HRESULT Hash(DWORD* hash) = 0;
  virtual HRESULT IsRunning(IBindCtx* bc, IMoniker* left, IMoniker* newly_running) = 0;
  virtual HRESULT GetTimeOfLastChange(IBindCtx* bc, IMoniker* left, FILETIME* time) = 0;
  virtual HRESULT Inverse(IMoniker** out) = 0;
  virtual HRESULT CommonPrefixWith(IMoniker* other, IMoniker** prefix) = 0;
  virtual HRESULT RelativePathTo(IMoniker* other, IMoniker** rel) = 0;
  virtual HRESULT GetDisplayName(IBindCtx* bc, IMoniker* left, LPOLESTR* name) = 0;
  virtual HRESULT ParseDisplayName(IBindCtx* bc, IMoniker* left, LPOLESTR name, ULONG* eaten, IMoniker** out) = 0;
  virtual HRESULT IsSystemMoniker(DWORD* mksys) = 0;
};

struct IEnumMoniker : public IUnknown {
  // S_OK means that all count items were delivered, S_FALSE that fewer were left: asking for 4
  // with 3 remaining gives S_FALSE and *fetched 3. The caller releases each moniker received. The
  // other enumerators below follow the same pattern.
  virtual HRESULT Next(ULONG count, IMoniker** out, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMoniker** out) = 0;
};

// Incomplete types suffice because IDispatch only passes pointers to them, and the bodies in
// VTL_IDISPATCH_WITHOUT_TYPE_INFO never look inside.
struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;

// Automation base of the graph's control interfaces; this platform offers no type information.
struct IDispatch : public IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep, UINT* arg_err) = 0;
};

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// Declared ahead because a connection point returns its container, and the container hands out
// connection points.
struct IConnectionPointContainer;

struct IEnumConnections : public IUnknown {
  virtual HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** out) = 0;
};

struct IConnectionPoint : public IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  // The sink comes as a plain IUnknown and is queried for the interface that
  // GetConnectionInterface names. The connection holds a reference to the sink until Unadvise gets
  // the cookie back, so a sink that also holds the source forms a cycle until then.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** out) = 0;
};

struct IEnumConnectionPoints : public IUnknown {
  virtual HRESULT Next(ULONG count, IConnectionPoint** out, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;
};

struct IConnectionPointContainer : public IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
  // riid names the outgoing interface, the one the sink implements, and not an interface of the
  // container itself.
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) = 0;
};

// A counted array of GUIDs in task memory; the receiver frees pElems with CoTaskMemFree.
struct CAUUID {
  // Counts GUIDs, not bytes: for two pages FillPages allocates 2 * 16 = 32 bytes and stores 2.
  // When that allocation fails it leaves 0 here and a null pElems.
  ULONG cElems;
  GUID* pElems;
};

struct ISpecifyPropertyPages : public IUnknown {
  virtual HRESULT GetPages(CAUUID* pages) = 0;
};

// Bits to be combined in QuerySupported's type_support: a property that can be both read and
// written reports 3.
constexpr DWORD KSPROPERTY_SUPPORT_GET = 1;
constexpr DWORD KSPROPERTY_SUPPORT_SET = 2;

struct IKsPropertySet : public IUnknown {
  virtual HRESULT Set(REFGUID prop_set, DWORD id, void* instance_data, DWORD instance_size, void* prop_data,
                      DWORD data_size) = 0;
  // data_size is the capacity of prop_data, while *returned receives the number of bytes actually
  // written there.
  virtual HRESULT Get(REFGUID prop_set, DWORD id, void* instance_data, DWORD instance_size, void* prop_data,
                      DWORD data_size, DWORD* returned) = 0;
  virtual HRESULT QuerySupported(REFGUID prop_set, DWORD id, DWORD* type_support) = 0;
};

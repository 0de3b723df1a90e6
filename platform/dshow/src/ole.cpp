// BSTR and VARIANT helpers.
#include "dshow/ole.h"

#include <cwchar>

namespace {
// A BSTR's block: the byte length in front of the characters, the characters, a terminator.
struct BstrHeader {
  uint64_t bytes;
};
// A BSTR points at its characters, so the header sits directly in front. Only strings allocated
// here may be passed.
BstrHeader* HeaderOf(BSTR s) { return reinterpret_cast<BstrHeader*>(s) - 1; }
}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
  // Three 4-byte characters take 8 + 4 * 4 = 24 bytes, and the stored length is 12, without the
  // terminator.
  size_t total = sizeof(BstrHeader) + (static_cast<size_t>(chars) + 1) * sizeof(OLECHAR);
  auto* h = static_cast<BstrHeader*>(CoTaskMemAlloc(total));
  if (!h) return nullptr;
  h->bytes = static_cast<uint64_t>(chars) * sizeof(OLECHAR);
  auto* s = reinterpret_cast<OLECHAR*>(h + 1);
  // Copies by count, so embedded zeros survive; null text gives a zeroed string.
  if (text)
    std::wmemcpy(s, text, chars);
  else
    std::wmemset(s, 0, chars);
  s[chars] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR s) {
  if (s) CoTaskMemFree(HeaderOf(s));
}

UINT SysStringByteLen(BSTR s) { return s ? static_cast<UINT>(HeaderOf(s)->bytes) : 0; }
UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}

// The variant must be initialised, since vt decides what is released. Resetting it makes a second
// call harmless.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (v->vt == VT_BSTR)
    SysFreeString(v->bstrVal);
  else if (v->vt == VT_UNKNOWN && v->punkVal)
    v->punkVal->Release();
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  // Clearing dst would otherwise free the source.
  if (dst == src) return S_OK;
  VARIANT tmp = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    // Duplicated before dst is cleared, so a failed allocation leaves dst unchanged.
    tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!tmp.bstrVal) return E_OUTOFMEMORY;
  } else if (src->vt == VT_UNKNOWN && src->punkVal) {
    src->punkVal->AddRef();
  }
  VariantClear(dst);
  *dst = tmp;
  return S_OK;
}

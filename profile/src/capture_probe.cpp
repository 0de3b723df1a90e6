/*
 * Finds capture devices through DirectShow and works out which picture sizes a device accepts. A
 * device is looked up by its friendly name, bound to a filter, put into a short-lived graph under
 * the name SOURCE and then questioned through its stream configuration. Probing a size means
 * setting it on the device, reading the format back and comparing the two, so a probe can change
 * the device's current format. The device source object keeps no state between calls; a query that
 * needs a graph builds its own. COM must already be initialised on the calling thread, since
 * nothing here starts it.
 */
#include "profile/capture_probe.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace {

constexpr LONG kTransportInputSignal = 5036;
constexpr LONG kSignal525Sd = 5038;
constexpr LONG kSignal525Sdl = 5039;

// Walks the devices of a category; `visit` answers true to stop. Returns the enumerator's
// failure, S_FALSE when the category is empty, S_OK otherwise.
template <class Visit>
HRESULT for_each_device(REFGUID category, Visit visit) {
  ComPtr<ICreateDevEnum> devenum;
  HRESULT hr =
      CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, devenum.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IEnumMoniker> monikers;
  hr = devenum->CreateClassEnumerator(category, monikers.put(), 0);
  // CreateClassEnumerator reports an empty category as S_FALSE, which is a success code, and
  // leaves the enumerator null. Testing FAILED alone would let that null pointer reach Next.
  if (hr != S_OK || !monikers) return FAILED(hr) ? hr : S_FALSE;
  for (;;) {
    // Declared inside the loop so that each moniker is released before the next is fetched. The
    // visitor only borrows the pointer for the length of its call.
    ComPtr<IMoniker> m;
    ULONG got = 0;
    if (monikers->Next(1, m.put(), &got) != S_OK || got != 1) return S_OK;
    if (visit(m.get())) return S_OK;
  }
}

HRESULT friendly_name(IMoniker* m, std::wstring& name) {
  ComPtr<IPropertyBag> bag;
  HRESULT hr = m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  // Setting the type first asks the bag for a string. The type is checked again after the read,
  // because bstrVal means nothing in a variant of another type.
  v.vt = VT_BSTR;
  hr = bag->Read(L"FriendlyName", &v, nullptr);
  if (SUCCEEDED(hr)) {
    if (v.vt == VT_BSTR && v.bstrVal)
      name.assign(v.bstrVal, SysStringLen(v.bstrVal));
    else
      hr = E_FAIL;
  }
  // Frees the string held by the variant, so the text must have been copied into `name` before
  // this point.
  VariantClear(&v);
  return hr;
}

// Average bits per pixel over all planes: I420 has 8 bits of luma plus two quarter-size chroma
// planes, 8 + 2 + 2 = 12. A subtype not listed gives 0, which makes the computed image size 0 as
// well.
WORD bit_count(REFGUID subtype) {
  if (subtype == MEDIASUBTYPE_YUY2 || subtype == MEDIASUBTYPE_UYVY) return 16;
  if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_YV12) return 12;
  if (subtype == MEDIASUBTYPE_RGB24) return 24;
  if (subtype == MEDIASUBTYPE_RGB32) return 32;
  return 0;
}

// The probe type for one size: a VIDEOINFOHEADER in task memory.
bool make_probe_type(AM_MEDIA_TYPE& mt, REFGUID subtype, int32_t width, int32_t height, double frame_rate) {
  // Cleared before the allocation, so that a failed call leaves a type with a null format block
  // rather than stray pointers.
  std::memset(&mt, 0, sizeof mt);
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  if (!vih) return false;
  std::memset(vih, 0, sizeof *vih);
  const WORD bits = bit_count(subtype);
  // 320 x 240 in YUY2 gives 320 * 240 * 16 / 8 = 153600 bytes. The product is formed in 64 bits
  // and then clamped, so one negative dimension yields 0 instead of a huge unsigned size.
  const int64_t image = int64_t{width} * height * bits / 8;
  const ULONG image_size = static_cast<ULONG>(std::clamp<int64_t>(image, 0, UINT32_MAX));
  // The unit is 100 ns: 15 frames per second give 10000000 / 15 = 666666, the fraction being
  // dropped. A rate of zero or less leaves the duration at 0.
  vih->AvgTimePerFrame = frame_rate > 0 ? static_cast<REFERENCE_TIME>(10000000.0 / frame_rate) : 0;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biCompression = subtype.Data1;
  vih->bmiHeader.biBitCount = bits;
  vih->bmiHeader.biSizeImage = image_size;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  mt.bFixedSizeSamples = TRUE;
  mt.bTemporalCompression = FALSE;
  mt.lSampleSize = image_size;
  mt.formattype = FORMAT_VideoInfo;
  mt.cbFormat = sizeof(VIDEOINFOHEADER);
  // From here `mt` owns the block, and the caller has to release it with free_media_type.
  mt.pbFormat = reinterpret_cast<BYTE*>(vih);
  return true;
}

// The picture size a format block names, when it is one of the video headers.
bool block_size(const AM_MEDIA_TYPE& mt, LONG& width, LONG& height) {
  // The block is read only after its format GUID and its length both fit the header. The two
  // headers hold bmiHeader at different offsets, so each needs its own cast.
  if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER) && mt.pbFormat) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    width = vih->bmiHeader.biWidth, height = vih->bmiHeader.biHeight;
    return true;
  }
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2) && mt.pbFormat) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    width = vih->bmiHeader.biWidth, height = vih->bmiHeader.biHeight;
    return true;
  }
  return false;
}

struct Graph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<ICaptureGraphBuilder2> builder;
  HRESULT create() {
    HRESULT hr =
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                          builder.put_void());
    if (FAILED(hr)) return hr;
    // The builder works on a graph it is given, so this comes last, once both objects exist.
    return builder->SetFiltergraph(graph.get());
  }
};

// Removes a filter from its graph when it goes out of scope.
struct InGraph {
  // Both pointers are borrowed. An InGraph must be declared after the graph and filter owners, so
  // that it is destroyed first and still finds both alive.
  IGraphBuilder* graph = nullptr;
  IBaseFilter* filter = nullptr;
  ~InGraph() {
    if (graph && filter) graph->RemoveFilter(filter);
  }
};

// Appends the sizes the device takes to `sizes`, which stays untouched on failure. S_OK with
// nothing added is possible, when neither the trials nor the pin's own list yield a size.
HRESULT probe(const std::wstring& device, std::vector<FrameSize>& sizes) {
  ComPtr<IBaseFilter> filter;
  if (FAILED(filter_instance(CLSID_VideoInputDeviceCategory, device, filter.put())) || !filter) return E_FAIL;
  Graph g;
  if (FAILED(g.create())) return E_FAIL;
  // The name matters: try_capture_format gets only the graph and finds the device again by looking
  // for SOURCE.
  if (FAILED(g.graph->AddFilter(filter.get(), L"SOURCE"))) return E_FAIL;
  InGraph added{g.graph.get(), filter.get()};
  ComPtr<IPin> pin;
  if (FAILED(g.builder->FindPin(filter.get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, nullptr, FALSE, 0, pin.put())) ||
      !pin)
    return E_FAIL;
  ComPtr<IAMStreamConfig> config;
  if (FAILED(pin->QueryInterface(IID_IAMStreamConfig, config.put_void())) || !config) return E_FAIL;
  AM_MEDIA_TYPE* current = nullptr;
  if (FAILED(config->GetFormat(&current)) || !current) return E_FAIL;
  // Copied out before the type is freed. All trials keep this subtype and vary only the size.
  const GUID subtype = current->subtype;
  delete_media_type(current);

  std::vector<FrameSize> found;
  ComPtr<IAMVfwCaptureDialogs> vfw;
  const bool is_vfw = SUCCEEDED(filter->QueryInterface(IID_IAMVfwCaptureDialogs, vfw.put_void())) && vfw;
  auto each_size = [](auto fn) {
    for (const auto& s : kCaptureFrameSizes) fn(s);
    for (const auto& s : kHdCaptureFrameSizes) fn(s);
  };
  if (is_vfw) {
    // A Video for Windows source cannot be asked without showing dialogs: list every size.
    each_size([&](const FrameSize& s) { found.push_back(s); });
  } else {
    each_size([&](const FrameSize& s) {
      // Each trial that succeeds leaves its size set on the device, so the current format after
      // the loop need not be the one read above.
      if (SUCCEEDED(try_capture_format(g.graph.get(), g.builder.get(), subtype, s.first, s.second, 15.0)))
        found.push_back(s);
    });
  }
  // Reached when every trial was refused. The sizes the pin itself advertises are then taken, even
  // those in neither table.
  if (found.empty()) {
    ComPtr<IEnumMediaTypes> types;
    if (SUCCEEDED(pin->EnumMediaTypes(types.put())) && types) {
      AM_MEDIA_TYPE* t = nullptr;
      ULONG got = 0;
      while (types->Next(1, &t, &got) == S_OK && got == 1) {
        if (t && t->formattype == FORMAT_VideoInfo && t->pbFormat && t->cbFormat >= sizeof(VIDEOINFOHEADER)) {
          const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(t->pbFormat);
          FrameSize s{vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
          // A pin can offer one size several times, for instance once per subtype, so repeats are
          // dropped and the first position is kept.
          if (std::find(found.begin(), found.end(), s) == found.end()) found.push_back(s);
        }
        delete_media_type(t);
        t = nullptr;
      }
    }
  }
  sizes.insert(sizes.end(), found.begin(), found.end());
  return S_OK;
}

class SystemDevices final : public CaptureDeviceSource {
 public:
  HRESULT video_device_name_at(int32_t index, std::wstring& name) override {
    return name_at(CLSID_VideoInputDeviceCategory, index, name);
  }
  HRESULT audio_device_name_at(int32_t index, std::wstring& name) override {
    return name_at(CLSID_AudioInputDeviceCategory, index, name);
  }
  HRESULT probe_frame_sizes(const std::wstring& device, std::vector<FrameSize>& sizes) override {
    return probe(device, sizes);
  }
  bool is_dv_source(const std::wstring& device) override {
    Graph g;
    if (FAILED(g.create())) return false;
    ComPtr<IBaseFilter> filter;
    if (FAILED(filter_instance(CLSID_VideoInputDeviceCategory, device, filter.put())) || !filter) return false;
    if (FAILED(g.graph->AddFilter(filter.get(), L"SOURCE"))) return false;
    InGraph added{g.graph.get(), filter.get()};
    ComPtr<IPin> pin;
    // Here the output is found by its pin identifier, not by the capture category that `probe`
    // uses. Any step that fails answers false.
    if (FAILED(filter->FindPin(L"1", pin.put())) || !pin) return false;
    ComPtr<IAMStreamConfig> config;
    if (FAILED(pin->QueryInterface(IID_IAMStreamConfig, config.put_void())) || !config) return false;
    AM_MEDIA_TYPE* mt = nullptr;
    if (FAILED(config->GetFormat(&mt)) || !mt) return false;
    const bool dv = mt->subtype == MEDIASUBTYPE_dvsd;
    delete_media_type(mt);
    return dv;
  }
  // Writes `standard` only when the transport answers: 0 for the two 525 signals and 1 for any
  // other value. If the parameter cannot be read, the result is still S_OK and the caller's value
  // is kept.
  HRESULT dv_signal_standard(int32_t& standard) override {
    Graph g;
    if (FAILED(g.create())) return E_FAIL;
    ComPtr<IBaseFilter> filter;
    if (FAILED(filter_instance(CLSID_VideoInputDeviceCategory, kDvCameraDeviceName, filter.put())) || !filter)
      return S_OK;  // no DV camera: the caller's standard stands
    if (FAILED(g.graph->AddFilter(filter.get(), L"SOURCE"))) return S_OK;
    InGraph added{g.graph.get(), filter.get()};
    ComPtr<IAMExtTransport> transport;
    if (FAILED(g.builder->FindInterface(nullptr, nullptr, filter.get(), IID_IAMExtTransport, transport.put_void())) ||
        !transport)
      return E_FAIL;
    LONG value = 0;
    if (SUCCEEDED(transport->GetTransportBasicParameters(kTransportInputSignal, &value, nullptr)))
      standard = value == kSignal525Sd || value == kSignal525Sdl ? 0 : 1;
    return S_OK;
  }

 private:
  // Goes through a fixed buffer and assigns `name` only on success, so a failing call leaves the
  // caller's string as it was.
  static HRESULT name_at(REFGUID category, int32_t index, std::wstring& name) {
    wchar_t buf[kDeviceNameChars] = {};
    HRESULT hr = device_name_at(category, index, buf);
    if (SUCCEEDED(hr)) name = buf;
    return hr;
  }
};

}  // namespace

const FrameSize kCaptureFrameSizes[35] = {
    {80, 60},   {88, 72},   {128, 96},  {160, 80},  {160, 120}, {160, 240}, {176, 144}, {240, 176}, {240, 180},
    {256, 192}, {320, 180}, {320, 192}, {320, 240}, {352, 240}, {352, 288}, {384, 288}, {480, 288}, {480, 360},
    {640, 240}, {640, 288}, {640, 360}, {640, 480}, {640, 485}, {648, 486}, {704, 480}, {704, 576}, {720, 240},
    {720, 288}, {720, 380}, {720, 400}, {720, 480}, {720, 485}, {720, 576}, {768, 576}, {1024, 768}};
const FrameSize kHdCaptureFrameSizes[4] = {{1024, 1080}, {1280, 720}, {1280, 1080}, {1920, 1080}};

// `name` must have room for kDeviceNameChars characters, including the terminator. An index past
// the last device, or an empty category, gives E_FAIL, which the listing loops use as their end.
HRESULT device_name_at(REFGUID category, int32_t index, wchar_t* name) {
  if (!name || index < 0) return E_INVALIDARG;
  HRESULT result = E_FAIL;
  int32_t at = 0;
  HRESULT hr = for_each_device(category, [&](IMoniker* m) {
    // With index 2 the counter reads 0 and 1 for the first two devices, which are passed over, and
    // the third is taken.
    if (at++ < index) return false;
    std::wstring n;
    result = friendly_name(m, n);
    if (SUCCEEDED(result)) {
      // Bounded copy: a longer name is cut to the buffer.
      size_t len = std::min(n.size(), kDeviceNameChars - 1);
      std::wmemcpy(name, n.data(), len);
      name[len] = L'\0';
      result = S_OK;
    }
    return true;
  });
  if (FAILED(hr)) return hr;
  return result;
}

// Binds the first device whose friendly name equals `name` exactly; with two devices of the same
// name the second cannot be reached. On success the caller owns the returned reference.
HRESULT filter_instance(REFGUID category, const std::wstring& name, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  HRESULT result = E_FAIL;
  HRESULT hr = for_each_device(category, [&](IMoniker* m) {
    std::wstring n;
    HRESULT r = friendly_name(m, n);
    // A device whose name cannot be read ends the search with that error, even if the wanted one
    // would follow.
    if (FAILED(r)) {
      result = r;
      return true;
    }
    if (n != name) return false;
    result = m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
    return true;
  });
  if (FAILED(hr)) return hr;
  return result;
}

// Succeeds only if the device both accepts the format and reports it back with the same major
// type, subtype and size. The frame rate is requested but not compared. On success the new format
// stays in force.
HRESULT try_capture_format(IGraphBuilder* graph, ICaptureGraphBuilder2* builder, REFGUID subtype, int32_t width,
                           int32_t height, double frame_rate) {
  ComPtr<IBaseFilter> source;
  if (!graph || !builder || FAILED(graph->FindFilterByName(L"SOURCE", source.put())) || !source) return E_FAIL;
  ComPtr<IAMStreamConfig> config;
  if (FAILED(builder->FindInterface(nullptr, nullptr, source.get(), IID_IAMStreamConfig, config.put_void())) || !config)
    return E_FAIL;
  AM_MEDIA_TYPE* saved = nullptr;
  if (FAILED(config->GetFormat(&saved)) || !saved) return E_FAIL;
  AM_MEDIA_TYPE probe_type;
  if (!make_probe_type(probe_type, subtype, width, height, frame_rate)) {
    delete_media_type(saved);
    return E_FAIL;
  }
  const HRESULT set = config->SetFormat(&probe_type);
  if (FAILED(set)) {
    delete_media_type(saved);
    free_media_type(probe_type);
    return set;
  }
  AM_MEDIA_TYPE* back = nullptr;
  if (FAILED(config->GetFormat(&back)) || !back) {
    delete_media_type(saved);
    free_media_type(probe_type);
    return E_FAIL;
  }
  // Acceptance alone proves little, as a driver may settle on another format. If the returned type
  // carries no format block, the GUIDs alone decide.
  bool same = back->majortype == probe_type.majortype && back->subtype == probe_type.subtype;
  if (same && back->pbFormat && back->cbFormat) {
    // A block that names no picture size cannot confirm the size: count it as a refusal.
    LONG w = 0, h = 0;
    same = block_size(*back, w, h) && w == width && h == height;
  }
  // The device took a different format from the one asked for, so the earlier one is put back
  // before the types are freed.
  if (!same) config->SetFormat(saved);
  delete_media_type(saved);
  delete_media_type(back);
  free_media_type(probe_type);
  return same ? set : E_FAIL;
}

// Releases only what the type refers to, for a struct the caller holds itself, like the local one
// in try_capture_format. delete_media_type also releases the struct, as GetFormat and the
// enumerator hand out.
void free_media_type(AM_MEDIA_TYPE& mt) { vtl::dshow::FreeMediaType(mt); }

void delete_media_type(AM_MEDIA_TYPE* mt) { vtl::dshow::DeleteMediaType(mt); }

CaptureDeviceSource& system_capture_device_source() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static SystemDevices devices;
  return devices;
}

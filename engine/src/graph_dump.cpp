// The graph dump: every filter, pin and connection of a graph, and optionally each
// connection's media type, as text lines for the session log.
#include <cstdio>
#include <cstring>

#include "dshow/runtime.h"
#include "engine/graph_helpers.h"

namespace vtl::engine {
namespace {

constexpr wchar_t kEol[] = L"\r\n";
const std::wstring kStars(52, L'*');

// Pads to two hex digits per pointer byte, so addresses line up: in a 64-bit process 0x1A2B
// becomes 0000000000001A2B.
std::wstring Address(const void* p) {
  wchar_t text[32];
  std::swprintf(text, std::size(text), L"%0*llX", static_cast<int>(sizeof(void*) * 2),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// The text is 38 characters, 32 digits with four dashes and two braces, so 48 leaves room for the
// terminator.
std::wstring GuidText(const GUID& g) {
  wchar_t text[48];
  std::swprintf(text, std::size(text), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Widens byte by byte, which is right only while the names are plain ASCII. It needs a non-null
// name, and guid_name gives one even for unknown identifiers.
std::wstring Name(const GUID& g) {
  const char* n = guid_name(g);
  return std::wstring(n, n + std::char_traits<char>::length(n));
}

void Line(std::wostream& out, const std::wstring& text) { out << text << kEol; }

// The label brings the opening bracket; this function writes the closing one.
void Rect(std::wostream& out, const wchar_t* label, const RECT& r) {
  out << label << L" Left " << r.left << L" Top " << r.top << L" Right " << r.right << L" Bottom " << r.bottom << L") "
      << kEol;
}

// The fields the video formats share, read from either layout.
void DumpVideo(std::wostream& out, const RECT& source, const RECT& target, REFERENCE_TIME frame,
               const BITMAPINFOHEADER& bmi) {
  Rect(out, L"Source rectangle (", source);
  Rect(out, L"Target rectangle (", target);
  out << L"Size of BITMAPINFO structure " << bmi.biSize << kEol;
  out << bmi.biWidth << L" x " << bmi.biHeight << L", " << bmi.biBitCount << L" bpp c:";
  // Small values are the numbered BI_ constants and print in decimal. Larger ones are usually
  // four-character codes, easier to read in hex: YUY2 prints as 32595559. The stream must go back
  // to decimal afterwards, or the sizes below would print in hex.
  if (bmi.biCompression < 256)
    out << bmi.biCompression;
  else
    out << std::hex << std::uppercase << bmi.biCompression << std::dec << std::nouppercase;
  out << kEol;
  out << L"Image size " << bmi.biSizeImage << kEol;
  out << L"Planes " << bmi.biPlanes << kEol;
  out << L"Pels per metre (" << bmi.biXPelsPerMeter << L", " << bmi.biYPelsPerMeter << L")" << kEol;
  out << L"Colours used " << bmi.biClrUsed << kEol;
  // Frame time is in units of 100 ns, so 400000 gives 10000000 / 400000 = 25 fps. Zero or negative
  // times print 0 instead of being divided by.
  out << L"AvgTimePerFrame " << frame << L", " << (frame > 0 ? 10000000.0 / static_cast<double>(frame) : 0.0) << L" fps"
      << kEol;
}

void DumpPin(std::wostream& out, IPin* pin, bool with_types) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) {
    Line(out, L"          Pin [" + Address(pin) + L"]  -- failed QueryPinInfo");
    return;
  }
  // QueryPinInfo returns a counted reference to the pin's filter. The pointer takes it over
  // without another AddRef, so the returns below release it.
  ComPtr<IBaseFilter> owner(info.pFilter, false);
  const wchar_t* dir = info.dir == PINDIR_INPUT ? L"In" : L"Out";
  ComPtr<IPin> other;
  // An unconnected pin makes ConnectedTo fail, so failure here is an ordinary state to print, not
  // an error.
  if (FAILED(pin->ConnectedTo(other.put())) || !other) {
    Line(out, L"          Pin [" + Address(pin) + L"]  " + info.achName + L" [ " + dir + L"put] " +
                  L"This pin is not Connected");
    return;
  }
  Line(out, L"          Pin [" + Address(pin) + L"] " + info.achName + L" [" + dir + L"put] Connected to pin [" +
                Address(other.get()) + L"] ");
  AM_MEDIA_TYPE mt{};
  // The type is fetched even when it will not be printed, so a failure to read it also shows in
  // the short dump.
  if (FAILED(pin->ConnectionMediaType(&mt))) {
    Line(out, L"FAILED TO GET TYPE");
    return;
  }
  if (with_types) dump_media_type(out, L"", mt);
  // ConnectionMediaType allocates the format block for the caller, so it has to be freed whether
  // or not the type was printed.
  free_format_block(mt);
}

}  // namespace

std::wostream& dump_media_type(std::wostream& out, const std::wstring& label, const AM_MEDIA_TYPE& type) {
  Line(out, kStars);
  Line(out, label);
  Line(out, L"Major type " + GuidText(type.majortype) + L"  " + Name(type.majortype));
  Line(out, L"Sub type   " + GuidText(type.subtype) + L"  " + Name(type.subtype));
  Line(out, type.bTemporalCompression ? L"Temporally compressed" : L"Not temporally compressed");
  if (type.bFixedSizeSamples)
    out << L"Sample size " << type.lSampleSize << kEol;
  else
    Line(out, L"Variable size samples");

  // The size checks guard the copies below. A block shorter than its header claims fails both
  // tests, and the type falls through to a branch that prints less.
  const bool vih = type.formattype == FORMAT_VideoInfo && type.cbFormat >= sizeof(VIDEOINFOHEADER);
  const bool vih2 = type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2);
  if ((vih || vih2) && type.pbFormat) {
    if (vih) {
      VIDEOINFOHEADER v;
      // Copying into a local avoids relying on the alignment of the byte block, and leaves out
      // whatever follows the fixed header.
      std::memcpy(&v, type.pbFormat, sizeof(v));
      DumpVideo(out, v.rcSource, v.rcTarget, v.AvgTimePerFrame, v.bmiHeader);
    } else {
      VIDEOINFOHEADER2 v;
      std::memcpy(&v, type.pbFormat, sizeof(v));
      DumpVideo(out, v.rcSource, v.rcTarget, v.AvgTimePerFrame, v.bmiHeader);
    }
  } else if (type.majortype == MEDIATYPE_Audio) {
    Line(out, L"Format type " + Name(type.formattype));
    Line(out, L"Subtype " + Name(type.subtype));
    // 16 bytes is the older wave header that stops before cbSize; the full WAVEFORMATEX has 18.
    if (type.subtype != MEDIASUBTYPE_MPEG1Packet && type.pbFormat && type.cbFormat >= 16) {
      WAVEFORMATEX w{};
      // Copies at most 18 bytes. With a 16-byte block cbSize stays at its zeroed value, and the
      // check further down leaves it unprinted.
      std::memcpy(&w, type.pbFormat, std::min<size_t>(type.cbFormat, sizeof(w)));
      out << L"wFormatTag " << w.wFormatTag << kEol << L"nChannels " << w.nChannels << kEol << L"nSamplesPerSec "
          << w.nSamplesPerSec << kEol << L"nAvgBytesPerSec " << w.nAvgBytesPerSec << kEol << L"nBlockAlign "
          << w.nBlockAlign << kEol << L"wBitsPerSample " << w.wBitsPerSample << kEol;
      if (type.cbFormat >= 18) out << L"cbSize " << w.cbSize << kEol;
    }
  } else {
    Line(out, L"Format type " + Name(type.formattype));
  }
  Line(out, kStars);
  return out;
}

// A null graph writes nothing, not even the star lines. A filter that cannot be queried gets a
// line of its own and the walk goes on to the next.
std::wostream& dump_graph(std::wostream& out, IFilterGraph* graph, bool with_types) {
  if (!graph) return out;
  Line(out, kStars);
  Line(out, L"DumpGraph [" + Address(graph) + L"] ");
  ComPtr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.put())) || !filters) {
    Line(out, L"EnumFilters failed!");
  } else {
    for (;;) {
      ComPtr<IBaseFilter> filter;
      // Next returns S_FALSE at the end of the list. Errors end the walk in the same way, so a
      // dump may stop early without saying so.
      if (filters->Next(1, filter.put(), nullptr) != S_OK || !filter) break;
      FILTER_INFO info{};
      if (FAILED(filter->QueryFilterInfo(&info))) {
        Line(out, L"    Filter [" + Address(filter.get()) + L"]  -- failed QueryFilterInfo");
        continue;
      }
      // QueryFilterInfo adds a reference to the graph; without this owner, each dump would leave
      // the graph with extra references and it could not be destroyed.
      ComPtr<IFilterGraph> owner(info.pGraph, false);
      Line(out, L"    Filter [" + Address(filter.get()) + L"] " + info.achName);
      ComPtr<IEnumPins> pins;
      if (FAILED(filter->EnumPins(pins.put())) || !pins) {
        Line(out, L"EnumPins failed!");
        continue;
      }
      for (;;) {
        ComPtr<IPin> pin;
        if (pins->Next(1, pin.put(), nullptr) != S_OK || !pin) break;
        DumpPin(out, pin.get(), with_types);
      }
    }
  }
  Line(out, kStars);
  // The lines end in plain characters that do not flush, so the text is pushed out once here.
  out.flush();
  return out;
}

}  // namespace vtl::engine

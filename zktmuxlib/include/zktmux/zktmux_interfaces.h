// The multiplexer's interfaces as the encoding engine sees them: the filter's metadata
// questions, the configuration interfaces of the pins, the allocator configuration of the
// inputs, and the callback interfaces the engine implements (session events, per-server
// status sinks). One header so that every caller agrees on the slot order.
#pragma once

#include "dshow/dshow.h"
#include "rtmp/net.h"

VTL_DEFINE_GUID(CLSID_ZktMux, 0x6B765D4B, 0x0179, 0x469C, 0x86, 0x5D, 0x32, 0xDC, 0x83, 0x5A, 0x6D, 0xEA);
VTL_DEFINE_GUID(CLSID_ZktMuxPropertyPage, 0xBDD2EBD2, 0x9333, 0x4954, 0x92, 0xBA, 0xF3, 0xCF, 0x1C, 0xEB, 0x92, 0xFF);
VTL_DEFINE_GUID(IID_IZktMetaData, 0x4CDC1BB4, 0x6CC7, 0x4639, 0xB9, 0x24, 0x33, 0x98, 0xB1, 0x52, 0xC4, 0x5F);
VTL_DEFINE_GUID(IID_IZktAvcConfig, 0x7C26F37E, 0xB903, 0x11DC, 0x83, 0x14, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66);
VTL_DEFINE_GUID(IID_IZktAacConfig, 0x0E40F686, 0x64CC, 0x4BA6, 0x99, 0xE4, 0x01, 0xF6, 0x97, 0xF4, 0xCF, 0x12);
VTL_DEFINE_GUID(IID_IZktFileControl, 0x961BB094, 0x94B4, 0x4867, 0x93, 0x0E, 0x97, 0xD2, 0x19, 0xC9, 0x10, 0x7F);
VTL_DEFINE_GUID(IID_IZKMWriterConfig, 0xB3F13FAB, 0x3F31, 0x4BB4, 0xB0, 0x94, 0x6F, 0x03, 0x39, 0x6F, 0xE4, 0x1B);
VTL_DEFINE_GUID(IID_IAllocatorConfig, 0xCC097E4A, 0x2B07, 0x435F, 0x8D, 0xFD, 0x99, 0xAB, 0xF7, 0xA8, 0x8A, 0xCD);
VTL_DEFINE_GUID(IID_IAllocatorNotifySink, 0x080BCA35, 0x41FA, 0x459C, 0x91, 0x74, 0x6E, 0x8F, 0xFB, 0x82, 0x65, 0x6F);
VTL_DEFINE_GUID(IID_IZktMuxEvents, 0x3635F8EB, 0x48F3, 0x44BE, 0x81, 0x8F, 0x20, 0x02, 0xAA, 0x72, 0xB0, 0xBE);
VTL_DEFINE_GUID(IID_IPlcConfigEvents, 0x0E20452C, 0x22C1, 0x4627, 0xB5, 0x61, 0xD5, 0xA9, 0xAD, 0xD6, 0xDD, 0x31);
VTL_DEFINE_GUID(IID_IPlcConfigSink, 0x0024E5C0, 0xDB59, 0x4F1E, 0x9E, 0x55, 0x8E, 0xAB, 0x5E, 0x21, 0x44, 0x6B);
VTL_DEFINE_GUID(IID_IZktMuxStatistics, 0xE613D635, 0xDA27, 0x4AE0, 0xAD, 0x95, 0x3E, 0xF6, 0x76, 0xD4, 0x95, 0x5B);
VTL_DEFINE_GUID(IID_IPlcConfig, 0xAD75F00F, 0x2396, 0x419C, 0x96, 0x66, 0x38, 0x6C, 0x79, 0x98, 0x15, 0x1E);
VTL_DEFINE_GUID(IID_IPlcConfig2, 0xEBB45896, 0x76A3, 0x4725, 0xB3, 0x03, 0x96, 0xD7, 0x3A, 0x3E, 0xDA, 0x9A);
VTL_DEFINE_GUID(IID_IZktCustomMetaData, 0x2D945E57, 0xC91D, 0x457A, 0x95, 0xEB, 0x8C, 0x76, 0x26, 0xCE, 0xB1, 0xC9);
VTL_DEFINE_GUID(IID_IZktCuePoints, 0xBFF8172B, 0xCF07, 0x48E1, 0xAD, 0x3F, 0x92, 0xD5, 0x18, 0xA3, 0xC9, 0x84);

// Subtypes of the audio input beyond the FOURCC ones.
VTL_DEFINE_GUID(MEDIASUBTYPE_ZktNellymoser, 0xF5DD902B, 0x28A4, 0x4EAC, 0x90, 0x80, 0xCF, 0x6D, 0xF5, 0x17, 0xDB, 0x51);
VTL_DEFINE_GUID(MEDIASUBTYPE_AAC, 0x000000FF, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);

// The filter's answers to the engine's metadata questions; missing information is S_FALSE
// with a 0 value, so the engine may ask before the inputs are connected.
struct IZktMetaData : public IUnknown {
  virtual HRESULT GetDuration(double* seconds) = 0;
  virtual HRESULT GetWidth(double* width) = 0;
  virtual HRESULT GetHeight(double* height) = 0;
  virtual HRESULT GetFramerate(double* rate) = 0;
  virtual HRESULT Reserved1(double* value) = 0;
  virtual HRESULT Reserved2(double* value) = 0;
  virtual HRESULT GetCreationDate(BSTR* text) = 0;
};

struct IZktAvcConfig : public IUnknown {
  virtual HRESULT SetAvcDecoderConfig(const BYTE* record, ULONG length) = 0;
  virtual HRESULT SendAvcDecoderConfig() = 0;
};

struct IZktAacConfig : public IUnknown {
  virtual HRESULT SetAudioSpecificConfig(const BYTE* config, ULONG length) = 0;
};

struct IZktFileControl : public IUnknown {
  virtual HRESULT StopFileOutput(BOOL raise_events) = 0;
};

struct IZKMWriterConfig : public IUnknown {
  virtual HRESULT SetOutputFilename(LPCWSTR name) = 0;
};

struct IAllocatorConfig : public IUnknown {
  virtual HRESULT SetBufferCount(LONG n) = 0;
  virtual HRESULT GetBufferCount(LONG* n) = 0;
  virtual HRESULT GetNegotiatedBufferCount(LONG* n) = 0;
  virtual HRESULT GetOwnAllocator(IMemAllocator** out) = 0;
  virtual HRESULT GetNegotiatedAllocator(IMemAllocator** out) = 0;
  virtual HRESULT SetNoWait(BOOL flag) = 0;
  virtual HRESULT GetNoWait(BOOL* flag) = 0;
  virtual HRESULT SetTimeoutEvent(LONG code) = 0;
  virtual HRESULT GetTimeoutEvent(LONG* code) = 0;
  virtual HRESULT SetPeakEvent(LONG code) = 0;
  virtual HRESULT GetPeakEvent(LONG* code) = 0;
  virtual HRESULT SetWaitBeginEvent(LONG code) = 0;
  virtual HRESULT GetWaitBeginEvent(LONG* code) = 0;
  virtual HRESULT SetWaitEndEvent(LONG code) = 0;
  virtual HRESULT GetWaitEndEvent(LONG* code) = 0;
  virtual HRESULT SetAutoGrow(BOOL flag) = 0;
  virtual HRESULT GetAutoGrow(BOOL* flag) = 0;
  virtual HRESULT SetGrowEvent(LONG code) = 0;
  virtual HRESULT GetGrowEvent(LONG* code) = 0;
};

struct IAllocatorNotifySink : public IUnknown {
  virtual HRESULT OnTimeout() = 0;
  virtual HRESULT OnPeak(LONG outstanding, LONG buffers) = 0;
  virtual HRESULT OnWaitBegin(LONG outstanding) = 0;
  virtual HRESULT OnWaitEnd() = 0;
  virtual HRESULT OnGrow(LONG buffers) = 0;
};

// Graph event posted by the multiplexer when its file output (ZKT or ZKM) fails and ends:
// the first parameter is the failure (HRESULT), the second 0. Posted once per stream.
inline constexpr LONG EC_ZKT_FILE_OUTPUT_FAILED = 0x8F01;

// Session events of the stream; no arguments, results are not looked at. They may arrive on
// any thread (streaming threads, the thread that changes the filter state, a closing thread).
struct IZktMuxEvents : public IUnknown {
  virtual HRESULT OnSessionStarted() = 0;
  virtual HRESULT OnSessionStopped() = 0;
  virtual HRESULT OnAudioStarted() = 0;
  virtual HRESULT OnAudioStopped() = 0;
  virtual HRESULT OnVideoStarted() = 0;
  virtual HRESULT OnFrameDropped() = 0;
  virtual HRESULT OnVideoStopped() = 0;
  virtual HRESULT OnVideoQueueOverflow() = 0;
  virtual HRESULT OnAudioQueueOverflow() = 0;
};

// The RTMP client's reply object of a server call and result handler of an own call.
using vtl::rtmp::ICallReply;
using vtl::rtmp::IResultHandler;

// Per-server status sink; `key` is the server key. Texts are narrow and zero-terminated.
struct IPlcConfigSink : public IUnknown {
  virtual HRESULT OnSendMessage(LONG key, double time_ms, LONG type, ULONG length) = 0;
  virtual HRESULT OnMessageSent(LONG key, double time_ms) = 0;
  virtual HRESULT OnNetworkStatus(LONG key, const char* code, const char* level, const char* description,
                                  const char* details) = 0;
  virtual HRESULT OnStreamStatus(LONG key, const char* code, const char* level, const char* description,
                                 const char* details) = 0;
  virtual HRESULT OnNetworkCommand(LONG key, const char* method, const BYTE* args, ULONG length, ICallReply* reply) = 0;
  virtual HRESULT OnStreamCommand(LONG key, const char* method, const BYTE* args, ULONG length, ICallReply* reply) = 0;
  virtual HRESULT OnStreamData(LONG key, const char* handler, const BYTE* args, ULONG length) = 0;
};

// The same callbacks for the primary server (key 1), advised on the pin "stream".
struct IPlcConfigEvents : public IUnknown {
  virtual HRESULT OnSendMessage(double time_ms, LONG type, ULONG length) = 0;
  virtual HRESULT OnMessageSent(double time_ms) = 0;
  virtual HRESULT OnNetworkStatus(const char* code, const char* level, const char* description,
                                  const char* details) = 0;
  virtual HRESULT OnStreamStatus(const char* code, const char* level, const char* description, const char* details) = 0;
  virtual HRESULT OnNetworkCommand(const char* method, const BYTE* args, ULONG length, ICallReply* reply) = 0;
  virtual HRESULT OnStreamCommand(const char* method, const BYTE* args, ULONG length, ICallReply* reply) = 0;
  virtual HRESULT OnStreamData(const char* handler, const BYTE* args, ULONG length) = 0;
};

// Creates the multiplexer filter (no module counter). The out pointer is cleared first.
HRESULT ZktMuxCreateInstance(IUnknown* outer, REFIID riid, void** ppv);

class ZktScriptObject;

// Byte, frame and bit-rate counters of the stream (kbit = 1024 bits); reset at stream start.
struct IZktMuxStatistics : public IUnknown {
  virtual HRESULT GetAudioBitrate(ULONG* v) = 0;
  virtual HRESULT GetAudioAverageBitrate(ULONG* v) = 0;
  virtual HRESULT GetAudioReserved1(ULONG* v) = 0;
  virtual HRESULT GetAudioReserved2(ULONG* v) = 0;
  virtual HRESULT GetAudioDuration(ULONG* v) = 0;
  virtual HRESULT GetVideoBitrate(ULONG* v) = 0;
  virtual HRESULT GetVideoRecentBitrate(ULONG* v) = 0;
  virtual HRESULT GetVideoAverageBitrate(ULONG* v) = 0;
  virtual HRESULT GetVideoFramerate(double* v) = 0;
  virtual HRESULT GetVideoAverageFramerate(double* v) = 0;
  virtual HRESULT GetVideoRecentDroppedFrames(ULONG* v) = 0;
  virtual HRESULT GetVideoDroppedFrames(ULONG* v) = 0;
  virtual HRESULT GetVideoFrameCount(ULONG* v) = 0;
  virtual HRESULT GetVideoDuration(ULONG* v) = 0;
  virtual HRESULT GetTotalBitrate(ULONG* v) = 0;
  virtual HRESULT GetTotalAverageBitrate(ULONG* v) = 0;
  virtual HRESULT GetStreamDuration(ULONG* v) = 0;
};

// The operator's own onMetaData values; reserved names are refused with E_INVALIDARG.
struct IZktCustomMetaData : public IUnknown {
  virtual HRESULT CreateObject(ZktScriptObject** out) = 0;
  virtual HRESULT SetNumber(const char* name, double value) = 0;
  virtual HRESULT SetBoolean(const char* name, BOOL value) = 0;
  virtual HRESULT SetStringN(const char* name, const char* bytes, ULONG length) = 0;
  virtual HRESULT SetString(const char* name, const char* text) = 0;
  virtual HRESULT SetObject(const char* name, ZktScriptObject* object) = 0;
};

// Cue points: objects with a numeric "time" property in seconds (0 or more).
struct IZktCuePoints : public IUnknown {
  virtual HRESULT AddCuePoint(ZktScriptObject* object) = 0;
};

class VtlConnectionContainer;

// Writes the time code for a stream time (100-ns units) into the buffer and returns true, or
// returns false when it has none.
using TimecodeCallback = bool (*)(int64_t time, char* text);

// Publishing to any number of servers, each named by the key that Connect hands out (2, 3,
// ...). Text arguments are zero-terminated; wide texts are the operator's.
struct IPlcConfig2 : public IUnknown {
  virtual HRESULT Connect(LPCWSTR url, const char* auth, const BYTE* args, ULONG length, DWORD* key) = 0;
  virtual HRESULT Disconnect(DWORD key) = 0;
  virtual HRESULT ResendCodecConfig() = 0;
  virtual HRESULT Call(DWORD key, const char* method, const BYTE* args, ULONG length, IResultHandler* handler) = 0;
  // mode 0 "live", 1 "record", 2 "append".
  virtual HRESULT Publish(DWORD key, LPCWSTR name, LONG mode) = 0;
  virtual HRESULT Unpublish(DWORD key) = 0;
  virtual HRESULT GetUrl(DWORD key, LPWSTR* url) = 0;
  virtual HRESULT GetStreamName(DWORD key, LPWSTR* name) = 0;
  virtual HRESULT IsPublishing(DWORD key, BOOL* publishing) = 0;
  virtual HRESULT SendScriptData(DWORD key, const BYTE* bytes, ULONG length) = 0;
  virtual HRESULT SendDataMessage(DWORD key, const char* handler, const BYTE* args, ULONG length) = 0;
  virtual HRESULT Advise(DWORD key, IPlcConfigSink* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD key, DWORD cookie) = 0;
  // The engine's host object, handed to access modules (not counted; null: none).
  virtual HRESULT SetAccessHost(VtlConnectionContainer* host) = 0;
  virtual HRESULT SetAccessModules(HMODULE* first, HMODULE* second) = 0;
  virtual HRESULT SetVideoQueueLimit(double seconds) = 0;
  virtual HRESULT SetAudioQueueLimit(double seconds) = 0;
  virtual HRESULT SetTimecodeSource(TimecodeCallback source) = 0;
  virtual HRESULT SetTimecodeInterval(int64_t interval) = 0;
  virtual HRESULT GetBufferLength(DWORD key, double* seconds, uint32_t* bytes) = 0;
  virtual HRESULT GetDroppedFrames(DWORD key, uint32_t* count) = 0;
  virtual HRESULT GetQueueStatistic(DWORD key, uint32_t* value) = 0;
  virtual HRESULT SetFrameDropMode(DWORD key, LONG mode, LONG value) = 0;
  virtual HRESULT GetBandwidth(DWORD key, uint32_t* bytes_per_second) = 0;
};

// The older single-server interface; every operation is its IPlcConfig2 namesake for key 1.
struct IPlcConfig : public IUnknown {
  virtual HRESULT Connect(LPCWSTR url, const BYTE* args, ULONG length) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT Call(const char* method, const BYTE* args, ULONG length, IResultHandler* handler) = 0;
  virtual HRESULT Publish(LPCWSTR name, LONG mode) = 0;
  virtual HRESULT Unpublish() = 0;
  virtual HRESULT GetUrl(LPWSTR* url) = 0;
  virtual HRESULT GetStreamName(LPWSTR* name) = 0;
  virtual HRESULT IsPublishing(BOOL* publishing) = 0;
  virtual HRESULT SendScriptData(const BYTE* bytes, ULONG length) = 0;
  virtual HRESULT SendDataMessage(const char* handler, const BYTE* args, ULONG length) = 0;
};

// The engine controller's answers to the congestion controller: its settings, its two server
// connections (each holds the multiplexer's publishing interface under its own lock and takes
// a reference for every call, so a reconnection that releases it during a poll is safe) and
// the compressor of the session's codec in the running graph.
#include "engine/auto_adjust.h"
#include "engine/dialog_main.h"
#include "h264/h264_interfaces.h"
#include "vp6/vp6_interfaces.h"

namespace vtl::engine {
namespace {

ServerConnection& Connection(DialogMain* owner, AutoAdjustHost::Stream stream) {
  return stream == AutoAdjustHost::kPrimary ? owner->m_connPrimary : owner->m_connBackup;
}

// The session's compressor interface, or null when the filter or its interface is missing.
template <typename I>
ComPtr<I> Compressor(DialogMain* owner, const wchar_t* name, REFIID iid) {
  ComPtr<IBaseFilter> filter;
  ComPtr<I> out;
  if (!owner->m_pGraphBuilder || FAILED(owner->m_pGraphBuilder->FindFilterByName(name, filter.put())) || !filter ||
      FAILED(filter->QueryInterface(iid, out.put_void())))
    return nullptr;
  return out;
}

// Runs `call` on the compressor of the session's codec; E_FAIL when it is not there.
template <typename F>
HRESULT WithCompressor(DialogMain* owner, F&& call) {
  if (owner->video_codec() == 1) {
    ComPtr<IH264Compressor> h264 = Compressor<IH264Compressor>(owner, L"H264 Compressor", IID_IH264Compressor);
    return h264 ? call(h264.get()) : E_FAIL;
  }
  ComPtr<IVP62Zekt8E2> vp6 = Compressor<IVP62Zekt8E2>(owner, L"VP62_ZK8 Compressor", IID_IVP62Zekt8E2);
  return vp6 ? call(vp6.get()) : E_FAIL;
}

}  // namespace

bool DialogMainAdjustHost::video_enabled() { return m_pOwner->video_enabled(); }
bool DialogMainAdjustHost::audio_enabled() { return m_pOwner->audio_enabled(); }
int DialogMainAdjustHost::video_codec() { return m_pOwner->video_codec(); }
int DialogMainAdjustHost::video_datarate() { return m_pOwner->video_datarate(); }
int DialogMainAdjustHost::audio_datarate() { return m_pOwner->audio_datarate(); }

bool DialogMainAdjustHost::IsPublishing(Stream stream) {
  return Connection(m_pOwner, stream).GetState() == ServerConnection::kPublishing;
}

DWORD DialogMainAdjustHost::ConnectionKey(Stream stream) { return Connection(m_pOwner, stream).GetKey(); }

std::wstring DialogMainAdjustHost::GetConnectionName(DWORD key) { return m_pOwner->GetConnectionName(key); }

HRESULT DialogMainAdjustHost::GetBufferLength(Stream stream, double* seconds, uint32_t* bytes) {
  return Connection(m_pOwner, stream).GetBufferLength(seconds, bytes);
}

HRESULT DialogMainAdjustHost::GetBandwidth(Stream stream, uint32_t* bytes_per_second) {
  return Connection(m_pOwner, stream).GetBandwidth(bytes_per_second);
}

HRESULT DialogMainAdjustHost::GetDroppedFrames(Stream stream, uint32_t* count) {
  return Connection(m_pOwner, stream).GetDroppedFrames(count);
}

HRESULT DialogMainAdjustHost::SetFrameDropMode(Stream stream, LONG mode, LONG value) {
  return Connection(m_pOwner, stream).SetFrameDropMode(mode, value);
}

HRESULT DialogMainAdjustHost::GetTargetBitRate(int32_t* kbps) {
  return WithCompressor(m_pOwner, [&](auto* c) { return c->get_TargetBitRate(kbps); });
}

HRESULT DialogMainAdjustHost::ChangeTargetBitRate(int32_t kbps) {
  // Applied at once, not at the next key frame.
  return WithCompressor(m_pOwner, [&](auto* c) { return c->change_TargetBitRate(kbps, 1); });
}

HRESULT DialogMainAdjustHost::SetFrameRatePercent(int32_t percent) {
  return WithCompressor(m_pOwner, [&](auto* c) { return c->set_FrameRatePercent(percent); });
}

void DialogMainAdjustHost::ApplyH264Settings() { m_pOwner->ApplyH264Settings(); }

void DialogMainAdjustHost::WriteLogLine(const std::wstring& text) { m_pOwner->WriteLogLine(text); }

}  // namespace vtl::engine

// The settings summary written to the session log (and its echo) when a session starts: every
// correction the profile's reader, its checks and the session start made, then the settings the
// session really runs with. Its fixed-width fields use the C locale's numbers.
#include <string>

#include "engine/dialog_main.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

using vtl::win::FormatC;

const wchar_t* SummaryOnOff(bool on) { return on ? L"Enabled" : L"Disabled"; }

std::wstring SummaryDisabled() { return FormatC(L"%11ls", L"Disabled"); }

const wchar_t* SummaryAudioFormat(int codec) {
  static const wchar_t* const kNames[] = {L"Mp3", L"Nellymoser", L"AAC", L"HE-AAC"};
  return codec >= 0 && codec <= 3 ? kNames[codec] : kNames[0];
}

const wchar_t* SummaryChannels(int codec, int channels) {
  if (channels == 1) return L"Mono";
  if (codec == 3 && channels != 2) return L"Parametric Stereo";
  return L"Stereo";
}

}  // namespace

std::wstring DialogMain::SessionSettingsText() const {
  std::wstring text;
  // Headless the captured video decides (a profile may capture without encoding); the windowed
  // page has one video switch.
  if (m_bHeadless ? m_profile.m_bVideo : video_enabled()) {
    const VideoSize size = video_size();
    std::wstring crop = SummaryDisabled(), resize = SummaryDisabled(), timecode = SummaryDisabled();
    if (crop_enabled()) {
      const CropValues c = crop_values();
      crop = FormatC(L"%6ls %4d %6ls%4d\r\n \t\t       %6ls%4d %6ls%4d", L"Top", c.top, L"Bottom", c.bottom, L"Left",
                     c.left, L"Right", c.right);
    }
    if (resize_enabled()) {
      const VideoSize r = resize_size();
      resize = FormatC(L"%6ls%4d  %6ls%4d", L"Width", r.width, L"Height", r.height);
    }
    if (timecode_enabled()) timecode = FormatC(L"%ls  Burn Timecode ", L"Enabled") + SummaryOnOff(timecode_burn());
    text += L"\nVideo Settings :-\r\n";
    text += L"\tDevice      : " + video_device_name() + L"\r\n";
    text += L"\tFormat      : " + FormatC(L"%8ls", video_codec() == 1 ? L"H.264" : L"VP6") + L"\r\n";
    text += L"\tSize        : " + FormatC(L"%10ls", FormatC(L"%dx%d", size.width, size.height).c_str()) +
            FormatC(L"%8.2f fps", video_framerate()) + L"\r\n";
    text += L"\tCrop        : " + crop + L"\r\n";
    text += L"\tResize      : " + resize + L"\r\n";
    text += L"\tTimecode    : " + timecode + L"\r\n";
    text += L"\tBit rate    : " + FormatC(L"%6d Kbps", video_datarate()) + L"\r\n";
    text += L"\tDeinterlace : " + FormatC(L"%11ls", SummaryOnOff(deinterlace_enabled())) + L"\r\n";
  }
  if (audio_enabled()) {
    const int codec = audio_codec();
    text += L"\r\nAudio Settings :-\r\n";
    text += L"\tDevice      : " + audio_device_name() + L"\r\n";
    text += L"\tFormat      : " +
            FormatC(L"%8ls %6ls", SummaryAudioFormat(codec), SummaryChannels(codec, audio_channels())) + L"\r\n";
    text += L"\tSample Rate : " + FormatC(L"%8d Hz", audio_samplerate()) + L"\r\n";
    text += L"\tBit rate    : " + FormatC(L"%8d Kbps", audio_datarate()) + L"\r\n";
    text += L"\tVolume      : " + FormatC(L"%8d %%", audio_input_volume()) + L"\r\n";
  }
  if (stream_to_server()) {
    text += L"\r\nStream to Palomir :-\r\n";
    text += L"\tPLM URL     : " + server_url() + L"\r\n";
    text += L"\tBackup URL  : " + backup_server_url() + L"\r\n";
    text += L"\tStream Name : " + stream_name() + L"\r\n";
  }
  if (save_to_file()) text += L"\r\nSave to File :-\r\n\tOutput file : " + output_file() + L"\r\n";
  return text;
}

void DialogMain::LogSessionSettings() {
  if (!m_profile.m_strWarnings.empty()) WriteLogLine(L"\r\nWarnings:\r\n" + m_profile.m_strWarnings);
  // Written even when empty: the log shows that a session was started with nothing to do.
  WriteLogLine(SessionSettingsText());
}

}  // namespace vtl::engine

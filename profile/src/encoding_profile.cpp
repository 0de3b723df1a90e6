/*
 * Sets up an encoding profile, returns it to its defaults and collects the numbered warnings that
 * reading it produces. The device lists are filled once, at construction, and Reset leaves them
 * alone.
 */
#include "profile/encoding_profile.h"

#include <string>

EncodingProfile::EncodingProfile() {
  list_video_devices(m_videoDevices);
  list_audio_devices(m_audioDevices);
}

// Does not touch the restart interval, log settings, metadata or warnings. The reader calls this
// first and then relies on a restart interval or log directory set beforehand still being there.
void EncodingProfile::Reset() {
  m_strName.clear();
  m_strDescription.clear();
  m_bVideo = false;
  m_strDeviceVideo.clear();
  m_iCrossbarVideo = 0;
  m_iHeight = 240;
  m_iWidth = 320;
  m_dFrameRate = 15.0;
  m_bAudio = false;
  m_strDeviceAudio.clear();
  m_iCrossbarAudio = 0;
  m_iInputVolume = 75;
  m_iSampleRate = 22050;
  m_iChannels = 1;
  m_bTimecode = false;
  m_bBurnTimecode = false;
  m_iVerticalLineNo = 0;
  m_iTimecodeFrameRate = 0;
  m_timecodePosition.Reset();
  m_bCrop = false;
  m_iCropTop = m_iCropBottom = m_iCropLeft = m_iCropRight = 0;
  m_bResize = false;
  m_bPreserveAspect = true;
  m_iResizeWidth = 0;
  m_iResizeHeight = 0;
  m_bDeinterlace = false;
  m_bEncodeVideo = false;
  m_iVideoFormat = 0;
  m_iVideoDataRate = 200;
  m_vp6Options.Reset();
  m_bEncodeAudio = false;
  m_iAudioFormat = 0;
  m_iAudioDataRate = 48;
  m_bStreamToServer = false;
  m_strServerUrl = kDefaultServerUrl;
  m_strBackupUrl.clear();
  m_strStreamName = L"livestream";
  m_bSaveToFile = false;
  m_strFilePath = L"sample.zkt";
  m_bPreviewInput = true;
  m_iInputZoom = 100;
  m_bPreviewOutput = true;
  m_iOutputZoom = 100;
  m_bPreviewAudio = true;
}

void EncodingProfile::AddWarning(const std::wstring& text) {
  if (text.empty()) return;
  // The number is the count before this warning; with the count at 3, the line reads "  3:text".
  m_strWarnings += L"  " + std::to_wstring(m_iWarningCount) + L":" + text + L"\n";
  ++m_iWarningCount;
}

bool EncodingProfile::IsShortNumber(const std::wstring& text) {
  // At most two digits, so 07 and 59 pass while 100 and -1 do not. Empty text passes too, and
  // read_restart has to deal with it.
  if (text.size() > 2) return false;
  for (wchar_t c : text)
    if (c < L'0' || c > L'9') return false;
  return true;
}

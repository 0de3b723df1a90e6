// The console program's profile writer: the same element tree as the windowed front end's.
#include <string>

#include "profile/encoding_profile.h"
#include "profile/xml.h"
#include "win/text.h"

using namespace vtl;

namespace {

std::wstring dec(int32_t v) { return std::to_wstring(v); }
// Switches are written as 1 or 0; the elements that act as flags by mere presence, such as
// deinterlace, do not go through here.
std::wstring sw(bool on) { return on ? L"1" : L"0"; }

// Two digits after the point, so 25 becomes 25.00 and 29.97 stays 29.97; digits beyond the second
// are rounded away and do not survive in the written profile.
std::wstring two_decimals(double v) { return vtl::win::FormatC(L"%.2f", v); }

}  // namespace

// Builds the whole tree in memory and writes it at the end. Each element is a local that is filled
// first and then appended to its parent, innermost first. Keep that order: a child added through a
// local after its append is not certain to reach the tree. Returns 0 on each path.
int EncodingProfile::Write(std::wostream& out) const {
  XmlElement root(L"vantrel_profile", L"");

  XmlElement preset(L"preset", L"");
  preset.add_child(L"name", m_strName);
  preset.add_child(L"description", m_strDescription);
  root.append_child(preset);

  // The capture element is appended even when video, audio and timecode are all off; only its
  // children depend on the switches.
  XmlElement capture(L"capture", L"");
  if (m_bVideo) {
    XmlElement video(L"video", L"");
    video.add_child(L"device", m_strDeviceVideo);
    video.add_child(L"crossbar_input", dec(m_iCrossbarVideo));
    video.add_child(L"frame_rate", two_decimals(m_dFrameRate));
    XmlElement size(L"size", L"");
    size.add_child(L"width", dec(m_iWidth));
    size.add_child(L"height", dec(m_iHeight));
    video.append_child(size);
    capture.append_child(video);
  }
  if (m_bAudio) {
    XmlElement audio(L"audio", L"");
    audio.add_child(L"device", m_strDeviceAudio);
    audio.add_child(L"crossbar_input", dec(m_iCrossbarAudio));
    audio.add_child(L"sample_rate", dec(m_iSampleRate));
    // Channel value 3 is parametric stereo, which is a mode and not a count, so it is written as
    // PS. A value outside 1 to 3 has no name, and the element is left out.
    if (m_iChannels >= 1 && m_iChannels <= 3)
      audio.add_child(L"channels", m_iChannels == 1 ? L"1" : m_iChannels == 2 ? L"2" : L"PS");
    audio.add_child(L"input_volume", dec(m_iInputVolume));
    capture.append_child(audio);
  }
  if (m_bTimecode) {
    XmlElement tc(L"timecode", L"");
    tc.add_child(L"burn", sw(m_bBurnTimecode));
    tc.add_child(L"vertical_line_no", dec(m_iVerticalLineNo));
    tc.add_child(L"frame_rate", dec(m_iTimecodeFrameRate));
    tc.add_child(L"row", m_timecodePosition.RowName());
    tc.add_child(L"column", m_timecodePosition.ColumnName());
    capture.append_child(tc);
  }
  root.append_child(capture);

  // The outer test matches the three inner ones, so process and its video child appear only with
  // at least one step inside. Add a new step to both places.
  if (m_bCrop || m_bResize || m_bDeinterlace) {
    XmlElement process(L"process", L"");
    XmlElement video(L"video", L"");
    if (m_bCrop) {
      XmlElement crop(L"crop", L"");
      crop.add_child(L"left", dec(m_iCropLeft));
      crop.add_child(L"top", dec(m_iCropTop));
      crop.add_child(L"right", dec(m_iCropRight));
      crop.add_child(L"bottom", dec(m_iCropBottom));
      video.append_child(crop);
    }
    if (m_bResize) {
      XmlElement size(L"size", L"");
      size.add_child(L"preserve_aspect", sw(m_bPreserveAspect));
      size.add_child(L"width", dec(m_iResizeWidth));
      size.add_child(L"height", dec(m_iResizeHeight));
      video.append_child(size);
    }
    // Presence alone switches deinterlacing on; the element has no text.
    if (m_bDeinterlace) video.add_child(L"deinterlace", L"");
    process.append_child(video);
    root.append_child(process);
  }

  XmlElement encode(L"encode", L"");
  if (m_bEncodeVideo) {
    XmlElement video(L"video", L"");
    // Format 0 is VP6 and 1 is H.264. The same number picks the contents of the advanced element
    // below: profile and level for 1, the five VP6 options otherwise.
    video.add_child(L"format", m_iVideoFormat == 0 ? L"VP6" : L"H.264");
    video.add_child(L"datarate", dec(m_iVideoDataRate));
    XmlElement adv(L"advanced", L"");
    if (m_iVideoFormat == 1) {
      std::wstring profile, level;
      // Both calls hand back their name through the string passed in, so the strings must be
      // declared before and read after.
      m_h264Settings.ProfileName(profile);
      m_h264Settings.LevelName(level);
      adv.add_child(L"profile", profile);
      adv.add_child(L"level", level);
    } else {
      adv.add_child(L"keyframe_frequency", m_vp6Options.KeyframeName());
      adv.add_child(L"quality", m_vp6Options.QualityName());
      adv.add_child(L"noise_reduction", m_vp6Options.NoiseReductionName());
      adv.add_child(L"datarate_window", m_vp6Options.DatarateWindowName());
      adv.add_child(L"cpu_usage", m_vp6Options.CpuUsageName());
    }
    video.append_child(adv);
    encode.append_child(video);
  }
  if (m_bEncodeAudio) {
    static const wchar_t* const kFormats[] = {L"MP3", L"NellyMoser", L"AAC", L"HE-AAC"};
    XmlElement audio(L"audio", L"");
    // The range test keeps the index inside the four names: 2 gives AAC, while 4 or -1 writes no
    // format element but still a data rate.
    if (m_iAudioFormat >= 0 && m_iAudioFormat <= 3) audio.add_child(L"format", kFormats[m_iAudioFormat]);
    audio.add_child(L"datarate", dec(m_iAudioDataRate));
    encode.append_child(audio);
  }
  root.append_child(encode);

  XmlElement restart(L"restartinterval", L"");
  // The three elements are written in either case, with empty text when restarting is off. That
  // keeps "off" apart from a real zero: 0 hours with restarting on is written as 0.
  restart.add_child(L"days", m_bRestart ? dec(m_iRestartDays) : L"");
  restart.add_child(L"hours", m_bRestart ? dec(m_iRestartHours) : L"");
  restart.add_child(L"minutes", m_bRestart ? dec(m_iRestartMinutes) : L"");
  root.append_child(restart);

  XmlElement reconnect(L"reconnectinterval", L"");
  // An attempts value of -1 is written as empty text even with reconnecting on. With -1 attempts
  // and an interval of 5, attempts is empty and interval holds 5; with reconnecting off both are
  // empty.
  reconnect.add_child(L"attempts", m_bReconnect && m_iReconnectAttempts != -1 ? dec(m_iReconnectAttempts) : L"");
  reconnect.add_child(L"interval", m_bReconnect ? dec(m_iReconnectInterval) : L"");
  root.append_child(reconnect);

  // Streaming and saving are independent, so the output element can hold both children, one or
  // none.
  XmlElement output(L"output", L"");
  if (m_bStreamToServer) {
    XmlElement rtmp(L"rtmp", L"");
    rtmp.add_child(L"url", m_strServerUrl);
    rtmp.add_child(L"backup_url", m_strBackupUrl);
    rtmp.add_child(L"stream", m_strStreamName);
    output.append_child(rtmp);
  }
  if (m_bSaveToFile) {
    XmlElement file(L"file", L"");
    file.add_child(L"path", m_strFilePath);
    output.append_child(file);
  }
  root.append_child(output);

  XmlElement metadata(L"metadata", L"");
  // Key and value are stored as text in two children. A key is not used as an element name, so it
  // need not follow the XML rules for names.
  for (const auto& [key, value] : m_metadata) {
    XmlElement entry(L"entry", L"");
    entry.add_child(L"key", key);
    entry.add_child(L"value", value);
    metadata.append_child(entry);
  }
  root.append_child(metadata);

  // Only when a pane is on: the reader's reset turns every pane on, and no element turns one off.
  XmlElement preview(L"preview", L"");
  if (m_bPreviewInput || m_bPreviewOutput) {
    XmlElement video(L"video", L"");
    if (m_bPreviewInput) {
      XmlElement input(L"input", L"");
      // The zoom carries a percent sign in its text: 50 is written as 50%.
      input.add_child(L"zoom", dec(m_iInputZoom) + L"%");
      video.append_child(input);
    }
    if (m_bPreviewOutput) {
      XmlElement output_pane(L"output", L"");
      output_pane.add_child(L"zoom", dec(m_iOutputZoom) + L"%");
      video.append_child(output_pane);
    }
    preview.append_child(video);
  }
  if (m_bPreviewAudio) preview.add_child(L"audio", L"");
  if (m_bPreviewInput || m_bPreviewOutput || m_bPreviewAudio) root.append_child(preview);

  // The level acts as a switch here: a positive value is written as 100, whatever its size, and
  // zero or below leaves out the whole log element, directory included.
  if (m_iLogLevel > 0) {
    XmlElement log(L"log", L"");
    log.add_child(L"level", L"100");
    if (!m_strLogDirectory.empty()) log.add_child(L"directory", m_strLogDirectory);
    root.append_child(log);
  }

  XmlDocument doc;
  // The root is moved into the document, so this must come after the last append; root holds
  // nothing dependable afterwards.
  doc.set_root(std::move(root));
  write_xml_document(out, doc);
  return 0;
}

// The console program's profile reader.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "profile/encoding_profile.h"
#include "profile/system.h"
#include "profile/windowed_profile.h"
#include "profile/xml.h"

using namespace vtl;

namespace {

constexpr const wchar_t* kNotAProfile = L"The file specified is not a valid Vantrel profile.\n";
constexpr const wchar_t* kNotWellFormed = L"The profile selected is not a vaild XML file.\n";
constexpr const wchar_t* kBadCombination = L"The specified combination of video and audio format is not valid.\n";
constexpr const wchar_t* kBadAudioFormat = L"The specified audio format is not valid.\n";
constexpr const wchar_t* kRestartFormat = L"Incorrect Format of Automatic Restart Interval in profile.\n";
constexpr const wchar_t* kRestartInvalid = L"Invalid Restart Interval in profile.\n";
// Unlike the other messages, this one is stored without ending the read, so the error text can be
// set although the result is S_OK.
constexpr const wchar_t* kReconnectInvalid =
    L"Invalid Reconnect Interval: Reconnection will not be attempted in case of network loss.\n";
constexpr const wchar_t* kNoFrameSizes =
    L"Unexpected problem encountered. Video sizes provided by the device not supported.";

// Reads one profile into `p`; numbers beyond the 32-bit range saturate with a warning that
// names the element.
class Reader {
 public:
  // Keeps references only: the profile and the error text have to outlive the reader, which is
  // made for a single read.
  Reader(EncodingProfile& p, std::wstring& error) : p_(p), error_(error) {}

  HRESULT run(std::wistream& in);

 private:
  HRESULT fail(const wchar_t* message) {
    error_ = message;
    return E_FAIL;
  }
  // With `absolute` the sign is dropped, so -320 is read as 320. The work is done in 64 bits
  // because -2147483648 has no positive 32-bit counterpart: it becomes 2147483648, is lowered to
  // 2147483647 and causes a warning.
  int32_t number(const std::wstring& text, const wchar_t* path, bool absolute) {
    IntText v = text_to_int(text);
    int64_t value = v.value;
    if (absolute && value < 0) value = -value;
    if (value > INT32_MAX) {
      value = INT32_MAX;
      v.out_of_range = true;
    }
    if (v.out_of_range)
      p_.AddWarning(L"The value " + text + L" of " + path + L" in profile is out of range.\n    Taking " +
                    std::to_wstring(value) + L".");
    return static_cast<int32_t>(value);
  }
  int32_t integer(const std::wstring& text, const wchar_t* path) { return number(text, path, true); }
  int32_t signed_integer(const std::wstring& text, const wchar_t* path) { return number(text, path, false); }

  void read_capture(const XmlElement& capture);
  void read_process(const XmlElement& video);
  HRESULT read_encode(const XmlElement& encode);
  HRESULT read_restart(const XmlElement* restart);
  void read_reconnect(const XmlElement* reconnect);
  void read_output(const XmlElement& output);
  void read_metadata(const XmlElement& metadata);
  void read_preview(const XmlElement& preview);
  HRESULT run_checks();

  EncodingProfile& p_;
  std::wstring& error_;
};

// Elements that are absent or empty mostly leave the defaults from Reset in place. The presence of
// video, audio or timecode is what switches that part on, whatever it contains.
void Reader::read_capture(const XmlElement& capture) {
  if (const XmlElement* video = capture.find_child(L"video")) {
    p_.m_bVideo = true;
    p_.m_strDeviceVideo = device_from_profile_text(video->child_text(L"device"), true);
    std::wstring rate = video->child_text(L"frame_rate");
    if (!rate.empty()) p_.m_dFrameRate = text_to_double(rate);
    if (const XmlElement* size = video->find_child(L"size")) {
      std::wstring w = size->child_text(L"width"), h = size->child_text(L"height");
      // Width and height are taken as a pair. If one is missing, both keep their former values, so
      // a given width is never combined with a default height.
      if (!w.empty() && !h.empty()) {
        p_.m_iWidth = integer(w, L"capture/video/size/width");
        p_.m_iHeight = integer(h, L"capture/video/size/height");
      }
    }
    p_.m_iCrossbarVideo = integer(video->child_text(L"crossbar_input"), L"capture/video/crossbar_input");
  }
  if (const XmlElement* audio = capture.find_child(L"audio")) {
    p_.m_bAudio = true;
    p_.m_strDeviceAudio = device_from_profile_text(audio->child_text(L"device"), false);
    std::wstring t = audio->child_text(L"sample_rate");
    if (!t.empty()) p_.m_iSampleRate = integer(t, L"capture/audio/sample_rate");
    t = audio->child_text(L"channels");
    // 1 means mono and PS is stored as 3; any other text, even one that is no number, counts as
    // stereo.
    if (!t.empty()) p_.m_iChannels = t == L"1" ? 1 : t == L"PS" ? 3 : 2;
    t = audio->child_text(L"input_volume");
    if (!t.empty()) p_.m_iInputVolume = integer(t, L"capture/audio/input_volume");
    t = audio->child_text(L"crossbar_input");
    if (!t.empty()) p_.m_iCrossbarAudio = integer(t, L"capture/audio/crossbar_input");
  }
  if (const XmlElement* tc = capture.find_child(L"timecode")) {
    p_.m_bTimecode = true;
    std::wstring t = tc->child_text(L"burn");
    if (!t.empty()) p_.m_bBurnTimecode = text_to_int(t).value == 1;
    t = tc->child_text(L"vertical_line_no");
    // Read with its sign, unlike the sizes and volumes, so a negative value survives.
    if (!t.empty()) p_.m_iVerticalLineNo = signed_integer(t, L"capture/timecode/vertical_line_no");
    t = tc->child_text(L"frame_rate");
    if (!t.empty()) p_.m_iTimecodeFrameRate = signed_integer(t, L"capture/timecode/frame_rate");
    t = tc->child_text(L"row");
    if (!t.empty()) p_.m_timecodePosition.SetRowByName(t);
    t = tc->child_text(L"column");
    if (!t.empty()) p_.m_timecodePosition.SetColumnByName(t);
  }
}

void Reader::read_process(const XmlElement& video) {
  if (const XmlElement* crop = video.find_child(L"crop")) {
    p_.m_bCrop = true;
    std::wstring t = crop->child_text(L"top");
    if (!t.empty()) p_.m_iCropTop = integer(t, L"process/video/crop/top");
    t = crop->child_text(L"bottom");
    if (!t.empty()) p_.m_iCropBottom = integer(t, L"process/video/crop/bottom");
    t = crop->child_text(L"left");
    if (!t.empty()) p_.m_iCropLeft = integer(t, L"process/video/crop/left");
    t = crop->child_text(L"right");
    if (!t.empty()) p_.m_iCropRight = integer(t, L"process/video/crop/right");
  }
  if (const XmlElement* size = video.find_child(L"size")) {
    p_.m_bResize = true;
    std::wstring t = size->child_text(L"preserve_aspect");
    // Both 1 and -1 count as true, -1 being the COM form of true. Any other text switches the
    // setting off.
    if (!t.empty()) p_.m_bPreserveAspect = text_to_int(t).value == 1 || text_to_int(t).value == -1;
    t = size->child_text(L"width");
    if (!t.empty()) {
      p_.m_iResizeWidth = integer(t, L"process/video/size/width");
      // A size above the maximum is lowered to it without a warning.
      if (static_cast<uint32_t>(p_.m_iResizeWidth) > static_cast<uint32_t>(p_.m_iMaxResizeWidth))
        p_.m_iResizeWidth = p_.m_iMaxResizeWidth;
    }
    t = size->child_text(L"height");
    if (!t.empty()) {
      p_.m_iResizeHeight = integer(t, L"process/video/size/height");
      if (static_cast<uint32_t>(p_.m_iResizeHeight) > static_cast<uint32_t>(p_.m_iMaxResizeHeight))
        p_.m_iResizeHeight = p_.m_iMaxResizeHeight;
    }
  }
  // The element's presence decides; its content is not looked at.
  p_.m_bDeinterlace = video.find_child(L"deinterlace") != nullptr;
}

// Video is read before audio because the audio format is checked against the video format. A
// refused combination ends the read and leaves the profile partly filled.
HRESULT Reader::read_encode(const XmlElement& encode) {
  if (const XmlElement* video = encode.find_child(L"video")) {
    p_.m_bEncodeVideo = true;
    std::wstring t = video->child_text(L"format");
    // Any text not recognised as VP6 selects H.264, so a misspelt format is not reported here.
    // Without the element the default, VP6, stays.
    if (!t.empty()) p_.m_iVideoFormat = IsVp6FormatText(t) ? 0 : 1;
    t = video->child_text(L"datarate");
    if (!t.empty()) p_.m_iVideoDataRate = integer(t, L"encode/video/datarate");
    if (const XmlElement* adv = video->find_child(L"advanced")) {
      // The format decides which advanced options are read, so it must be known by now. Options
      // meant for the other encoder are ignored.
      if (p_.m_iVideoFormat == 1) {
        t = adv->child_text(L"profile");
        if (!t.empty() && !p_.m_h264Settings.SetProfileByName(t)) {
          // An unknown name does not stop the read: a fixed choice takes its place and the user is
          // warned.
          p_.m_h264Settings.set_profile(66);
          p_.AddWarning(L"The specified H.264 Encoder profile is not supported.\n    Taking the profile as Baseline.");
        }
        t = adv->child_text(L"level");
        if (!t.empty() && !p_.m_h264Settings.SetLevelByName(t)) {
          p_.m_h264Settings.set_level(3.1f);
          p_.AddWarning(L"The specified H.264 Encoder level is not supported.\n    Taking the level as 3.1");
        }
      } else {
        Vp6AdvancedOptions& o = p_.m_vp6Options;
        if (!(t = adv->child_text(L"keyframe_frequency")).empty()) o.SetKeyframeByName(t);
        if (!(t = adv->child_text(L"quality")).empty()) o.SetQualityByName(t);
        if (!(t = adv->child_text(L"noise_reduction")).empty()) o.SetNoiseReductionByName(t);
        if (!(t = adv->child_text(L"datarate_window")).empty()) o.SetDatarateWindowByName(t);
        if (!(t = adv->child_text(L"cpu_usage")).empty()) o.SetCpuUsageByName(t);
      }
    }
  }
  if (const XmlElement* audio = encode.find_child(L"audio")) {
    p_.m_bEncodeAudio = true;
    std::wstring t = audio->child_text(L"format");
    if (!t.empty()) {
      // Both are false when no video is encoded, and then every known audio format is allowed.
      // Format 1 is refused with H.264, AAC and HE-AAC are refused with VP6, and MP3 goes with
      // either.
      const bool h264 = p_.m_bEncodeVideo && p_.m_iVideoFormat == 1;
      const bool vp6 = p_.m_bEncodeVideo && p_.m_iVideoFormat == 0;
      if (equals_ignore_ascii_case(t, L"MP3")) {
        p_.m_iAudioFormat = 0;
      } else if (equals_ignore_ascii_case(t, L"NellyMoser")) {
        if (h264) return fail(kBadCombination);
        p_.m_iAudioFormat = 1;
      } else if (equals_ignore_ascii_case(t, L"AAC")) {
        if (vp6) return fail(kBadCombination);
        p_.m_iAudioFormat = 2;
      } else if (equals_ignore_ascii_case(t, L"HE-AAC")) {
        if (vp6) return fail(kBadCombination);
        p_.m_iAudioFormat = 3;
      } else {
        return fail(kBadAudioFormat);
      }
    }
    t = audio->child_text(L"datarate");
    if (!t.empty()) p_.m_iAudioDataRate = integer(t, L"encode/audio/datarate");
  }
  return S_OK;
}

HRESULT Reader::read_restart(const XmlElement* restart) {
  if (!restart) return S_OK;
  // -1 marks a field that was not set. A single field with another value is enough to make the
  // earlier interval win.
  if (p_.m_iRestartDays != -1 || p_.m_iRestartHours != -1 || p_.m_iRestartMinutes != -1) {
    p_.m_bRestart = true;  // an interval set before reading wins; the children are not read
    return S_OK;
  }
  const XmlElement* parts[3] = {restart->find_child(L"days"), restart->find_child(L"hours"),
                                restart->find_child(L"minutes")};
  // The writers put three empty children here when no restart is set: that is "no restart",
  // not a restart every 0 seconds.
  if (parts[0] && parts[1] && parts[2] && parts[0]->text().empty() && parts[1]->text().empty() &&
      parts[2]->text().empty())
    return S_OK;
  p_.m_bRestart = true;
  bool missing = false, bad = false;
  int32_t* fields[3] = {&p_.m_iRestartDays, &p_.m_iRestartHours, &p_.m_iRestartMinutes};
  // The loop does not stop at the first problem: all three fields are filled, and both kinds of
  // error are gathered before one is reported.
  for (int i = 0; i < 3; ++i) {
    std::wstring t;
    if (!parts[i]) {
      missing = true;
    } else {
      t = parts[i]->text();
      // Limits each part to two digits, so 90 minutes is accepted while 120 has to be written as 2
      // hours.
      if (!EncodingProfile::IsShortNumber(t)) bad = true;
    }
    *fields[i] = text_to_int(t).value;
  }
  if (!missing && !bad) {
    // 1 day, 2 hours and 30 minutes give 86400 + 7200 + 1800 = 95400 seconds.
    p_.m_restartSeconds = int64_t{p_.m_iRestartDays} * 86400 + int64_t{p_.m_iRestartHours} * 3600 +
                          int64_t{p_.m_iRestartMinutes} * 60;
    return S_OK;
  }
  p_.m_restartSeconds = 0;
  // A missing element is reported ahead of a malformed one when both occur.
  return fail(missing ? kRestartFormat : kRestartInvalid);
}

// Never ends the read. No element, or one with both values empty, means no reconnection; one value
// alone switches it on and the other gets its default, -1 for the attempts or 5 for the interval.
void Reader::read_reconnect(const XmlElement* reconnect) {
  p_.m_bReconnect = false;
  if (!reconnect) return;
  std::wstring attempts = reconnect->child_text(L"attempts");
  std::wstring interval = reconnect->child_text(L"interval");
  if (attempts.empty() && interval.empty()) return;
  p_.m_bReconnect = true;
  bool invalid = false;
  auto value = [&](const std::wstring& t, int32_t when_empty) {
    if (t.empty()) return when_empty;
    // The character test catches text with a tail, such as 12abc, whatever number its start might
    // give. A minus sign passes here, but a value such as -5 is then refused for not being
    // positive.
    bool chars_ok = t.find_first_not_of(L"-0.123456789") == std::wstring::npos;
    IntText v = text_to_int(t);
    if (!chars_ok || v.out_of_range || v.value <= 0) {
      invalid = true;
      return 0;
    }
    return v.value;
  };
  p_.m_iReconnectAttempts = value(attempts, -1);
  p_.m_iReconnectInterval = value(interval, 5);
  // Set once for both values. A later failure, such as the frame size check, replaces this text
  // with its own.
  if (invalid) error_ = kReconnectInvalid;
}

void Reader::read_output(const XmlElement& output) {
  if (const XmlElement* rtmp = output.find_child(L"rtmp")) {
    p_.m_bStreamToServer = true;
    // Taken as it stands, even when empty: an rtmp element without a url wipes the default
    // address, in contrast to the capture values. The stream name and the file path below behave
    // in the same way.
    p_.m_strServerUrl = rtmp->child_text(L"url");
    // Only the scheme and host are lowered, as upper and lower case can matter in the rest of an
    // address.
    vtl::lower_scheme_and_host(p_.m_strServerUrl);
    p_.m_strBackupUrl = rtmp->child_text(L"backup_url");
    vtl::lower_scheme_and_host(p_.m_strBackupUrl);
    p_.m_strStreamName = rtmp->child_text(L"stream");
  }
  if (const XmlElement* file = output.find_child(L"file")) {
    p_.m_bSaveToFile = true;
    p_.m_strFilePath = file->child_text(L"path");
  }
}

namespace {

// Positions in a metadata list, hashed and compared by their keys; a key itself is looked up
// without being copied into the set.
using MetadataList = std::vector<std::pair<std::wstring, std::wstring>>;
// A position hashes to the hash of the key it stands for, so a search by text lands in the same
// bucket. The list must outlive the set, and a key must not change while its position is in it.
struct MetadataKeyHash {
  using is_transparent = void;
  const MetadataList* list;
  size_t operator()(size_t i) const { return (*this)(std::wstring_view((*list)[i].first)); }
  size_t operator()(std::wstring_view key) const { return std::hash<std::wstring_view>()(key); }
};
struct MetadataKeyEqual {
  using is_transparent = void;
  const MetadataList* list;
  std::wstring_view key(size_t i) const { return (*list)[i].first; }
  std::wstring_view key(std::wstring_view k) const { return k; }
  // Each side may be a position or a text; both are turned into a view of the key first, so two
  // different positions with equal keys compare as equal.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return key(a) == key(b);
  }
};

}  // namespace

void Reader::read_metadata(const XmlElement& metadata) {
  std::wstring rejected;
  // Keys already taken, so that a profile with many entries is read in linear time. The set
  // holds positions in the list, not copies of the keys.
  auto& list = p_.m_metadata;
  std::unordered_set<size_t, MetadataKeyHash, MetadataKeyEqual> seen(0, MetadataKeyHash{&list},
                                                                     MetadataKeyEqual{&list});
  // Avoids repeated growth. The set would survive a reallocation anyway, because positions stay
  // valid where views into the strings might not.
  list.reserve(list.size() + metadata.child_count());
  // Entries present before the read count as taken, so the file cannot add a second value for one
  // of them.
  for (size_t i = 0; i < list.size(); ++i) seen.insert(i);
  for (const XmlElement* child = metadata.first_child(); child; child = child->next_sibling()) {
    const XmlElement& entry = *child;
    if (!entry.has_name(L"entry")) continue;
    std::wstring key = entry.child_text(L"key");
    const bool duplicate = seen.find(std::wstring_view(key)) != seen.end();
    // Of two entries with the same key the first wins: keys a, b, a store positions 0 and 1, and
    // the third entry joins the rejected ones. All rejected keys end up in a single warning.
    if (key.empty() || is_reserved_metadata_key(key) || duplicate) {
      if (!rejected.empty()) rejected += L", ";
      rejected += L" \"" + key + L"\"";
    } else {
      list.emplace_back(std::move(key), entry.child_text(L"value"));
      // Must follow the append, because inserting a position makes the set read the key at that
      // place in the list.
      seen.insert(list.size() - 1);
    }
  }
  if (!rejected.empty())
    p_.AddWarning(L"Invalid metadata item/items " + rejected +
                  L" given in profile. The metadata item/items is/are either blank or duplicate or standard metadata "
                  L"item. Ignoring these metadata items.");
}

// The reset turns the three panes on; a pane's element only switches it on (again) and gives
// its zoom, so no element ever switches a pane off.
void Reader::read_preview(const XmlElement& preview) {
  const XmlElement* video = preview.find_child(L"video");
  // Either pointer may be null, when the video element or the pane itself is absent; the zoom of
  // that pane then keeps its default.
  const XmlElement* input = video ? video->find_child(L"input") : nullptr;
  const XmlElement* output = video ? video->find_child(L"output") : nullptr;
  if (input) {
    p_.m_bPreviewInput = true;
    p_.m_iInputZoom = integer(input->child_text(L"zoom"), L"preview/video/input/zoom");
  }
  if (output) {
    p_.m_bPreviewOutput = true;
    p_.m_iOutputZoom = integer(output->child_text(L"zoom"), L"preview/video/output/zoom");
  }
  if (preview.find_child(L"audio")) p_.m_bPreviewAudio = true;
}

// Runs after everything has been read, since the checks look at values from several elements. Each
// group runs only when its part is switched on, and the frame size check is the only one whose
// result can end the read.
HRESULT Reader::run_checks() {
  if (p_.m_bVideo || p_.m_bAudio) p_.ValidateDevices();
  if (p_.m_bVideo) {
    if (!p_.ValidateFrameSize()) return fail(kNoFrameSizes);
    p_.ValidateFrameRate();
    // Skipped for VP6, to which H.264 levels do not apply.
    if (p_.m_iVideoFormat == 1) p_.ValidateH264Level();
    p_.ValidateVideoBitRate();
  }
  if (p_.m_bDeinterlace) p_.ValidateDeinterlace();
  if (p_.m_bAudio) {
    p_.ValidateAudioChannels();
    p_.ValidateSampleRate();
    p_.ValidateAudioBitRate();
  }
  return S_OK;
}

// Resets the profile before parsing, so even a refused document leaves it at its defaults. An
// early return, for example from the encode element, means that later elements are not read and no
// checks are run.
HRESULT Reader::run(std::wistream& in) {
  p_.Reset();
  XmlDocument doc;
  read_xml_document(in, doc);
  const XmlElement& root = doc.root();
  // Tested ahead of the parse error, so a file of another kind is called no profile even if its
  // XML is also broken.
  if (root.name() != L"vantrel_profile") return fail(kNotAProfile);
  if (doc.has_error()) return fail(kNotWellFormed);

  if (const XmlElement* preset = root.find_child(L"preset")) {
    p_.m_strName = preset->child_text(L"name");
    p_.m_strDescription = preset->child_text(L"description");
  }
  if (const XmlElement* capture = root.find_child(L"capture")) read_capture(*capture);
  if (const XmlElement* process = root.find_child(L"process"))
    if (const XmlElement* video = process->find_child(L"video")) read_process(*video);
  if (const XmlElement* encode = root.find_child(L"encode"))
    if (HRESULT hr = read_encode(*encode); FAILED(hr)) return hr;
  if (HRESULT hr = read_restart(root.find_child(L"restartinterval")); FAILED(hr)) return hr;
  read_reconnect(root.find_child(L"reconnectinterval"));
  if (const XmlElement* output = root.find_child(L"output")) read_output(*output);
  if (const XmlElement* metadata = root.find_child(L"metadata")) read_metadata(*metadata);
  if (const XmlElement* preview = root.find_child(L"preview")) read_preview(*preview);
  // A log directory set before the read wins, and then the level in the file is ignored as well.
  if (const XmlElement* log = root.find_child(L"log"); log && p_.m_strLogDirectory.empty()) {
    p_.m_iLogLevel = signed_integer(log->child_text(L"level"), L"log/level");
    p_.m_strLogDirectory = log->child_text(L"directory");
  }
  return run_checks();
}

}  // namespace

// On failure `error` holds the message and the profile may be partly filled.
HRESULT EncodingProfile::Read(std::wistream& in, std::wstring& error) { return Reader(*this, error).run(in); }

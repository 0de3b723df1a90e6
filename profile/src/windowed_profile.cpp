// The windowed front end's profile reader and writer.
#include "profile/windowed_profile.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "profile/encoding_profile.h"
#include "profile/options.h"
#include "profile/system.h"
#include "profile/values.h"
#include "profile/xml.h"

using namespace vtl;

namespace {

constexpr wchar_t kReconnectInvalid[] =
    L"Invalid Reconnect Interval: Reconnection will not be attempted in case of network loss.";
constexpr wchar_t kMaxBufferInvalid[] =
    L"AutoAdjust: Invalid MaxBufferSize value specified in profile. MaxBufferSize value changed to default 1 Second.";

// Copies the table into owned strings so that FindListText and ListTextAt can work on one list
// type whatever the table's size.
template <size_t N>
std::vector<std::wstring> names(const std::array<const wchar_t*, N>& table) {
  return std::vector<std::wstring>(table.begin(), table.end());
}
std::vector<std::wstring> numbers(std::initializer_list<int> values) {
  std::vector<std::wstring> out;
  for (int v : values) out.push_back(std::to_wstring(v));
  return out;
}

// The list is built on the first call and then lives until the program ends, so callers may keep
// the returned reference. The other list getters work the same way.
const std::vector<std::wstring>& KeyframeNames() {
  static const auto v = names(kKeyframeIntervalNames);
  return v;
}
const std::vector<std::wstring>& QualityNames() {
  static const auto v = names(kQualityNames);
  return v;
}
const std::vector<std::wstring>& NoiseNames() {
  static const auto v = names(kNoiseReductionNames);
  return v;
}
const std::vector<std::wstring>& WindowNames() {
  static const auto v = names(kDatarateWindowNames);
  return v;
}
const std::vector<std::wstring>& CpuNames() {
  static const auto v = names(kCpuUsageNames);
  return v;
}
const std::vector<std::wstring>& RowNames() {
  static const auto v = names(kTimecodeRowNames);
  return v;
}
const std::vector<std::wstring>& ColumnNames() {
  static const auto v = names(kTimecodeColumnNames);
  return v;
}

// The key as the editor orders and compares it: ASCII letters upper-cased, nothing else changed.
std::wstring upper_ascii(std::wstring key) {
  for (wchar_t& c : key)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return key;
}

// Takes the magnitude in 64 bits because negating the smallest 32-bit value would overflow. For
// example, -2147483648 becomes 2147483648 and is then capped at 2147483647, while -75 simply
// becomes 75.
int32_t absolute(const std::wstring& text) {
  const int64_t v = text_to_int(text).value;
  return static_cast<int32_t>(std::min<int64_t>(v < 0 ? -v : v, INT32_MAX));
}
int32_t signed_value(const std::wstring& text) { return text_to_int(text).value; }

// A found position replaces the index; an unknown text leaves it.
void lookup(const std::vector<std::wstring>& list, const std::wstring& text, int32_t& index) {
  if (text.empty()) return;
  const int32_t found = FindListText(list, text);
  if (found >= 0) index = found;
}

// Copies a parsed document into a WindowedProfile section by section. It holds references to the
// profile and the warning text, so both must outlive it, and it relies on the caller having set
// the defaults first: most readers skip empty texts and leave the field as it was.
class Reader {
 public:
  Reader(WindowedProfile& p, std::wstring& warnings) : p_(p), warnings_(warnings) {}
  void run(const XmlElement& root);
  size_t config_warnings_at() const { return config_warnings_at_; }

 private:
  void capture(const XmlElement& capture);
  void process(const XmlElement& video);
  void encode(const XmlElement& encode);
  void restart(const XmlElement& restart);
  void reconnect(const XmlElement* reconnect);
  void output(const XmlElement& output);
  void metadata(const XmlElement& metadata);
  void preview(const XmlElement& preview);

  WindowedProfile& p_;
  std::wstring& warnings_;
  // Stays npos when the document has no encode element, which lets the caller tell "no such
  // section" from a position of 0.
  size_t config_warnings_at_ = std::wstring::npos;
};

// The presence of a video, audio or timecode element is what turns its switch on; the children
// then refine the defaults. Most children are tested for empty text first, so a blank element does
// not wipe out a default.
void Reader::capture(const XmlElement& capture) {
  if (const XmlElement* video = capture.find_child(L"video")) {
    p_.video = true;
    p_.video_device = device_from_profile_text(video->child_text(L"device"), true);
    if (std::wstring t = video->child_text(L"frame_rate"); !t.empty()) p_.frame_rate = t;
    if (const XmlElement* size = video->find_child(L"size")) {
      const std::wstring w = size->child_text(L"width"), h = size->child_text(L"height");
      // Both dimensions are needed, otherwise the default size stays whole rather than being half
      // replaced. Widths and heights lose their sign here: "-320" and "240" give "320x240".
      if (!w.empty() && !h.empty()) p_.video_size = std::to_wstring(absolute(w)) + L"x" + std::to_wstring(absolute(h));
    }
    p_.crossbar_video = absolute(video->child_text(L"crossbar_input"));
  }
  if (const XmlElement* audio = capture.find_child(L"audio")) {
    p_.audio = true;
    p_.audio_device = device_from_profile_text(audio->child_text(L"device"), false);
    if (std::wstring t = audio->child_text(L"sample_rate"); !t.empty()) p_.sample_rate = t;
    // Turns the text into a list position: "1" gives 0, "PS" gives 2 and any other non-empty text,
    // such as "2", gives 1. The comparison is case-sensitive, so "ps" also gives 1.
    // WriteProfileXml holds the reverse mapping and must change with it.
    if (std::wstring t = audio->child_text(L"channels"); !t.empty()) p_.channels = t == L"1" ? 0 : t == L"PS" ? 2 : 1;
    if (std::wstring t = audio->child_text(L"input_volume"); !t.empty()) p_.input_volume = absolute(t);
    if (std::wstring t = audio->child_text(L"crossbar_input"); !t.empty()) p_.crossbar_audio = absolute(t);
  }
  if (const XmlElement* tc = capture.find_child(L"timecode")) {
    p_.timecode = true;
    if (std::wstring t = tc->child_text(L"burn"); !t.empty()) p_.timecode_burn = signed_value(t);
    if (std::wstring t = tc->child_text(L"vertical_line_no"); !t.empty()) p_.timecode_line = signed_value(t);
    if (std::wstring t = tc->child_text(L"frame_rate"); !t.empty()) p_.timecode_frame_rate = signed_value(t);
    // Row and column are stored as list positions but written as names, so they go through lookup;
    // an unrecognised name keeps the current position.
    lookup(RowNames(), tc->child_text(L"row"), p_.timecode_row);
    lookup(ColumnNames(), tc->child_text(L"column"), p_.timecode_column);
  }
}

// Crop and resize are switched on by their elements, even if these have no children; the sizes
// then stay at the defaults of 0.
void Reader::process(const XmlElement& video) {
  if (const XmlElement* crop = video.find_child(L"crop")) {
    p_.crop = true;
    if (std::wstring t = crop->child_text(L"left"); !t.empty()) p_.crop_left = absolute(t);
    if (std::wstring t = crop->child_text(L"top"); !t.empty()) p_.crop_top = absolute(t);
    if (std::wstring t = crop->child_text(L"right"); !t.empty()) p_.crop_right = absolute(t);
    if (std::wstring t = crop->child_text(L"bottom"); !t.empty()) p_.crop_bottom = absolute(t);
  }
  if (const XmlElement* size = video.find_child(L"size")) {
    p_.resize = true;
    if (std::wstring t = size->child_text(L"preserve_aspect"); !t.empty()) p_.keep_aspect = absolute(t);
    // The sign is dropped before the cap is applied, so "-2500" becomes 2500 and then 2000.
    // Capping first would let a large negative number through.
    if (std::wstring t = size->child_text(L"width"); !t.empty()) p_.resize_width = std::min(absolute(t), 2000);
    if (std::wstring t = size->child_text(L"height"); !t.empty()) p_.resize_height = std::min(absolute(t), 2000);
  }
  // Assigned from the element's presence alone; its text is not looked at, which is why the writer
  // can emit it empty.
  p_.deinterlace = video.find_child(L"deinterlace") != nullptr;
}

void Reader::encode(const XmlElement& encode) {
  if (const XmlElement* video = encode.find_child(L"video")) {
    p_.video = true;
    if (std::wstring t = video->child_text(L"datarate"); !t.empty()) p_.video_bitrate = t;
    // The page takes the text as written; only "H.264" opens the H.264 options' lists.
    if (std::wstring t = video->child_text(L"format"); !t.empty()) p_.video_codec = t;
    // The format must be read before this block, since the codec text decides which children are
    // looked up. If the profile gives no format, the default codec set by SetWindowedDefaults
    // decides.
    if (const XmlElement* adv = video->find_child(L"advanced")) {
      if (equals_ignore_ascii_case(p_.video_codec, L"H.264")) {
        lookup(H264ProfileNames(), adv->child_text(L"profile"), p_.h264_profile);
        lookup(H264LevelNames(), adv->child_text(L"level"), p_.h264_level);
      } else {
        lookup(KeyframeNames(), adv->child_text(L"keyframe_frequency"), p_.vp6_keyframe);
        lookup(QualityNames(), adv->child_text(L"quality"), p_.vp6_quality);
        lookup(NoiseNames(), adv->child_text(L"noise_reduction"), p_.vp6_noise_reduction);
        lookup(WindowNames(), adv->child_text(L"datarate_window"), p_.vp6_datarate_window);
        lookup(CpuNames(), adv->child_text(L"cpu_usage"), p_.vp6_cpu_usage);
      }
    }
    if (const XmlElement* aa = video->find_child(L"autoadjust")) {
      // The dropframe element acts as a flag: its presence turns auto-adjust on, and without it
      // the buffer size is checked but not stored.
      bool drop = aa->find_child(L"dropframe") != nullptr;
      int32_t size = 0;
      if (const XmlElement* max = aa->find_child(L"maxbuffersize")) {
        size = signed_value(max->text());
        // The accepted range matches the list in AutoAdjustBufferSizeNames, 1 to 5. A value of 7
        // or 0 is replaced by 1, and 5 is kept.
        if (size < 1 || size > 5) {
          size = 1;
          // Only a setting that is used is worth a warning: without "dropframe" nothing is read.
          if (drop) warnings_ += kMaxBufferInvalid;
        }
      }
      if (drop) {
        p_.autoadjust_drop_frame = true;
        p_.autoadjust_max_buffer = size;
      }
      p_.auto_adjust = drop;
    }
  }
  if (const XmlElement* audio = encode.find_child(L"audio")) {
    p_.audio = true;
    if (std::wstring t = audio->child_text(L"format"); !t.empty()) p_.audio_format = t;
    if (std::wstring t = audio->child_text(L"datarate"); !t.empty()) p_.audio_bitrate = t;
  }
}

// Restart is on as soon as one of the three texts is filled in. An element with three blank
// children means off, which is how WriteProfileXml records a disabled restart.
void Reader::restart(const XmlElement& restart) {
  const std::wstring d = restart.child_text(L"days"), h = restart.child_text(L"hours"),
                     m = restart.child_text(L"minutes");
  if (d.empty() && h.empty() && m.empty()) {
    p_.restart = false;
    return;
  }
  p_.restart = true;
  p_.restart_days = signed_value(d);
  p_.restart_hours = signed_value(h);
  p_.restart_minutes = signed_value(m);
}

// Takes a pointer because run calls it even when the element is absent, so that the switch is
// decided here in either case. As with restart, blank children mean off.
void Reader::reconnect(const XmlElement* reconnect) {
  p_.reconnect = false;
  if (!reconnect) return;
  const std::wstring attempts = reconnect->child_text(L"attempts"), interval = reconnect->child_text(L"interval");
  if (attempts.empty() && interval.empty()) return;
  p_.reconnect = true;
  bool invalid = false;
  // An empty text yields the given fallback and is not an error. Otherwise the text may hold just
  // digits, '-' and '.', must fit the range and must be above zero: "5x" fails on its characters
  // and "-3" on its value. Both produce 0 and set the shared flag.
  auto value = [&](const std::wstring& t, int32_t when_empty) {
    if (t.empty()) return when_empty;
    const bool chars_ok = t.find_first_not_of(L"-0.123456789") == std::wstring::npos;
    const IntText v = text_to_int(t);
    if (!chars_ok || v.out_of_range || v.value <= 0) {
      invalid = true;
      return 0;
    }
    return v.value;
  };
  // -1 stands for a blank attempts text, and WriteProfileXml turns it back into a blank. A blank
  // interval becomes 5.
  p_.reconnect_attempts = value(attempts, -1);
  p_.reconnect_interval = value(interval, 5);
  // The flag is shared by both values, so two bad texts still add a single warning.
  if (invalid) warnings_ += kReconnectInvalid;
}

// Unlike the capture settings, these texts are assigned without an emptiness test, so an rtmp
// element replaces the default URL and stream name even when its children are blank.
void Reader::output(const XmlElement& output) {
  if (const XmlElement* rtmp = output.find_child(L"rtmp")) {
    p_.stream_to_server = true;
    p_.server_url = rtmp->child_text(L"url");
    p_.backup_url = rtmp->child_text(L"backup_url");
    p_.stream_name = rtmp->child_text(L"stream");
  }
  if (const XmlElement* file = output.find_child(L"file")) {
    p_.save_to_file = true;
    p_.output_file = file->child_text(L"path");
  }
}

// Collects entries sorted by upper-cased key. The two vectors run in parallel: taken[i] is the
// upper-cased key of items[i], so each accepted entry must be inserted at the same position in
// both. For example, keys "b", "A", "a" give items "A", "b", and the last is rejected as a
// duplicate of "A".
void Reader::metadata(const XmlElement& metadata) {
  std::vector<std::pair<std::wstring, std::wstring>> items;
  std::vector<std::wstring> taken;  // upper-cased keys, kept sorted
  std::wstring rejected;
  for (const XmlElement* child = metadata.first_child(); child; child = child->next_sibling()) {
    const XmlElement& entry = *child;
    if (entry.name() != L"entry") continue;
    const std::wstring key = entry.child_text(L"key"), value = entry.child_text(L"value");
    const std::wstring upper = upper_ascii(key);
    // With the keys sorted, lower_bound gives both the place where the key would go and, if the
    // element there is equal, proof of a duplicate. The first entry with a key wins.
    auto at = std::lower_bound(taken.begin(), taken.end(), upper);
    if (key.empty() || is_reserved_metadata_key(key) || (at != taken.end() && *at == upper)) {
      if (!rejected.empty()) rejected += L", ";
      rejected += L" \"" + key + L"\"";
      continue;
    }
    // The offset has to be taken before the insert, which invalidates the iterator; it then also
    // serves to place the item in the second vector.
    const auto pos = at - taken.begin();
    taken.insert(at, upper);
    items.insert(items.begin() + pos, {key, value});
  }
  if (!rejected.empty())
    warnings_ += L"Invalid metadata item/items " + rejected +
                 L" given in profile. The metadata item/items is/are either blank or duplicate or standard metadata "
                 L"item. Ignoring these metadata items.";
  // Replaces the whole list, so entries from an earlier profile do not mix with these.
  p_.metadata = std::move(items);
}

// Each pane is enabled by its own element, and the audio preview by the mere presence of an audio
// child. Zoom is read without an emptiness test, so the default of 100 is not kept for a blank
// one.
void Reader::preview(const XmlElement& preview) {
  if (const XmlElement* video = preview.find_child(L"video")) {
    if (const XmlElement* input = video->find_child(L"input")) {
      p_.preview_input = true;
      p_.input_zoom = absolute(input->child_text(L"zoom"));
    }
    if (const XmlElement* output = video->find_child(L"output")) {
      p_.preview_output = true;
      p_.output_zoom = absolute(output->child_text(L"zoom"));
    }
  }
  if (preview.find_child(L"audio")) p_.preview_audio = true;
}

// The order matters for the warnings: encode must run before the position is recorded, and
// reconnect and metadata after it. Capture and encode may each switch video or audio on, and
// neither switches it off.
void Reader::run(const XmlElement& root) {
  if (const XmlElement* preset = root.find_child(L"preset")) {
    p_.preset_name = preset->child_text(L"name");
    p_.preset_description = preset->child_text(L"description");
  }
  if (const XmlElement* c = root.find_child(L"capture")) capture(*c);
  if (const XmlElement* pr = root.find_child(L"process"))
    if (const XmlElement* video = pr->find_child(L"video")) process(*video);
  if (const XmlElement* e = root.find_child(L"encode")) {
    encode(*e);
    // Marks where the warnings from the encode section end. Text before this offset includes
    // anything the caller's string already held; text from it onwards comes from the reconnect and
    // metadata sections.
    config_warnings_at_ = warnings_.size();
  }
  if (const XmlElement* r = root.find_child(L"restartinterval")) restart(*r);
  reconnect(root.find_child(L"reconnectinterval"));
  if (const XmlElement* o = root.find_child(L"output")) output(*o);
  if (const XmlElement* m = root.find_child(L"metadata")) metadata(*m);
  if (const XmlElement* pv = root.find_child(L"preview")) preview(*pv);
  if (const XmlElement* log = root.find_child(L"log")) {
    // Any level above zero turns logging on, so the 100 written by WriteProfileXml reads back as
    // on.
    p_.save_log = signed_value(log->child_text(L"level")) > 0;
    if (std::wstring dir = log->child_text(L"directory"); !dir.empty()) p_.log_folder = dir;
  }
}

std::wstring dec(int32_t v) { return std::to_wstring(v); }
// Normalises a check box state, so any non-zero value is written as "1".
std::wstring check_state(int32_t v) { return v ? L"1" : L"0"; }

}  // namespace

// The flag sets the main switches together: video, audio, both outputs, the preview panes and the
// log. ReadProfileXml passes false, so that a section missing from the document stays off. Not
// every field is assigned here; the VP6 and H.264 list positions and the restart settings, for
// instance, keep what they held.
void SetWindowedDefaults(WindowedProfile& p, bool on, const std::wstring& default_log_folder) {
  p.preset_name.clear();
  p.preset_description.clear();
  p.video_device.clear();
  p.video_size = L"320x240";
  p.frame_rate = L"15.00";
  p.video_codec = L"VP6";
  p.video_bitrate = L"200";
  p.audio_device.clear();
  p.sample_rate = L"22050";
  // A list position, not a channel count: 0 is written to a profile as "1".
  p.channels = 0;
  p.input_volume = 75;
  p.audio_format = L"Mp3";
  p.audio_bitrate = L"48";
  p.server_url = kDefaultServerUrl;
  p.backup_url.clear();
  p.stream_name = L"livestream";
  p.output_file = L"sample.zkt";
  p.crop = false;
  p.crop_left = p.crop_top = p.crop_right = p.crop_bottom = 0;
  p.resize = false;
  p.resize_width = p.resize_height = 0;
  p.deinterlace = false;
  // A profile leaves out the timecode and auto-adjust sections of switches that are off, so a
  // read must start from off for what it writes to read back the same.
  p.timecode = false;
  p.timecode_burn = 0;
  p.auto_adjust = false;
  p.autoadjust_drop_frame = false;
  p.autoadjust_max_buffer = 0;
  p.keep_aspect = on ? 1 : 0;
  p.video = p.audio = p.stream_to_server = p.save_to_file = on;
  p.preview_input = p.preview_output = p.preview_audio = on;
  p.input_zoom = p.output_zoom = 100;
  p.save_log = on;
  p.log_folder = default_log_folder;
  p.metadata.clear();
  p.crossbar_video = p.crossbar_audio = 0;
  p.reconnect = false;
}

bool IsVp6FormatText(const std::wstring& text) { return equals_ignore_ascii_case(text, L"VP6"); }

// Any text other than "VP6" in some letter case, the empty text included, maps to "H.264", so the
// result is one of just two strings.
std::wstring CodecListText(const std::wstring& format_text) { return IsVp6FormatText(format_text) ? L"VP6" : L"H.264"; }

const std::vector<std::wstring>& H264ProfileNames() {
  static const std::vector<std::wstring> v = {L"Baseline", L"Main"};
  return v;
}
const std::vector<std::wstring>& H264LevelNames() {
  static const auto v = names(kH264LevelNames);
  return v;
}
const std::vector<std::wstring>& TimecodeLineNames() {
  static const auto v = numbers({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22});
  return v;
}
const std::vector<std::wstring>& TimecodeFrameRateNames() {
  static const auto v = numbers({15, 24, 25, 29, 30});
  return v;
}
const std::vector<std::wstring>& AutoAdjustBufferSizeNames() {
  static const auto v = numbers({1, 2, 3, 4, 5});
  return v;
}

// Returns the position of the first match, ignoring ASCII case, or -1. Callers must test for -1
// before storing the result, as lookup does.
int32_t FindListText(const std::vector<std::wstring>& list, const std::wstring& text) {
  for (size_t i = 0; i < list.size(); ++i)
    if (equals_ignore_ascii_case(list[i], text)) return static_cast<int32_t>(i);
  return -1;
}

// Returns an empty string for -1 or any other position outside the list, so an index with nothing
// selected can be passed in directly.
std::wstring ListTextAt(const std::vector<std::wstring>& list, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)] : std::wstring();
}

// On failure, sets failure and returns E_FAIL with p, warnings and the config_warnings_at target
// untouched. On success, warnings are appended to the caller's text rather than replacing it, and
// p is overwritten in one step.
HRESULT ReadProfileXml(std::wistream& in, WindowedProfile& p, std::wstring& warnings, std::wstring& failure,
                       const std::wstring& default_log_folder, size_t* config_warnings_at) {
  XmlDocument doc;
  read_xml_document(in, doc);
  // The root name is tested before the error flag, so a damaged document whose root has another
  // name is reported as not being a windowed profile rather than as badly formed.
  if (doc.root().name() != L"vantrel_profile") {
    failure = kNotAWindowedProfile;
    return E_FAIL;
  }
  if (doc.has_error()) {
    failure = kNotWellFormedProfile;
    return E_FAIL;
  }
  // The document is accepted: from here on nothing fails, so the page takes the whole read.
  WindowedProfile read = p;
  // Works on a copy of p rather than a fresh object because the defaults do not cover every field.
  // Settings such as h264_level or timecode_line therefore carry over from the caller when the
  // document does not give them.
  SetWindowedDefaults(read, false, default_log_folder);
  Reader reader(read, warnings);
  reader.run(doc.root());
  // The pointer is optional. It receives npos when the document had no encode section.
  if (config_warnings_at) *config_warnings_at = reader.config_warnings_at();
  p = std::move(read);
  return S_OK;
}

// Builds the whole element tree in memory, finishing each element before it is appended to its
// parent, and writes it out at the end. Element names and the meaning of blank or absent elements
// must match what Reader expects. The return value is 0 on every path.
int WriteProfileXml(std::wostream& out, const WindowedProfile& p) {
  XmlElement root(L"vantrel_profile", L"");

  XmlElement preset(L"preset", L"");
  preset.add_child(L"name", p.preset_name);
  preset.add_child(L"description", p.preset_description);
  root.append_child(preset);

  XmlElement capture(L"capture", L"");
  if (p.video) {
    XmlElement video(L"video", L"");
    video.add_child(L"device", p.video_device);
    video.add_child(L"crossbar_input", dec(p.crossbar_video));
    video.add_child(L"frame_rate", p.frame_rate);
    // The blanks in the format match zero or more spaces, so "320x240" and "320 x 240" both give
    // 320 and 240. The zeros are what gets written for a part that cannot be parsed: "320" alone
    // gives 320 and 0.
    int w = 0, h = 0;
    std::swscanf(p.video_size.c_str(), L"%d x %d", &w, &h);
    XmlElement size(L"size", L"");
    size.add_child(L"width", dec(w));
    size.add_child(L"height", dec(h));
    video.append_child(size);
    capture.append_child(video);
  }
  if (p.audio) {
    XmlElement audio(L"audio", L"");
    audio.add_child(L"device", p.audio_device);
    audio.add_child(L"crossbar_input", dec(p.crossbar_audio));
    audio.add_child(L"sample_rate", p.sample_rate);
    // A position outside 0 to 2 has no text, so the element is left out and a later read keeps its
    // default.
    if (p.channels >= 0 && p.channels <= 2)
      audio.add_child(L"channels", p.channels == 0 ? L"1" : p.channels == 1 ? L"2" : L"PS");
    audio.add_child(L"input_volume", dec(p.input_volume));
    capture.append_child(audio);
  }
  if (p.timecode) {
    XmlElement tc(L"timecode", L"");
    tc.add_child(L"burn", check_state(p.timecode_burn));
    tc.add_child(L"vertical_line_no", dec(p.timecode_line));
    tc.add_child(L"frame_rate", dec(p.timecode_frame_rate));
    // An out-of-range position is written as an empty text, which lookup ignores on reading,
    // leaving the reader's current position alone.
    tc.add_child(L"row", ListTextAt(RowNames(), p.timecode_row));
    tc.add_child(L"column", ListTextAt(ColumnNames(), p.timecode_column));
    capture.append_child(tc);
  }
  root.append_child(capture);

  // The section is left out entirely when all three switches are off; the reader starts from off,
  // so nothing is lost.
  if (p.crop || p.resize || p.deinterlace) {
    XmlElement process(L"process", L"");
    XmlElement video(L"video", L"");
    if (p.crop) {
      XmlElement crop(L"crop", L"");
      crop.add_child(L"left", dec(p.crop_left));
      crop.add_child(L"top", dec(p.crop_top));
      crop.add_child(L"right", dec(p.crop_right));
      crop.add_child(L"bottom", dec(p.crop_bottom));
      video.append_child(crop);
    }
    if (p.resize) {
      XmlElement size(L"size", L"");
      size.add_child(L"preserve_aspect", check_state(p.keep_aspect));
      size.add_child(L"width", dec(p.resize_width));
      size.add_child(L"height", dec(p.resize_height));
      video.append_child(size);
    }
    if (p.deinterlace) video.add_child(L"deinterlace", L"");
    process.append_child(video);
    root.append_child(process);
  }

  XmlElement encode(L"encode", L"");
  if (p.video) {
    XmlElement video(L"video", L"");
    video.add_child(L"format", p.video_codec);
    video.add_child(L"datarate", p.video_bitrate);
    XmlElement adv(L"advanced", L"");
    // The same test as in Reader::encode. They have to agree, or the options would be written
    // under names the reader does not look for with that codec.
    if (equals_ignore_ascii_case(p.video_codec, L"H.264")) {
      adv.add_child(L"profile", ListTextAt(H264ProfileNames(), p.h264_profile));
      adv.add_child(L"level", ListTextAt(H264LevelNames(), p.h264_level));
    } else {
      adv.add_child(L"keyframe_frequency", ListTextAt(KeyframeNames(), p.vp6_keyframe));
      adv.add_child(L"quality", ListTextAt(QualityNames(), p.vp6_quality));
      adv.add_child(L"noise_reduction", ListTextAt(NoiseNames(), p.vp6_noise_reduction));
      adv.add_child(L"datarate_window", ListTextAt(WindowNames(), p.vp6_datarate_window));
      adv.add_child(L"cpu_usage", ListTextAt(CpuNames(), p.vp6_cpu_usage));
    }
    video.append_child(adv);
    if (p.autoadjust_enabled && p.autoadjust_drop_frame_only) {
      XmlElement aa(L"autoadjust", L"");
      aa.add_child(L"maxbuffersize", dec(p.autoadjust_max_buffer));
      aa.add_child(L"dropframe", L"");
      video.append_child(aa);
    }
    encode.append_child(video);
  }
  if (p.audio) {
    XmlElement audio(L"audio", L"");
    audio.add_child(L"format", p.audio_format);
    audio.add_child(L"datarate", p.audio_bitrate);
    encode.append_child(audio);
  }
  root.append_child(encode);

  // Written even when restart is off, with blank children. The defaults do not reset the restart
  // switch, so leaving the element out would let a read keep the caller's old state, whereas three
  // blanks turn it off.
  XmlElement restart(L"restartinterval", L"");
  restart.add_child(L"days", p.restart ? dec(p.restart_days) : L"");
  restart.add_child(L"hours", p.restart ? dec(p.restart_hours) : L"");
  restart.add_child(L"minutes", p.restart ? dec(p.restart_minutes) : L"");
  root.append_child(restart);

  XmlElement reconnect(L"reconnectinterval", L"");
  // Attempts of -1 are written blank, but the interval is still filled in, so the reader sees the
  // section as on. For example, -1 and 5 become "" and "5", which read back as -1 and 5.
  reconnect.add_child(L"attempts", p.reconnect && p.reconnect_attempts != -1 ? dec(p.reconnect_attempts) : L"");
  reconnect.add_child(L"interval", p.reconnect ? dec(p.reconnect_interval) : L"");
  root.append_child(reconnect);

  XmlElement output(L"output", L"");
  if (p.stream_to_server) {
    XmlElement rtmp(L"rtmp", L"");
    rtmp.add_child(L"url", p.server_url);
    rtmp.add_child(L"backup_url", p.backup_url);
    rtmp.add_child(L"stream", p.stream_name);
    output.append_child(rtmp);
  }
  if (p.save_to_file) {
    XmlElement file(L"file", L"");
    file.add_child(L"path", p.output_file);
    output.append_child(file);
  }
  root.append_child(output);

  XmlElement metadata(L"metadata", L"");
  // Entries go out in the order the profile holds them; a later read sorts them again by
  // upper-cased key.
  for (const auto& [key, value] : p.metadata) {
    XmlElement entry(L"entry", L"");
    entry.add_child(L"key", key);
    entry.add_child(L"value", value);
    metadata.append_child(entry);
  }
  root.append_child(metadata);

  // Only when a pane is on, as the console program's writer does.
  {
    XmlElement preview(L"preview", L"");
    if (p.preview_input || p.preview_output) {
      XmlElement video(L"video", L"");
      if (p.preview_input) {
        XmlElement input(L"input", L"");
        input.add_child(L"zoom", dec(p.input_zoom) + L"%");
        video.append_child(input);
      }
      if (p.preview_output) {
        XmlElement out_pane(L"output", L"");
        out_pane.add_child(L"zoom", dec(p.output_zoom) + L"%");
        video.append_child(out_pane);
      }
      preview.append_child(video);
    }
    if (p.preview_audio) preview.add_child(L"audio", L"");
    if (p.preview_input || p.preview_output || p.preview_audio) root.append_child(preview);
  }

  // With logging off there is no log element, and the reader's default of off applies.
  if (p.save_log) {
    XmlElement log(L"log", L"");
    log.add_child(L"level", L"100");
    // Leaving out an empty folder lets the reader keep the default log folder passed to it.
    if (!p.log_folder.empty()) log.add_child(L"directory", p.log_folder);
    root.append_child(log);
  }

  XmlDocument doc;
  // The root is moved into the document, so it must be complete by now and must not be used
  // afterwards.
  doc.set_root(std::move(root));
  write_xml_document(out, doc);
  return 0;
}

/*
 * Builds the list of named stream properties and delivers it either to the multiplexer's metadata
 * interface or as an AMF0 body for a server. Both routes go through CollectMetadataItems, which
 * makes the standard items, charges their encoded size against the body limit, and then admits the
 * profile's custom items as far as room remains. The receiver decides which standard items exist
 * and how much room is held back. Settings, date and log come in as arguments, so calls share no
 * state.
 */
#include "engine/stream_metadata.h"

#include <cmath>
#include <cstdio>

#include "engine/amf0.h"
#include "win/text.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {
namespace {

constexpr char kOnMetaData[] = "onMetaData";
// Preset name, device names and creation date pass a conversion buffer of this many bytes.
constexpr size_t kShortTextBytes = 255;

// UTF-8 cut to at most kShortTextBytes bytes, never inside a character.
std::string ShortText(const std::wstring& text) {
  // The conversion comes first because the limit counts UTF-8 bytes, not wide characters: 200
  // two-byte letters make 400 bytes and are cut to 254, since a 255th byte would split a letter.
  std::string s = vtl::win::ToUtf8(text);
  s.resize(vtl::win::Utf8Prefix(s, kShortTextBytes).size());
  return s;
}

MetadataItem Text(std::string name, std::string text) { return {std::move(name), false, 0, std::move(text)}; }
MetadataItem Number(std::string name, double value) { return {std::move(name), true, value, {}}; }

// Has to agree with what BuildOnMetaDataBody writes for an item, because CollectMetadataItems
// relies on this sum to keep the body inside its limit.
size_t EncodedSize(const MetadataItem& item) {
  return Amf0Writer::NameSize(item.name.size()) +
         (item.is_number ? Amf0Writer::kNumberSize : Amf0Writer::StringSize(item.text.size()));
}

// Bytes around the items: the "onMetaData" string, the object marker and the end marker.
constexpr size_t kBodyFrame = 1 + 2 + sizeof(kOnMetaData) - 1 + 1 + 3;
// Room kept in the multiplexer's object for the properties it adds itself.
constexpr size_t kMultiplexerOwnProperties = 64 * 1024;

std::vector<MetadataItem> StandardItems(const MetadataSettings& s, MetadataUse use, const std::string& date) {
  const bool server = use == MetadataUse::kServer;
  std::vector<MetadataItem> items;
  items.push_back(Text("presetname", ShortText(s.preset_name)));
  if (server) items.push_back(Text("creationdate", date.substr(0, kShortTextBytes)));
  if (s.video_encoded) {
    // Any video_codec other than 1 takes the second branch: id 4 plus a key-frame item, and no AVC
    // items.
    const bool h264 = s.video_codec == 1;
    items.push_back(Text("videodevice", ShortText(s.video_device_name)));
    if (server) {
      items.push_back(Number("framerate", s.actual_frame_rate));
      items.push_back(Number("width", s.encoded_width));
      items.push_back(Number("height", s.encoded_height));
    }
    items.push_back(Number("videocodecid", h264 ? 7 : 4));
    items.push_back(Number("videodatarate", s.video_datarate));
    // The setting is one less than the reported value, so 0 is written as 1.
    if (!h264) items.push_back(Number("videokeyframe_frequency", s.vp6_keyframe + 1));
    if (h264 && server) {
      items.push_back(Number("avclevel", AvcLevelNumber(s.h264_level)));
      items.push_back(Number("avcprofile", s.h264_profile));
    }
  }
  if (s.audio_encoded) {
    items.push_back(Text("audiodevice", ShortText(s.audio_device_name)));
    items.push_back(Number("audiosamplerate", s.audio_samplerate));
    items.push_back(Number("audiochannels", s.audio_channels == 1 ? 1 : 2));
    items.push_back(Number("audioinputvolume", s.audio_input_volume));
    static constexpr int kCodecIds[] = {2, 6, 10, 10};
    // The range test guards the table index. Codecs 2 and 3 share id 10; a codec outside 0 to 3
    // gets no audiocodecid, while the other audio items stay.
    if (s.audio_codec >= 0 && s.audio_codec < 4) items.push_back(Number("audiocodecid", kCodecIds[s.audio_codec]));
    items.push_back(Number("audiodatarate", s.audio_datarate));
  }
  return items;
}

std::wstring ShownKey(const std::string& key) {
  constexpr size_t kShownKey = 64;
  std::wstring shown = vtl::win::FromUtf8(key.substr(0, kShownKey));
  if (key.size() > kShownKey) shown += L"...";
  return shown;
}

// The custom items left out: the first by name, the others (however many) in one line.
struct Dropped {
  std::string first, last;
  size_t first_bytes = 0, count = 0, more_bytes = 0;
  // Drops of 10, 20 and 30 bytes leave first_bytes 10, more_bytes 50 and count 3, so Log writes
  // two lines and the second speaks of 2 more items.
  void Add(const std::string& key, size_t bytes) {
    if (count++ == 0) {
      first = key;
      first_bytes = bytes;
    } else {
      last = key;
      more_bytes += bytes;
    }
  }
  void Log(LogSink* log) const {
    if (!log || count == 0) return;
    vtl::win::WriteTo(log, vtl::win::LogLevel::kInfo,
                      L"Custom metadata item \"" + ShownKey(first) + L"\" dropped: " + std::to_wstring(first_bytes) +
                          L" bytes do not fit in the metadata object.");
    if (count > 1)
      vtl::win::WriteTo(log, vtl::win::LogLevel::kInfo,
                        std::to_wstring(count - 1) + L" more custom metadata item(s) dropped, the last \"" +
                            ShownKey(last) + L"\": " + std::to_wstring(more_bytes) +
                            L" bytes do not fit in the metadata object.");
  }
};

}  // namespace

// Turns a level such as 4.0 into 40. The product is rounded because a float may land just below
// the whole number, where plain truncation would lose one; an exact half goes down, so 2.25 gives
// 22. A result of 16 is replaced by 11.
int AvcLevelNumber(float level) {
  const float x = level * 10.0f;
  const float whole = std::floor(x);
  const int n = static_cast<int>(x - whole > 0.5f ? whole + 1.0f : whole);
  return n == 16 ? 11 : n;
}

// Gives local time with English names whatever the locale, and ends the text with a newline. A
// time that cannot be converted gives an empty string.
std::string CreationDateText(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  if (!localtime_r(&when, &t)) return {};
  char text[64];
  std::snprintf(text, sizeof(text), "%s %s %02d %02d:%02d:%02d %d\n", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

std::vector<MetadataItem> CollectMetadataItems(const MetadataSettings& settings, MetadataUse use,
                                               const std::string& creation_date, LogSink* log) {
  // Standard items are counted before any custom one is admitted, so custom items cannot crowd
  // them out.
  std::vector<MetadataItem> standard = StandardItems(settings, use, creation_date);
  // The multiplexer adds properties of its own (duration, time stamps, sizes, creation date,
  // version, cue points) to the object it writes into the file's first tag.
  size_t used = kBodyFrame + (use == MetadataUse::kMultiplexer ? kMultiplexerOwnProperties : 0);
  for (const MetadataItem& item : standard) used += EncodedSize(item);

  std::vector<MetadataItem> items;
  Dropped dropped;
  for (const auto& [key, value] : settings.custom) {
    MetadataItem item = Text(vtl::win::ToUtf8(key), vtl::win::ToUtf8(value));
    const size_t bytes = EncodedSize(item);
    // A property name carries a 16-bit length; the whole body a 24-bit one.
    if (item.name.size() >= 65536 || bytes > kMaxMetadataBodySize - used) {
      dropped.Add(item.name, bytes);
      // The loop goes on after a drop, so a smaller item later in the order can still fit.
      continue;
    }
    used += bytes;
    items.push_back(std::move(item));
  }
  dropped.Log(log);
  // Custom items come first in the result although the standard ones were counted first. Names are
  // not compared, so a custom "width" stays in the list ahead of the standard one.
  items.insert(items.end(), std::make_move_iterator(standard.begin()), std::make_move_iterator(standard.end()));
  return items;
}

void SetMuxMetadata(IUnknown* mux_pin, const MetadataSettings& settings, LogSink* log) {
  if (!mux_pin) return;
  ComPtr<IZktCustomMetaData> meta;
  // A pin without this interface is left alone, and then no dropped items are logged either.
  if (FAILED(mux_pin->QueryInterface(IID_IZktCustomMetaData, meta.put_void())) || !meta) return;
  for (const MetadataItem& item : CollectMetadataItems(settings, MetadataUse::kMultiplexer, {}, log)) {
    if (item.is_number)
      meta->SetNumber(item.name.c_str(), item.number);
    else
      meta->SetString(item.name.c_str(), item.text.c_str());
  }
}

std::vector<uint8_t> BuildOnMetaDataBody(const MetadataSettings& settings, const std::string& creation_date,
                                         LogSink* log) {
  // The writer gets the same limit that CollectMetadataItems counted against, with kBodyFrame
  // covering the 17 bytes written around the items.
  Amf0Writer w(kMaxMetadataBodySize);
  w.amf0_write_string(kOnMetaData);
  w.amf0_write_object_start();
  for (const MetadataItem& item : CollectMetadataItems(settings, MetadataUse::kServer, creation_date, log)) {
    w.amf0_write_name(item.name.data(), item.name.size());
    if (item.is_number)
      w.amf0_write_number(item.number);
    else
      w.amf0_write_string(item.text);
  }
  w.amf0_write_object_end();
  return w.take();
}

}  // namespace vtl::engine

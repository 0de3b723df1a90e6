// The stream metadata object: the items, their order and conditions, the "@setDataFrame" body
// and the hand-over to the multiplexer.
#include "engine/stream_metadata.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/amf0.h"
#include "engine/video_size.h"
#include "metadata_session.h"
#include "recording_log.h"
#include "rtmp/amf.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {
namespace {

using testing::RecordingLog;
using testing::Session;

// Keeps the names in item order and drops the values, so one comparison checks both which items
// are present and how they are ordered.
std::vector<std::string> Names(const std::vector<MetadataItem>& items) {
  std::vector<std::string> n;
  for (const MetadataItem& i : items) n.push_back(i.name);
  return n;
}

// The body as another decoder reads it: the name and the object's properties in order.
struct Body {
  std::string name;
  // Property names in the order they were read, repeats included; the order checks need this
  // because the map below sorts its keys.
  std::vector<std::string> keys;
  // One value per name: when a name repeats, the later value replaces the earlier one.
  std::map<std::string, vtl::rtmp::AmfValue> values;
};

// Decodes exactly two values, a string and then an object, and expects no bytes to remain, so
// trailing data in a body fails whichever test called this.
Body Read(const std::vector<uint8_t>& bytes) {
  vtl::rtmp::AmfCodec codec;
  codec.InitRead(bytes.data(), bytes.size());
  vtl::rtmp::AmfValue name, object;
  EXPECT_EQ(codec.Value(name), vtl::rtmp::kAmfString);
  EXPECT_EQ(codec.Value(object), vtl::rtmp::kAmfObject);
  EXPECT_TRUE(codec.buffer().remaining() == 0);
  Body b{name.text(), {}, {}};
  // The expectations above do not stop the function, so a body that is not an object can still get
  // here; the check lets the test report that failure instead of following a null list.
  if (object.list())
    for (size_t i = 0; i < object.list()->names.size(); ++i) {
      b.keys.push_back(object.list()->names[i]);
      b.values[object.list()->names[i]] = object.list()->values[i];
    }
  return b;
}

TEST(StreamMetadata, ItemsFollowTheTableOrderAndConditions) {
  struct Case {
    const char* name;
    // Applied to a fresh copy of the default session, so a case states just its difference from
    // VP6 with MP3.
    std::function<void(MetadataSettings&)> change;
    std::vector<std::string> server, mux;
  };
  const std::vector<std::string> audio = {"audiodevice",      "audiosamplerate", "audiochannels",
                                          "audioinputvolume", "audiocodecid",    "audiodatarate"};
  // The first list is taken by value: appending changes the copy, and the shared audio list can
  // end every expectation that needs it.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The multiplexer lists leave out creationdate, framerate, width and height, which the server
  // lists carry. With H.264 the key frame item goes from both, and avclevel and avcprofile take
  // its place for the server alone.
  const Case cases[] = {
      {"vp6 and mp3", [](MetadataSettings&) {},
       with({"presetname", "creationdate", "videodevice", "framerate", "width", "height", "videocodecid",
             "videodatarate", "videokeyframe_frequency"},
            audio),
       with({"presetname", "videodevice", "videocodecid", "videodatarate", "videokeyframe_frequency"}, audio)},
      {"h264", [](MetadataSettings& s) { s.video_codec = 1; },
       with({"presetname", "creationdate", "videodevice", "framerate", "width", "height", "videocodecid",
             "videodatarate", "avclevel", "avcprofile"},
            audio),
       with({"presetname", "videodevice", "videocodecid", "videodatarate"}, audio)},
      {"audio only", [](MetadataSettings& s) { s.video_encoded = false; }, with({"presetname", "creationdate"}, audio),
       with({"presetname"}, audio)},
      {"video only",
       [](MetadataSettings& s) { s.audio_encoded = false; },
       {"presetname", "creationdate", "videodevice", "framerate", "width", "height", "videocodecid", "videodatarate",
        "videokeyframe_frequency"},
       {"presetname", "videodevice", "videocodecid", "videodatarate", "videokeyframe_frequency"}},
  };
  for (const Case& c : cases) {
    MetadataSettings s = Session();
    c.change(s);
    EXPECT_EQ(Names(CollectMetadataItems(s, MetadataUse::kServer, "date", nullptr)), c.server) << c.name;
    EXPECT_EQ(Names(CollectMetadataItems(s, MetadataUse::kMultiplexer, "date", nullptr)), c.mux) << c.name;
  }
}

TEST(StreamMetadata, CodecIdsLevelsAndChannels) {
  // Settings 2 and 3 share id 10, so the reported id cannot be turned back into the setting.
  for (auto [codec, id] : {std::pair{0, 2}, {1, 6}, {2, 10}, {3, 10}}) {
    MetadataSettings s = Session();
    s.audio_codec = codec;
    Body b = Read(BuildOnMetaDataBody(s, "d", nullptr));
    EXPECT_EQ(b.values["audiocodecid"].number(), id) << codec;
  }
  MetadataSettings other = Session();
  other.audio_codec = 7;
  // A codec setting outside the table drops the item rather than sending a made-up id. Counting
  // the key matters here, as indexing the map would insert it.
  EXPECT_EQ(Read(BuildOnMetaDataBody(other, "d", nullptr)).values.count("audiocodecid"), 0u);

  // Levels are reported as ten times their value, except 1.6, which gives 11 just as 1.1 does. As
  // floats, 3.1 and 5.1 lie slightly below their decimal values, so widening to double,
  // multiplying by ten and truncating would give 30 and 50.
  for (auto [level, number] : {std::pair{1.6f, 11}, {3.1f, 31}, {1.0f, 10}, {2.2f, 22}, {5.1f, 51}, {1.1f, 11}})
    EXPECT_EQ(AvcLevelNumber(level), number) << level;

  // Three channels are reported as 2: the item tells mono from stereo and goes no higher.
  for (auto [channels, reported] : {std::pair{1, 1}, {2, 2}, {3, 2}}) {
    MetadataSettings s = Session();
    s.audio_channels = channels;
    EXPECT_EQ(Read(BuildOnMetaDataBody(s, "d", nullptr)).values["audiochannels"].number(), reported);
  }
  MetadataSettings vp6 = Session();
  EXPECT_EQ(Read(BuildOnMetaDataBody(vp6, "d", nullptr)).values["videokeyframe_frequency"].number(), 5);
}

TEST(StreamMetadata, BodyStartsWithTheNameObjectAndPresetName) {
  MetadataSettings s = Session();
  const std::vector<uint8_t> body = BuildOnMetaDataBody(s, "Sat Dec 12 23:13:30 2026\n", nullptr);
  // The prefix stops just before the preset's own text; its final 0, 6 is the length of "Custom",
  // which is read back below.
  const std::vector<uint8_t> head = {2,  0,   10,  'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 3, 0,
                                     10, 'p', 'r', 'e', 's', 'e', 't', 'n', 'a', 'm', 'e', 2,   0,   6};
  // Must be fatal, since the iterator arithmetic in the next two checks relies on the body being
  // at least this long.
  ASSERT_GE(body.size(), head.size());
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(head.size())), head);
  // An AMF0 object closes with an empty name, two zero length bytes, followed by the end marker 9.
  EXPECT_EQ(std::vector<uint8_t>(body.end() - 3, body.end()), (std::vector<uint8_t>{0, 0, 9}));
  Body b = Read(body);
  EXPECT_EQ(b.name, "onMetaData");
  EXPECT_EQ(b.values["presetname"].text(), "Custom");
  EXPECT_EQ(b.values["creationdate"].text(), "Sat Dec 12 23:13:30 2026\n");
  // Exact equality holds because the number travels as a double; a detour through float would come
  // back as about 29.969999.
  EXPECT_EQ(b.values["framerate"].number(), 29.97);
  EXPECT_EQ(b.values["videodatarate"].number(), 650);
}

TEST(StreamMetadata, CustomItemsComeFirstAndAreNotFiltered) {
  MetadataSettings s = Session();
  // "Width" differs from the standard "width" in case alone, yet it is still written, ahead of the
  // standard items.
  s.custom = {{L"Width", L"9999"}, {L"artist", L"Zoë"}};
  Body b = Read(BuildOnMetaDataBody(s, "d", nullptr));
  ASSERT_GE(b.keys.size(), 3u);
  EXPECT_EQ(b.keys[0], "Width");
  EXPECT_EQ(b.keys[1], "artist");
  EXPECT_EQ(b.keys[2], "presetname");
  // Wide text is sent as UTF-8, so the last letter takes two bytes.
  EXPECT_EQ(b.values["artist"].text(), "Zo\xC3\xAB");
}

TEST(StreamMetadata, ManySmallCustomItemsAllFit) {
  // Five bytes of length and marker per item used to come out of a fixed 4096-byte reserve:
  // two thousand empty items overran it.
  MetadataSettings s = Session();
  // At five bytes each, these come to 10,000 bytes.
  for (int i = 0; i < 2000; ++i) s.custom.emplace_back(L"", L"");
  s.custom.emplace_back(L"last", L"kept");
  RecordingLog log;
  Body b = Read(BuildOnMetaDataBody(s, "d", &log));
  // The empty names collapse into one map entry, so the checks look at what follows them: the last
  // custom item and the final standard one.
  EXPECT_EQ(b.values["last"].text(), "kept");
  EXPECT_EQ(b.values["audiodatarate"].number(), 96);
  EXPECT_TRUE(log.lines.empty());
}

TEST(StreamMetadata, OversizeCustomItemIsDroppedWithALogLine) {
  MetadataSettings s = Session();
  // The second name is longer than the 65,535 bytes a 16-bit length can express, and the third
  // value alone is as long as the whole body may be. Dropping them must not end the loop: "after"
  // still gets in.
  s.custom = {{L"before", L"1"},
              {std::wstring(70000, L'k'), L"key too long for a property name"},
              {L"huge", std::wstring(kMaxMetadataBodySize, L'v')},
              {L"after", L"2"}};
  RecordingLog log;
  const std::vector<uint8_t> body = BuildOnMetaDataBody(s, "d", &log);
  EXPECT_LE(body.size(), kMaxMetadataBodySize);
  Body b = Read(body);
  EXPECT_EQ(b.keys[0], "before");
  EXPECT_EQ(b.keys[1], "after");
  EXPECT_EQ(b.values["audiodatarate"].number(), 96);  // the standard items are all there
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find(L"dropped"), std::wstring::npos);
  EXPECT_NE(log.lines[1].find(L"\"huge\""), std::wstring::npos);
}

TEST(StreamMetadata, LongPresetAndDeviceNamesAreCutTo255BytesOnACharacterBoundary) {
  MetadataSettings s = Session();
  s.preset_name = std::wstring(300, L'\u00E9');  // two bytes each
  s.video_device_name = std::wstring(300, L'd');
  Body b = Read(BuildOnMetaDataBody(s, "d", nullptr));
  // 255 bytes would split a character: 127 letters of two bytes make 254, and one more would need
  // 256. The one-byte device name below fills all 255.
  EXPECT_EQ(b.values["presetname"].text().size(), 254u);
  EXPECT_EQ(b.values["videodevice"].text(), std::string(255, 'd'));
}

TEST(StreamMetadata, ReportedSizeIsTheEncodedSize) {
  // Crop 10/11/10/10 is cut as 10/11/10/9: the encoder gets 620 x 460, not 620 x 459.
  const CropMargins raw{10, 11, 10, 10};
  EXPECT_EQ(EvenCropMargins(raw), (CropMargins{10, 11, 10, 9}));
  // The first and third margins narrow the width, the second and fourth the height: 640 - (10 +
  // 10) = 620 and 480 - (11 + 9) = 460.
  const FrameSize encoded = EncodedVideoSize({640, 480}, true, raw, false, {});
  EXPECT_EQ(encoded, (FrameSize{620, 460}));
  MetadataSettings s = Session();
  s.encoded_width = encoded.width;
  s.encoded_height = encoded.height;
  Body b = Read(BuildOnMetaDataBody(s, "d", nullptr));
  EXPECT_EQ(b.values["width"].number(), 620);
  EXPECT_EQ(b.values["height"].number(), 460);
}

TEST(EncodedVideoSize, CropResizeAndOddMargins) {
  struct Case {
    CropMargins raw, even;
    bool crop, resize;
    FrameSize size;
  };
  // When opposite margins add up to an odd number, the second of the pair drops by one, as 11 and
  // 10 become 11 and 9. If it is already 0 it rises instead: 3 and 0 become 3 and 1, so the width
  // is 640 - 4 = 636. Even sums stay as they are.
  const Case cases[] = {
      {{10, 11, 10, 10}, {10, 11, 10, 9}, true, false, {620, 460}},
      {{3, 0, 0, 0}, {3, 0, 1, 0}, true, false, {636, 480}},  // a margin never goes below 0
      {{0, 1, 0, 0}, {0, 1, 0, 1}, true, false, {640, 478}},
      {{2, 2, 4, 4}, {2, 2, 4, 4}, true, false, {634, 474}},
      {{10, 11, 10, 10}, {10, 11, 10, 9}, false, false, {640, 480}},
      {{10, 11, 10, 10}, {10, 11, 10, 9}, true, true, {320, 240}},  // resize wins
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvenCropMargins(c.raw), c.even);
    // The 320 x 240 target is passed in every case, so the rows without resize also show that it
    // is ignored then.
    EXPECT_EQ(EncodedVideoSize({640, 480}, c.crop, c.raw, c.resize, {320, 240}), c.size);
  }
}

TEST(StreamMetadata, CreationDateHasTheFixedForm) {
  const std::string d = CreationDateText(0);
  // Checks the length and separators, not the date itself; being fatal, it also protects the
  // indexing below.
  ASSERT_EQ(d.size(), 25u) << d;
  EXPECT_EQ(d.back(), '\n');
  EXPECT_EQ(d[3], ' ');
  EXPECT_EQ(d[7], ' ');
  EXPECT_EQ(d[10], ' ');
  EXPECT_EQ(d[13], ':');
}

// A multiplexer pin stand-in that records what it is given.
class RecordingMetaPin : public IZktCustomMetaData {
 public:
  // Calls in the order they arrive, with numbers turned into text so that both kinds share one
  // list.
  std::vector<std::pair<std::string, std::string>> set;
  // When false, the pin still answers for IUnknown but refuses the metadata interface.
  bool give_interface = true;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (give_interface && riid == IID_IZktCustomMetaData)) {
      *ppv = static_cast<IZktCustomMetaData*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants because the pin lives on the test's stack: Release must never delete
  // it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // The unimplemented setters record nothing, so an item sent through one of them would be absent
  // from the list the test compares.
  HRESULT CreateObject(ZktScriptObject**) override { return E_NOTIMPL; }
  HRESULT SetNumber(const char* name, double v) override {
    set.emplace_back(name, std::to_string(v));
    return S_OK;
  }
  HRESULT SetBoolean(const char*, BOOL) override { return E_NOTIMPL; }
  HRESULT SetStringN(const char*, const char*, ULONG) override { return E_NOTIMPL; }
  HRESULT SetString(const char* name, const char* text) override {
    set.emplace_back(name, text);
    return S_OK;
  }
  HRESULT SetObject(const char*, ZktScriptObject*) override { return E_NOTIMPL; }
};

TEST(SetMuxMetadata, HandsTheItemsToThePinInOrder) {
  RecordingMetaPin pin;
  MetadataSettings s = Session();
  s.custom = {{L"Width", L"1"}, {L"album", L"x"}};
  // The pin should receive the custom items first, then the multiplexer's shorter selection,
  // without creationdate or the frame size.
  SetMuxMetadata(&pin, s, nullptr);
  std::vector<std::string> names;
  for (auto& [n, v] : pin.set) names.push_back(n);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Width", "album", "presetname", "videodevice", "videocodecid", "videodatarate",
                                      "videokeyframe_frequency", "audiodevice", "audiosamplerate", "audiochannels",
                                      "audioinputvolume", "audiocodecid", "audiodatarate"}));
  RecordingMetaPin without;
  without.give_interface = false;
  // A pin that lacks the interface is left alone and nothing is recorded.
  SetMuxMetadata(&without, s, nullptr);
  EXPECT_TRUE(without.set.empty());
  // A null pin is accepted too; the check is simply that the call returns.
  SetMuxMetadata(nullptr, s, nullptr);
}

}  // namespace
}  // namespace vtl::engine

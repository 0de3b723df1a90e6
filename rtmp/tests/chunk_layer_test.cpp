#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "rtmp/chunk_layer.h"

using namespace vtl::rtmp;

namespace {

class TestSource : public IMessageSource {
 public:
  MessagePtr Fetch() override {
    if (q.empty()) return nullptr;
    MessagePtr m = std::move(q.front());
    q.pop_front();
    return m;
  }
  void Add(uint8_t type, uint32_t ts, uint32_t len, uint32_t sid = 1, uint8_t fill = 0x55) {
    auto m = std::make_unique<RtmpMessage>(type, ts, sid);
    m->payload.assign(len, fill);
    q.push_back(std::move(m));
  }
  std::deque<MessagePtr> q;
};

// One layer whose writer appends to `out` (at most `room` bytes per call when set).
struct Side {
  ManualClock clock{0x01020304};
  RtmpChunkLayer layer{&clock};
  std::vector<uint8_t> out;
  size_t room = SIZE_MAX;

  Side() {
    layer.SetWriter([this](const uint8_t* p, size_t n) {
      const size_t k = std::min(n, room);
      out.insert(out.end(), p, p + k);
      return k;
    });
  }
  // Writes until nothing more goes out; returns the completed data messages.
  std::vector<MessagePtr> Pump() {
    std::vector<MessagePtr> done;
    for (int i = 0; i < 100000; ++i) {
      bool more = false;
      MessagePtr m = layer.WriteStep(more);
      if (m) done.push_back(std::move(m));
      if (!more) break;
    }
    return done;
  }
  std::vector<MessagePtr> Feed(const std::vector<uint8_t>& bytes) {
    std::vector<MessagePtr> got;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0 && !layer.protocol_error()) {
      MessagePtr m = layer.Read(p, n);
      if (m) got.push_back(std::move(m));
    }
    return got;
  }
  // Completes the handshake with a server that sends S0, S1, S2.
  void Handshake() {
    Pump();
    std::vector<uint8_t> s(1 + 2 * 1536, 0x11);
    s[0] = 3;
    Feed(s);
    Pump();
    ASSERT_TRUE(layer.handshake_done());
    out.clear();
  }
};

std::vector<uint8_t> Hex(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

}  // namespace

TEST(ChunkHandshake, C0C1AndC2Bytes) {
  Side c;
  c.room = 700;  // the handshake resumes across short writes
  c.Pump();
  c.room = SIZE_MAX;
  c.Pump();
  ASSERT_EQ(c.out.size(), 1u + 1536);
  EXPECT_EQ(c.out[0], 3);
  EXPECT_EQ(std::vector<uint8_t>(c.out.begin() + 1, c.out.begin() + 9), Hex({1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(c.out[1 + 8], 0xD5);   // (0x04 * 117 + 1) mod 256
  EXPECT_EQ(c.out[1 + 10], 0x5A);  // (0xD5 * 117 + 1) mod 256
  c.out.clear();

  // No C2 before S1 has arrived.
  c.Pump();
  EXPECT_TRUE(c.out.empty());
  std::vector<uint8_t> s1(1 + 1536);
  s1[0] = 3;
  for (size_t i = 1; i < s1.size(); ++i) s1[i] = uint8_t(i);
  c.Feed(std::vector<uint8_t>(s1.begin(), s1.begin() + 100));
  c.clock.Advance(42);
  c.Feed(std::vector<uint8_t>(s1.begin() + 100, s1.end()));
  c.Pump();
  ASSERT_EQ(c.out.size(), 1536u);
  EXPECT_EQ(c.out[0], 1);
  EXPECT_EQ(std::vector<uint8_t>(c.out.begin() + 4, c.out.begin() + 8), Hex({0, 0, 0, 42}));  // time S1 took
  EXPECT_EQ(c.out[9], 10);
  EXPECT_FALSE(c.layer.handshake_done());
  c.Feed(std::vector<uint8_t>(1536, 0));
  EXPECT_TRUE(c.layer.handshake_done());
}

TEST(ChunkHandshake, ServerVersionChecks) {
  for (int v : {2, 4}) {
    Side c;
    std::vector<int> events;
    c.layer.SetEventHandler([&](int code, const RtmpMessage*, uint32_t) {
      events.push_back(code);
      return code != kEvHandshakeRefused;
    });
    c.Feed({uint8_t(v)});
    EXPECT_TRUE(c.layer.protocol_error()) << v;
    if (v == 2) {
      EXPECT_EQ(events, (std::vector<int>{kEvVersion, kEvHandshakeRefused}));
    }
  }
}

TEST(ChunkWriter, BasicHeaderIdForms) {
  EXPECT_EQ(RtmpChunkLayer::BasicHeader(0, 3), Hex({0x03}));
  EXPECT_EQ(RtmpChunkLayer::BasicHeader(1, 64), Hex({0x40, 0}));
  EXPECT_EQ(RtmpChunkLayer::BasicHeader(3, 319), Hex({0xC0, 255}));
  EXPECT_EQ(RtmpChunkLayer::BasicHeader(0, 320), Hex({0x01, 0, 1}));
}

TEST(ChunkWriter, HeaderCompressionSequence) {
  Side c;
  TestSource src;
  ASSERT_EQ(c.layer.Register(&src, 10), 3u);
  c.Handshake();
  struct Step {
    uint8_t type;
    uint32_t ts, len, sid;
    std::vector<uint8_t> header;
  } steps[] = {
      {8, 10, 5, 1, Hex({0x03, 0, 0, 10, 0, 0, 5, 8, 1, 0, 0, 0})},
      // Same length and delta as the stored absolute time: format 2, never format 3
      // straight after a format-0 header.
      {8, 20, 5, 1, Hex({0x83, 0, 0, 10})},
      {8, 30, 5, 1, Hex({0xC3})},                                    // same length, same delta: format 3
      {8, 30, 5, 1, Hex({0x83, 0, 0, 0})},                           // delta changes to 0
      {8, 40, 6, 1, Hex({0x43, 0, 0, 10, 0, 0, 6, 8})},              // length changes: format 1
      {9, 50, 6, 2, Hex({0x03, 0, 0, 50, 0, 0, 6, 9, 2, 0, 0, 0})},  // stream id changes
      {9, 40, 6, 2, Hex({0x03, 0, 0, 40, 0, 0, 6, 9, 2, 0, 0, 0})},  // going backwards
  };
  for (const auto& s : steps) {
    src.Add(s.type, s.ts, s.len, s.sid);
    c.out.clear();
    auto done = c.Pump();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(c.out.size(), s.header.size() + s.len) << "ts " << s.ts;
    EXPECT_EQ(std::vector<uint8_t>(c.out.begin(), c.out.begin() + s.header.size()), s.header) << "ts " << s.ts;
  }

  // Time stamp 0 after time stamp 0: format 0 again.
  Side z;
  TestSource zs;
  z.layer.Register(&zs, 10);
  z.Handshake();
  zs.Add(8, 0, 2);
  zs.Add(8, 0, 2);
  z.Pump();
  ASSERT_EQ(z.out.size(), 2u * 14);
  EXPECT_EQ(z.out[0], 0x03);
  EXPECT_EQ(z.out[14], 0x03);
}

TEST(ChunkWriter, AudioRaisesChunkSizeAndExtendedTimeStamps) {
  Side c;
  TestSource src;
  c.layer.Register(&src, 10);
  c.Handshake();
  src.Add(8, 5, 700, 1, 0xAA);
  c.Pump();
  // 12-byte header + 128 bytes, then set chunk size 700 on chunk stream 2, then the rest
  // (572 bytes) behind a one-byte format-3 header.
  ASSERT_EQ(c.out.size(), 12u + 128 + 16 + 1 + 572);
  const std::vector<uint8_t> scs(c.out.begin() + 140, c.out.begin() + 156);
  EXPECT_EQ(scs, Hex({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x02, 0xBC}));
  EXPECT_EQ(c.out[156], 0xC3);
  EXPECT_EQ(c.layer.out_chunk_size(), 700u);

  // 0x01000000 is written as 0xFFFFFF plus the extended field, in every chunk.
  Side e;
  TestSource es;
  e.layer.Register(&es, 10);
  e.Handshake();
  es.Add(9, 0x01000000, 200);
  e.Pump();
  ASSERT_EQ(e.out.size(), 12u + 4 + 128 + 1 + 4 + 72);
  EXPECT_EQ(std::vector<uint8_t>(e.out.begin() + 1, e.out.begin() + 4), Hex({0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(e.out.begin() + 12, e.out.begin() + 16), Hex({1, 0, 0, 0}));
  EXPECT_EQ(e.out[144], 0xC3);
  EXPECT_EQ(std::vector<uint8_t>(e.out.begin() + 145, e.out.begin() + 149), Hex({1, 0, 0, 0}));
}

TEST(ChunkWriter, RoundTripThroughReaderWithInterleavingAndShortWrites) {
  Side w;
  TestSource a, b;
  w.layer.Register(&a, 10);
  w.layer.Register(&b, 10);
  w.Handshake();
  const uint32_t times[] = {0, 33, 66, 0x00FFFFFF, 0x01000010, 0x7FFFFFF0};
  for (uint32_t t : times) {
    a.Add(9, t, 300, 1, uint8_t(t));
    b.Add(8, t, 1000, 1, uint8_t(t + 1));
  }
  w.room = 77;  // awkward out-buffer sizes split headers and payloads
  w.Pump();
  w.room = SIZE_MAX;
  w.Pump();

  Side r;
  r.Handshake();
  auto got = r.Feed(w.out);
  ASSERT_FALSE(r.layer.protocol_error());
  ASSERT_EQ(got.size(), 12u);
  size_t na = 0, nb = 0;
  for (auto& m : got) {
    if (m->type == 9) {
      EXPECT_EQ(m->timestamp, times[na]);
      EXPECT_EQ(m->length(), 300u);
      EXPECT_EQ(m->payload.back(), uint8_t(times[na]));
      ++na;
    } else {
      EXPECT_EQ(m->timestamp, times[nb]);
      EXPECT_EQ(m->length(), 1000u);
      ++nb;
    }
  }
  EXPECT_EQ(na, 6u);
  EXPECT_EQ(nb, 6u);
}

TEST(ChunkReader, AcknowledgesAfterHalfTheWindow) {
  Side r;
  r.Handshake();  // 3,073 bytes received so far
  Side w;
  TestSource s;
  w.layer.Register(&s, 10);
  w.Handshake();
  // One big message whose bytes bring the count past 125,000.
  s.Add(9, 1, 130000);
  w.Pump();
  std::vector<uint8_t> bytes(w.out.begin(), w.out.begin() + (125000 - 3073));
  r.Feed(bytes);
  r.layer.AcknowledgeIfDue(1);
  EXPECT_FALSE(r.layer.has_pending_control());
  r.Feed({w.out[125000 - 3073]});
  r.layer.AcknowledgeIfDue(1);
  EXPECT_TRUE(r.layer.has_pending_control());
  r.Pump();
  // Acknowledgement: chunk stream 2, type 3, the byte count 125,001.
  EXPECT_EQ(r.out, Hex({0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0x01, 0xE8, 0x49}));
}

TEST(ChunkReader, PeerBandwidthAndWindow) {
  Side c;
  c.Handshake();
  // Set peer bandwidth 500, hard: P becomes 1,000 and a window ack size of 1,000 goes out.
  c.Feed(Hex({0x02, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0, 0x01, 0xF4, 0}));
  EXPECT_EQ(c.layer.peer_bandwidth(), 1000u);
  c.Pump();
  EXPECT_EQ(c.out, Hex({0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0x03, 0xE8}));
  // Soft limit above the current value: no change; dynamic after hard: takes the value.
  c.out.clear();
  c.Feed(Hex({0x02, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0, 0x27, 0x10, 1}));
  EXPECT_EQ(c.layer.peer_bandwidth(), 1000u);
  // Negative and zero values are ignored.
  c.Feed(Hex({0x02, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
  EXPECT_EQ(c.layer.peer_bandwidth(), 1000u);
  // Window acknowledgement size from the server.
  c.Feed(Hex({0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0x10, 0}));
  EXPECT_EQ(c.layer.window(), 4096u);
  EXPECT_FALSE(c.layer.protocol_error());
}

TEST(ChunkWriter, FlowControlGateWaitsForAcknowledgements) {
  Side c;
  TestSource s;
  c.layer.Register(&s, 10);
  c.Handshake();
  // Peer bandwidth 1,000: the gate allows the send limit plus 10 x P.
  c.Feed(Hex({0x02, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0}));
  // The server acknowledges nothing (sequence 0): the limit collapses.
  c.Feed(Hex({0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
  for (int i = 0; i < 200; ++i) s.Add(9, uint32_t(i + 1), 100);
  c.Pump();
  const size_t sent = c.out.size();
  EXPECT_LT(sent, 200u * 100);
  EXPECT_FALSE(s.q.empty());
  // An acknowledgement of everything sent reopens the gate.
  const uint32_t total = uint32_t(c.layer.bytes_sent());
  c.clock.Advance(1000);
  c.Feed(Hex({0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, int(total >> 24), int((total >> 16) & 255),
              int((total >> 8) & 255), int(total & 255)}));
  c.Pump();
  EXPECT_GT(c.out.size(), sent);
}

TEST(ChunkWriter, SchedulerControlFirstAndRemoval) {
  Side c;
  TestSource a, b;
  const uint32_t ida = c.layer.Register(&a, 10);
  const uint32_t idb = c.layer.Register(&b, 10);
  EXPECT_EQ(ida, 3u);
  EXPECT_EQ(idb, 4u);
  c.Handshake();
  b.Add(9, 1, 1000);
  c.layer.QueueUserControl(RtmpChunkLayer::MakeControl(kMsgUserControl, 7));
  bool more;
  c.layer.WriteStep(more);  // control goes first
  EXPECT_EQ(c.out[0], 0x02);
  c.out.clear();
  c.layer.WriteStep(more);  // first chunk of b's message
  EXPECT_EQ(c.out[0], 0x04);
  c.out.clear();
  c.layer.MarkForRemoval(idb);
  c.Pump();
  // The partial message is aborted: abort message with id 4 on chunk stream 2.
  EXPECT_EQ(c.out, Hex({0x02, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 0, 4}));
  // A new channel reuses the free id.
  TestSource d;
  EXPECT_EQ(c.layer.Register(&d, 10), 4u);
}

// Hostile server bytes after a good handshake: each must end in a protocol error,
// promptly and without reading past what was given.
TEST(ChunkReader, HostileInputIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"chunk size 0", Hex({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"set chunk size too short", Hex({0x02, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0})},
      {"ack too short", Hex({0x02, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 1, 2, 3})},
      {"peer bandwidth too short", Hex({0x02, 0, 0, 0, 0, 0, 4, 6, 0, 0, 0, 0, 0, 0, 1, 0})},
      {"user control too short", Hex({0x02, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 6})},
      {"unknown control type", Hex({0x02, 0, 0, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0})},
      {"message too long", Hex({0x03, 0, 0, 0, 0xA0, 0, 1, 9, 1, 0, 0, 0})},
      // A 200-byte message starts, then a format-1 header claims 100 bytes.
      {"length changed mid-message",
       [] {
         auto v = Hex({0x03, 0, 0, 0, 0, 0, 200, 9, 1, 0, 0, 0});
         v.insert(v.end(), 128, 0);
         auto h = Hex({0x43, 0, 0, 0, 0, 0, 100, 9});
         v.insert(v.end(), h.begin(), h.end());
         return v;
       }()},
      {"too many chunk streams",
       [] {
         std::vector<uint8_t> v;
         for (int id = 64; id < 64 + 1100; ++id) {
           auto h = Hex({0x01, (id - 64) & 255, (id - 64) >> 8, 0, 0, 0, 0, 0, 10, 9, 1, 0, 0, 0, 1});
           v.insert(v.end(), h.begin(), h.end());
         }
         return v;
       }()},
  };
  for (const auto& c : cases) {
    Side r;
    r.Handshake();
    r.Feed(c.bytes);
    EXPECT_TRUE(r.layer.protocol_error()) << c.name;
  }

  // Zero-length messages and an abort of a partial message are fine.
  Side ok;
  ok.Handshake();
  auto v = Hex({0x03, 0, 0, 0, 0, 0, 200, 9, 1, 0, 0, 0});
  v.insert(v.end(), 128, 0);
  auto abort = Hex({0x02, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 0, 3});
  v.insert(v.end(), abort.begin(), abort.end());
  auto empty = Hex({0x05, 0, 0, 5, 0, 0, 0, 18, 1, 0, 0, 0});
  v.insert(v.end(), empty.begin(), empty.end());
  auto got = ok.Feed(v);
  EXPECT_FALSE(ok.layer.protocol_error());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, 18);
  EXPECT_EQ(got[0]->length(), 0u);
}

// Times at the edge of the 24-bit field: 0xFFFFFF itself is the marker of an extended time,
// so it must go out in the extended field like every larger value, as an absolute time
// (format 0) and as a delta (formats 1 and 2, and the format-3 headers that repeat a delta).
TEST(ChunkWriter, TimesAtTheEdgeOfTheTwentyFourBitField) {
  auto be24 = [](uint32_t v) { return Hex({int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255}); };
  auto be32 = [](uint32_t v) { return Hex({int(v >> 24), int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255}); };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const uint32_t kBase = 7;      // time of the message before a delta
  const uint32_t kLength = 200;  // two chunks: the continuation repeats the extended field
  for (int format : {0, 1, 2}) {
    for (uint32_t value : {0xFFFFFEu, 0xFFFFFFu, 0x1000000u}) {
      SCOPED_TRACE("format " + std::to_string(format) + ", value " + std::to_string(value));
      const bool extended = value >= 0xFFFFFF;
      Side w;
      TestSource src;
      w.layer.Register(&src, 10);
      w.Handshake();
      std::vector<uint32_t> times, lengths;
      if (format != 0) {
        // Format 1 follows a message of another length, format 2 one of the same length.
        src.Add(9, kBase, format == 1 ? 100 : kLength);
        times.push_back(kBase);
        lengths.push_back(format == 1 ? 100 : kLength);
        w.Pump();
      }
      const size_t start = w.out.size();
      const uint32_t t = format == 0 ? value : kBase + value;
      src.Add(9, t, kLength, 1, 0x5A);
      times.push_back(t);
      lengths.push_back(kLength);
      ASSERT_EQ(w.Pump().size(), 1u);

      std::vector<uint8_t> want = cat(Hex({format << 6 | 3}), be24(extended ? 0xFFFFFF : value));
      if (format <= 1) want = cat(cat(want, be24(kLength)), Hex({9}));
      if (format == 0) want = cat(want, Hex({1, 0, 0, 0}));
      if (extended) want = cat(want, be32(value));
      const std::vector<uint8_t> continuation = extended ? cat(Hex({0xC3}), be32(value)) : Hex({0xC3});
      ASSERT_EQ(w.out.size() - start, want.size() + 128 + continuation.size() + (kLength - 128));
      EXPECT_EQ(std::vector<uint8_t>(w.out.begin() + start, w.out.begin() + start + want.size()), want);
      const auto cont = w.out.begin() + start + want.size() + 128;
      EXPECT_EQ(std::vector<uint8_t>(cont, cont + continuation.size()), continuation);

      if (format != 0) {
        // The same delta once more: a format-3 header that must carry the extended field too.
        const size_t again = w.out.size();
        src.Add(9, t + value, kLength);
        times.push_back(t + value);
        lengths.push_back(kLength);
        w.Pump();
        ASSERT_GT(w.out.size(), again + continuation.size());
        EXPECT_EQ(std::vector<uint8_t>(w.out.begin() + again, w.out.begin() + again + continuation.size()),
                  continuation);
      }

      Side r;
      r.Handshake();
      const auto got = r.Feed(w.out);
      ASSERT_FALSE(r.layer.protocol_error());
      ASSERT_EQ(got.size(), times.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->timestamp, times[i]) << "message " << i;
        EXPECT_EQ(got[i]->length(), lengths[i]) << "message " << i;
      }
      EXPECT_EQ(got[format == 0 ? 0 : 1]->payload, std::vector<uint8_t>(kLength, 0x5A));
    }
  }
}

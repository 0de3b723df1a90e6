/*
 * Checks which messages a MessagePool keeps when they are given back, and that a later Take reuses
 * a kept one's storage with its fields reset.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rtmp/engine.h"

using namespace vtl::rtmp;

TEST(MessagePool, RecyclesMediaMessagesOnly) {
  MessagePool pool;
  const std::vector<uint8_t> big(10000, 0x11), small = {1, 2, 3};
  MessagePtr v = pool.Take(kMsgVideo, big.data(), big.size());
  // Taken before Give moves the message away; the 3-byte payload fits in the 10000-byte buffer, so
  // an equal address later proves reuse.
  const uint8_t* bytes = v->data();
  // Nonzero, so that values surviving the recycling would show.
  v->timestamp = 40;
  v->stream_id = 1;
  pool.Give(std::move(v));
  EXPECT_EQ(pool.size(), 1u);
  // The next media message reuses the storage, with nothing of the old one left over.
  MessagePtr a = pool.Take(kMsgAudio, small.data(), small.size());
  EXPECT_EQ(a->data(), bytes);
  EXPECT_EQ(a->type, kMsgAudio);
  EXPECT_EQ(a->timestamp, 0u);
  EXPECT_EQ(a->stream_id, 0u);
  EXPECT_EQ(a->payload, small);
  EXPECT_EQ(pool.size(), 0u);

  struct Case {
    const char* what;
    uint8_t type;
    size_t capacity;
    bool kept;
  } cases[] = {
      {"audio", kMsgAudio, 100, true},
      {"video", kMsgVideo, 100, true},
      {"command", kMsgCommand, 100, false},
      {"data", kMsgData, 100, false},
      {"huge video", kMsgVideo, size_t(8) << 20, false},
  };
  for (const auto& k : cases) {
    // A fresh pool for each case, so its size is 0 or 1 by that message alone.
    MessagePool p;
    auto m = std::make_unique<RtmpMessage>(k.type, 0, 0, k.capacity);
    p.Give(std::move(m));
    EXPECT_EQ(p.size(), k.kept ? 1u : 0u) << k.what;
  }
  MessagePool none;
  none.Give(nullptr);
  EXPECT_EQ(none.size(), 0u);
}

TEST(MessagePool, KeepsABoundedNumber) {
  MessagePool pool;
  for (int i = 0; i < 100; ++i) pool.Give(std::make_unique<RtmpMessage>(kMsgVideo));
  // The lower check matters too: a pool that kept nothing would pass this one.
  EXPECT_LE(pool.size(), 32u);
  EXPECT_GT(pool.size(), 0u);
}

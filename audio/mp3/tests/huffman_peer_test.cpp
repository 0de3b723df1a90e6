// The Huffman tables checked against a real decoder: the same quantised spectrum coded with
// every table that can hold it (and with both count1 tables) must decode to identical PCM.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "bitstream.h"
#include "huffman.h"
#include "mp3_testing/peer.h"

using namespace vtl::mp3::sse2;
using namespace mp3test;

namespace {

// One MPEG-1 Layer III mono frame at 44100 Hz and 320 kbit/s (1044 bytes) whose first
// granule codes ix with big-value table t (all regions) or, with t < 0, as count1
// quadruples with table -t - 1; the second granule is silent.
std::vector<uint8_t> frame(const std::vector<int>& ix, int t) {
  BitStream* main = BitStream::create(16384);
  int bits = 0;
  int big_values = 0, count1 = 0;
  if (t >= 0) {
    big_values = static_cast<int>(ix.size()) / 2;
    for (int p = 0; p < big_values; ++p) write_pair(&ix[2 * p], t, main);
  } else {
    count1 = static_cast<int>(ix.size()) / 4;
    for (int q = 0; q < count1; ++q) write_quad(&ix[4 * q], -t - 1, main);
  }
  bits = main->total_bits();
  BitStream* side = BitStream::create(1024);
  side->put_bits(0xFFFB, 16);  // sync, MPEG-1, Layer III, no CRC
  side->put_bits(0xE0, 8);     // 320 kbit/s, 44100 Hz, no padding
  side->put_bits(0xC4, 8);     // single channel, original
  side->put_bits(0, 9);        // main_data_begin
  side->put_bits(0, 5);
  side->put_bits(0, 4);  // scfsi
  for (int g = 0; g < 2; ++g) {
    const bool coded = g == 0;
    side->put_bits(coded ? static_cast<uint32_t>(bits) : 0u, 12);
    side->put_bits(coded ? static_cast<uint32_t>(big_values) : 0u, 9);
    side->put_bits(170, 8);  // global gain
    side->put_bits(0, 4);    // scalefac_compress: no scalefactor bits
    side->put_bits(0, 1);    // no window switching
    for (int r = 0; r < 3; ++r) side->put_bits(coded && t > 0 ? static_cast<uint32_t>(t) : 0u, 5);
    side->put_bits(15, 4);
    side->put_bits(7, 3);
    side->put_bits(0, 1);  // preflag
    side->put_bits(0, 1);  // scalefac_scale
    side->put_bits(coded && t < 0 ? static_cast<uint32_t>(-t - 1) : 0u, 1);
  }
  std::vector<uint8_t> out(1044, 0);
  side->read_bytes(out.data(), 4 + 17);
  const int main_bytes = (bits + 7) / 8;
  if (bits % 8) main->put_bits(0, 8 - bits % 8);
  main->read_bytes(out.data() + 21, main_bytes);
  BitStream::destroy(main);
  BitStream::destroy(side);
  return out;
}

// Decodes a list of test frames in one decoder run: each test frame is followed by a silent
// frame, which flushes the synthesis filter, so that every test frame's output stands alone.
std::vector<std::vector<int16_t>> decode_all(const std::vector<std::vector<uint8_t>>& frames) {
  const std::vector<uint8_t> silent = frame({}, 0);
  std::vector<uint8_t> stream = silent;
  for (auto& f : frames) {
    stream.insert(stream.end(), f.begin(), f.end());
    stream.insert(stream.end(), silent.begin(), silent.end());
  }
  std::vector<int16_t> pcm;
  std::string log;
  EXPECT_TRUE(decode_ffmpeg(stream, 1, &pcm, &log)) << log;
  std::vector<std::vector<int16_t>> out;
  for (size_t k = 0; k < frames.size(); ++k) {
    size_t start = (2 * k + 1) * 1152;
    if (start + 2304 > pcm.size()) break;
    out.emplace_back(pcm.begin() + static_cast<long>(start), pcm.begin() + static_cast<long>(start + 2304));
  }
  EXPECT_EQ(out.size(), frames.size());
  return out;
}

// Every pair (x, y) with x, y below n, signs alternating, padded to an even count of lines.
std::vector<int> all_pairs(int n, int lines_max = 576) {
  std::vector<int> ix;
  for (int x = 0; x < n; ++x)
    for (int y = 0; y < n; ++y) {
      if (static_cast<int>(ix.size()) + 2 > lines_max) return ix;
      ix.push_back((x + y) % 2 ? -x : x);
      ix.push_back((x % 3) ? y : -y);
    }
  return ix;
}

}  // namespace

TEST(Mp3HuffmanPeer, EveryTableDecodesToTheSameSpectrum) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  struct Group {
    int n;
    std::vector<int> tables;
  } groups[] = {
      {2, {1, 2, 3, 5, 6, 7, 10, 13, 15, 16, 24}}, {3, {2, 3, 5, 6, 8, 11, 13, 15, 17, 25}},
      {4, {5, 6, 9, 12, 13, 15, 18, 26}},          {6, {7, 8, 9, 10, 13, 15, 19, 27}},
      {8, {10, 11, 12, 13, 15, 20, 28}},           {16, {13, 15, 16, 21, 22, 23, 24, 29, 30, 31}},
  };
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::pair<int, int>> what;  // (group, table)
  for (size_t gi = 0; gi < std::size(groups); ++gi)
    for (int t : groups[gi].tables) {
      frames.push_back(frame(all_pairs(groups[gi].n), t));
      what.emplace_back(static_cast<int>(gi), t);
    }
  // Escape values through the linbits of every escape table that holds them (4 bits and up).
  std::vector<int> big;
  for (int v : {15, 16, 17, 20, 29, 30}) {
    big.push_back(v);
    big.push_back(-v + 10);
  }
  for (int t : {19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}) {
    frames.push_back(frame(big, t));
    what.emplace_back(-1, t);
  }
  std::vector<std::vector<int16_t>> pcm = decode_all(frames);
  ASSERT_EQ(pcm.size(), frames.size());
  for (size_t k = 0; k < pcm.size(); ++k) {
    size_t first = k;
    while (first > 0 && what[first - 1].first == what[k].first) --first;
    if (first == k) {
      bool nonzero = false;
      for (int16_t v : pcm[k]) nonzero = nonzero || v != 0;
      EXPECT_TRUE(nonzero) << "table " << what[k].second;
      continue;
    }
    EXPECT_EQ(pcm[k], pcm[first]) << "table " << what[k].second << " against table " << what[first].second << " (group "
                                  << what[k].first << ")";
  }
}

TEST(Mp3HuffmanPeer, Count1TablesMatchThePairTables) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  std::vector<int> ix;
  for (int rep = 0; rep < 4; ++rep)
    for (int q = 0; q < 16; ++q)
      for (int b = 3; b >= 0; --b) ix.push_back(((q >> b) & 1) ? ((rep + b) % 2 ? -1 : 1) : 0);
  std::vector<std::vector<int16_t>> pcm = decode_all({frame(ix, 1), frame(ix, -1), frame(ix, -2)});
  ASSERT_EQ(pcm.size(), 3u);
  EXPECT_EQ(pcm[1], pcm[0]) << "count1 table A";
  EXPECT_EQ(pcm[2], pcm[0]) << "count1 table B";
}

/*
 * Decodes surround packets back to parameter indices, and separately cuts an MP3 stream into the
 * bytes lying between one frame's main data and the next. A packet passes through parse_packet,
 * which checks the framing and hands over the payload bytes. parse_payload then reads the
 * level-difference section and the coherence section with one shared bit cursor, so each field
 * must be consumed in exact stream order. The Huffman grids come from the coder's own tables, so a
 * code changed there changes on both sides at once.
 */
#include "surround_reader.h"

#include <algorithm>
#include <cstdlib>

#include "surround_coder.h"

namespace surroundtest {

namespace {

// Keeps a reference, so the vector must outlive the reader. Reading past the end sets `over` for
// good and returns 0, which lets callers test it once after a run of reads.
struct Bits {
  const std::vector<uint8_t>& d;
  size_t pos = 0;
  bool over = false;
  int get(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++pos) {
      if (pos >= d.size() * 8) {
        over = true;
        return 0;
      }
      v = (v << 1) | ((d[pos >> 3] >> (7 - (pos & 7))) & 1);
    }
    return v;
  }
};

// Grouped PCM of the two alphabets the payload uses: nine levels in groups of five, eight
// levels one value at a time.
void read_pcm(Bits* b, int levels, int count, int* out) {
  // Bits needed for n base-9 digits: five give 59049 values, which fit in 16 bits. A short last
  // group takes fewer, so the two values of a one-band set take 7.
  static const int kNineBits[6] = {0, 4, 7, 10, 13, 16};
  const int group = levels == 9 ? 5 : 1;
  for (int i = 0; i < count; i += group) {
    const int n = count - i < group ? count - i : group;
    int v = b->get(levels == 9 ? kNineBits[n] : 3);
    // The first value is the most significant digit, so unpacking runs backwards: 40 with n = 2
    // gives 4, then 4.
    for (int k = n - 1; k >= 0; --k) {
      out[i + k] = v % levels;
      v /= levels;
    }
  }
}

bool read_pair(Bits* b, const vtl::mp3::Mp3SurroundHuffGrid* g, int* x, int* y) {
  const int a = g->lav, size = (a + 1) * (a + 1);
  uint32_t code = 0;
  // Grows the code bit by bit until an entry matches in both length and value; as the codes are
  // prefix-free, the first match is the right one.
  for (int len = 1; len <= 32; ++len) {
    code = (code << 1) | static_cast<uint32_t>(b->get(1));
    if (b->over) return false;
    for (int e = 0; e < size; ++e) {
      if (g->lengths[e] != len || g->codes[e] != code) continue;
      const int i = e / (a + 1), j = e % (a + 1);
      int s, d;
      // The grid holds sum and difference of the pair, which share their parity. Even ones lie
      // where i + j <= a, odd ones are mirrored into the other triangle: with a = 2, entry 8 (i =
      // j = 2) gives s = d = 1, hence the pair (1, 0).
      if (i + j <= a) {
        s = 2 * i;
        d = 2 * j;
      } else {
        s = 2 * (a - i) + 1;
        d = 2 * (a - j) + 1;
      }
      // A zero has no sign bit. The first sign negates the whole pair, so the second is relative
      // to it: s = d = 1 with both bits set gives (0, -1).
      const int ss = s ? b->get(1) : 0;
      const int sd = d ? b->get(1) : 0;
      if (sd) d = -d;
      if (ss) {
        s = -s;
        d = -d;
      }
      *x = (s + d) / 2;
      *y = (s - d) / 2;
      return !b->over;
    }
  }
  return false;
}

// One section: kind 1 level differences (five sets, the third with one band), kind 4 coherences.
bool read_section(Bits* b, int kind, int bands, Payload* out, std::string* error) {
  const int sets = kind == 1 ? 5 : 1;
  // `offset` is the value that band 0 is predicted from: 4 is 0 dB on the coarse scale, 7 is full
  // coherence. The arrays below limit `bands` to 20.
  const int levels = kind == 1 ? 9 : 8, offset = kind == 1 ? 4 : 7, odd = kind == 1 ? 0 : 1;
  int v[5][2][20] = {};
  if (kind == 1)
    for (int t = 0; t < 2; ++t)
      for (int ch = 0; ch < 6; ++ch) out->slot[t].active[ch] = b->get(1);
  if (b->get(1) != 1) {
    *error = "frame not independent";
    return false;
  }
  int pcm[5], allPcm = 1;
  for (int s = 0; s < sets; ++s) {
    pcm[s] = b->get(1);
    allPcm &= pcm[s];
  }
  // The variant bit is absent when all sets are PCM. Otherwise it selects which slot's time-coding
  // flag each Huffman set carries.
  const int variant = allPcm ? 0 : b->get(1);
  for (int s = 0; s < sets; ++s) {
    const int nb = (kind == 1 && s == 2) ? 1 : bands;
    if (pcm[s]) {
      int tmp[40];
      read_pcm(b, levels, 2 * nb, tmp);
      for (int k = 0; k < nb; ++k) {
        v[s][0][k] = tmp[2 * k];
        v[s][1][k] = tmp[2 * k + 1];
      }
      ++out->pcmSets;
      continue;
    }
    ++out->huffmanSets;
    int dt0 = 0, dt1 = 0;
    if (variant == 0)
      dt1 = b->get(1);
    else
      dt0 = b->get(1);
    if (dt0) {
      *error = "first slot of an independent frame coded along time";
      return false;
    }
    // Pairs join neighbouring bands of one slot (0) or the two slots of one band (1). An odd band
    // count cannot be split into neighbours, so no bit is sent and the slots are paired.
    const int tp = nb % 2 == 0 ? b->get(1) : 1;
    const int idx = b->get(2);
    const int lav = odd ? 2 * idx + 1 : 2 * (idx + 1);
    if (odd)
      out->iccLavMin = out->iccLavMin ? std::min(out->iccLavMin, lav) : lav;
    else
      out->cldLavMax = std::max(out->cldLavMax, lav);
    if (odd && lav < 3) {
      *error = "coherence LAV below 3";
      return false;
    }
    int d[2][20];
    if (!tp) {
      for (int t = 0; t < 2; ++t) {
        const auto* g = vtl::mp3::Mp3SurroundHuffTable(odd, 0, t ? dt1 : dt0, lav);
        for (int p = 0; p < nb / 2; ++p)
          if (!read_pair(b, g, &d[t][2 * p], &d[t][2 * p + 1])) {
            *error = "bad pair code";
            return false;
          }
      }
    } else {
      const auto* g = vtl::mp3::Mp3SurroundHuffTable(odd, 1, (dt0 | dt1) ? 1 : 0, lav);
      for (int k = 0; k < nb; ++k)
        if (!read_pair(b, g, &d[0][k], &d[1][k])) {
          *error = "bad pair code";
          return false;
        }
    }
    // Slot 0 must be complete first, since a time-coded slot 1 adds its deltas to it band by band.
    // Otherwise deltas accumulate over the bands: 0, -1, 0 from offset 4 give 4, 3, 3.
    for (int t = 0; t < 2; ++t)
      for (int k = 0; k < nb; ++k) {
        if (t == 1 && dt1)
          v[s][1][k] = v[s][0][k] + d[1][k];
        else
          v[s][t][k] = (k ? v[s][t][k - 1] : offset) + d[t][k];
      }
  }
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < sets; ++s)
      for (int k = 0; k < ((kind == 1 && s == 2) ? 1 : bands); ++k)
        if (v[s][t][k] < 0 || v[s][t][k] >= levels) {
          *error = "value out of range";
          return false;
        }
  if (kind == 4) {
    for (int t = 0; t < 2; ++t)
      for (int k = 0; k < bands; ++k) out->slot[t].icc[k] = v[0][t][k];
    return true;
  }
  for (int t = 0; t < 2; ++t) {
    int n = 0;
    // A slot with all values at 4 has nothing to refine, so its fine flag is not sent.
    for (int s = 0; s < 5; ++s)
      for (int k = 0; k < (s == 2 ? 1 : bands); ++k) n += v[s][t][k] != 4;
    const int fine = n ? b->get(1) : 1;
    out->slot[t].fineUsed = n ? fine : -1;
    for (int s = 0; s < 5; ++s)
      for (int k = 0; k < (s == 2 ? 1 : bands); ++k) {
        const int c = v[s][t][k];
        if (!fine) {
          out->slot[t].cld[s][k] = 2 * c;
        } else if (c == 4) {
          out->slot[t].cld[s][k] = 8;
        } else {
          // The refinement bit moves the doubled index towards 8: coarse 3 becomes 6 or 7, coarse
          // 5 becomes 10 or 9.
          const int bit = b->get(1);
          out->slot[t].cld[s][k] = c < 4 ? 2 * c + bit : 2 * c - bit;
        }
      }
  }
  return true;
}

}  // namespace

int crc12(const uint8_t* p, size_t n) {
  // Starts from all ones, so an empty payload has the CRC 0xFFF, not 0.
  unsigned reg = 0xFFF;
  for (size_t i = 0; i < n; ++i)
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned in = (p[i] >> bit) & 1u;
      const unsigned top = (reg >> 11) & 1u;
      reg = (reg << 1) & 0xFFF;
      if (top ^ in) reg ^= 0x80F;
    }
  return static_cast<int>(reg);
}

int parse_packet(const uint8_t* p, size_t n, std::vector<uint8_t>* payload, std::string* error) {
  if (n < 4) {
    *error = "packet header cut short";
    return 0;
  }
  if (p[0] != 0xCF || (p[1] & 0xF0) != 0x30) {
    *error = "no packet sync";
    return 0;
  }
  // The eight length bits straddle two bytes and count the four header bytes too: 0x35 followed by
  // 0x9x gives 0x59 = 89.
  const int L = ((p[1] & 0x0F) << 4) | (p[2] >> 4);
  if (L < 4 || static_cast<size_t>(L) > n) {
    *error = "packet length " + std::to_string(L) + " outside the room of " + std::to_string(n);
    return 0;
  }
  const int crc = ((p[2] & 0x0F) << 8) | p[3];
  if (crc != crc12(p + 4, static_cast<size_t>(L - 4))) {
    *error = "packet CRC mismatch";
    return 0;
  }
  payload->assign(p + 4, p + L);
  return L;
}

bool parse_payload(const std::vector<uint8_t>& payload, int bands, Payload* out, std::string* error) {
  *out = Payload{};
  Bits b{payload};
  // Short-circuit evaluation keeps these reads in stream order.
  if (b.get(1) != 0 || b.get(1) != 1 || b.get(1) != 1 || b.get(3) != 0 || b.get(6) != 3) {
    *error = "bad payload header";
    return false;
  }
  if (!read_section(&b, 1, bands, out, error) || !read_section(&b, 4, bands, out, error)) return false;
  if (b.over) {
    *error = "payload cut short";
    return false;
  }
  // Fewer than eight bits may remain, and they must be zero; a whole spare byte is an error.
  if (payload.size() * 8 - b.pos >= 8) {
    *error = "payload longer than its sections";
    return false;
  }
  while (b.pos < payload.size() * 8)
    if (b.get(1)) {
      *error = "padding not zero";
      return false;
    }
  return true;
}

bool ancillary_regions(const std::vector<uint8_t>& s, std::vector<std::vector<uint8_t>>* regions, std::string* error) {
  static const int kRate1[3] = {44100, 48000, 32000};
  static const int kBr1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  std::vector<uint8_t> stream;  // main-data slots of all frames, back to back
  std::vector<long long> begin, end;
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const uint8_t* h = &s[pos];
    if (h[0] != 0xFF || (h[1] & 0xFE) != 0xFA) {  // MPEG-1 Layer III, either protection
      *error = "not an MPEG-1 Layer III frame at byte " + std::to_string(pos);
      return false;
    }
    const bool crc = !(h[1] & 1);
    const int br = kBr1[h[2] >> 4], rate = (h[2] >> 2 & 3) < 3 ? kRate1[h[2] >> 2 & 3] : 0;
    if (!br || !rate || (h[3] >> 6) == 3) {
      *error = "unexpected header";
      return false;
    }
    // Rounded down before the padding slot is added: 128 kbit/s at 44100 Hz gives 417 bytes, or
    // 418 with padding.
    const int bytes = 144 * br * 1000 / rate + ((h[2] >> 1) & 1);
    if (pos + static_cast<size_t>(bytes) > s.size()) {
      *error = "truncated frame";
      return false;
    }
    std::vector<uint8_t> side(h + 4 + (crc ? 2 : 0), h + 4 + (crc ? 2 : 0) + 32);
    Bits b{side};
    const int mdb = b.get(9);
    b.get(3 + 8);
    long long p23 = 0;
    for (int g = 0; g < 2; ++g)
      for (int c = 0; c < 2; ++c) {
        p23 += b.get(12);
        b.get(9 + 8 + 4);
        // Both branches skip 22 bits, so the two granules of two channels use up exactly the 32
        // bytes of side information.
        if (b.get(1))
          b.get(2 + 1 + 10 + 9);
        else
          b.get(15 + 7);
        b.get(3);
      }
    const long long slotStart = static_cast<long long>(stream.size());
    if (mdb > slotStart) {
      *error = "main_data_begin beyond the stream";
      return false;
    }
    // Main data may start in earlier frames, mdb bytes back, which is why `stream` leaves out
    // headers and side information. `begin` counts bytes, `end` counts bits.
    begin.push_back(slotStart - mdb);
    end.push_back((slotStart - mdb) * 8 + p23);
    const size_t headerBytes = 4 + (crc ? 2 : 0) + 32;
    stream.insert(stream.end(), h + headerBytes, h + bytes);
    pos += static_cast<size_t>(bytes);
  }
  if (pos != s.size()) {
    *error = "trailing bytes";
    return false;
  }
  regions->clear();
  for (size_t f = 0; f + 1 < begin.size(); ++f) {
    // A partly used byte still belongs to the main data, so the end is rounded up: bit 1001 gives
    // byte 126. The region may be empty.
    const long long from = (end[f] + 7) / 8, to = begin[f + 1];
    if (to < from) {
      *error = "main data of frame " + std::to_string(f) + " runs into the next frame's";
      return false;
    }
    regions->emplace_back(stream.begin() + from, stream.begin() + to);
  }
  return true;
}

}  // namespace surroundtest

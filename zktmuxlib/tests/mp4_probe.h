// Walks the boxes of an MP4 file in tests: finds a box by its path of types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BoxRef {
  size_t offset = 0;  // of the header
  size_t header = 0;  // header length
  uint64_t size = 0;  // whole box
  bool found = false;
  const uint8_t* content(const std::vector<uint8_t>& f) const { return f.data() + offset + header; }
  uint64_t content_size() const { return size - header; }
};

inline uint32_t RdBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t RdBe64(const uint8_t* p) { return (uint64_t{RdBe32(p)} << 32) | RdBe32(p + 4); }

// Path like "moov/trak[1]/mdia/minf/stbl/stts" (index picks the n-th box of that type, from 0).
// Children of full boxes listed in `full` skip their 4-byte version and flags.
inline BoxRef FindBox(const std::vector<uint8_t>& f, const std::string& path) {
  size_t begin = 0, end = f.size();
  BoxRef ref;
  size_t p = 0;
  while (p <= path.size()) {
    size_t slash = path.find('/', p);
    std::string part = path.substr(p, slash == std::string::npos ? std::string::npos : slash - p);
    int index = 0;
    if (auto br = part.find('['); br != std::string::npos) {
      index = std::stoi(part.substr(br + 1));
      part = part.substr(0, br);
    }
    ref = BoxRef{};
    size_t pos = begin;
    while (pos + 8 <= end) {
      uint64_t size = RdBe32(f.data() + pos);
      size_t header = 8;
      if (size == 1) {
        size = RdBe64(f.data() + pos + 8);
        header = 16;
      }
      if (size < header || pos + size > end) break;
      if (std::string(reinterpret_cast<const char*>(f.data() + pos + 4), 4) == part && index-- == 0) {
        ref = BoxRef{pos, header, size, true};
        break;
      }
      pos += size;
    }
    if (!ref.found) return ref;
    begin = ref.offset + ref.header;
    if (part == "meta") begin += 4;
    end = ref.offset + ref.size;
    if (slash == std::string::npos) break;
    p = slash + 1;
  }
  return ref;
}

// Entries of a table box (after version/flags and entry count) as 32-bit words.
inline std::vector<uint32_t> TableWords(const std::vector<uint8_t>& f, const BoxRef& box, size_t words_per_entry,
                                        size_t skip_words = 0) {
  std::vector<uint32_t> out;
  if (!box.found) return out;
  const uint8_t* c = box.content(f) + 4 + 4 * skip_words;
  uint32_t count = RdBe32(c);
  for (size_t i = 0; i < count * words_per_entry; ++i) out.push_back(RdBe32(c + 4 + 4 * i));
  return out;
}

/*
 * Writes the boxes of an ISO media file: a header with size and type, then the content. Content
 * runs twice over the same code, first with an Out that has no stream and just counts bytes, then
 * with one that writes, so both passes must agree to the byte. Tables are followed by a "skip" box
 * as padding, which lets them grow and be rewritten in place after their first Write.
 */
#include "zktmux/zkm_boxes.h"

namespace vtl::zktmux::zkm {

uint64_t Box::large_size_threshold = 0xFFFFFFFFull;

// A "uuid" box carries a 16-byte extended type, and a full box carries 4 bytes of version and
// flags.
uint64_t Box::HeaderExtra() const { return (type_ == Type("uuid") ? 16 : 0) + (full_box() ? 4 : 0); }

// The test assumes the 16-byte header. With the default threshold, 4294967279 content bytes and no
// extra make exactly 4294967295 and keep the short form; one byte more takes the long one.
bool Box::UsesLargeSize(uint64_t content) const {
  return always_large() || content + 16 + HeaderExtra() > large_size_threshold;
}

uint64_t Box::Size() {
  uint64_t content = ContentSize();
  return content + (UsesLargeSize(content) ? 16 : 8) + HeaderExtra();
}

void Box::WriteHeader(Out& o, uint64_t content) {
  const uint64_t extra = HeaderExtra();
  if (UsesLargeSize(content)) {
    // A size of 1 tells readers that the real size follows the type as 64 bits.
    o.u32(1);
    o.type(type_);
    o.u64(content + 16 + extra);
  } else {
    o.u32(static_cast<uint32_t>(content + 8 + extra));
    o.type(type_);
  }
  if (type_ == Type("uuid")) o.bytes(extended_type_.data(), extended_type_.size());
  if (full_box()) {
    o.u8(version());
    o.u24(flags());
  }
}

void Box::Write(BufferedOutputStream& s) {
  uint64_t content = ContentSize();
  Out o{&s, 0};
  WriteHeader(o, content);
  Content(o);
}

void PositionedBox::WriteRemembered(BufferedOutputStream& s) {
  position_ = s.tell();
  Write(s);
}

// Writes the box again over its old bytes and returns to where the stream was. Nothing here checks
// the length, so a box that has grown would overwrite what follows it.
void PositionedBox::Rewrite(BufferedOutputStream& s) {
  uint64_t back = s.tell();
  if (s.Seek(position_) != kOk) return;
  Write(s);
  s.Seek(back);
}

void ContainerBox::Content(Out& o) {
  for (Box* child : children_) {
    if (o.s) {
      child->Write(*o.s);
      // The child wrote through its own counter, so its size is added to this one by hand.
      o.n += child->Size();
    } else {
      o.n += child->Size();
    }
  }
}

std::unique_ptr<Box> MakeMediaHeader(MediaKind kind) {
  switch (kind) {
    case MediaKind::kVideo:
      return std::make_unique<BytesBox>(Type("vmhd"), Bytes().u16(0).u16(0).u16(0).u16(0).v, true, 0, 1);
    case MediaKind::kSound: return std::make_unique<BytesBox>(Type("smhd"), Bytes().u16(0).u16(0).v, true, 0, 0);
    case MediaKind::kTimedMetadata: return std::make_unique<BytesBox>(Type("nmhd"), std::vector<uint8_t>{}, true, 0, 0);
    case MediaKind::kHint: break;
  }
  // maxPDUsize, avgPDUsize, maxbitrate, avgbitrate, reserved.
  return std::make_unique<BytesBox>(Type("hmhd"), Bytes().u16(0).u16(0).u32(0).u32(0).u32(0).v, true, 0, 0);
}

// The length takes four bytes of 7 bits, with the top bit set on the first three. 300 = 2 * 128 +
// 44 becomes 80 80 82 2C in hex. Content must stay below 2^28 bytes.
void AppendDescriptor(Bytes& out, uint8_t tag, const std::vector<uint8_t>& content) {
  const uint32_t n = static_cast<uint32_t>(content.size());
  out.u8(tag)
      .u8(static_cast<uint8_t>(0x80 | ((n >> 21) & 0x7F)))
      .u8(static_cast<uint8_t>(0x80 | ((n >> 14) & 0x7F)))
      .u8(static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7F)))
      .u8(static_cast<uint8_t>(n & 0x7F))
      .raw(content);
}

void MediaDataBox::Content(Out& o) {
  // Only the header is the box's own; data_size bytes of samples follow it in the file.
  o.n += data_size;
}

// The size is made of 12 bytes of full-box header, the entries, 8 bytes of "skip" header and the
// reserve. If 100 bytes were written and the entries now take 40, the reserve is 100 - 12 - 40 - 8
// = 40; another 8-byte entry brings it to 32.
void TableBox::Content(Out& o) {
  Out counter;
  Entries(counter);
  int64_t reserve = reserve_;
  if (fixed_size_) {
    // Rewriting in place: the reserve is whatever the fixed size leaves (never below 0).
    int64_t room = static_cast<int64_t>(written_size_) - 12 - static_cast<int64_t>(counter.n) - 8;
    reserve = room < 0 ? 0 : room;
  }
  if (reserve < 0) reserve = 0;
  if (o.s) {
    Entries(o);
  } else {
    o.n += counter.n;
  }
  o.u32(static_cast<uint32_t>(reserve + 8));
  o.type(Type("skip"));
  o.zeros(static_cast<uint64_t>(reserve));
}

void TableBox::Write(BufferedOutputStream& s) {
  if (fixed_size_) {
    Box::Write(s);
    return;
  }
  position_ = s.tell();
  // Size must be taken while fixed_size_ is still false, so that it counts the reserve asked for.
  // Later writes fit themselves to this value.
  written_size_ = Size();
  Box::Write(s);
  fixed_size_ = true;
}

void TableBox::RewriteAtSameSize(BufferedOutputStream& s) {
  if (!fixed_size_) return;
  Rewrite(s);
}

// Equal neighbours are not merged: a call with a nonzero count adds one entry. A zero count adds
// none, which ZkmWriter::Finish relies on when there are no data samples.
void PairTable::Append(uint32_t count, uint32_t value) {
  if (count == 0) return;
  total_ += count;
  entries_.emplace_back(count, value);
  Consume();
}

void PairTable::Entries(Out& o) {
  o.u32(static_cast<uint32_t>(entries_.size()));
  // The counting shortcut must match the loop below: 3 entries count 4 + 3 * 8 = 28 bytes either
  // way.
  if (!o.s) {
    o.n += entries_.size() * 8;
    return;
  }
  for (const auto& [count, value] : entries_) {
    o.u32(count);
    o.u32(value);
  }
}

void SizeTable::Entries(Out& o) {
  // A common sample size of 0 says that a list of individual sizes follows.
  o.u32(0);
  o.u32(static_cast<uint32_t>(sizes_.size()));
  if (!o.s) {
    o.n += sizes_.size() * 4;
    return;
  }
  for (uint32_t v : sizes_) o.u32(v);
}

void ChunkTable::Append(uint32_t first_chunk, uint32_t samples) {
  entries_.emplace_back(first_chunk, samples);
  Consume();
}

void ChunkTable::Entries(Out& o) {
  o.u32(static_cast<uint32_t>(entries_.size()));
  if (!o.s) {
    o.n += entries_.size() * 12;
    return;
  }
  for (const auto& [first, samples] : entries_) {
    o.u32(first);
    o.u32(samples);
    // The sample description index, counted from 1; the writer gives a track a single description.
    o.u32(1);
  }
}

void OffsetTable::Entries(Out& o) {
  o.u32(static_cast<uint32_t>(offsets_.size()));
  if (!o.s) {
    o.n += offsets_.size() * 8;
    return;
  }
  for (uint64_t v : offsets_) o.u64(v);
}

void SyncTable::Entries(Out& o) {
  o.u32(static_cast<uint32_t>(samples_.size()));
  if (!o.s) {
    o.n += samples_.size() * 4;
    return;
  }
  for (uint32_t v : samples_) o.u32(v);
}

}  // namespace vtl::zktmux::zkm

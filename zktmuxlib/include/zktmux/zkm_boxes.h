// ZKM (ISO base media file) boxes. Each box reports its size and writes itself to a
// BufferedOutputStream; the same content routine does both, through `Out`, which either counts
// or writes. Table boxes end in a reserve (a "skip" box) so that they can be rewritten in place
// after the movie box has been written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zktmux/buffered_output_stream.h"

namespace vtl::zktmux::zkm {

using FourCC = std::array<char, 4>;
constexpr FourCC Type(const char (&s)[5]) { return {s[0], s[1], s[2], s[3]}; }
// The 16-byte extended type that follows the header of a "uuid" box.
using ExtendedType = std::array<uint8_t, 16>;

// Counts bytes, and writes them too when a stream is given.
struct Out {
  BufferedOutputStream* s = nullptr;
  uint64_t n = 0;
  void u8(uint8_t v) {
    n += 1;
    if (s) s->WriteByte(v);
  }
  void u16(uint16_t v) {
    n += 2;
    if (s) s->Write16(v);
  }
  void u24(uint32_t v) {
    u8(static_cast<uint8_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void u32(uint32_t v) {
    n += 4;
    if (s) s->Write32(v);
  }
  void u64(uint64_t v) {
    n += 8;
    if (s) s->Write64(v);
  }
  void bytes(const void* p, size_t k) {
    n += k;
    if (s && k) s->Write(k, p);
  }
  void type(const FourCC& t) { bytes(t.data(), 4); }
  void zeros(uint64_t k) {
    n += k;
    if (s && k) s->WriteZeros(k);
  }
};

class Box {
 public:
  explicit Box(FourCC type) : type_(type) {}
  virtual ~Box() = default;

  // Boxes whose size with a 16-byte header would exceed this use the 64-bit size form.
  // Tests lower it to reach the large form without gigabytes of data.
  static uint64_t large_size_threshold;

  uint64_t ContentSize() {
    Out o;
    Content(o);
    return o.n;
  }
  // Total size, header included.
  uint64_t Size();
  virtual void Write(BufferedOutputStream& s);
  const FourCC& type() const { return type_; }
  // Only a "uuid" box carries an extended type; it is written behind the size fields.
  void set_extended_type(const ExtendedType& t) { extended_type_ = t; }
  const ExtendedType& extended_type() const { return extended_type_; }

 protected:
  // Version and flags of a full box; sample entries add their own fields in Content.
  virtual bool full_box() const { return false; }
  virtual uint8_t version() const { return 0; }
  virtual uint32_t flags() const { return 0; }
  virtual bool always_large() const { return false; }
  virtual void Content(Out& o) = 0;
  bool UsesLargeSize(uint64_t content) const;
  // Header bytes besides the size fields: the extended type and the full box's version and flags.
  uint64_t HeaderExtra() const;
  void WriteHeader(Out& o, uint64_t content);

  FourCC type_;
  ExtendedType extended_type_{};
};

// A box that remembers where it was written and can write itself there again.
class PositionedBox : public Box {
 public:
  using Box::Box;
  void WriteRemembered(BufferedOutputStream& s);
  // Seeks back to the recorded position, writes the box again, and returns to where it was.
  void Rewrite(BufferedOutputStream& s);
  uint64_t position() const { return position_; }

 protected:
  uint64_t position_ = 0;
};

// Generic container: writes its children in order.
class ContainerBox : public Box {
 public:
  explicit ContainerBox(FourCC type, bool full = false, uint32_t flags = 0) : Box(type), full_(full), flags_(flags) {}
  void Add(Box* child) { children_.push_back(child); }
  template <class T>
  T* Own(std::unique_ptr<T> child) {
    T* p = child.get();
    owned_.push_back(std::move(child));
    children_.push_back(p);
    return p;
  }

 protected:
  bool full_box() const override { return full_; }
  uint32_t flags() const override { return flags_; }
  void Content(Out& o) override;

 private:
  bool full_;
  uint32_t flags_;
  std::vector<Box*> children_;
  std::vector<std::unique_ptr<Box>> owned_;
};

// A box whose content is a prepared byte string (ftyp, hdlr, media headers, sample entries...).
class BytesBox : public Box {
 public:
  BytesBox(FourCC type, std::vector<uint8_t> content, bool full = false, uint8_t version = 0, uint32_t flags = 0)
      : Box(type), content_(std::move(content)), full_(full), version_(version), flags_(flags) {}

 protected:
  bool full_box() const override { return full_; }
  uint8_t version() const override { return version_; }
  uint32_t flags() const override { return flags_; }
  void Content(Out& o) override { o.bytes(content_.data(), content_.size()); }

 private:
  std::vector<uint8_t> content_;
  bool full_;
  uint8_t version_;
  uint32_t flags_;
};

// Big-endian byte builder for BytesBox contents.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u16(uint16_t x) { return u8(static_cast<uint8_t>(x >> 8)).u8(static_cast<uint8_t>(x)); }
  Bytes& u24(uint32_t x) { return u8(static_cast<uint8_t>(x >> 16)).u16(static_cast<uint16_t>(x)); }
  Bytes& u32(uint32_t x) { return u16(static_cast<uint16_t>(x >> 16)).u16(static_cast<uint16_t>(x)); }
  Bytes& u64(uint64_t x) { return u32(static_cast<uint32_t>(x >> 32)).u32(static_cast<uint32_t>(x)); }
  Bytes& str(const std::string& s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  Bytes& zeros(size_t n) {
    v.insert(v.end(), n, 0);
    return *this;
  }
  Bytes& type(const FourCC& t) { return str(std::string(t.data(), 4)); }
};

// The media header box of a track, by its kind: "vmhd" (flags 1, graphics mode and colour 0),
// "smhd" (balance 0), "nmhd" (no content), or "hmhd" for a hint track (PDU sizes and bit rates,
// all 0), a kind the writer has no track of.
enum class MediaKind { kVideo, kSound, kTimedMetadata, kHint };
std::unique_ptr<Box> MakeMediaHeader(MediaKind kind);

// Descriptor header of "esds": tag, then the size as four 7-bit groups (80 80 80 nn below 128).
void AppendDescriptor(Bytes& out, uint8_t tag, const std::vector<uint8_t>& content);

// The media-data box: always the 64-bit size form; only its header is written by the box, the
// samples are appended behind it by the writer.
class MediaDataBox : public PositionedBox {
 public:
  MediaDataBox() : PositionedBox(Type("mdat")) {}
  uint64_t data_size = 0;

 protected:
  bool always_large() const override { return true; }
  void Content(Out& o) override;
};

// Sample-table boxes. Every appended entry is kept as it comes (one time-to-sample entry per
// sample, one sample-to-chunk entry per chunk); the reserve shrinks by each new entry's size.
class TableBox : public PositionedBox {
 public:
  TableBox(FourCC type, size_t entry_size) : PositionedBox(type), entry_size_(entry_size) {}
  void set_reserve(int64_t bytes) { reserve_ = bytes; }
  int64_t reserve() const { return reserve_; }
  // Makes sure at least `bytes` of reserve remain for entries appended after the movie box.
  void ensure_reserve(int64_t bytes) {
    if (reserve_ < bytes) reserve_ = bytes;
  }
  virtual size_t entry_count() const = 0;
  size_t entry_size() const { return entry_size_; }
  // Writes the box at its remembered size: the reserve takes whatever the entries leave.
  void RewriteAtSameSize(BufferedOutputStream& s);
  uint64_t written_size() const { return written_size_; }
  // The first write records the position and fixes the box's size; later writes keep it.
  void Write(BufferedOutputStream& s) override;

 protected:
  bool full_box() const override { return true; }
  void Content(Out& o) override;
  virtual void Entries(Out& o) = 0;  // everything between the full-box header and the reserve
  void Consume() { reserve_ -= static_cast<int64_t>(entry_size_); }

  size_t entry_size_;
  int64_t reserve_ = 0;
  uint64_t written_size_ = 0;
  bool fixed_size_ = false;
};

// (count, value) pairs: "stts" (sample_count, sample_delta) and "ctts" (sample_count, offset).
class PairTable : public TableBox {
 public:
  explicit PairTable(FourCC type) : TableBox(type, 8) {}
  void Append(uint32_t count, uint32_t value);
  size_t entry_count() const override { return entries_.size(); }
  const std::vector<std::pair<uint32_t, uint32_t>>& entries() const { return entries_; }
  uint64_t total_count() const { return total_; }

 protected:
  void Entries(Out& o) override;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
  uint64_t total_ = 0;
};

// "stsz": sample_size 0, sample_count, one entry_size per sample.
class SizeTable : public TableBox {
 public:
  SizeTable() : TableBox(Type("stsz"), 4) {}
  void Append(uint32_t size) {
    sizes_.push_back(size);
    Consume();
  }
  size_t entry_count() const override { return sizes_.size(); }
  const std::vector<uint32_t>& sizes() const { return sizes_; }

 protected:
  void Entries(Out& o) override;

 private:
  std::vector<uint32_t> sizes_;
};

// "stsc": (first_chunk, samples_per_chunk, description index 1).
class ChunkTable : public TableBox {
 public:
  ChunkTable() : TableBox(Type("stsc"), 12) {}
  void Append(uint32_t first_chunk, uint32_t samples);
  size_t entry_count() const override { return entries_.size(); }
  const std::vector<std::pair<uint32_t, uint32_t>>& entries() const { return entries_; }

 protected:
  void Entries(Out& o) override;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
};

// "co64": 64-bit chunk offsets.
class OffsetTable : public TableBox {
 public:
  OffsetTable() : TableBox(Type("co64"), 8) {}
  void Append(uint64_t offset) {
    offsets_.push_back(offset);
    Consume();
  }
  size_t entry_count() const override { return offsets_.size(); }
  const std::vector<uint64_t>& offsets() const { return offsets_; }

 protected:
  void Entries(Out& o) override;

 private:
  std::vector<uint64_t> offsets_;
};

// "stss": 1-based numbers of the sync samples.
class SyncTable : public TableBox {
 public:
  SyncTable() : TableBox(Type("stss"), 4) {}
  void Append(uint32_t sample) {
    samples_.push_back(sample);
    Consume();
  }
  size_t entry_count() const override { return samples_.size(); }
  const std::vector<uint32_t>& samples() const { return samples_; }

 protected:
  void Entries(Out& o) override;

 private:
  std::vector<uint32_t> samples_;
};

}  // namespace vtl::zktmux::zkm

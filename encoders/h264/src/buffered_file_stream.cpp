/*
 * Implements the stream through which the engine hands out its coded bytes: a CorbrinStream whose
 * function pointers work on one State block. The engine reserves room with request, writes there
 * and calls confirm, which passes the bytes to the chunk callback before it returns. A disk file
 * is written only after a split has opened a numbered part; create just remembers the name. The
 * aux codes can also start the recording of navigation entries, which are kept in memory across
 * the parts. Finish closes the last part, reopens each recorded part to patch its navigation
 * packs, and releases the State, so it has to come before the stream itself is freed.
 */
#include "h264/buffered_file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "win/output_file.h"

namespace vtl::h264::BufferedFileStream {
namespace {

// One part file and the navigation entries recorded while it was open.
struct PartRecord {
  // Index of the part's first entry in the arrays of Navigation, which run on across parts; the
  // part owns entries first to first + count - 1.
  int32_t first = 0;
  int32_t count = 0;
  uint32_t video_end = 0;
  std::string name;
};

// The values vector has its full length, zero-filled, from the start; count is how many were
// recorded. Slot i belongs to navigation entry i.
struct SyncTable {
  int32_t count = 0;
  std::vector<int32_t> values;
};

// Everything navigation recording allocates; freed as a whole at finish.
struct Navigation {
  // Parallel arrays of kMaxNavEntries elements; only the first `entries` of them hold recorded
  // data.
  std::vector<uint32_t> sector, duration, flags;
  int32_t entries = 0;
  std::vector<PartRecord> parts;  // the last one is current
  std::vector<SyncTable> audio, subpicture;
  std::vector<int32_t> cell_starts;
};

struct State {
  FILE* file = nullptr;
  uint8_t* buffer = nullptr;
  // Bytes confirmed in the buffer. The order 0 <= handoff <= fill <= size holds between calls.
  int32_t fill = 0;
  // Bytes before this offset have been handed to the chunk callback already.
  int32_t handoff = 0;
  int32_t size = 0;
  int32_t zero = 0;
  int32_t chunk = 0;
  // Bytes counted since the current part began; a successful split sets it back to 0.
  int64_t total = 0;
  int32_t splits = 0;
  char name[2048] = {};
  char base[2048] = {};
  char ext[2048] = {};
  uint8_t chunk_flag = 0;
  void* user = nullptr;
  ChunkCallback callback = nullptr;
  bool nav_fill_suppressed = false;
  bool highlight_time = false;
  uint32_t sector_limit = 0;
  Navigation* nav = nullptr;  // non-null while recording
};

// Null for a null stream and also for a finished one, whose state pointer finish has cleared, so
// the operations need only one test for both.
State* st(CorbrinStream* s) { return s ? static_cast<State*>(s->state) : nullptr; }

// Opens a part file as every recording is opened: never through a symbolic link, private
// (0600) when new. Null with errno set when it cannot be.
FILE* open_part(const char* path, int access, vtl::win::IfExists if_exists) {
  const int fd = vtl::win::OpenOutputFile(path, access, if_exists, 0600);
  if (fd < 0) return nullptr;
  // The "wb" given to fdopen truncates nothing; whether old contents survive was settled by
  // if_exists when the descriptor was opened.
  FILE* f = fdopen(fd, access == O_RDWR ? "r+b" : "wb");
  if (!f) {
    // close() may overwrite errno, and the caller is promised the error of fdopen.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

// Hands the bytes not delivered yet to the callback, in one piece.
void deliver_rest(State* t) {
  if (t->callback && t->fill > t->handoff)
    t->callback(t->buffer + t->handoff, t->fill - t->handoff, t->chunk_flag, t->user);
  t->handoff = t->fill;
}

// Writes every buffered byte to the open file and delivers the undelivered ones.
bool drain_buffer(State* t) {
  bool ok = true;
  if (t->fill > 0 && t->file)
    ok = std::fwrite(t->buffer, 1, static_cast<size_t>(t->fill), t->file) == static_cast<size_t>(t->fill);
  // Delivery comes before the flag is cleared, because the callback is given chunk_flag along with
  // the bytes. The buffer is emptied even after a short write, which only the result reports.
  deliver_rest(t);
  t->chunk_flag = 0;
  t->fill = 0;
  t->handoff = 0;
  return ok;
}

// Room left behind the confirmed bytes: what request can grant without restarting at the top of
// the buffer.
int64_t op_usable(CorbrinStream* s) {
  State* t = st(s);
  return t ? t->size - t->fill : 0;
}

// Returns where the next n bytes may be written; fill does not move until confirm. A request
// larger than the whole buffer gets null.
uint8_t* op_request(CorbrinStream* s, int32_t n) {
  State* t = st(s);
  if (!t || n < 0 || n > t->size) return nullptr;
  if (n <= t->size - t->fill) return t->buffer + t->fill;
  // Nothing is pending delivery (confirm hands every chunk over at once): restart at the top.
  t->fill = 0;
  t->handoff = 0;
  return t->buffer;
}

// Accepts n bytes written at the place request returned. The callback runs inside this call and
// sees them in the stream's own buffer, so it must copy what it wants to keep. A count beyond the
// free room is refused with 0.
int32_t op_confirm(CorbrinStream* s, int32_t n) {
  State* t = st(s);
  if (!t || n < 0 || n > t->size - t->fill) return 0;
  t->fill += n;
  t->total += n;
  if (t->callback && n > 0) t->callback(t->buffer + t->handoff, n, t->chunk_flag, t->user);
  if (t->callback) t->handoff += n;
  return n;
}

int32_t op_copy_bytes(CorbrinStream* s, const uint8_t* data, int32_t n) {
  State* t = st(s);
  if (!t || n < 0 || (n > 0 && !data)) return 0;
  // Buffered bytes came first, so they must reach the file before this data, which bypasses the
  // buffer.
  if (t->fill > 0 && !drain_buffer(t)) return 0;
  size_t written = 0;
  if (t->file && n > 0) written = std::fwrite(data, 1, static_cast<size_t>(n), t->file);
  t->total += static_cast<int64_t>(written);
  return written == static_cast<size_t>(n) ? n : 0;
}

int32_t op_chunk_size(CorbrinStream* s) {
  State* t = st(s);
  return t ? t->size : 0;
}

// Ends the current part and opens the next one; 0 on success, -1 on failure. The buffer is drained
// before the close so that its bytes land in the part they were produced for.
int32_t op_split(CorbrinStream* s) {
  State* t = st(s);
  if (!t) return -1;
  drain_buffer(t);
  if (t->file) {
    std::fclose(t->file);
    t->file = nullptr;
  }
  if (t->splits == 0 && t->base[0] == 0) {
    std::snprintf(t->base, sizeof t->base, "%s", t->name);
    // Only a dot in the last path element starts an extension.
    const char* slash = std::max(std::strrchr(t->base, '/'), std::strrchr(t->base, '\\'));
    char* dot = std::strrchr(t->base, '.');
    if (dot && (!slash || dot > slash)) {
      std::snprintf(t->ext, sizeof t->ext, "%s", dot);
      *dot = 0;
    }
  }
  if (t->splits < 0) return -1;
  int64_t next = static_cast<int64_t>(t->splits) + 1;
  // Part numbers have at least three digits and grow when needed: "movie.264" gives "movie001.264"
  // on the first split, and the thousandth part is "movie1000.264".
  int digits = 3;
  for (int64_t limit = 1000; limit <= 1000000000 && next >= limit; limit *= 10) ++digits;
  std::string number = std::to_string(next);
  if (static_cast<int>(number.size()) < digits) number.insert(0, static_cast<size_t>(digits) - number.size(), '0');
  std::string part = std::string(t->base) + number + t->ext;
  t->file = open_part(part.c_str(), O_WRONLY, vtl::win::IfExists::kTruncate);
  if (!t->file) return -1;
  ++t->splits;
  t->total = 0;
  if (t->nav) {
    PartRecord r;
    // Entries recorded from now on belong to the new part: with 40 recorded so far it starts at
    // index 40.
    r.first = t->nav->entries;
    r.name = part;
    t->nav->parts.push_back(std::move(r));
  }
  return 0;
}

// Does nothing when already recording. The tables get their full size here, so adding an entry
// later allocates nothing, and t->nav is set only once everything is in place. One part is pushed
// at once, which is why parts.back() is valid whenever nav is non-null.
bool start_navigation(State* t) {
  if (t->nav) return true;
  Navigation* n = new (std::nothrow) Navigation;
  if (!n) return false;
  try {
    n->sector.assign(kMaxNavEntries, 0);
    n->duration.assign(kMaxNavEntries, 0);
    n->flags.assign(kMaxNavEntries, 0);
    n->cell_starts.reserve(kMaxCellStarts);
    PartRecord first;
    first.name = t->name;
    n->parts.push_back(std::move(first));
  } catch (const std::bad_alloc&) {
    delete n;
    return false;
  }
  t->nav = n;
  return true;
}

// Opens one more synchronisation table; its index, or -1.
int32_t open_sync(std::vector<SyncTable>* tables, int32_t limit) {
  if (static_cast<int32_t>(tables->size()) >= limit) return -1;
  try {
    SyncTable table;
    table.values.assign(kMaxNavEntries, 0);
    tables->push_back(std::move(table));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int32_t>(tables->size()) - 1;
}

// The data is a pair of 32-bit numbers: the table index that open_sync returned, then the value.
// Another size, an unknown index or a full table is ignored.
void append_sync(std::vector<SyncTable>* tables, const void* data, int32_t size) {
  if (!data || size != 8) return;
  int32_t pair[2];
  std::memcpy(pair, data, 8);
  if (pair[0] < 0 || pair[0] >= static_cast<int32_t>(tables->size())) return;
  SyncTable& table = (*tables)[static_cast<size_t>(pair[0])];
  if (table.count >= kMaxNavEntries) return;
  table.values[static_cast<size_t>(table.count++)] = pair[1];
}

// Side channel of the engine, selected by code. The navigation codes have no effect until
// kAuxStartNavigation has succeeded, and unknown codes answer 0.
int32_t op_aux(CorbrinStream* s, int32_t value, int32_t code, void* data, int32_t size) {
  State* t = st(s);
  if (!t) return 0;
  switch (code) {
    // The flag stays set for the following chunks until the buffer is drained or the stream
    // finished.
    case kAuxChunkFlag: t->chunk_flag = 1; return 0;
    case kAuxHighlightTime:
      if (t->nav) t->highlight_time = true;
      return 0;
    case kAuxCellStart:
      if (t->nav && static_cast<int32_t>(t->nav->cell_starts.size()) < kMaxCellStarts)
        t->nav->cell_starts.push_back(t->nav->entries);
      return 0;
    case kAuxOpenAudioSync: return t->nav ? open_sync(&t->nav->audio, kMaxAudioSync) : 0;
    case kAuxAudioSync:
      if (t->nav) append_sync(&t->nav->audio, data, size);
      return 0;
    case kAuxOpenSubpictureSync: return t->nav ? open_sync(&t->nav->subpicture, kMaxSubpictureSync) : 0;
    case kAuxSubpictureSync:
      if (t->nav) append_sync(&t->nav->subpicture, data, size);
      return 0;
    case kAuxSectorLimit:
      if (t->nav) t->sector_limit = static_cast<uint32_t>(value);
      return 0;
    case kAuxStartNavigation: start_navigation(t); return 0;
    case kAuxNavigationEntry:
      // The 12 bytes are sector, duration and flags, copied out because data need not be aligned.
      // Entries beyond kMaxNavEntries are dropped.
      if (t->nav && t->nav->entries < kMaxNavEntries && data && size >= 12) {
        uint32_t e[3];
        std::memcpy(e, data, 12);
        Navigation& n = *t->nav;
        const size_t i = static_cast<size_t>(n.entries++);
        n.sector[i] = e[0];
        n.duration[i] = e[1];
        n.flags[i] = e[2];
        ++n.parts.back().count;
      }
      return 0;
    case kAuxVideoEndTime:
      if (t->nav && data && size >= 4) std::memcpy(&t->nav->parts.back().video_end, data, 4);
      return 0;
    case kAuxSuppressNavigationFill: t->nav_fill_suppressed = true; return 0;
    case kAuxTotalBytes:
      if (data && size == 8) std::memcpy(data, &t->total, 8);
      return 0;
    case kAuxFlush:
      if (t->file) std::fflush(t->file);
      return 0;
    case kAuxSplitNow: return op_split(s);
    case kAuxSplitCount:
      if (data && size == 4) std::memcpy(data, &t->splits, 4);
      return 0;
    case kAuxFileName:
      if (!data) return -1;
      // The size must also cover the terminating zero: a name of 10 characters needs at least 11
      // bytes.
      if (static_cast<int64_t>(std::strlen(t->name)) < size) {
        std::memcpy(data, t->name, std::strlen(t->name) + 1);
        return 0;
      }
      return -1;
    default: return 0;
  }
}

// --- navigation fill ---------------------------------------------------------------------

constexpr uint32_t kTicksPerHalfSecond = 45000;

// Writes the high byte first whatever the host's byte order: 0x3FFFFFFF becomes 3F FF FF FF.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The pointers of one navigation pack, computed within the cell [lo, hi] that holds entry i.
class PackFiller {
 public:
  PackFiller(const Navigation& n, int32_t i, int32_t lo, int32_t hi) : n_(n), i_(i), lo_(lo), hi_(hi) {}

  bool video(int32_t k) const { return (n_.flags[static_cast<size_t>(k)] & 1) != 0; }
  // Distance in sectors, without direction, cut to 30 bits because the two top bits of a pointer
  // carry flags.
  uint32_t distance(int32_t k) const {
    const uint32_t a = n_.sector[static_cast<size_t>(i_)], b = n_.sector[static_cast<size_t>(k)];
    return (a > b ? a - b : b - a) & 0x3FFFFFFF;
  }
  uint32_t video_bit(int32_t k) const { return video(k) ? 0x80000000u : 0; }
  bool in_cell(int32_t k) const { return k >= lo_ && k <= hi_; }

  // Entry reached once the durations from i (forward) or from i - 1 (backward) add up to
  // `threshold`; -1 when the cell ends first.
  int32_t search(uint32_t threshold, int dir) const {
    // With durations of 30000 each and a threshold of 45000, a search from entry 10 ends at 11
    // going forward (10 and 11 add up to 60000) and at 8 going backward (9 and 8).
    uint64_t sum = 0;
    for (int32_t k = dir > 0 ? i_ : i_ - 1; in_cell(k); k += dir) {
      sum += n_.duration[static_cast<size_t>(k)];
      if (sum >= threshold) return k;
    }
    return -1;
  }
  // 0x3FFFFFFF, all distance bits set and no flag, stands for "no such entry in the cell".
  uint32_t near_value(int32_t t) const { return t < 0 ? 0x3FFFFFFF : (video_bit(t) | distance(t)); }
  // Far searches also flag video strictly between i and t, and, when the cell ends first,
  // whether video lies beyond the seed.
  uint32_t far_value(int32_t t, int32_t seed, int dir) const {
    // The seed is the hit of the next shorter search, 0 when it had none. Entry 0 as a backward
    // hit needs no distinction, since nothing lies before it.
    if (t < 0) {
      if (seed != 0) {
        if (dir > 0) {
          for (int32_t k = seed + 1; k <= hi_; ++k)
            if (video(k)) return 0x7FFFFFFF;
        } else {
          for (int32_t k = lo_; k < seed; ++k)
            if (video(k)) return 0x7FFFFFFF;
        }
      }
      return 0x3FFFFFFF;
    }
    uint32_t v = video_bit(t) | distance(t);
    const int32_t a = std::min(t, i_), b = std::max(t, i_);
    for (int32_t k = a + 1; k < b; ++k)
      if (video(k)) {
        v |= 0x40000000;
        break;
      }
    return v;
  }

  void fill(uint8_t* pack, uint32_t video_end, bool highlight) const {
    put_be32(pack + 1079, video_end);
    if (highlight) {
      put_be32(pack + 147, video_end);
      put_be32(pack + 151, video_end);
    }
    // The 42 words from here fill bytes 1265 to 1432, up to where fill_sync begins at 1433. After
    // the first word come the forward pointers, farthest first, then the next and previous entry,
    // then the backward pointers, nearest first, and last the previous video entry.
    uint8_t* sri = pack + 1265;
    put_be32(sri, in_cell(i_ + 1) && video(i_ + 1) ? 0x80000000u | distance(i_ + 1) : 0xBFFFFFFF);
    // In half seconds: 10, 30, 60 and 120 seconds. The near pointers below cover 0.5 to 7.5
    // seconds in steps of one half.
    const uint32_t far[4] = {20, 60, 120, 240};
    for (int dir : {1, -1}) {
      int32_t seed = 0;
      for (int n = 1; n <= 15; ++n) {
        const int32_t t = search(static_cast<uint32_t>(n) * kTicksPerHalfSecond, dir);
        put_be32(dir > 0 ? sri + 76 - 4 * (n - 1) : sri + 88 + 4 * (n - 1), near_value(t));
        // The 7.5-second hit seeds the 10-second search, and each far search then seeds the next,
        // so the order of these loops matters.
        if (n == 15) seed = t < 0 ? 0 : t;
      }
      for (int f = 0; f < 4; ++f) {
        const int32_t t = search(far[f] * kTicksPerHalfSecond, dir);
        put_be32(dir > 0 ? sri + 16 - 4 * f : sri + 148 + 4 * f, far_value(t, seed, dir));
        seed = t < 0 ? 0 : t;
      }
    }
    // Unlike the first word, this pointer is also given when the neighbour has no video; then just
    // the top bit is clear.
    put_be32(sri + 80, in_cell(i_ + 1) ? video_bit(i_ + 1) | distance(i_ + 1) : 0x3FFFFFFF);
    put_be32(sri + 84, in_cell(i_ - 1) ? video_bit(i_ - 1) | distance(i_ - 1) : 0x3FFFFFFF);
    uint32_t previous_video = 0xBFFFFFFF;
    for (int32_t k = i_ - 1; in_cell(k); --k)
      if (video(k)) {
        previous_video = 0x80000000u | distance(k);
        break;
      }
    put_be32(sri + 164, previous_video);
  }

 private:
  const Navigation& n_;
  int32_t i_, lo_, hi_;
};

// Writes two bytes for each audio table from 1433 and four for each subpicture table from 1449.
void fill_sync(const State& t, const PartRecord& r, int32_t i, uint8_t* pack) {
  const Navigation& n = *t.nav;
  const uint32_t sector = n.sector[static_cast<size_t>(i)];
  for (size_t a = 0; a < n.audio.size(); ++a) {
    int64_t v = n.audio[a].values[static_cast<size_t>(i)];
    uint8_t sign = 0;
    // Audio values are stored as sign and magnitude: -5 becomes 80 05, and 300 becomes 01 2C.
    // Zero, which is also what an unrecorded slot holds, and magnitudes above 0x7FFF are stored as
    // 0x7FFF.
    if (v < 0) {
      sign = 0x80;
      v = -v;
    } else if (t.sector_limit != 0 && sector + v > t.sector_limit) {
      v -= 1;
    }
    if (v < 1 || v > 0x7FFF) v = 0x7FFF;
    pack[1433 + 2 * a] = static_cast<uint8_t>(sign | ((v >> 8) & 0x7F));
    pack[1434 + 2 * a] = static_cast<uint8_t>(v);
  }
  for (size_t s = 0; s < n.subpicture.size(); ++s) {
    const SyncTable& table = n.subpicture[s];
    // A subpicture value is a sector. An entry without one takes its own sector, which fails the
    // test below and leaves 0x7FFFFFFF.
    const int64_t v = i < table.count ? table.values[static_cast<size_t>(i)] : static_cast<int64_t>(sector);
    uint32_t value = 0x7FFFFFFF;
    if (v < static_cast<int64_t>(sector)) {
      // Walks back to the earliest entry of this part that lies after sector v. With sectors 0,
      // 100, 200 and 300, entry 3 and v = 150 it stops at 200, and the value is 0x80000000 plus
      // 100.
      int32_t k = i;
      while (k > r.first && v < static_cast<int64_t>(n.sector[static_cast<size_t>(k - 1)])) --k;
      value = 0x80000000u | (sector - n.sector[static_cast<size_t>(k)]);
    }
    put_be32(pack + 1449 + 4 * s, value);
  }
}

// Patches the navigation packs of one part file in place; a part whose file cannot be
// opened is skipped, and a failed seek, read or write ends that part.
void fill_navigation(const State& t, const PartRecord& r) {
  const Navigation& n = *t.nav;
  if (r.count <= 0) return;
  // Existing contents must be kept, as only single packs inside the part are rewritten.
  FILE* f = open_part(r.name.c_str(), O_RDWR, vtl::win::IfExists::kKeep);
  if (!f) return;
  const int32_t last = r.first + r.count - 1;
  const std::vector<int32_t>& cells = n.cell_starts;
  // Only moves forward, because i grows. With cells starting at 0, 12 and 30 in a part of entries
  // 0 to 40, entry 15 gets lo = 12 and hi = 29. With fewer than two starts the whole part is one
  // cell.
  size_t c = 0;
  std::vector<uint8_t> pack(kNavPackBytes);
  for (int32_t i = r.first; i <= last; ++i) {
    int32_t lo = r.first, hi = last;
    if (cells.size() > 1) {
      while (c + 1 < cells.size() && cells[c + 1] <= i) ++c;
      // A cell never reaches into another part's file.
      lo = std::max(cells[c], r.first);
      hi = c + 1 < cells.size() ? std::min(cells[c + 1] - 1, last) : last;
    }
    // A recorded sector counts units of kNavPackBytes from the start of the part's own file.
    const long offset = static_cast<long>(n.sector[static_cast<size_t>(i)]) * kNavPackBytes;
    if (std::fseek(f, offset, SEEK_SET) != 0) break;
    if (std::fread(pack.data(), 1, pack.size(), f) != pack.size()) break;
    PackFiller(n, i, lo, hi).fill(pack.data(), r.video_end, t.highlight_time);
    fill_sync(t, r, i, pack.data());
    // The read left the position behind the pack; C also requires a reposition between reading and
    // writing the same stream.
    if (std::fseek(f, offset, SEEK_SET) != 0) break;
    if (std::fwrite(pack.data(), 1, pack.size(), f) != pack.size()) break;
  }
  std::fclose(f);
}

// The order matters: the last part must be written and closed before fill_navigation reopens it,
// and the patching needs nav, which goes after it. A second call finds no state and returns 0.
int32_t op_finish(CorbrinStream* s, int32_t) {
  State* t = st(s);
  if (!t) return 0;
  deliver_rest(t);
  t->chunk_flag = 0;
  // A part opened by a split ends here with everything buffered for it.
  if (t->file) {
    if (t->fill > 0) std::fwrite(t->buffer, 1, static_cast<size_t>(t->fill), t->file);
    std::fclose(t->file);
    t->file = nullptr;
  }
  if (t->nav) {
    if (!t->nav_fill_suppressed)
      for (const PartRecord& r : t->nav->parts) fill_navigation(*t, r);
    delete t->nav;
    t->nav = nullptr;
  }
  std::free(t->buffer);
  // State was built with placement new in malloc'ed memory, so its destructor is called by hand
  // before free.
  t->~State();
  std::free(t);
  s->state = nullptr;
  return 0;
}

// Finishes the stream first if nobody has, so calling finish and then free is as valid as free
// alone.
void op_free(CorbrinStream* s) {
  if (!s) return;
  if (s->state) op_finish(s, 0);
  std::free(s);
}

}  // namespace

int32_t state_size() { return static_cast<int32_t>(sizeof(State)); }

// Returns null for a buffer size of zero or less, or when memory runs out, with everything taken
// so far given back. The caller owns the stream and ends it through its free pointer; user must
// stay valid until finish, which may still call the callback.
CorbrinStream* create(const char* file_name, int32_t buffer_size, MessagePrinter printer, ChunkCallback callback,
                      void* user) {
  if (buffer_size <= 0) return nullptr;
  void* mem = std::malloc(sizeof(State));
  if (!mem) {
    if (printer) printer("BUFSTRM:Unable to allocate %d bytes for bufstream object", state_size());
    return nullptr;
  }
  State* t = new (mem) State;
  t->buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(buffer_size)));
  auto* s = static_cast<CorbrinStream*>(std::calloc(1, sizeof(CorbrinStream)));
  if (!t->buffer || !s) {
    std::free(t->buffer);
    t->~State();
    std::free(t);
    std::free(s);
    return nullptr;
  }
  t->size = t->chunk = buffer_size;
  // The name is copied, cut to 2047 characters; a null name becomes an empty one.
  std::snprintf(t->name, sizeof t->name, "%s", file_name ? file_name : "");
  t->callback = callback;
  t->user = user;
  s->usable_bytes = op_usable;
  s->request = op_request;
  s->confirm = op_confirm;
  s->copy_bytes = op_copy_bytes;
  s->chunk_size = op_chunk_size;
  s->aux_info = op_aux;
  s->split = op_split;
  s->finish = op_finish;
  s->free = op_free;
  s->word11 = 1;
  s->owner = user;
  s->state = t;
  return s;
}

}  // namespace vtl::h264::BufferedFileStream

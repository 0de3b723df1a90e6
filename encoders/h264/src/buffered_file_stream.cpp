#include "h264/buffered_file_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace BufferedFileStream {
namespace {

struct State {
  FILE* file = nullptr;
  uint8_t* buffer = nullptr;
  int32_t fill = 0;
  // Bytes before this offset have been handed to the chunk callback already.
  int32_t handoff = 0;
  int32_t size = 0;
  int32_t zero = 0;
  int32_t chunk = 0;
  int64_t total = 0;
  int32_t splits = 0;
  char name[2048] = {};
  char base[2048] = {};
  char ext[2048] = {};
  uint8_t chunk_flag = 0;
  void* user = nullptr;
  ChunkCallback callback = nullptr;
};

State* st(CorbrinStream* s) { return s ? static_cast<State*>(s->state) : nullptr; }

// Hands the bytes not delivered yet to the callback, in one piece.
void deliver_rest(State* t) {
  if (t->callback && t->fill > t->handoff) t->callback(t->buffer + t->handoff, t->fill - t->handoff, t->chunk_flag, t->user);
  t->handoff = t->fill;
}

// Writes every buffered byte to the open file and delivers the undelivered ones.
bool drain_buffer(State* t) {
  bool ok = true;
  if (t->fill > 0 && t->file) ok = std::fwrite(t->buffer, 1, static_cast<size_t>(t->fill), t->file) == static_cast<size_t>(t->fill);
  deliver_rest(t);
  t->chunk_flag = 0;
  t->fill = 0;
  t->handoff = 0;
  return ok;
}

int64_t op_usable(CorbrinStream* s) {
  State* t = st(s);
  return t ? t->size - t->fill : 0;
}

uint8_t* op_request(CorbrinStream* s, int32_t n) {
  State* t = st(s);
  if (!t || n < 0 || n > t->size) return nullptr;
  if (n <= t->size - t->fill) return t->buffer + t->fill;
  // Nothing is pending delivery (confirm hands every chunk over at once): restart at the top.
  t->fill = 0;
  t->handoff = 0;
  return t->buffer;
}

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
  int digits = 3;
  for (int64_t limit = 1000; limit <= 1000000000 && next >= limit; limit *= 10) ++digits;
  std::string number = std::to_string(next);
  if (static_cast<int>(number.size()) < digits) number.insert(0, static_cast<size_t>(digits) - number.size(), '0');
  std::string part = std::string(t->base) + number + t->ext;
  t->file = std::fopen(part.c_str(), "wb");
  if (!t->file) return -1;
  ++t->splits;
  t->total = 0;
  return 0;
}

int32_t op_aux(CorbrinStream* s, int32_t value, int32_t code, void* data, int32_t size) {
  State* t = st(s);
  if (!t) return 0;
  (void)value;
  switch (code) {
    case kAuxChunkFlag:
      t->chunk_flag = 1;
      return 0;
    case kAuxTotalBytes:
      if (data && size == 8) std::memcpy(data, &t->total, 8);
      return 0;
    case kAuxFlush:
      if (t->file) std::fflush(t->file);
      return 0;
    case kAuxSplitNow:
      return op_split(s);
    case kAuxSplitCount:
      if (data && size == 4) std::memcpy(data, &t->splits, 4);
      return 0;
    case kAuxFileName:
      if (!data) return -1;
      if (static_cast<int64_t>(std::strlen(t->name)) < size) {
        std::memcpy(data, t->name, std::strlen(t->name) + 1);
        return 0;
      }
      return -1;
    default:
      return 0;
  }
}

int32_t op_finish(CorbrinStream* s, int32_t) {
  State* t = st(s);
  if (!t) return 0;
  deliver_rest(t);
  t->chunk_flag = 0;
  // A part opened by a split ends here with everything buffered for it.
  if (t->file) {
    if (t->fill > 0) std::fwrite(t->buffer, 1, static_cast<size_t>(t->fill), t->file);
    std::fclose(t->file);
  }
  std::free(t->buffer);
  t->~State();
  std::free(t);
  s->state = nullptr;
  return 0;
}

void op_free(CorbrinStream* s) {
  if (!s) return;
  if (s->state) op_finish(s, 0);
  std::free(s);
}

}  // namespace

int32_t state_size() { return static_cast<int32_t>(sizeof(State)); }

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

}  // namespace BufferedFileStream

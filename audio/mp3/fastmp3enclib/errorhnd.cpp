/*
 * Builds, extends, logs and frees linked lists of error records. The first record carries the
 * message, and each caller that passes the error on may append a trace record with its own
 * position. One static record stands in when memory runs out; it is recognised by its address and
 * is never linked to or freed.
 */
#include "errorhnd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "mp3_alloc.h"
#include "win/log.h"

namespace vtl::mp3 {

namespace {
char kOomFile[] = "errorhnd";
char kOomFunction[] = "error()";
char kOomMessage[] = "errorhnd: the error handler has run out of memory";
ErrorRecord g_oom = {kOomFile, 0, kOomFunction, kOomMessage, nullptr};

const char* base_name(const char* file) {
  if (!file) return nullptr;
  const char* slash = std::strrchr(file, '\\');
  return slash ? slash + 1 : file;
}
}  // namespace

const ErrorRecord* error_record_out_of_memory() { return &g_oom; }

char* string_duplicate(const char* text) {
  if (!text) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  // The allocator takes an int, so a size beyond its range is refused before the cast.
  if (n > 0x7fffffff) return nullptr;
  char* copy = static_cast<char*>(Mp3AlignedAlloc(static_cast<int>(n)));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

ErrorRecord* error_record_new(const char* file, int line, const char* function, const char* format, ...) {
  char buffer[512];
  va_list ap;
  va_start(ap, format);
  int len = std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (len < 0) len = 0;
  // vsnprintf returns the length the full text would need: 700 characters give 700, but the buffer
  // holds only 511 and the terminator.
  if (len > 511) len = 511;
  auto* rec = static_cast<ErrorRecord*>(Mp3AlignedCalloc(1, sizeof(ErrorRecord)));
  if (!rec) return &g_oom;
  rec->message = static_cast<char*>(Mp3AlignedAlloc(len + 1));
  if (!rec->message) {
    Mp3EncAlignedRelease(rec);
    return &g_oom;
  }
  std::memcpy(rec->message, buffer, static_cast<std::size_t>(len));
  rec->message[len] = '\0';
  // A failed copy leaves a null field and the record is still returned, so readers must accept
  // null here.
  rec->file = string_duplicate(base_name(file));
  rec->function = string_duplicate(function);
  rec->line = line;
  return rec;
}

ErrorRecord* error_record_trace(const char* file, int line, const char* function, ErrorRecord* chain) {
  if (!chain) return nullptr;
  if (chain == &g_oom) return chain;
  auto* rec = static_cast<ErrorRecord*>(Mp3AlignedCalloc(1, sizeof(ErrorRecord)));
  // Losing a trace entry is better than losing the error itself, so the chain goes back as it was.
  if (!rec) return chain;
  rec->file = string_duplicate(base_name(file));
  rec->function = string_duplicate(function);
  rec->line = line;
  ErrorRecord* last = chain;
  while (last->next) last = last->next;
  last->next = rec;
  return chain;
}

void error_record_free(ErrorRecord* chain) {
  while (chain && chain != &g_oom) {
    // The link must be read before the record that holds it is released.
    ErrorRecord* next = chain->next;
    Mp3EncAlignedRelease(chain->file);
    Mp3EncAlignedRelease(chain->function);
    Mp3EncAlignedRelease(chain->message);
    Mp3EncAlignedRelease(chain);
    chain = next;
  }
}

void error_record_dismiss(ErrorRecord* chain) {
  if (vtl::win::LogTakes(vtl::win::LogLevel::kDebug)) {
    for (const ErrorRecord* r = chain; r; r = r->next) {
      std::string line = std::string(r->file ? r->file : "") + "(" + std::to_string(r->line) + ") " +
                         (r->function ? r->function : "");
      if (r->message) line += std::string(": ") + r->message;
      vtl::win::Log(vtl::win::LogLevel::kDebug, line);
    }
  }
  // Runs whether or not the log took the lines; the caller must not use the chain afterwards.
  error_record_free(chain);
}

}  // namespace vtl::mp3

// Chained error records of the sample-rate converter.
#pragma once

namespace vtl::mp3 {

struct ErrorRecord {
  char* file;
  int line;
  char* function;
  char* message;
  ErrorRecord* next;
};

// Formats the message (at most 511 characters). Returns the shared out-of-memory record when
// the record cannot be allocated.
ErrorRecord* error_record_new(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Appends a trace record to the chain; null for a null chain. The shared out-of-memory record
// is never modified (the chain is returned unchanged).
ErrorRecord* error_record_trace(const char* file, int line, const char* function, ErrorRecord* chain);
// Frees every record of the chain except the shared one.
void error_record_free(ErrorRecord* chain);
// For a caller that turns the failure into its result code: writes the chain to the debugger
// log, one line a record ("file(line) function: message", trace records without the message),
// then frees it.
void error_record_dismiss(ErrorRecord* chain);
char* string_duplicate(const char* text);
const ErrorRecord* error_record_out_of_memory();

}  // namespace vtl::mp3

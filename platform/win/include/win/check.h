// Internal invariant checks, one policy for the whole system. A check stays on in every build
// (it guards memory as often as it guards logic), never aborts the process and never prints:
// a failed check is counted, reported with its expression text, source file and line to the
// installed handler (none by default), and the caller takes its failure path, which on a
// streaming path means answering a failure code to whoever called it.
#pragma once

namespace vtl {

using CheckHandler = void (*)(const char* expression, const char* file, int line);

// Installs the handler failed checks are reported to (nullptr: none); safe from any thread.
void set_check_handler(CheckHandler handler);
// How many checks have failed in this process.
long check_failures();
// Counts and reports a failure; returns ok so that callers can branch on it.
bool check(bool ok, const char* expression, const char* file, int line);

}  // namespace vtl

// True when the expression holds; when it does not, the failure is counted and reported.
#define VTL_CHECK(expr) ::vtl::check(static_cast<bool>(expr), #expr, __FILE__, __LINE__)
// The same, reported with the given text: the invariant as the filter's own fields state it,
// where the code reaches them through accessors.
#define VTL_CHECK_AS(expr, text) ::vtl::check(static_cast<bool>(expr), text, __FILE__, __LINE__)

// The crash reporter: when a fault or an uncaught exception ends the process, it writes a
// record (what happened, where: the program and its version, the module, function and source
// line, the registers, the call stack with modules, functions and lines) to the session log
// and to standard error, tells the user where the record is, and lets the signal end the
// process with its default action so the exit status and any core dump stay true.
//
// It runs inside a signal handler on an alternate stack, without stdio, locale or time-zone
// lookups. The symbols come from elfutils' libdwfl, whose modules, symbol table and debug
// information are opened at installation; the look-ups made in the handler may still allocate
// (a line table read for the first time), so an alarm ends the process should one of them wait
// for a lock the faulting code held.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vtl::console {

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT and the
// terminate handler, once per process; later calls do nothing. `console_mode` chooses where
// the user message goes (standard output in the console program).
void InstallCrashHandler(bool console_mode = true);
// Shows the user message when not in console mode (the windowed program's message box): called
// inside the signal handler with the caption "Unrecoverable Error." and the message, so it must
// be async-signal-safe. Null: none (the message goes to standard error only).
using CrashMessageHook = void (*)(const char* caption, const char* message);
void SetCrashMessageHook(CrashMessageHook hook);

// Puts back the handlers that were in place before installation.
void RestoreCrashHandler();

// The session-log file the record is appended to (empty: no log, the record goes to standard
// error only). Safe to call from any thread at any time.
void SetCrashLogPath(const std::string& path);

// The exception code the record shows for a signal: the codes of the platform the log format
// comes from, so that records read the same everywhere.
uint32_t CrashExceptionCode(int signal, int si_code);
// The name of an exception code; "<exception_unknown>" for codes without one. Copies at most
// max - 1 characters and a NUL; returns the characters written.
size_t ExceptionCodeName(uint32_t code, char* buffer, size_t max);

// The register lines of a signal context, one "NAME = 0x..." per line joined by "\r\n"; stops
// before a line when fewer than 20 characters remain. Returns the characters written.
size_t DescribeRegisters(const void* ucontext, char* buffer, size_t max);

}  // namespace vtl::console

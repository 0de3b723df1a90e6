/*
 * Counts failed checks and reports each to an optional handler; the caller gets the result back
 * and decides how to go on.
 */
#include "win/check.h"

#include <atomic>

namespace vtl {
namespace {
std::atomic<CheckHandler> g_handler{nullptr};
std::atomic<long> g_failures{0};
}  // namespace

void set_check_handler(CheckHandler handler) { g_handler.store(handler); }
long check_failures() { return g_failures.load(); }
bool check(bool ok, const char* expression, const char* file, int line) {
  if (ok) return true;
  ++g_failures;
  // Loaded once, so a handler cleared meanwhile cannot turn the call into a null one.
  if (CheckHandler h = g_handler.load()) h(expression, file, line);
  return false;
}

}  // namespace vtl

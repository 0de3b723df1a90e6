/*
 * Holds the host object that access modules call back into and the record of one connection
 * attempt. The host wraps an event: Signal sets it, and a thread in Wait wakes on it. Text setters
 * on both classes go through CopyText, which cuts to a fixed maximum, so the buffers need one
 * character more than that maximum for the terminator.
 */
#include "zktmux/vtl_access.h"

#include <cstring>
#include <utility>

#include "win/library.h"
#include "win/paths.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

// Copies at most `max` characters of text and terminates; a null text gives an empty one.
void CopyText(char* dst, size_t max, const char* text) {
  size_t n = text ? strnlen(text, max) : 0;
  // memmove allows the text to lie inside the destination buffer itself.
  if (n) memmove(dst, text, n);
  dst[n] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host object

VtlConnectionContainer::VtlConnectionContainer() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

VtlConnectionContainer::~VtlConnectionContainer() {
  if (event_) CloseHandle(event_);
}

const char* VtlConnectionContainer::GetVersion() { return "2.0.0.0"; }
const char* VtlConnectionContainer::GetName() { return "Sample VTL Connection Container"; }
bool VtlConnectionContainer::IsUnattended() { return unattended_ != 0; }

// The event resets itself, so several signals before a Wait count as one.
void VtlConnectionContainer::Signal(IVtlConnection*) {
  if (event_) SetEvent(event_);
}

// A successful wait uses up the signal. The result is false on a timeout, and at once when the
// event could not be created.
bool VtlConnectionContainer::Wait(DWORD timeout_ms) {
  return event_ && WaitForSingleObject(event_, timeout_ms) == WAIT_OBJECT_0;
}

void VtlConnectionContainer::ClearSignal() {
  if (event_) ResetEvent(event_);
}

void VtlConnectionContainer::SetUnattended(bool unattended) { unattended_ = unattended ? 1 : 0; }

// A null pointer leaves the earlier text in place, unlike the AuthConnection setters, where null
// empties the field.
void VtlConnectionContainer::SetMessage(const char* text) {
  if (text) CopyText(message_, VTL_CONTAINER_TEXT_MAX, text);
}
void VtlConnectionContainer::SetPrimaryAuth(const char* text) {
  if (text) CopyText(primary_auth_, VTL_CONTAINER_TEXT_MAX, text);
}
void VtlConnectionContainer::SetBackupAuth(const char* text) {
  if (text) CopyText(backup_auth_, VTL_CONTAINER_TEXT_MAX, text);
}

// ---------------------------------------------------------------------------------------------
// Attempt record

void AuthConnection::setUrl(const char* url) { CopyText(url_, VTL_CONNECTION_TEXT_MAX, url); }
void AuthConnection::setField1(const char* text) { CopyText(field1_, VTL_CONNECTION_TEXT_MAX, text); }
void AuthConnection::setField2(const char* text) { CopyText(field2_, VTL_CONNECTION_TEXT_MAX, text); }
void AuthConnection::setAuthString(const char* text) { CopyText(auth_, VTL_CONNECTION_TEXT_MAX, text); }
void AuthConnection::set_description(const char* text) { CopyText(description_, VTL_CONNECTION_TEXT_MAX, text); }
// The message is replaced together with the action, so a null message clears the one from the
// action before.
void AuthConnection::setAction(int32_t action, const char* message) {
  action_ = action;
  CopyText(message_, VTL_CONNECTION_TEXT_MAX, message);
}

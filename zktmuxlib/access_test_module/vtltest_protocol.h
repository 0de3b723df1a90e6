// The challenge-response scheme of the test access module "vtltest", for servers in tests
// that want to check its answers.
//
// The session's authentication string is "user:password" or "user:password:flags".
//   first attempt     the module appends "authmod=vtltest&user=<user>" to the URL's query
//   rejected again    the server's description carries "challenge=<c>" (up to "&", a blank or
//                     the end); the module appends "&challenge=<c>&response=<r>" to the URL
//                     it sent last (dropping an earlier challenge and response), where <r> is
//                     VtlTestResponse(user, password, c). A description holding
//                     "reason=authfailed", or no challenge, makes it give up (VTL_ABORT).
//   connected         it goes on (VTL_CONTINUE).
// An attended host (not IsUnattended) that gives no string gets the user's answer instead,
// taken from the environment variable VTLTEST_ATTENDED_ANSWER (a real module would ask).
// Flags, separated by ",": "abort-on-connect" gives up after the successful connect;
// "async" signals the host from another thread after about 50 ms; "silent" never signals.
// Module field 1 holds the user; module field 2 lists the stages seen, e.g. "0,1,2".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Lower-case hex of the 64-bit FNV-1a hash of "<user>:<password>:<challenge>".
inline std::string VtlTestResponse(const std::string& user, const std::string& password, const std::string& challenge) {
  const std::string text = user + ":" + password + ":" + challenge;
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// Authentication plug-ins ("access modules") and their host.
//
// A streaming server may refuse a connection and name, in the description of its
// "NetConnection.Connect.Rejected" status, the authentication method it expects, for example
//   [ AccessManager.Reject ] : [ code=403 ; authmod=digest ] : ?reason=needauth&...
// The multiplexer knows no method itself: it loads AccessModule/<method>.so from the folder of
// the program file, asks its entry point VtlCreateAccessAdaptor for an adaptor, and lets the
// adaptor drive the retries. Each attempt is shown to the adaptor as an IVtlConnection record
// (the URL to use, the server's description, the session's authentication string, the
// adaptor's verdict); the adaptor reports back through the host object (IVtlConnectionContainer),
// which the engine owns and hands to the publishing pin.
//
// Binary contract. Modules are separate shared objects built on their own, so everything they
// touch has a fixed 64-bit layout (LP64, the Itanium C++ ABI of g++ and clang on Linux):
//  - every interface is a class of plain virtual methods, its table in declaration order; a
//    virtual destructor fills two entries of the table (complete, then deleting destructor);
//  - the records' field offsets are listed beside each class and checked at compile time;
//  - texts are narrow, zero-terminated; the module must not free or keep any pointer it is
//    given beyond the call, except the host pointer, which outlives the module's use;
//  - a module exports exactly one symbol, `VtlCreateAccessAdaptor`, with C linkage; it is
//    loaded with RTLD_NOW | RTLD_LOCAL.
//
// A module defines VTL_ACCESS_MODULE before including this header and then sees only the
// contract (the interfaces, the values and the entry point). The host's classes below it are
// the host's own code: a module that saw them could be compiled into calling that code
// directly (devirtualised calls, sanitizer type checks), which a module cannot link against.
// The rest of the header is the host's side: the host object and attempt record with their
// layouts, the rejection parser, the method-name check and the module loader used by the
// publishing pin.
#pragma once

#include <cstddef>
#include <cstdint>

class IVtlConnection;

// Verdict of an adaptor on an attempt (IVtlConnection::setAction). Any value other than
// VTL_CONTINUE is taken as VTL_ABORT by the host.
constexpr int32_t VTL_ABORT = 0;
constexpr int32_t VTL_CONTINUE = 1;

// What the attempt shown to the adaptor is (IVtlConnection::getStage).
constexpr int32_t VTL_STAGE_FIRST = 0;      // the server rejected the session's first connect
constexpr int32_t VTL_STAGE_REJECTED = 1;   // the adaptor's last URL was rejected again
constexpr int32_t VTL_STAGE_CONNECTED = 2;  // the adaptor's last URL connected

// Texts of the records: at most this many characters, then a terminating zero.
constexpr size_t VTL_CONNECTION_TEXT_MAX = 1023;  // IVtlConnection fields
constexpr size_t VTL_CONTAINER_TEXT_MAX = 1024;   // VtlConnectionContainer fields

// The host object as a module sees it. Table:
//   0, 1  destructor (complete, deleting): the host owns the object; a module never deletes it
//   2     GetVersion() -> "2.0.0.0"
//   3     GetName() -> "Sample VTL Connection Container"
//   4     IsUnattended(): true when no user can be asked anything; the module must not show
//         a dialog then
//   5     Signal(record): the module has finished with the record it was given. Called exactly
//         once per call of the adaptor, from any thread; the argument is not used.
class IVtlConnectionContainer {
 public:
  virtual ~IVtlConnectionContainer() = default;
  virtual const char* GetVersion() = 0;
  virtual const char* GetName() = 0;
  virtual bool IsUnattended() = 0;
  virtual void Signal(IVtlConnection* connection) = 0;
};

// One authentication attempt as a module sees it. No destructor entry: the host owns and
// deletes the record. Table:
//   0 getStage()   1 getUrl()   2 getField1()   3 getField2()   4 getDescription()
//   5 setUrl(text) 6 setField1(text)   7 setField2(text)   8 setAction(action, message)
//   9 getAuthString()   10 setAuthString(text)
// The two module fields are the module's own (kept between the calls of one connect).
// Setters cut a text to VTL_CONNECTION_TEXT_MAX characters; a null text sets an empty one.
class IVtlConnection {
 public:
  virtual int32_t getStage() = 0;
  virtual const char* getUrl() = 0;
  virtual const char* getField1() = 0;
  virtual const char* getField2() = 0;
  virtual const char* getDescription() = 0;
  virtual void setUrl(const char* url) = 0;
  virtual void setField1(const char* text) = 0;
  virtual void setField2(const char* text) = 0;
  virtual void setAction(int32_t action, const char* message) = 0;
  virtual const char* getAuthString() = 0;
  virtual void setAuthString(const char* text) = 0;

 protected:
  ~IVtlConnection() = default;
};

// The object a module hands out. The host calls only entry 3, once per attempt, with the
// attempt's record; the adaptor then decides (setAction, maybe setUrl) and calls the host's
// Signal, during the call or later from another thread. Entries 0 to 2 are the module's own
// and never called by the host. The host never deletes the adaptor: it belongs to the module
// (which may free it when it is unloaded).
class IVtlAccessAdaptor {
 public:
  virtual void ModuleEntry0() = 0;
  virtual void ModuleEntry1() = 0;
  virtual void ModuleEntry2() = 0;
  virtual int32_t HandleConnection(IVtlConnection* connection) = 0;  // result not looked at

 protected:
  ~IVtlAccessAdaptor() = default;
};

// Entry point of a module: writes its adaptor for this host to *adaptor (or leaves it null
// when it has none). The result is not looked at.
#define VTL_ACCESS_ENTRY_NAME "VtlCreateAccessAdaptor"
using VtlCreateAccessAdaptorProc = int32_t (*)(IVtlConnectionContainer* host, IVtlAccessAdaptor** adaptor);
extern "C" __attribute__((visibility("default"))) int32_t VtlCreateAccessAdaptor(IVtlConnectionContainer* host,
                                                                                 IVtlAccessAdaptor** adaptor);

#if !defined(VTL_ACCESS_MODULE)

#include <mutex>
#include <string>

#include "win/types.h"

// The host object: created and owned by the engine, handed to the publishing pin with
// SetAccessHost and by the pin to each module. Layout:
//   offset    0, 8 bytes     table pointer
//   offset    8, 1 byte      unattended flag (0 or 1)
//   offset   16, 8 bytes     event handle (auto-reset)
//   offset   24, 1025 bytes  message: up to 1024 characters and a zero
//   offset 1049, 1025 bytes  primary server's authentication string, same form
//   offset 2074, 1025 bytes  backup server's authentication string, same form
//   size 3104
class VtlConnectionContainer final : public IVtlConnectionContainer {
 public:
  VtlConnectionContainer();
  ~VtlConnectionContainer() override;
  VtlConnectionContainer(const VtlConnectionContainer&) = delete;
  VtlConnectionContainer& operator=(const VtlConnectionContainer&) = delete;

  const char* GetVersion() override;
  const char* GetName() override;
  bool IsUnattended() override;
  void Signal(IVtlConnection* connection) override;

  // Waits for a module's Signal, at most timeout_ms (INFINITE: no limit). True when signalled;
  // false on a time-out. The event is auto-reset: one Signal satisfies one Wait.
  bool Wait(DWORD timeout_ms);
  // Drops a signal nobody waited for (a module that signalled after the host gave up on it),
  // so that it cannot satisfy the next attempt's Wait. Call before handing the adaptor a record.
  void ClearSignal();

  void SetUnattended(bool unattended);
  // A null text is ignored; otherwise at most 1024 characters are kept.
  void SetMessage(const char* text);
  void SetPrimaryAuth(const char* text);
  void SetBackupAuth(const char* text);
  const char* GetMessage() const { return message_; }
  const char* GetPrimaryAuth() const { return primary_auth_; }
  const char* GetBackupAuth() const { return backup_auth_; }

 private:
  friend struct VtlAccessLayout;
  uint8_t unattended_ = 0;
  HANDLE event_ = nullptr;
  char message_[VTL_CONTAINER_TEXT_MAX + 1] = {};
  char primary_auth_[VTL_CONTAINER_TEXT_MAX + 1] = {};
  char backup_auth_[VTL_CONTAINER_TEXT_MAX + 1] = {};
};

// One authentication attempt of one server (owned by the server's record in the pin). Layout:
//   offset    0, 8 bytes     table pointer
//   offset    8, 1024 bytes  URL of the attempt
//   offset 1032, 1024 bytes  module field 1
//   offset 2056, 1024 bytes  module field 2
//   offset 3080, 1024 bytes  server description: the description of the last rejection
//   offset 4104, 4 bytes     action (VTL_ABORT, VTL_CONTINUE)
//   offset 4108, 1024 bytes  message that goes with the action
//   offset 5132, 4 bytes     stage (VTL_STAGE_*)
//   offset 5136, 1024 bytes  authentication string
//   size 6160
// Every text holds at most 1023 characters and a zero; longer texts are cut. The texts,
// the action (VTL_ABORT) and the stage (VTL_STAGE_FIRST) start cleared.
class AuthConnection final : public IVtlConnection {
 public:
  AuthConnection() = default;
  AuthConnection(const AuthConnection&) = delete;
  AuthConnection& operator=(const AuthConnection&) = delete;
  ~AuthConnection() = default;

  int32_t getStage() override { return stage_; }
  const char* getUrl() override { return url_; }
  const char* getField1() override { return field1_; }
  const char* getField2() override { return field2_; }
  const char* getDescription() override { return description_; }
  void setUrl(const char* url) override;
  void setField1(const char* text) override;
  void setField2(const char* text) override;
  void setAction(int32_t action, const char* message) override;
  const char* getAuthString() override { return auth_; }
  void setAuthString(const char* text) override;

  // The host's direct reads and writes.
  int32_t getAction() const { return action_; }
  // True only for VTL_CONTINUE: any other value the module left is an abort.
  bool continues() const { return action_ == VTL_CONTINUE; }
  const char* message() const { return message_; }
  void set_stage(int32_t stage) { stage_ = stage; }
  void set_description(const char* text);

 private:
  friend struct VtlAccessLayout;
  char url_[VTL_CONNECTION_TEXT_MAX + 1] = {};
  char field1_[VTL_CONNECTION_TEXT_MAX + 1] = {};
  char field2_[VTL_CONNECTION_TEXT_MAX + 1] = {};
  char description_[VTL_CONNECTION_TEXT_MAX + 1] = {};
  int32_t action_ = VTL_ABORT;
  char message_[VTL_CONNECTION_TEXT_MAX + 1] = {};
  int32_t stage_ = VTL_STAGE_FIRST;
  char auth_[VTL_CONNECTION_TEXT_MAX + 1] = {};
};

// Compile-time check of the layouts above.
struct VtlAccessLayout {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(sizeof(void*) == 8, "the plug-in contract is defined for 64-bit processes");
  static_assert(offsetof(VtlConnectionContainer, unattended_) == 8);
  static_assert(offsetof(VtlConnectionContainer, event_) == 16);
  static_assert(offsetof(VtlConnectionContainer, message_) == 24);
  static_assert(offsetof(VtlConnectionContainer, primary_auth_) == 1049);
  static_assert(offsetof(VtlConnectionContainer, backup_auth_) == 2074);
  static_assert(sizeof(VtlConnectionContainer) == 3104);
  static_assert(offsetof(AuthConnection, url_) == 8);
  static_assert(offsetof(AuthConnection, field1_) == 1032);
  static_assert(offsetof(AuthConnection, field2_) == 2056);
  static_assert(offsetof(AuthConnection, description_) == 3080);
  static_assert(offsetof(AuthConnection, action_) == 4104);
  static_assert(offsetof(AuthConnection, message_) == 4108);
  static_assert(offsetof(AuthConnection, stage_) == 5132);
  static_assert(offsetof(AuthConnection, auth_) == 5136);
  static_assert(sizeof(AuthConnection) == 6160);
#pragma GCC diagnostic pop
};

// ---------------------------------------------------------------------------------------------
// Host side.

// Reads a rejection description: groups in square brackets, each a ";"-separated list of
// name=value pairs. The character right after each "[" is skipped (servers write a blank
// there), pairs are trimmed of blanks, pairs without "=" are skipped, and the value is
// everything after the first "=". Sets *code from "code" and *method from "authmod" (the last
// one wins; names are case-sensitive). True when some pair named "authmod", also with an empty
// value. *code and *method are cleared first; either may be null. A null description is false.
bool ParseRejection(const char* description, std::string* code, std::string* method);

// A method name that may name a module file: not empty, only A-Z a-z 0-9 _ and -.
// The name comes from the server, so anything else (a path, "..", a blank) is refused.
bool IsPlainMethodName(const std::string& method);

// Why LoadAccessModule answered false.
enum class AccessLoadError {
  kNone,
  kBadMethod,     // not a plain method name (IsPlainMethodName)
  kNoHost,        // no host object was set
  kNoPlace,       // no free place, and a place was not given (SetModulePlaces not called, or null)
  kBothInUse,     // both places hold modules that serve other servers or methods
  kLoadFailed,    // the file is missing or not a loadable shared object
  kNoEntryPoint,  // the module does not export VtlCreateAccessAdaptor
  kNoAdaptor,     // the entry point handed out no adaptor
};

// Loads access modules for the publishing pin and remembers them.
//
// The caller (the engine, through IPlcConfig2::SetAccessModules) gives two places that each
// receive the handle of a module loaded here, and frees whatever they hold when it is done
// with them. Each place serves one server at a time: a module loaded for one server is never
// handed to another server while the first still uses it, so freeing one server's module can
// never pull code out from under the other. When a server is done (disconnected, failed, or
// its record removed), ReleaseServer lets a later server (e.g. a reconnect under a new key)
// take over its module for the same method without loading it again.
//
// Modules are looked for in <base folder>/AccessModule/<method>.so, the base folder being the
// program file's folder unless another is given. Thread-safe; no call waits on a module
// beyond its entry point.
class AccessModuleLoader {
 public:
  // An empty base folder means the folder of the program file (/proc/self/exe).
  explicit AccessModuleLoader(std::string base_folder = {});
  AccessModuleLoader(const AccessModuleLoader&) = delete;
  AccessModuleLoader& operator=(const AccessModuleLoader&) = delete;

  void SetBaseFolder(std::string base_folder);
  // The path LoadAccessModule loads for a method (no check of the method).
  std::string ModulePath(const std::string& method) const;

  // The host object handed to modules (not counted; may be null, then nothing is loaded).
  void SetHost(IVtlConnectionContainer* host);
  IVtlConnectionContainer* host() const;

  // The caller's two module places. Both null: forget every module (the caller frees them).
  // A place that changes forgets what was recorded for the old one.
  void SetModulePlaces(HMODULE* first, HMODULE* second);

  // The adaptor that serves `method` for server `server` (the server's key): the one this
  // server already has for the method, else a module of a released server for the method,
  // else a fresh load into a free place. False with *why set otherwise; a module loaded here
  // that turns out unusable (no entry point, no adaptor) is freed again and its place cleared.
  bool LoadAccessModule(uint32_t server, const std::string& method, IVtlAccessAdaptor** adaptor,
                        AccessLoadError* why = nullptr);

  // The server no longer uses its module (its module stays loaded in its place).
  void ReleaseServer(uint32_t server);

 private:
  struct Record {
    HMODULE* place = nullptr;
    std::string method;
    IVtlAccessAdaptor* adaptor = nullptr;
    IVtlConnectionContainer* adaptor_host = nullptr;  // the host the adaptor was made for
    bool bound = false;                               // serves `server`
    uint32_t server = 0;
  };
  static bool HoldsModule(const Record& r);
  static void Forget(Record* r);

  mutable std::mutex mu_;
  std::string base_folder_;
  IVtlConnectionContainer* host_ = nullptr;
  Record records_[2];
};

#endif  // !VTL_ACCESS_MODULE

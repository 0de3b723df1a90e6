// Authentication plug-in host: the rejection parser, the host object and attempt record, and
// the loader driving real access modules built as shared objects beside the test program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "vtl_testing/wait.h"
#include "vtltest_protocol.h"
#include "win/library.h"
#include "win/paths.h"
#include "win/text.h"
#include "zktmux/vtl_access.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Rejection parser

struct RejectionCase {
  const char* description;
  // Expected return value: true once a complete group holds an "authmod=" pair, even with an empty
  // value. A code alone doesn't count.
  bool named;
  const char* code;
  const char* method;
};

// GoogleTest finds this by the argument's namespace and uses it to print a failing case; without
// it the report would show the raw bytes of the struct.
void PrintTo(const RejectionCase& c, std::ostream* os) { *os << '"' << c.description << '"'; }

class RejectionParse : public ::testing::TestWithParam<RejectionCase> {};

TEST_P(RejectionParse, ReadsCodeAndMethod) {
  const RejectionCase& c = GetParam();
  // Filled beforehand so that a parser which leaves an output untouched when it finds nothing
  // would fail the comparison with "".
  std::string code = "stale", method = "stale";
  EXPECT_EQ(ParseRejection(c.description, &code, &method), c.named);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(method, c.method);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, RejectionParse,
    ::testing::Values(
        // A pair without "=" is skipped.
        RejectionCase{"[ info ] : [ code=401 ; authmod=digest ]", true, "401", "digest"},
        // The character after "[" is always skipped, even when it is not a blank.
        RejectionCase{"[authmod=x]", false, "", ""}, RejectionCase{"[xauthmod=x]", true, "", "x"},
        RejectionCase{"[ authmod= ]", true, "", ""},
        RejectionCase{"[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=u&challenge=c", true, "",
                      "adobe"},
        // Later pairs and groups overwrite earlier ones; text between groups is ignored.
        RejectionCase{"[ authmod=a ; code=1 ] junk [ authmod=b ]", true, "1", "b"},
        RejectionCase{"[ authmod=x]y[ code=2 ]", true, "2", "x"},
        // Names are exact and case-sensitive; the value keeps its inner blanks and any "=".
        RejectionCase{"[ code = 401 ; authmod = adobe ]", false, "", ""},
        RejectionCase{"[ AuthMod=y ; authmod=x ]", true, "", "x"}, RejectionCase{"[ authmod=a=b ]", true, "", "a=b"},
        RejectionCase{"[  authmod= x y ]", true, "", " x y"},
        RejectionCase{"[\tauthmod=tab\t; code=7\t]", true, "7", "tab"},
        // Empty pairs and separators only.
        RejectionCase{"[ ;; ; authmod=x;code=1 ]", true, "1", "x"}, RejectionCase{"[]", false, "", ""},
        RejectionCase{"[ ]", false, "", ""},
        // No complete group.
        RejectionCase{"", false, "", ""}, RejectionCase{"<NULL>", false, "", ""},
        RejectionCase{"authmod=x", false, "", ""}, RejectionCase{"[ authmod=x", false, "", ""},
        RejectionCase{"] [ authmod=x ]", true, "", "x"}, RejectionCase{"[ code=9 ] [ authmod=y", false, "9", ""}));

TEST(RejectionParseNull, NullTextAndNullOutputs) {
  std::string code = "stale", method = "stale";
  // Null text counts as text without any group: the result is false and both outputs are still
  // emptied.
  EXPECT_FALSE(ParseRejection(nullptr, &code, &method));
  EXPECT_EQ(code, "");
  EXPECT_EQ(method, "");
  // Either output may be null when the caller just wants to know whether a method was named.
  EXPECT_TRUE(ParseRejection("[ code=1 ; authmod=m ]", nullptr, nullptr));
}

// The method name comes out of a server's rejection text and becomes part of a module's file name,
// so separators, dots, blanks, "%" and non-ASCII bytes are all refused.
TEST(MethodName, OnlyPlainNamesMayNameAFile) {
  for (const char* ok : {"digest", "adobe", "a-b_C9", "X"}) EXPECT_TRUE(IsPlainMethodName(ok)) << ok;
  for (const char* bad : {"", "../x", "..", ".", "x/y", "/etc/passwd", "a.b", "a b", "x\\y", "caf\xc3\xa9", "x%2f"})
    EXPECT_FALSE(IsPlainMethodName(bad)) << bad;
  // The length is given so that the zero byte is part of the string. A check that stopped at the
  // zero would see just "a" and accept it.
  EXPECT_FALSE(IsPlainMethodName(std::string("a\0b", 3)));
}

// ---------------------------------------------------------------------------------------------
// Host object and attempt record

TEST(ConnectionContainer, IdentityAndUnattendedFlag) {
  VtlConnectionContainer host;
  // A module knows the host through this interface alone, so the values are read through it while
  // the test changes them through the class.
  IVtlConnectionContainer* as_module_sees_it = &host;
  EXPECT_STREQ(as_module_sees_it->GetVersion(), "2.0.0.0");
  EXPECT_STREQ(as_module_sees_it->GetName(), "Sample VTL Connection Container");
  EXPECT_FALSE(as_module_sees_it->IsUnattended());
  host.SetUnattended(true);
  EXPECT_TRUE(as_module_sees_it->IsUnattended());
  host.SetUnattended(false);
  EXPECT_FALSE(as_module_sees_it->IsUnattended());
}

TEST(ConnectionContainer, TextsKeepAtMost1024CharactersAndIgnoreNull) {
  using Setter = void (VtlConnectionContainer::*)(const char*);
  using Getter = const char* (VtlConnectionContainer::*)() const;
  // Setter and getter pairs as member pointers, so that the three texts go through the same
  // checks.
  const struct {
    Setter set;
    Getter get;
  } fields[] = {{&VtlConnectionContainer::SetMessage, &VtlConnectionContainer::GetMessage},
                {&VtlConnectionContainer::SetPrimaryAuth, &VtlConnectionContainer::GetPrimaryAuth},
                {&VtlConnectionContainer::SetBackupAuth, &VtlConnectionContainer::GetBackupAuth}};
  for (const auto& f : fields) {
    VtlConnectionContainer host;
    EXPECT_STREQ((host.*f.get)(), "");
    (host.*f.set)("first");
    (host.*f.set)(nullptr);
    // Null keeps the earlier text; an empty string, tried at the end of the loop, is the way to
    // clear it.
    EXPECT_STREQ((host.*f.get)(), "first");
    // Exactly at the limit, which must come back whole; the longer text after it has 1028
    // characters and loses its last 4.
    const std::string exact(1024, 'e');
    (host.*f.set)(exact.c_str());
    EXPECT_EQ((host.*f.get)(), exact);
    std::string longer(1024, 'l');  // built in place: g++ -O2 misreads `string + "tail"` here
    longer += "tail";
    (host.*f.set)(longer.c_str());
    EXPECT_EQ((host.*f.get)(), std::string(1024, 'l'));
    (host.*f.set)("");
    EXPECT_STREQ((host.*f.get)(), "");
  }
  // The three texts are separate.
  VtlConnectionContainer host;
  host.SetMessage("m");
  host.SetPrimaryAuth("p");
  host.SetBackupAuth("b");
  // Read back after all three are set, so a setter that wrote into a neighbour's text would be
  // noticed.
  EXPECT_STREQ(host.GetMessage(), "m");
  EXPECT_STREQ(host.GetPrimaryAuth(), "p");
  EXPECT_STREQ(host.GetBackupAuth(), "b");
}

TEST(ConnectionContainer, WaitEndsOnSignalOrTimeOut) {
  VtlConnectionContainer host;
  EXPECT_FALSE(host.Wait(0));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(host.Wait(60));
  // The bound is 10 ms below the 60 ms asked for, which leaves room for timer granularity. There
  // is no upper bound, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  // Auto-reset: one signal satisfies one wait.
  host.Signal(nullptr);
  EXPECT_TRUE(host.Wait(0));
  EXPECT_FALSE(host.Wait(0));

  // A signal from another thread wakes a waiter.
  std::thread late([&] {
    // The pause makes it likely that the main thread is already waiting when the signal comes. The
    // test passes either way, as a signal sent early is kept for the next wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    host.Signal(nullptr);
  });
  EXPECT_TRUE(host.Wait(vtl::testing::kHangTimeoutMs));
  // The thread refers to host on this stack, so it must have ended before the test returns.
  late.join();

  // A signal nobody waited for is dropped before the next attempt.
  host.Signal(nullptr);
  host.ClearSignal();
  EXPECT_FALSE(host.Wait(0));
}

TEST(AuthConnectionRecord, StartsClearedAndCutsEveryTextTo1023) {
  AuthConnection rec;
  IVtlConnection* c = &rec;
  EXPECT_EQ(c->getStage(), VTL_STAGE_FIRST);
  // A fresh record says abort, so an attempt that no module has answered is not taken for
  // permission to continue.
  EXPECT_EQ(rec.getAction(), VTL_ABORT);
  for (const char* t :
       {c->getUrl(), c->getField1(), c->getField2(), c->getDescription(), c->getAuthString(), rec.message()})
    EXPECT_STREQ(t, "");

  using Set = void (*)(AuthConnection&, const char*);
  using Get = const char* (*)(AuthConnection&);
  // The message has no setter of its own and goes in as the second argument of setAction, so small
  // functions wrap the calls and give all six texts one shape.
  const struct {
    const char* name;
    Set set;
    Get get;
  } fields[] = {
      {"url", [](AuthConnection& r, const char* t) { r.setUrl(t); }, [](AuthConnection& r) { return r.getUrl(); }},
      {"field1", [](AuthConnection& r, const char* t) { r.setField1(t); },
       [](AuthConnection& r) { return r.getField1(); }},
      {"field2", [](AuthConnection& r, const char* t) { r.setField2(t); },
       [](AuthConnection& r) { return r.getField2(); }},
      {"auth", [](AuthConnection& r, const char* t) { r.setAuthString(t); },
       [](AuthConnection& r) { return r.getAuthString(); }},
      {"description", [](AuthConnection& r, const char* t) { r.set_description(t); },
       [](AuthConnection& r) { return r.getDescription(); }},
      {"message", [](AuthConnection& r, const char* t) { r.setAction(VTL_CONTINUE, t); },
       [](AuthConnection& r) { return r.message(); }},
  };
  // 1023 characters are the most a field returns, one fewer than the host object's texts keep.
  const std::string fits(1023, 'f');
  const std::string too_long = std::string(1023, 'x') + "yz";
  for (const auto& f : fields) {
    AuthConnection r;
    f.set(r, fits.c_str());
    EXPECT_EQ(f.get(r), fits) << f.name;
    f.set(r, too_long.c_str());
    EXPECT_EQ(f.get(r), std::string(1023, 'x')) << f.name;
    // Null empties a field here, unlike in VtlConnectionContainer, where it leaves the old text in
    // place.
    f.set(r, nullptr);
    EXPECT_STREQ(f.get(r), "") << f.name;
  }
  // The fields do not overlap: each keeps its own text.
  AuthConnection r;
  // Each text starts with its field's name and is longer than the field can hold. All are set
  // before any is read, so a write that ran over would damage the start of another field.
  for (const auto& f : fields) f.set(r, (std::string(f.name) + std::string(1100, '.')).c_str());
  for (const auto& f : fields) EXPECT_EQ(std::string(f.get(r)).substr(0, strlen(f.name)), f.name);
}

TEST(AuthConnectionRecord, OnlyContinueContinues) {
  AuthConnection rec;
  const struct {
    int32_t action;
    // The record stores unknown actions such as 2 and -1 unchanged, but continues() accepts
    // VTL_CONTINUE and nothing else.
    bool continues;
  } cases[] = {{VTL_ABORT, false}, {VTL_CONTINUE, true}, {2, false}, {-1, false}};
  for (const auto& c : cases) {
    rec.setAction(c.action, "why");
    EXPECT_EQ(rec.getAction(), c.action);
    EXPECT_EQ(rec.continues(), c.continues) << c.action;
    EXPECT_STREQ(rec.message(), "why");
  }
  rec.set_stage(VTL_STAGE_CONNECTED);
  EXPECT_EQ(static_cast<IVtlConnection&>(rec).getStage(), VTL_STAGE_CONNECTED);
}

// ---------------------------------------------------------------------------------------------
// Loader with real modules

std::string ProgramFolder() { return vtl::win::ToUtf8(vtl::win::ProgramFolder()); }

// The engine's side: two module places, freed at the end as the engine frees them.
class AccessLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops with a clear reason when the modules have not been built; otherwise each test would
    // fail with a load error.
    ASSERT_TRUE(fs::exists(ProgramFolder() + "AccessModule/vtltest.so")) << "test modules not built";
    loader_.SetHost(&host_);
    // The loader gets the addresses, not the values: it puts module handles there itself and sees
    // when the owner empties a place.
    loader_.SetModulePlaces(&first_, &second_);
  }
  void TearDown() override {
    FreeModule(&first_);
    FreeModule(&second_);
  }
  // Resets the place as well as freeing the module. The null marks the place as free for the
  // loader, and it keeps TearDown from freeing a module twice when a test has already done so.
  static void FreeModule(HMODULE* place) {
    if (*place) FreeLibrary(*place);
    *place = nullptr;
  }
  bool Load(uint32_t server, const std::string& method, IVtlAccessAdaptor** adaptor, AccessLoadError* why) {
    return loader_.LoadAccessModule(server, method, adaptor, why);
  }

  // Declared before loader_, which holds a pointer to it, so it is destroyed after the loader.
  VtlConnectionContainer host_;
  AccessModuleLoader loader_;
  HMODULE first_ = nullptr;
  HMODULE second_ = nullptr;
};

TEST_F(AccessLoader, LooksBesideTheProgramOrInTheGivenFolder) {
  EXPECT_EQ(loader_.ModulePath("digest"), ProgramFolder() + "AccessModule/digest.so");
  // The folder is given without a closing slash, and the loader has to add one.
  AccessModuleLoader other("/opt/vtl");
  EXPECT_EQ(other.ModulePath("digest"), "/opt/vtl/AccessModule/digest.so");

  // A module copied under another name into another folder is found by that name there.
  char tmpl[] = "/tmp/vtl_access_XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl must be a writable array, and dir may be
  // built from it only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  fs::create_directories(dir / "AccessModule");
  fs::copy_file(ProgramFolder() + "AccessModule/vtltest.so", dir / "AccessModule" / "other.so");
  loader_.SetBaseFolder(dir.string());
  IVtlAccessAdaptor* adaptor = nullptr;
  AccessLoadError why;
  // vtltest still lies beside the program, but the base folder replaces that location rather than
  // adding to it, so the name is no longer found.
  EXPECT_FALSE(Load(2, "vtltest", &adaptor, &why));
  EXPECT_EQ(why, AccessLoadError::kLoadFailed);
  ASSERT_TRUE(Load(2, "other", &adaptor, &why)) << vtl::win::LastLoadError();
  EXPECT_NE(adaptor, nullptr);
  ASSERT_NE(first_, nullptr);
  char path[512];
  ASSERT_NE(GetModuleFileNameA(first_, path, sizeof path), 0u);
  // Shows that the handle stored in the first place belongs to the copy in the temporary folder.
  EXPECT_EQ(std::string(path), (dir / "AccessModule" / "other.so").string());
  // Unloaded before its file is deleted; TearDown then finds an empty place.
  FreeModule(&first_);
  fs::remove_all(dir);
}

// Runs one attempt through the adaptor as the publishing pin does: call, then wait.
bool RunAttempt(IVtlAccessAdaptor* adaptor, VtlConnectionContainer* host, AuthConnection* rec, int32_t stage,
                DWORD wait_ms = vtl::testing::kHangTimeoutMs) {
  // The order matters. The module reads the stage during the call, and it may signal before
  // HandleConnection returns, so clearing the signal after the call could throw away the answer.
  // The result tells whether an answer came in time, not whether it was favourable; that is in
  // rec->continues().
  rec->set_stage(stage);
  host->ClearSignal();
  adaptor->HandleConnection(rec);
  return host->Wait(wait_ms);
}

TEST_F(AccessLoader, TestModuleAnswersTheChallenge) {
  IVtlAccessAdaptor* adaptor = nullptr;
  AccessLoadError why;
  ASSERT_TRUE(Load(2, "vtltest", &adaptor, &why));
  ASSERT_NE(first_, nullptr);
  // The first load goes into the first place and leaves the second alone.
  EXPECT_EQ(second_, nullptr);

  // One record is carried through all the stages below, since each answer builds on the URL left
  // by the one before.
  AuthConnection rec;
  rec.setAuthString("alice:secret");
  rec.setUrl("rtmp://127.0.0.1:1935/live");
  ASSERT_TRUE(RunAttempt(adaptor, &host_, &rec, VTL_STAGE_FIRST));
  EXPECT_TRUE(rec.continues());
  EXPECT_STREQ(rec.getUrl(), "rtmp://127.0.0.1:1935/live?authmod=vtltest&user=alice");

  // The group in brackets names the method, and the text after "?" carries the challenge that the
  // module must answer.
  rec.set_description("[ AccessManager.Reject ] : [ authmod=vtltest ] : ?reason=needauth&user=alice&challenge=c1");
  ASSERT_TRUE(RunAttempt(adaptor, &host_, &rec, VTL_STAGE_REJECTED));
  EXPECT_TRUE(rec.continues());
  // The response is computed with the same function the test protocol provides, so the test
  // doesn't repeat its formula.
  const std::string expected = "rtmp://127.0.0.1:1935/live?authmod=vtltest&user=alice&challenge=c1&response=" +
                               VtlTestResponse("alice", "secret", "c1");
  EXPECT_EQ(rec.getUrl(), expected);

  // A second challenge replaces the first answer rather than piling up.
  rec.set_description("[ code=403 ; authmod=vtltest ] : ?reason=needauth&challenge=c2");
  ASSERT_TRUE(RunAttempt(adaptor, &host_, &rec, VTL_STAGE_REJECTED));
  EXPECT_EQ(std::string(rec.getUrl()), "rtmp://127.0.0.1:1935/live?authmod=vtltest&user=alice&challenge=c2&response=" +
                                           VtlTestResponse("alice", "secret", "c2"));

  ASSERT_TRUE(RunAttempt(adaptor, &host_, &rec, VTL_STAGE_CONNECTED));
  EXPECT_TRUE(rec.continues());
  EXPECT_STREQ(rec.getField1(), "alice");
  // One number per attempt handled by this adaptor, in order: the first one, two rejections with
  // the same number, then the connection. It shows that the adaptor keeps its state between calls.
  EXPECT_STREQ(rec.getField2(), "0,1,1,2");
}

TEST_F(AccessLoader, TestModuleGivesUpWithAReason) {
  IVtlAccessAdaptor* adaptor = nullptr;
  // The reason is optional; null is accepted where the test doesn't need it.
  ASSERT_TRUE(Load(2, "vtltest", &adaptor, nullptr));
  const struct {
    const char* auth;
    int32_t stage;
    const char* description;
    const char* message;
  } cases[] = {
      {"", VTL_STAGE_FIRST, "", "vtltest: no user name and password given"},
      {"alice:secret", VTL_STAGE_REJECTED, "[ authmod=vtltest ] : ?reason=authfailed",
       "vtltest: the server refused the password"},
      {"alice:secret", VTL_STAGE_REJECTED, "[ authmod=vtltest ]", "vtltest: the server sent no challenge"},
      {"alice:secret:abort-on-connect", VTL_STAGE_CONNECTED, "", "vtltest: gave up after connecting"},
  };
  // The cases share one adaptor but get a new record each, so no text or action is carried over.
  for (const auto& c : cases) {
    AuthConnection rec;
    rec.setAuthString(c.auth);
    rec.set_description(c.description);
    // Giving up is an answer too: the module must still signal, or the host would sit out the
    // whole time limit. The refusal shows in continues() and the message.
    ASSERT_TRUE(RunAttempt(adaptor, &host_, &rec, c.stage)) << c.message;
    EXPECT_FALSE(rec.continues()) << c.message;
    EXPECT_STREQ(rec.message(), c.message);
  }
}

TEST_F(AccessLoader, WaitCoversALateSignalAndTimesOutOnASilentModule) {
  IVtlAccessAdaptor* adaptor = nullptr;
  ASSERT_TRUE(Load(2, "vtltest", &adaptor, nullptr));
  AuthConnection rec;
  // The third part of the text steers the test module: "async" makes it answer late, "silent"
  // makes it not signal at all.
  rec.setAuthString("alice:secret:async");
  // Loading the module must not leave a signal behind that the next wait could take for an answer.
  EXPECT_FALSE(host_.Wait(0));
  EXPECT_TRUE(RunAttempt(adaptor, &host_, &rec, VTL_STAGE_FIRST));
  EXPECT_TRUE(rec.continues());

  AuthConnection quiet;
  quiet.setAuthString("alice:secret:silent");
  // This wait runs to its end each time, so it gets 100 ms instead of the long limit meant for
  // catching hangs.
  EXPECT_FALSE(RunAttempt(adaptor, &host_, &quiet, VTL_STAGE_FIRST, 100));
}

TEST_F(AccessLoader, EachServerGetsItsOwnModule) {
  IVtlAccessAdaptor* a2 = nullptr;
  IVtlAccessAdaptor* again = nullptr;
  IVtlAccessAdaptor* a3 = nullptr;
  AccessLoadError why;
  ASSERT_TRUE(Load(2, "vtltest", &a2, &why));
  // Kept to show that the second request leaves the handle as it is.
  HMODULE loaded = first_;
  // The same server asking again gets its adaptor back without a new load.
  ASSERT_TRUE(Load(2, "vtltest", &again, &why));
  EXPECT_EQ(again, a2);
  EXPECT_EQ(first_, loaded);
  EXPECT_EQ(second_, nullptr);

  // Another server with the same method gets a load and an adaptor of its own.
  ASSERT_TRUE(Load(3, "vtltest", &a3, &why));
  ASSERT_NE(second_, nullptr);
  // The adaptors must differ even though both come from the same module file, as each server needs
  // its own state.
  ASSERT_NE(a3, a2);

  // The engine frees the first server's module: the second server's adaptor still works.
  FreeModule(&first_);
  AuthConnection rec;
  rec.setAuthString("bob:pw");
  rec.setUrl("rtmp://h/app");
  // a3 was made by the load in the second place, so freeing the first must not unload the code it
  // runs.
  ASSERT_TRUE(RunAttempt(a3, &host_, &rec, VTL_STAGE_FIRST));
  EXPECT_STREQ(rec.getUrl(), "rtmp://h/app?authmod=vtltest&user=bob");

  // The freed place is noticed: server 2 gets a fresh load there.
  IVtlAccessAdaptor* reloaded = nullptr;
  // The loader must not hand out the adaptor it remembers for server 2, because that one went away
  // with its module.
  ASSERT_TRUE(Load(2, "vtltest", &reloaded, &why));
  EXPECT_NE(first_, nullptr);
  ASSERT_TRUE(RunAttempt(reloaded, &host_, &rec, VTL_STAGE_FIRST));
}

TEST_F(AccessLoader, BothPlacesInUse) {
  IVtlAccessAdaptor* a = nullptr;
  AccessLoadError why;
  ASSERT_TRUE(Load(2, "vtltest", &a, &why));
  IVtlAccessAdaptor* b = nullptr;
  ASSERT_TRUE(Load(3, "vtltest", &b, &why));
  // Copies of both handles, to show that refused requests change neither place.
  const HMODULE first = first_, second = second_;

  // A third server, with the same or a new method, finds no place.
  IVtlAccessAdaptor* c = reinterpret_cast<IVtlAccessAdaptor*>(1);
  EXPECT_FALSE(Load(4, "vtltest", &c, &why));
  EXPECT_EQ(why, AccessLoadError::kBothInUse);
  EXPECT_EQ(c, nullptr);
  // This module would fail with kNoAdaptor if it were loaded. Getting kBothInUse shows that the
  // search for a place comes first.
  EXPECT_FALSE(Load(4, "noadaptor", &c, &why));
  EXPECT_EQ(why, AccessLoadError::kBothInUse);
  EXPECT_EQ(first_, first);
  EXPECT_EQ(second_, second);

  // Once server 2 is done, a reconnect under a new key takes over its module.
  loader_.ReleaseServer(2);
  // The released place still holds a vtltest module, so a request for another method can't use it.
  EXPECT_FALSE(Load(4, "noadaptor", &c, &why));
  EXPECT_EQ(why, AccessLoadError::kBothInUse);
  ASSERT_TRUE(Load(4, "vtltest", &c, &why));
  // The same adaptor and handle as server 2 had: the module is taken over, not loaded again.
  EXPECT_EQ(c, a);
  EXPECT_EQ(first_, first);
}

TEST_F(AccessLoader, RefusedRequestsLeaveThePlacesAlone) {
  // The first four names are refused for their form, "vtltest.so" even though a file with that
  // name exists. The other three get further: no module can be loaded, it lacks the entry point,
  // or it returns no adaptor.
  const struct {
    const char* method;
    AccessLoadError why;
  } cases[] = {
      {"../x", AccessLoadError::kBadMethod},          {"", AccessLoadError::kBadMethod},
      {"x/../vtltest", AccessLoadError::kBadMethod},  {"vtltest.so", AccessLoadError::kBadMethod},
      {"nosuchmethod", AccessLoadError::kLoadFailed}, {"noentry", AccessLoadError::kNoEntryPoint},
      {"noadaptor", AccessLoadError::kNoAdaptor},
  };
  for (const auto& c : cases) {
    // Both outputs start with values that no case expects, so each must really be written.
    IVtlAccessAdaptor* adaptor = reinterpret_cast<IVtlAccessAdaptor*>(1);
    AccessLoadError why = AccessLoadError::kNone;
    EXPECT_FALSE(Load(2, c.method, &adaptor, &why)) << c.method;
    EXPECT_EQ(why, c.why) << c.method;
    EXPECT_EQ(adaptor, nullptr) << c.method;
    // Nothing stays loaded in the engine's places, so both remain free for a working module.
    EXPECT_EQ(first_, nullptr) << c.method;
    EXPECT_EQ(second_, nullptr) << c.method;
  }
  // Two loads for two servers need both places, so a place used up by any of the seven refusals
  // would make the second one fail.
  IVtlAccessAdaptor* a = nullptr;
  EXPECT_TRUE(Load(2, "vtltest", &a, nullptr));
  EXPECT_TRUE(Load(3, "vtltest", &a, nullptr));
}

TEST_F(AccessLoader, NoHostOrNoPlaceIsRefused) {
  IVtlAccessAdaptor* adaptor = nullptr;
  AccessLoadError why;
  loader_.SetHost(nullptr);
  EXPECT_FALSE(Load(2, "vtltest", &adaptor, &why));
  // An adaptor has nobody to report to without a host, so the request is refused before a module
  // is put into a place.
  EXPECT_EQ(why, AccessLoadError::kNoHost);
  EXPECT_EQ(first_, nullptr);
  loader_.SetHost(&host_);

  // Module places never given.
  AccessModuleLoader bare;
  // With the host set, the missing places are the one reason left to refuse.
  bare.SetHost(&host_);
  EXPECT_FALSE(bare.LoadAccessModule(2, "vtltest", &adaptor, &why));
  EXPECT_EQ(why, AccessLoadError::kNoPlace);

  // Only one place given, and it is in use: the missing one is not written through.
  loader_.SetModulePlaces(&first_, nullptr);
  ASSERT_TRUE(Load(2, "vtltest", &adaptor, &why));
  EXPECT_FALSE(Load(3, "vtltest", &adaptor, &why));
  // kNoPlace rather than kBothInUse, since the second place doesn't exist.
  EXPECT_EQ(why, AccessLoadError::kNoPlace);

  // Both null: everything is forgotten, the caller keeps (and frees) what it holds.
  loader_.SetModulePlaces(nullptr, nullptr);
  // Forgetting a place doesn't free its module: the handle is still here for TearDown.
  EXPECT_NE(first_, nullptr);
  EXPECT_FALSE(Load(2, "vtltest", &adaptor, &why));
  EXPECT_EQ(why, AccessLoadError::kNoPlace);
}

TEST_F(AccessLoader, ANewHostGetsANewAdaptor) {
  IVtlAccessAdaptor* old_adaptor = nullptr;
  ASSERT_TRUE(Load(2, "vtltest", &old_adaptor, nullptr));
  const HMODULE loaded = first_;
  VtlConnectionContainer other;
  // The adaptor made earlier is tied to the old host, so the loader can't reuse it for server 2
  // even though server and method stay the same.
  loader_.SetHost(&other);
  IVtlAccessAdaptor* adaptor = nullptr;
  ASSERT_TRUE(Load(2, "vtltest", &adaptor, nullptr));
  // Only the adaptor is new; the module itself stays loaded under the same handle.
  EXPECT_EQ(first_, loaded);
  // The adaptor now reports to the new host, not to the old one.
  AuthConnection rec;
  rec.setAuthString("alice:pw");
  rec.set_stage(VTL_STAGE_FIRST);
  adaptor->HandleConnection(&rec);
  // Waiting on the new host comes first. Once its signal has arrived the module has answered, and
  // a check of the old host without waiting is enough.
  EXPECT_TRUE(other.Wait(vtl::testing::kHangTimeoutMs));
  EXPECT_FALSE(host_.Wait(0));
}

// The module exports its entry point and nothing else.
TEST(AccessTestModule, ExportsOnlyTheEntryPoint) {
  const std::string path = ProgramFolder() + "AccessModule/vtltest.so";
  // Error output is merged in so that a failing nm explains itself in the test message. The quotes
  // keep a path with blanks in one piece.
  FILE* p = popen(("nm -D --defined-only '" + path + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns the command's exit status, so this catches a missing nm or module before the
  // output is judged.
  ASSERT_EQ(pclose(p), 0) << out;
  // One line: "<address> T VtlCreateAccessAdaptor".
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // " T " marks a global function in the code section, and the line break after the name rules out
  // a longer name that merely begins the same way.
  EXPECT_NE(out.find(" T VtlCreateAccessAdaptor\n"), std::string::npos) << out;
}

}  // namespace

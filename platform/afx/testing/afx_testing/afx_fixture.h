// What the window layer's tests share: a resource module in memory, a backend that runs modal
// loops by a script (the user's part), and a fixture that installs both and checks that
// every window went away.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "afx/afxmenu.h"
#include "afx/afxwin.h"
#include "afx/backend.h"

// Failures show the text.
inline void PrintTo(const CString& s, std::ostream* os) {
  *os << '"';
  for (wchar_t c : s.str()) *os << (c < 0x80 ? static_cast<char>(c) : '?');
  *os << '"';
}

namespace afx_test {

class Resources : public vtl::afx::ResourceModule {
 public:
  std::map<UINT, DialogTemplate> dialogs;
  std::map<UINT, std::wstring> strings;
  std::map<UINT, vtl::afx::Surface> bitmaps;
  std::map<UINT, MenuTemplate> menus;
  const DialogTemplate* FindDialog(UINT id) const override {
    auto it = dialogs.find(id);
    return it == dialogs.end() ? nullptr : &it->second;
  }
  bool FindString(UINT id, std::wstring* text) const override {
    auto it = strings.find(id);
    if (it == strings.end()) return false;
    *text = it->second;
    return true;
  }
  const vtl::afx::Surface* FindBitmap(UINT id) const override {
    auto it = bitmaps.find(id);
    return it == bitmaps.end() ? nullptr : &it->second;
  }
  const MenuTemplate* FindMenu(UINT id) const override {
    auto it = menus.find(id);
    return it == menus.end() ? nullptr : &it->second;
  }
};

// Runs modal loops; when a loop has nothing to do and no timer is due soon, the next step of
// the script acts as the user would (keys, clicks). A loop still waiting when the script has
// run out is a fault of the code under test: the test fails and the windows are closed (then
// every loop is ended), so nothing hangs.
class ScriptBackend : public vtl::afx::Backend {
 public:
  std::deque<std::function<void()>> script;
  std::vector<std::wstring> boxes;  // message boxes shown
  bool ran_out = false;
  // False: with the script run out, loops wait for what other threads send, as with a user
  // who does nothing.
  bool strict = true;

  bool RunsModalLoops() const override { return true; }
  bool WaitForEvents(int timeout_ms) override {
    if (timeout_ms >= 0 && timeout_ms < 200) return false;  // a timer is due soon: let it come
    if (script.empty() && !strict) return false;
    if (script.empty()) {
      if (ran_out) {
        ::PostQuitMessage(0);
        return true;
      }
      ran_out = true;
      ADD_FAILURE() << "a modal loop waits for input the script does not give";
      for (HWND top : vtl::afx::TopLevelWindows()) ::PostMessage(top, WM_CLOSE, 0, 0);
      return true;
    }
    auto step = std::move(script.front());
    script.pop_front();
    step();
    return true;
  }
  int MessageBox(HWND, const std::wstring& text, const std::wstring&, UINT) override {
    boxes.push_back(text);
    return IDOK;
  }
  // The user's answer to a file picker (none: cancelled).
  std::function<bool(const FileChoice&, std::wstring*)> choose_file;
  bool ChooseFile(HWND, const FileChoice& choice, std::wstring* path) override {
    return choose_file && choose_file(choice, path);
  }
};

class AfxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AfxSetResourceHandle(resources.handle());
    previous_ = vtl::afx::SetBackend(&backend);
  }
  void TearDown() override {
    vtl::afx::PumpMessages();
    vtl::afx::SetBackend(previous_ == &vtl::afx::NullBackend() ? nullptr : previous_);
    AfxSetResourceHandle(nullptr);
    EXPECT_EQ(vtl::afx::WindowCount(), 0u) << "a window outlived its test";
  }
  Resources resources;
  ScriptBackend backend;

 private:
  vtl::afx::Backend* previous_ = nullptr;
};

inline DialogItemTemplate Item(const wchar_t* cls, UINT id, DWORD style, int x, int y, int w, int h,
                               const wchar_t* text = L"") {
  return DialogItem(cls, id, style, RECT{x, y, x + w, y + h}, text);
}

inline DialogTemplate Template(std::vector<DialogItemTemplate> items,
                               DWORD style = WS_POPUP | WS_CAPTION | WS_VISIBLE) {
  DialogTemplate t;
  t.style = style;
  t.rect = RECT{0, 0, 200, 120};
  t.caption = L"Test";
  t.items = std::move(items);
  return t;
}

}  // namespace afx_test

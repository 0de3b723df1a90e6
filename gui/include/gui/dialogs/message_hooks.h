// Where the windowed program's reports go: the engine's reports and the crash reporter's
// message show in the program's own message box. Made on the window thread at the start of the
// windowed program (after the backend is set), undone when it goes.
#pragma once

#include <string>

#include "engine/errors.h"
#include "gui/dialogs/message_box.h"

namespace vtl::gui {

// The engine's side: its reports as message boxes.
class MessageBoxPresenter : public vtl::engine::MessagePresenter {
 public:
  // The main window's taskbar button, until the window comes to the foreground.
  void FlashTaskbarButton() override;
  void ShowMessageBox(const std::wstring& title, const std::wstring& text, int style) override;
};

class MessageBoxHooks {
 public:
  // `crash_program`: the program that shows the crash message in a process of its own (a
  // crashed process can run no window); empty: the message goes to standard error only.
  explicit MessageBoxHooks(const std::string& crash_program);
  ~MessageBoxHooks();
  MessageBoxHooks(const MessageBoxHooks&) = delete;
  MessageBoxHooks& operator=(const MessageBoxHooks&) = delete;

 private:
  MessageBoxHost host_;
  MessageBoxPresenter presenter_;
};

// The crash reporter's hook: runs the crash program with the caption and the message and waits
// for it to end. Async-signal-safe.
void ShowCrashMessage(const char* caption, const char* message);

}  // namespace vtl::gui

// For the screen tests' own programs: the windowed program's resource library, opened from its
// path, with one dialog template of the test's own beside its templates.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <utility>

#include "afx/backend.h"
#include "gui/resource_library.h"

namespace gui_test {

// The resource module of the library at `path` (kept loaded for the program's life); null, said
// on stderr, when the file is no resource library.
inline const vtl::afx::ResourceModule* OpenResourceLibrary(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  auto entry = library ? reinterpret_cast<vtl::gui::ResourceEntry>(dlsym(library, vtl::gui::kResourceEntryName))
                       : nullptr;
  if (!entry) {
    std::fprintf(stderr, "no resource library at %s\n", path);
    return nullptr;
  }
  return entry();
}

// The library's resources, and the test's template under `id` beside them.
class ResourcesBeside : public vtl::afx::ResourceModule {
 public:
  ResourcesBeside(const vtl::afx::ResourceModule* library, UINT id, DialogTemplate extra)
      : library_(library), id_(id), extra_(std::move(extra)) {}
  const DialogTemplate* FindDialog(UINT id) const override { return id == id_ ? &extra_ : library_->FindDialog(id); }
  bool FindString(UINT id, std::wstring* text) const override { return library_->FindString(id, text); }
  const vtl::afx::Surface* FindBitmap(UINT id) const override { return library_->FindBitmap(id); }

 private:
  const vtl::afx::ResourceModule* library_;
  UINT id_;
  DialogTemplate extra_;
};

}  // namespace gui_test

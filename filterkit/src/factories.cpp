/*
 * Keeps a table of filter creation functions that can be looked up by name, and registers their
 * class ids for creation by id. One mutex guards the table, which is filled with the kit's filters
 * when first used. Entries are added but not removed, and lookups return copies or plain function
 * pointers, so nothing refers into the table after the lock is released.
 */
#include "filterkit/factories.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

struct Table {
  std::mutex m;
  std::vector<FilterFactoryEntry> entries;

  Table() {
    // The kit's own filters.
    const FilterFactoryEntry kit[] = {
        {"FixSampleRateCreateInstance", CLSID_FixSampleRate, &FixSampleRateCreateInstance},
        {"CreateInstance_Crop", CLSID_FilterCrop, &CreateInstance_Crop},
        {"CreateInstance_YUV12Conversion", CLSID_FilterYUV12Conversion, &CreateInstance_YUV12Conversion},
        {"CreateInstance_Resize", CLSID_FilterResize, &CreateInstance_Resize},
        {"CreateInstance_YUV12", CLSID_FilterYUV12, &CreateInstance_YUV12},
        {"CreateInstance_AudioLevel", CLSID_FilterAudioLevel, &CreateInstance_AudioLevel},
        {"CreateInstance_Deinterlace", CLSID_FilterDeinterlace, &CreateInstance_Deinterlace},
    };
    for (const FilterFactoryEntry& e : kit) add(e);
  }

  // Called with the mutex held (or from the constructor).
  void add(const FilterFactoryEntry& e) {
    bool shared = false;
    for (const FilterFactoryEntry& other : entries) shared = shared || other.clsid == e.clsid;
    entries.push_back(e);
    // A class id used by two entries no longer names one filter, so its registration is withdrawn;
    // both entries can still be found by name.
    if (shared)
      CoUnregisterClass(e.clsid);
    else
      CoRegisterClass(e.clsid, e.create);
  }
};

Table& table() {
  // Built on first use, so initializers in other files may register filters whatever the start-up
  // order.
  static Table t;
  return t;
}

// The kit's filters are creatable by class id from the start of the program, not only
// once something has looked at the table.
[[maybe_unused]] const bool kKitRegistered = (table(), true);

}  // namespace

bool register_filter_factory(const char* function, REFCLSID clsid, FilterCreateFn create) {
  if (!function || !*function || !create) return false;
  Table& t = table();
  std::lock_guard<std::mutex> l(t.m);
  // The first entry under a name stays. The table keeps the pointer, not the text, so the name
  // must outlive it.
  for (const FilterFactoryEntry& e : t.entries)
    if (std::strcmp(e.function, function) == 0) return false;
  t.add({function, clsid, create});
  return true;
}

FilterCreateFn find_filter_factory(const char* function) {
  if (!function) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> l(t.m);
  for (const FilterFactoryEntry& e : t.entries)
    if (std::strcmp(e.function, function) == 0) return e.create;
  return nullptr;
}

std::vector<FilterFactoryEntry> filter_factories() {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.m);
  return t.entries;
}

HRESULT create_filter(const char* function, IUnknown* outer, REFIID riid, void** ppv) {
  // The lock is already released when fn runs, so a creation function may use the table itself.
  FilterCreateFn fn = find_filter_factory(function);
  if (!fn) {
    if (ppv) *ppv = nullptr;
    return REGDB_E_CLASSNOTREG;
  }
  return fn(outer, riid, ppv);
}

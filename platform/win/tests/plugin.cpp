// A shared object for the library tests: one exported entry.
extern "C" __attribute__((visibility("default"))) int vtl_test_plugin_answer(int x) { return x * 2 + 1; }

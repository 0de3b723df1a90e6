// vtl-zkm-recover FILE.zkm...: gives each ZKM file that its writer never finished (its journal
// FILE.zkm.journal is beside it) the index of the samples it holds, and removes the journal.
// Exit 0 when every file was recovered, 1 otherwise.
#include <cstdio>
#include <string>

#include "win/output_file.h"
#include "zktmux/zkm_recovery.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vtl-zkm-recover FILE.zkm...\n");
    return 2;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    if (vtl::win::FileBeingWritten(path)) {
      std::fprintf(stderr, "vtl-zkm-recover: %s is being written by a running session; left as it is.\n", argv[i]);
      rc = 1;
      continue;
    }
    const vtl::zktmux::zkm::RecoveryResult r = vtl::zktmux::zkm::RecoverZkm(path);
    std::fprintf(r.ok ? stdout : stderr, "%s%s\n", r.ok ? "" : "vtl-zkm-recover: ", r.message.c_str());
    if (!r.ok) rc = 1;
  }
  return rc;
}

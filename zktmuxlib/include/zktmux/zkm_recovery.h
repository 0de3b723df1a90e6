// Recovering ZKM files whose writer never finished them (a killed process, a crash, a power
// loss): the journal beside such a file (zkm_journal.h) names the samples it holds, and a writer
// replays them to give the file its index (ZkmWriter::RebuildIndex). Run by the engine at each
// session start on its output folder and by the tool vtl-zkm-recover.
#pragma once

#include <string>
#include <vector>

#include "zktmux/zkm_writer.h"

namespace vtl::zktmux::zkm {

// Rebuilds the index of the ZKM file at `path` from its journal and removes the journal. The
// file keeps the samples the journal names that it holds whole; what follows them (a sample
// cut short, unjournaled samples, a movie box begun) is replaced by the index.
RecoveryResult RecoverZkm(const std::string& path);

// Every unfinished ZKM file in `folder`: a journal whose file no writer holds. A journal whose
// file is gone is removed.
std::vector<RecoveryResult> RecoverUnfinishedZkmFiles(const std::string& folder);

}  // namespace vtl::zktmux::zkm

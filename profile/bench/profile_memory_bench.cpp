// Peak memory of reading large profiles, against the file's size and against xmllint (libxml2's
// tree of the same file). Three shapes: metadata entries laid out as the writer lays them out,
// bare elements (the most elements a file of that size can hold), elements with attributes no
// two alike, elements nested as deep as the file allows, one start tag with every attribute,
// and one long text. Each reading runs in a child process of its own, so each peak is its own.
// xmllint is not asked about the single tag: it compares every attribute with every other.
// usage: profile_memory_bench [MiB ...]   (default 17 63)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "profile/encoding_profile.h"
#include "profile/profile_file.h"
#include "profile/xml.h"
#include "vtl_bench/measure.h"
#include "win/text.h"

namespace {

void Generate(const std::string& path, const std::string& shape, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<vantrel_profile>\r\n    <metadata>\r\n";
  size_t written = 0;
  std::string chunk(65536, 'x');
  if (shape == "deep") {
    // Half the bytes open elements, half close them.
    const size_t levels = bytes / 7;
    for (size_t n = 0; n < levels; ++n) out << "<a>";
    for (size_t n = 0; n < levels; ++n) out << "</a>";
  } else if (shape == "tag") {
    out << "<a";
    for (size_t n = 0; written < bytes; ++n) {
      const std::string attribute = " k" + std::to_string(n) + "=\"" + std::to_string(n) + "\"";
      out << attribute;
      written += attribute.size();
    }
    out << "></a>";
  }
  for (size_t n = 0; written < bytes && shape != "deep" && shape != "tag"; ++n) {
    std::string line;
    if (shape == "entries") {
      line = "        <entry>\r\n            <key>key" + std::to_string(n) + "</key>\r\n            <value>value " +
             std::to_string(n) + "</value>\r\n        </entry>\r\n";
    } else if (shape == "elements") {
      line = "<a></a>";
    } else if (shape == "attributes") {
      // No two start tags alike, so none is shared.
      line = "<a k=\"" + std::to_string(n) + "\" l=\"v\"></a>";
    } else {
      line = chunk;
    }
    out << line;
    written += line.size();
  }
  out << "    </metadata>\r\n</vantrel_profile>\r\n";
}

// The peak resident memory a child process adds while it runs `work`, in MiB.
double ChildPeak(const std::function<void()>& work) {
  std::fflush(stdout);  // the child must not print what the parent has buffered
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double before = vtl::bench::resident_mib();
    vtl::bench::reset_peak_memory();
    work();
    const double added = vtl::bench::peak_mib() - before;
    (void)!write(fds[1], &added, sizeof added);
    _exit(0);
  }
  close(fds[1]);
  double added = -1;
  if (read(fds[0], &added, sizeof added) != sizeof added) added = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return added;
}

// xmllint's peak resident memory reading the file into its tree, in MiB.
double XmllintPeak(const std::string& path) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execlp("xmllint", "xmllint", "--noout", "--huge", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? use.ru_maxrss / 1024.0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {17, 63};
  const std::string dir = std::filesystem::temp_directory_path() / ("profile_memory_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf("%-10s %8s %9s %6s %9s %6s %9s %6s\n", "shape", "file MiB", "tree MiB", "xfile", "read MiB", "xfile",
              "xmllint", "xfile");
  for (size_t mib : sizes) {
    for (const char* shape : {"entries", "elements", "attributes", "deep", "tag", "text"}) {
      const std::string path = dir + "/" + shape + ".xml";
      Generate(path, shape, mib << 20);
      const double file_mib = std::filesystem::file_size(path) / 1048576.0;
      const std::wstring wide = vtl::win::FromUtf8(path);
      // The tree alone (the file read whole and parsed), then what the console's start-up does:
      // the profile reader over the same bytes.
      auto reading = [&](bool whole_profile) {
        return ChildPeak([&] {
          std::string bytes;
          vtl::ReadProfileFile(wide, bytes);
          vtl::ByteSource source(bytes);
          vtl::XmlIStream in(&source);
          if (whole_profile) {
            EncodingProfile profile;
            std::wstring error;
            profile.Read(in, error);
          } else {
            XmlDocument doc;
            read_xml_document(in, doc);
          }
        });
      };
      const double tree = reading(false);
      const double read = reading(true);
      std::printf("%-10s %8.1f %9.1f %6.1f %9.1f %6.1f", shape, file_mib, tree, tree / file_mib, read, read / file_mib);
      if (std::string(shape) != "tag") {
        const double peer = XmllintPeak(path);
        std::printf(" %9.1f %6.1f", peer, peer / file_mib);
      }
      std::printf("\n");
      std::fflush(stdout);
      std::filesystem::remove(path);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}

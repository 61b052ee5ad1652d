// Self-cleaning scratch folders and small file helpers for file-tree tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace patcher::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // Writes content to path()/relative, creating folders.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

// data as a gzip stream (RFC 1952), written by libarchive; gunzip reads one back (libarchive
// too), and throws on anything else. Defined in test_server.cpp.
std::string gzip(std::string_view data);
std::string gunzip(std::string_view data);

// size bytes of noise, the same for the same seed: incompressible file and body content.
std::string random_bytes(std::size_t size, std::uint64_t seed = 1);

// Every regular file below root, by relative path ("/" separated), with its content. The
// patcher's state folder (".patcher") is left out: these are the client's files.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

// Every regular file below root by relative path, with its SHA-256 digest: cheap to compare
// even when the tree holds large files. The state folder is left out here too.
std::map<std::string, std::string> digest_tree(const std::filesystem::path& root);

// The names in root's state folder, sorted; empty when there is none.
std::vector<std::string> state_folder_entries(const std::filesystem::path& root);

// A new empty folder below the system's temporary directory.
std::filesystem::path make_temporary_folder();

// Whether this system lets a test create symbolic links (Wine does not).
bool links_supported();

struct ProcessResult {
    int exit_code = -1;  // -signal when killed by a signal
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // the process's peak resident memory
};

// Runs program with args (no shell), optionally in cwd and with its address space limited to
// address_space_bytes (so that allocations fail), and collects its output. On Windows the limit
// is the job's committed memory, max_rss_kib the peak working set, and ".exe" may be left out.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::filesystem::path& cwd = {},
                          std::uint64_t address_space_bytes = 0);

}  // namespace patcher::test

/*
 * Gives tests a scratch folder that cleans up after itself, whole-file helpers, and a way to run a
 * child process and collect its results. TempDir resolves names below its folder and hands them to
 * read_file and write_file, which throw when a file can't be opened. The tree helpers walk a
 * folder into a map keyed by relative path, so two states can be compared directly. run_process
 * forks, drains the child's two output pipes until both close, and only then collects the exit
 * status.
 */
#include "tests/support/temp_dir.hpp"

#include "patcher_client/engine/local_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
namespace engine = patcher::engine;

namespace patcher::test {

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the string must be writable and holds
    // the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "patcher-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Filesystem errors land in ec, since an exception must not leave a destructor.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so everything goes.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // is_directory follows links; without the symlink check, permissions outside the scratch
        // folder could change.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& content) const {
    // An absolute path here would replace path_ altogether, so callers must pass a relative one.
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    write_file(file, content);
    return file;
}

std::string TempDir::read(const std::string& relative) const { return read_file(path_ / relative); }

bool TempDir::exists(const std::string& relative) const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(path_ / relative, ec));
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; i += sizeof(std::uint64_t)) {
        const std::uint64_t word = gen();
        // The last copy takes only what is left: size 10 copies 8 bytes, then 2.
        std::memcpy(text.data() + i, &word, std::min(sizeof word, size - i));
    }
    return text;
}

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows links, so links to files have to be excluded separately.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            tree[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
        }
    }
    return tree;
}

// Selects and names files exactly as snapshot_tree does, so both give the same keys for a tree.
std::map<std::string, std::string> digest_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            tree[entry.path().lexically_relative(root).generic_string()] =
                engine::compute_sha256(entry.path());
        }
    }
    return tree;
}

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& cwd, std::uint64_t address_space_bytes) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC leaves the executed program only the dup2 copies, which don't inherit the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // Runs before execv, so a relative program path is resolved against cwd. Failed setup
        // exits with 127, as a failed execv does.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (address_space_bytes > 0) {
            const rlimit limit{address_space_bytes, address_space_bytes};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
        }
        std::vector<char*> argv;
        std::string program_text = program.string();
        argv.push_back(program_text.data());
        // argv needs writable strings; the copies are complete before pointers to them are taken.
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program_text.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessResult result;
    // Both pipes are watched together: reading one to its end first could deadlock with a child
    // blocked on the other, full one.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe is ignored from here on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.max_rss_kib = usage.ru_maxrss;
    // A normal exit with 3 gives 3; death by SIGKILL gives -9.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

}  // namespace patcher::test

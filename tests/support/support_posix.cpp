// Processes, scratch folders and zip member names of the tests, POSIX side: fork and exec with
// both output pipes polled, a limit on the address space through setrlimit.
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_names.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace fs = std::filesystem;

namespace patcher::test {

fs::path make_temporary_folder() {
    // mkdtemp() overwrites the six X's inside this very buffer, so the string must be writable,
    // and after the call it holds the real name that is returned.
    std::string pattern = (fs::temp_directory_path() / "patcher-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& cwd, std::uint64_t address_space_bytes) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the four pipe ends out of the program. The child's dup2() copies lack
    // that flag, so just its stdout and stderr survive execv().
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // Status 127 reports any setup failure in the child, as it does for a failed execv(). A
        // relative program path is resolved after this change of folder.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (address_space_bytes > 0) {
            // Set after fork(), the limit binds the child alone, and it stays in force across
            // execv().
            const rlimit limit{address_space_bytes, address_space_bytes};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
        }
        std::vector<char*> argv;
        std::string program_text = program.string();
        argv.push_back(program_text.data());
        // execv() takes non-const char pointers, so the arguments are copied into strings that own
        // writable storage until the call.
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program_text.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessResult result;
    // The parent has closed its write ends by now; holding one would keep its pipe from ever
    // reporting end of file.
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
            // A closed pipe may show POLLHUP without POLLIN, so that counts as a reason to read
            // too; read() then returns 0 and the slot is retired.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.max_rss_kib = usage.ru_maxrss;
    // An exit with status 3 gives 3, a death by SIGKILL gives -9.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

// libarchive converts names through the thread's locale; a UTF-8 one keeps non-ASCII names
// intact and marks them with bit 11.
detail::ZipWriterNames::ZipWriterNames() {
    locale_t own = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Without that locale the thread keeps its own, and the destructor has nothing to undo.
    if (own == nullptr) return;
    own_ = own;
    previous_ = ::uselocale(own);
}

// uselocale() acts on the calling thread, so the object has to end on the thread that made it. The
// old locale goes back first, since a locale in use must not be freed.
detail::ZipWriterNames::~ZipWriterNames() {
    if (own_ == nullptr) return;
    ::uselocale(static_cast<locale_t>(previous_));
    ::freelocale(static_cast<locale_t>(own_));
}

void detail::ZipWriterNames::set_options(archive*) const {}

void detail::ZipWriterNames::set_name(archive_entry* entry, const std::string& utf8_name) const {
    archive_entry_copy_pathname(entry, utf8_name.c_str());
}

}  // namespace patcher::test

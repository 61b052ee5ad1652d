// Processes, scratch folders and zip member names of the tests, Windows side: CreateProcessW
// with both output pipes drained by threads, a memory limit through a job object.
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_names.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <psapi.h>
#include <windows.h>

#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "patcher_client/engine/platform.hpp"

namespace fs = std::filesystem;

namespace patcher::test {
namespace {

// Closes its handle on each way out of a scope, exceptions included. Both "no handle" values are
// skipped, as CreateFileW reports failure with INVALID_HANDLE_VALUE and the other calls with null.
// A copy would close the same handle twice.
struct HandleCloser {
    HANDLE handle = nullptr;
    ~HandleCloser() {
        if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

// Quoted the way CommandLineToArgvW and the C runtime split it again.
std::wstring quoted(const std::wstring& arg) {
    // An empty argument must get its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Backslashes are special just in front of a quote, so each run of them is counted before it
    // is written. The inner loop moves i past the run, and the outer ++i past the character after
    // it.
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Twice the run plus one: a single backslash before a quote becomes three backslashes
            // and the quote, which split back into the original pair.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

// Reads until ReadFile fails, which it does once the last write handle of the pipe is closed.
void drain(HANDLE pipe, std::string& sink) {
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        sink.append(buffer, got);
}

}  // namespace

fs::path make_temporary_folder() {
    std::random_device seed;
    std::mt19937_64 gen(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path folder =
            fs::temp_directory_path() / ("patcher-test-" + std::to_string(gen() % 1000000000));
        // CreateDirectoryW fails on an existing folder, so success means the folder is new. Just a
        // name collision is worth another attempt.
        if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& cwd, std::uint64_t address_space_bytes) {
    // Makes the pipe ends inheritable. The read ends lose that flag again below, so the child
    // receives the write ends alone.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HandleCloser out_read, out_write, err_read, err_write, null_in;
    if (!::CreatePipe(&out_read.handle, &out_write.handle, &inherit, 0) ||
        !::CreatePipe(&err_read.handle, &err_write.handle, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    ::SetHandleInformation(out_read.handle, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.handle, HANDLE_FLAG_INHERIT, 0);
    // STARTF_USESTDHANDLES replaces all three streams, so stdin needs a handle too; reads from NUL
    // meet end of file at once.
    null_in.handle = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);

    // Without an application name, CreateProcessW finds "<program>.exe" by itself.
    std::wstring command = quoted(program.native());
    for (const std::string& arg : args)
        command += L" " + quoted(engine::platform::path_from_utf8(arg).native());

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in.handle;
    startup.hStdOutput = out_write.handle;
    startup.hStdError = err_write.handle;
    PROCESS_INFORMATION process{};
    // The process starts suspended so that the memory limit is in place before its first
    // instruction. Handle inheritance has to be on for the pipe handles to reach it.
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                          nullptr, cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
        throw std::runtime_error("CreateProcessW failed for " + engine::platform::utf8_of(program) +
                                 " (error " + std::to_string(::GetLastError()) + ")");
    }
    HandleCloser process_handle{process.hProcess}, thread_handle{process.hThread};
    HandleCloser job;
    // Zero means no limit: no job is made, and its closer finds a null handle.
    if (address_space_bytes > 0) {
        job.handle = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
        limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limit.ProcessMemoryLimit = static_cast<SIZE_T>(address_space_bytes);
        ::SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limit,
                                  sizeof limit);
        ::AssignProcessToJobObject(job.handle, process.hProcess);
    }
    ::ResumeThread(process.hThread);
    // The child holds its own copies: closing ours lets the reads end with the child.
    ::CloseHandle(std::exchange(out_write.handle, nullptr));
    ::CloseHandle(std::exchange(err_write.handle, nullptr));

    ProcessResult result;
    // Both pipes are drained at once. If they were read in turn, a child that filled the second
    // pipe would block while this side still waited on the first.
    std::thread err_reader([&] { drain(err_read.handle, result.err); });
    drain(out_read.handle, result.out);
    err_reader.join();
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    // Codes above the int range turn negative: an access violation, 0xC0000005, comes out as
    // -1073741819.
    result.exit_code = static_cast<int>(code);
    PROCESS_MEMORY_COUNTERS memory{};
    // The counters can still be read after the exit because the process handle is open. If the
    // query fails, max_rss_kib stays 0.
    if (::GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory)) {
        result.max_rss_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    }
    return result;
}

detail::ZipWriterNames::ZipWriterNames() {}
detail::ZipWriterNames::~ZipWriterNames() {}

// Makes the writer store names as UTF-8, whatever the process's code page; this has to be set
// before the archive is opened.
void detail::ZipWriterNames::set_options(archive* writer) const {
    archive_write_set_format_option(writer, "zip", "hdrcharset", "UTF-8");
}

// The wide name spares libarchive a conversion from the narrow locale.
void detail::ZipWriterNames::set_name(archive_entry* entry, const std::string& utf8_name) const {
    archive_entry_copy_pathname_w(entry, engine::platform::path_from_utf8(utf8_name).c_str());
}

}  // namespace patcher::test

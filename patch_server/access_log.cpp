/*
 * Turns a finished request into one line of text and appends it to standard output or a log file.
 * Text from the client is escaped and cut to a length before it enters the line, while the time
 * field comes from a per-thread cache. Writing takes no lock: the line and its newline are sent
 * together, and reopening swaps the file behind an unchanged descriptor number. Only a descriptor
 * opened from a path is owned and closed here.
 */
#include "patch_server/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace patcher::server {

namespace {

// The limits count bytes before escaping. Each byte may grow to four characters, so a target of
// 300 bytes can take up to 1200 in the line, plus the dots.
constexpr std::size_t TARGET_MAX = 300;
constexpr std::size_t HEADER_MAX = 256;

// As nginx escapes logged values: the quotation mark, the backslash and bytes outside printable
// ASCII become \xHH, so a line stays one line and its quoted fields stay quoted.
void append_escaped(std::string& out, std::string_view text, std::size_t limit) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char c : text.substr(0, limit)) {
        // Plain char may be signed; without the cast a byte such as 0xE9 would be negative and
        // give a wrong index into HEX. A quotation mark, 0x22, becomes \x22.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 15];
        } else {
            out += c;
        }
    }
    if (text.size() > limit) out += "...";
}

// An absent header is logged as "-", one that is present but empty as "".
void append_quoted_header(std::string& out, const HttpRequest& request, std::string_view name) {
    out += '"';
    if (const auto value = request.header(name)) {
        append_escaped(out, *value, HEADER_MAX);
    } else {
        out += '-';
    }
    out += '"';
}

// "[03/Jan/2027:16:33:00 +0000]", formatted once a second per thread.
std::string_view local_time_field(std::time_t when) {
    // The view returned points into this thread's buffer and is good until the thread formats
    // another second, so the caller must copy it at once.
    thread_local std::time_t cached_second = -1;
    thread_local char cached[40];
    thread_local std::size_t cached_length = 0;
    if (when != cached_second) {
        std::tm parts{};
        localtime_r(&when, &parts);
        cached_length = std::strftime(cached, sizeof cached, "[%d/%b/%Y:%H:%M:%S %z]", &parts);
        cached_second = when;
    }
    return {cached, cached_length};
}

}  // namespace

std::string access_log_line(const CompletedRequest& done, std::time_t when) {
    const HttpRequest& request = done.request;
    std::string line;
    line.reserve(256);
    append_escaped(line, request.remote.empty() ? "-" : request.remote, 64);
    line += " - - ";
    line += local_time_field(when);
    line += " \"";
    // Without a method there is no request line to show, so the quoted field holds just a dash.
    if (request.method.empty()) {
        line += '-';
    } else {
        append_escaped(line, request.method, 16);
        line += ' ';
        append_escaped(line, request.target, TARGET_MAX);
        line += request.version == 10 ? " HTTP/1.0" : " HTTP/1.1";
    }
    line += "\" ";
    line += std::to_string(done.status);
    line += ' ';
    line += std::to_string(done.body_bytes);
    line += ' ';
    append_quoted_header(line, request, "Referer");
    line += ' ';
    append_quoted_header(line, request, "User-Agent");
    // Whole milliseconds, rounded down, then split into seconds and a three-digit rest: 15498 ms
    // prints as 15.498 and 4 ms as 0.004.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(done.duration).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " %lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    line += seconds;
    line += done.cut() ? " CUT" : " OK";
    if (done.cut()) line += " length=" + std::to_string(done.body_length);
    if (const auto range = request.header("Range")) {
        line += " range=";
        append_escaped(line, *range, 64);
    }
    if (!done.note.empty()) {
        line += ' ';
        line += done.note;
    }
    return line;
}

AccessLogFile::AccessLogFile(std::optional<std::filesystem::path> path)
    : path_(std::move(path)), fd_(STDOUT_FILENO) {
    if (!path_) return;
    // O_APPEND places each write at the current end of the file. The mode applies only when the
    // file is created, and the umask may narrow it.
    fd_ = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path_->string());
}

AccessLogFile::~AccessLogFile() {
    // Standard output is merely borrowed and stays open.
    if (path_) ::close(fd_);
}

void AccessLogFile::write(std::string_view line) const {
    std::string text;
    text.reserve(line.size() + 1);
    text += line;
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd_, rest.data(), rest.size());
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // a full disk or a closed pipe loses the line, never the answer
        // After a short write, goes on with the bytes that are left.
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
}

void AccessLogFile::reopen() {
    if (!path_) return;
    // Opens the new file before touching the old one, so a failure here leaves logging as it was.
    // O_CREAT makes a new file if the old one was renamed away.
    const int fresh = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fresh < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path_->string());
    // The descriptor's number stays: writers on other threads never see a closed one.
    const int result = ::dup3(fresh, fd_, O_CLOEXEC);
    // Saved because the close that follows may overwrite errno.
    const int saved = errno;
    ::close(fresh);
    if (result < 0)
        throw std::system_error(saved, std::generic_category(), "cannot reopen " + path_->string());
}

}  // namespace patcher::server

// The access log: one line per request when it has ended, in nginx's "combined" layout followed
// by the request time in seconds and whether the answer went out whole, then notes:
//
//   127.0.0.1 - - [03/Jan/2027:16:33:00 +0000] "GET /file?path=Data%2Fa.bin HTTP/1.1" 206 599900
//   "-" "curl/7.88.1" 0.004 OK range=bytes=100- 127.0.0.1 - - [03/Jan/2027:16:33:15 +0000] "POST
//   /bundle HTTP/1.1" 200 133693440 "-" "-" 15.498 CUT length=314572800
//
// which is what nginx writes with
//   log_format patcher '$remote_addr - $remote_user [$time_local] "$request" $status '
//                      '$body_bytes_sent "$http_referer" "$http_user_agent" $request_time ...';
// so the same tools read both. "CUT" marks an answer that ended before its last byte; its note
// length= is the body length the answer announced. Other notes: range= (the Range header),
// queue= (the place a busy answer gave), gate=unavailable.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "patch_server/http_engine.hpp"

namespace patcher::server {

// The line for one request; when is the time it ended (local time, as nginx's $time_local).
std::string access_log_line(const CompletedRequest& done, std::time_t when);

// Where the lines go: standard output, or a file opened for appending. Each line is one write(2)
// (O_APPEND), so lines from several threads never interleave and no lock is taken.
class AccessLogFile {
  public:
    // Standard output when path is absent; throws std::system_error when the file cannot be
    // opened.
    explicit AccessLogFile(std::optional<std::filesystem::path> path);
    AccessLogFile(const AccessLogFile&) = delete;
    AccessLogFile& operator=(const AccessLogFile&) = delete;
    ~AccessLogFile();

    void write(std::string_view line) const;
    // Opens the file again under its name (after logrotate moved it away); lines being written
    // meanwhile go to one file or the other. Throws std::system_error when it cannot; the old
    // file is then kept.
    void reopen();

  private:
    std::optional<std::filesystem::path> path_;
    int fd_;
};

}  // namespace patcher::server

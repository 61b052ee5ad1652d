/*
 * Runs real HTTP servers on the loopback address for tests, with faults on demand. ScriptedServer
 * accepts connections on one thread and serves one request per connection on a thread of its own:
 * it reads the request, records it, picks a reply and plays it out with whatever delay, pacing,
 * cut or hang the reply asks for. FakePatchServer sits on top as the handler of such a server and
 * builds replies from a set of files and its settings. Each class guards its state with its own
 * mutex, and the handler runs without the lower one held. Helpers for digests, zip and gzip data
 * supply the bodies.
 */
#include "tests/support/test_server.hpp"

#include "tests/support/sockets.hpp"
#include "tests/support/zip_names.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace patcher::test {
namespace {

// Bounds the memory spent on a client that sends no blank line: past 1048576 bytes the connection
// is dropped.
constexpr std::size_t MAX_HEAD = 1 << 20;

// Header names compare without regard to case. The casts matter because tolower() is undefined for
// negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// send() may take less than it is given, so the loop advances by what went out. False means that
// the connection is gone and the caller should give up on it.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        if (!wait_writable(fd)) return false;
        // MSG_NOSIGNAL turns a vanished peer into an error return; a SIGPIPE would end the whole
        // test process.
        const ssize_t sent = ::send(fd, data, std::min(size, SEND_PIECE), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_all(int fd, std::string_view text) {
    return send_all(fd, text.data(), text.size());
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Expects the head with the line break of its last header, without the blank line. "GET
// /file?path=a%20b HTTP/1.1" has its spaces at 3 and 20, so the target is the 16 characters
// between, the path "/file" and the query "path=a%20b", still encoded.
std::optional<RecordedRequest> parse_head(std::string_view head) {
    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.rfind(' ');
    // Two separate spaces are needed; with a single one, find() and rfind() meet at the same
    // place.
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = request_line.substr(sp2 + 1);
    const std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
    // Stops when the last line break ends the text, as no further line can start there.
    while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        // A line without a colon is passed over; the rest of the request still counts.
        if (colon == std::string_view::npos) continue;
        // Repeated headers are kept apart and in order, which header_count() relies on.
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim_blanks(line.substr(colon + 1))));
    }
    return request;
}

// Accepts plain decimal digits and nothing else: empty text, "-1", "12a" and a value too large for
// size_t all give nullopt.
std::optional<std::size_t> parse_size(std::string_view text) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> find_test_header(const TestHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The first of several equal names wins.
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

ScriptedReply ScriptedReply::ok(std::string body, TestHeaders headers) {
    ScriptedReply reply;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

ScriptedReply ScriptedReply::status_only(int status, std::string reason, TestHeaders headers) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.headers = std::move(headers);
    return reply;
}

// ---------------------------------------------------------------------------------------------
// ScriptedServer

struct ScriptedServer::Connection {
    int fd = -1;  // guarded by the server's mutex; -1 once closed
    // Set as the thread's last act, after its socket is closed, so that a reaper which sees it can
    // join without a real wait.
    std::atomic<bool> done{false};
    std::thread thread;
};

// Once this returns, clients can connect: the socket is listening and port_ is known before the
// accept thread starts.
ScriptedServer::ScriptedServer() {
    start_sockets();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname() then writes back into address.
    // Servers in parallel tests thus do not collide.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Closing the socket may overwrite errno, and the exception should carry the first error.
        const int saved = errno;
        close_socket(listen_fd_);
        errno = saved;
        throw_errno("bind/listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // The accept thread borrows the Connection type for its thread member; its fd stays -1.
    acceptor_ = std::make_unique<Connection>();
    acceptor_->thread = std::thread([this] { accept_loop(); });
}

// The order matters. Raising stopping_ and aborting the connections frees workers blocked on a
// socket, then the accept thread is woken and joined. From there on nobody adds to connections_,
// so it can be walked without the mutex, which the workers still need in order to finish.
ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& connection : connections_) {
            if (connection->fd >= 0) abort_connection(connection->fd);
        }
    }
    stop_listening(listen_fd_);  // wakes accept()
    acceptor_->thread.join();
    for (auto& connection : connections_) connection->thread.join();
    // Released after the join, so on POSIX the descriptor number cannot be reused while accept()
    // may still be looking at it.
    release_listener(listen_fd_);
}

std::string ScriptedServer::url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

// Queued replies are used up in order, one per request, and go ahead of the handler.
void ScriptedServer::enqueue(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

// The handler runs on connection threads, several at a time if clients overlap, so it has to guard
// its own state.
void ScriptedServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Hands out a copy, as connection threads may append at any moment.
std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void ScriptedServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void ScriptedServer::reap_finished() {
    // Called with the mutex held.
    for (auto it = connections_.begin(); it != connections_.end();) {
        // Joining under the mutex cannot deadlock, because a worker takes no lock after it has set
        // done.
        if ((*it)->done) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void ScriptedServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up early is no reason to stop accepting.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        std::lock_guard lock(mutex_);
        // The destructor has already gone through connections_, so a connection added now would
        // not be aborted.
        if (stopping_) {
            close_socket(fd);
            return;
        }
        // Clearing out on each accept keeps finished threads from piling up over a long test.
        reap_finished();
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // The thread may keep this pointer: the Connection stays at its address even if the
        // container moves its unique_ptr.
        Connection* raw = connection.get();
        connections_.push_back(std::move(connection));
        raw->thread = std::thread([this, raw] {
            int my_fd;
            {
                // The accept loop still holds the mutex while it assigns raw->thread, so the new
                // thread waits here until that is done. It therefore cannot report itself finished
                // before there is a thread object to join.
                std::lock_guard inner(mutex_);
                my_fd = raw->fd;
            }
            serve(my_fd);
            {
                std::lock_guard inner(mutex_);
                // abort_connection() leaves fd set on POSIX, where this closes it, and makes it -1
                // on Windows, where the socket is closed already.
                if (raw->fd >= 0) close_socket(raw->fd);
                // From here the system may reuse the number; -1 stops the destructor from aborting
                // a stranger's socket.
                raw->fd = -1;
            }
            raw->done = true;
        });
    }
}

// Waits until limit passes (true), or the peer closes or the server stops (false).
// A negative limit waits without end.
bool ScriptedServer::wait_silent(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
        }
        // Short slices let a long wait notice stopping_ within about 50 ms.
        auto slice = std::chrono::milliseconds(50);
        if (limit.count() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A limit of zero ends here in the first round, with true unless the server is
            // stopping.
            if (left.count() <= 0) return true;
            slice = std::min(slice, left);
        }
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (ready > 0) {
            char byte;
            // Peeking tells a closed peer (0) from one that sent data, and leaves the byte in
            // place.
            const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got <= 0) return false;  // closed or broken
            // Stray bytes from the client: leave them, keep waiting.
            std::this_thread::sleep_for(slice);
        }
    }
}

// Records the request before anything is chosen, so a test sees it even if the client hangs up
// before the reply.
ScriptedReply ScriptedServer::next_reply(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!queue_.empty()) {
            ScriptedReply reply = std::move(queue_.front());
            queue_.pop_front();
            return reply;
        }
        // Copied so that it can be called without the mutex: a handler may then use the server's
        // own methods, and a slow one does not hold up other connections.
        handler = handler_;
    }
    if (handler) return handler(request);
    return ScriptedReply::status_only(500, "No Scripted Reply");
}

// Returning from any point here ends the connection, since the calling thread then closes the
// socket. The request is fully read before a reply is chosen, so the recorded copy includes its
// body.
void ScriptedServer::serve(int fd) {
    std::string data;
    std::size_t head_end = std::string::npos;
    char buffer[16384];
    while (head_end == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        data.append(buffer, static_cast<std::size_t>(got));
        // HTTP methods start with a capital letter. Without this test a TLS client would wait for
        // an answer while this side waited for a blank line.
        if (data.front() < 'A' || data.front() > 'Z') return;  // not HTTP (a TLS hello, say)
        // Searches all data so far, because the four bytes may be split between two reads.
        head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos && data.size() > MAX_HEAD) return;
    }
    std::optional<RecordedRequest> request =
        parse_head(std::string_view(data).substr(0, head_end + 2));
    if (!request) return;
    // What is left is the part of the body that arrived along with the head.
    data.erase(0, head_end + 4);

    // A client that sends this header may hold back its body until it gets the interim answer.
    if (auto expect = request->header("Expect"); expect && same_name(*expect, "100-continue")) {
        if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    // A missing or unreadable length counts as no body.
    std::size_t body_length = 0;
    if (auto length = request->header("Content-Length")) {
        if (auto parsed = parse_size(*length)) body_length = *parsed;
    }
    while (data.size() < body_length) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes beyond the announced length are not recorded.
    request->body = data.substr(0, body_length);

    const ScriptedReply reply = next_reply(*request);
    // If the client leaves during the delay there is nobody to answer.
    if (reply.delay.count() > 0 && !wait_silent(fd, reply.delay)) return;
    if (reply.close_before_status) {
        ::shutdown(fd, SHUT_WR);
        return;
    }
    // Raw bytes go out as they are, with no status line or headers added, so a script can send
    // malformed responses.
    if (reply.raw) {
        send_all(fd, *reply.raw);
        ::shutdown(fd, SHUT_WR);
        return;
    }

    // The repeats are counted here and played from the one copy of the body: 1000 bytes with
    // repeat 3 announce 3000 without building them in memory.
    const std::size_t total = reply.body.size() * reply.repeat;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // A length given in the script takes precedence, so a reply can announce a size that differs
    // from its body.
    if (reply.content_length && !find_test_header(reply.headers, "Content-Length")) {
        head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) return;

    // The cut shortens what is sent but not the announced length, which is how the client can tell
    // that the body is incomplete. With both cuts set, the smaller holds.
    std::size_t limit = total;
    if (reply.close_after) limit = std::min(limit, *reply.close_after);
    if (reply.hang_after) limit = std::min(limit, *reply.hang_after);
    std::size_t sent = 0;
    while (sent < limit && !reply.body.empty()) {
        // Wraps around inside the body: with 1000 bytes, repeat 3 and a cut at 2500, the unpaced
        // pieces are 1000, 1000 and 500.
        const std::size_t offset = sent % reply.body.size();
        std::size_t piece = std::min(reply.body.size() - offset, limit - sent);
        if (reply.pace_bytes > 0) {
            piece = std::min(piece, reply.pace_bytes);
            // The pause comes before each piece, the first included, and also notices a client
            // that has left.
            if (!wait_silent(fd, reply.pace_interval)) return;
        }
        if (!send_all(fd, reply.body.data() + offset, piece)) return;
        sent += piece;
    }
    if (reply.close_after && reply.reset) {
        // A zero linger turns the close into a reset, as a crashed peer's kernel sends.
        linger abort{};
        abort.l_onoff = 1;
        abort.l_linger = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                     sizeof abort);
        // No shutdown() on this path: it would send an orderly end of stream ahead of the reset.
        return;  // the caller closes the socket
    }
    // Holds the connection open and silent until the client leaves or the server stops, even when
    // the whole body fitted under hang_after. If close_after is set too, closing wins.
    if (reply.hang_after && !reply.close_after) {
        wait_silent(fd, std::chrono::milliseconds(-1));
        return;
    }
    ::shutdown(fd, SHUT_WR);
}

// Gives a loopback port on which a connection attempt is refused, as long as nothing else binds it
// afterwards. The system picks the number through bind() with port 0.
int refused_port() {
    start_sockets();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close_socket(fd);
        throw_errno("bind 127.0.0.1");
    }
    close_socket(fd);  // bound but never listening, and now released
    return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xA7 becomes "a7", so the 32 bytes of a digest give 64 characters.
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 15];
    }
    return text;
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it
// is kept as it stands, so "100%" comes back unchanged.
std::string form_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            // Skips the two digits; the loop's own ++i takes care of the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

struct ArchiveWriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveEntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Write callback for libarchive: client is the string passed to archive_write_open(), and
// returning the full length reports that the whole block was taken.
la_ssize_t append_to_string(archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// libarchive's codes fall as they get worse, so ARCHIVE_OK and ARCHIVE_WARN pass while failed and
// fatal results throw.
void check(archive* a, int status, const char* what) {
    if (status < ARCHIVE_WARN) {
        throw std::runtime_error(std::string(what) + ": " + archive_error_string(a));
    }
}

}  // namespace

std::string make_zip(const std::vector<ZipMember>& members, ZipCompression compression) {
    // Has to outlive the writer, since on POSIX it holds the locale in which libarchive converts
    // the member names.
    const detail::ZipWriterNames names;
    // Declared ahead of the writer, and so destroyed after it: freeing an unfinished writer may
    // still call back into this string.
    std::string out;
    std::unique_ptr<archive, ArchiveWriteDeleter> writer(archive_write_new());
    archive* a = writer.get();
    check(a, archive_write_set_format_zip(a), "zip format");
    check(a,
          archive_write_set_format_option(
              a, "zip", "compression", compression == ZipCompression::store ? "store" : "deflate"),
          "zip compression");
    // Keeps libarchive from padding the end of the output to a full block.
    check(a, archive_write_set_bytes_in_last_block(a, 1), "block size");
    names.set_options(a);
    check(a, archive_write_open(a, &out, nullptr, append_to_string, nullptr), "open");
    for (const ZipMember& member : members) {
        std::unique_ptr<archive_entry, ArchiveEntryDeleter> entry(archive_entry_new());
        names.set_name(entry.get(), member.name);
        // A trailing slash marks a folder member, whose data is ignored.
        const bool folder = !member.name.empty() && member.name.back() == '/';
        archive_entry_set_filetype(entry.get(), folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry.get(), folder ? 0755 : 0644);
        // A fixed time, so that the bytes do not depend on when the test runs.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        archive_entry_set_size(entry.get(),
                               folder ? 0 : static_cast<la_int64_t>(member.data.size()));
        check(a, archive_write_header(a, entry.get()), "zip header");
        if (!folder && !member.data.empty()) {
            if (archive_write_data(a, member.data.data(), member.data.size()) < 0) {
                throw std::runtime_error(std::string("zip data: ") + archive_error_string(a));
            }
        }
    }
    // Closing writes the zip's central directory. It is called explicitly so that a failure
    // throws, which the deleter could not report.
    check(a, archive_write_close(a), "zip close");
    return out;
}

std::string gzip(std::string_view data) {
    std::string out;
    std::unique_ptr<archive, ArchiveWriteDeleter> writer(archive_write_new());
    archive* a = writer.get();
    // The raw format adds no container of its own: the single entry's bytes go straight into the
    // gzip filter.
    check(a, archive_write_set_format_raw(a), "raw format");
    check(a, archive_write_add_filter_gzip(a), "gzip filter");
    check(a, archive_write_set_bytes_in_last_block(a, 1), "block size");
    check(a, archive_write_open(a, &out, nullptr, append_to_string, nullptr), "open");
    std::unique_ptr<archive_entry, ArchiveEntryDeleter> entry(archive_entry_new());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    check(a, archive_write_header(a, entry.get()), "gzip header");
    if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) {
        throw std::runtime_error(std::string("gzip data: ") + archive_error_string(a));
    }
    check(a, archive_write_close(a), "gzip close");
    return out;
}

std::string gunzip(std::string_view data) {
    struct ReadDeleter {
        void operator()(archive* a) const { archive_read_free(a); }
    };
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_raw(a);
    if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("gunzip: ") + archive_error_string(a));
    }
    archive_entry* entry = nullptr;
    // The raw format takes nearly any bytes as they are, so plain data would be read back as if it
    // had been unpacked. Asking which filter is in use tells the two apart.
    if (archive_read_next_header(a, &entry) != ARCHIVE_OK ||
        archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
        throw std::runtime_error("gunzip: not a gzip stream");
    }
    std::string out;
    char buffer[65536];
    for (la_ssize_t got; (got = archive_read_data(a, buffer, sizeof buffer)) != 0;) {
        if (got < 0) throw std::runtime_error(std::string("gunzip: ") + archive_error_string(a));
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// Gives {"files":[{"path":...,"sha256":...}]}, with an empty list for no files. The map keeps the
// paths sorted, so equal file sets give equal text and hence the same ETag.
std::string make_manifest(const std::map<std::string, std::string>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, content] : files) {
        list.push_back({{"path", path}, {"sha256", sha256_hex(content)}});
    }
    return nlohmann::json{{"files", list}}.dump();
}

// ---------------------------------------------------------------------------------------------
// FakePatchServer

FakePatchServer::FakePatchServer(std::map<std::string, std::string> files)
    : files_(std::move(files)) {
    // server_ is already listening at this point; a request that came in before the handler is set
    // would get its 500 reply. The handler keeps this pointer, so the object must stay where it
    // is.
    server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
}

void FakePatchServer::set_files(std::map<std::string, std::string> files) {
    std::lock_guard lock(mutex_);
    files_ = std::move(files);
}
// The swap happens in answer() once a manifest reply has been built, which lets a test change the
// release between a client's manifest and its downloads.
void FakePatchServer::publish_after_next_manifest(std::map<std::string, std::string> files) {
    std::lock_guard lock(mutex_);
    next_release_ = std::move(files);
}
// When on, manifest replies carry an ETag, a matching If-None-Match gets 304, and clients that
// accept gzip get a compressed body.
void FakePatchServer::set_manifest_validators(bool on) {
    std::lock_guard lock(mutex_);
    manifest_validators_ = on;
}

// A set body is served in place of the generated one; nullopt goes back to generating it.
void FakePatchServer::set_manifest_body(std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    manifest_body_ = std::move(body);
}
void FakePatchServer::set_bundle_body(std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    bundle_body_ = std::move(body);
}
void FakePatchServer::set_bundle_compression(ZipCompression compression) {
    std::lock_guard lock(mutex_);
    compression_ = compression;
}
void FakePatchServer::set_required_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}
void FakePatchServer::set_range_mode(RangeMode mode) {
    std::lock_guard lock(mutex_);
    range_mode_ = mode;
}
void FakePatchServer::set_session_ticket(std::optional<std::string> ticket) {
    std::lock_guard lock(mutex_);
    ticket_ = std::move(ticket);
}
// An entry answers one request and is then gone. An empty path in it matches whatever is
// requested.
void FakePatchServer::queue_busy(Busy busy) {
    std::lock_guard lock(mutex_);
    busy_.push_back(std::move(busy));
}
// Stays in force until clear_override(), however many requests it answers. Ticket, pace and drop
// settings still apply on top, ranges do not.
void FakePatchServer::override_reply(std::string path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    overrides_[std::move(path)] = std::move(reply);
}
void FakePatchServer::clear_override(const std::string& path) {
    std::lock_guard lock(mutex_);
    overrides_.erase(path);
}
// The next times replies on this path are cut after body_bytes; a new call for the same path
// replaces the old setting.
void FakePatchServer::drop_after(std::string path, std::size_t body_bytes, int times, bool reset) {
    std::lock_guard lock(mutex_);
    drops_[std::move(path)] = {body_bytes, times, reset};
}

void FakePatchServer::pace(std::string path, std::size_t bytes,
                           std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    if (bytes == 0) {
        paces_.erase(path);
    } else {
        paces_[std::move(path)] = {bytes, interval};
    }
}

// Compares the path without its query, so "/file" matches whichever file was asked for. The
// elements may be moved from, because requests() returned a copy.
std::vector<RecordedRequest> FakePatchServer::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : server_.requests()) {
        if (request.path == path) matching.push_back(std::move(request));
    }
    return matching;
}

// Reads settings without locking, so the caller must hold the mutex. Paths that are not in files_
// are left out of the zip without an error, and the members keep the order of the request.
std::string FakePatchServer::bundle_of(const std::vector<std::string>& paths) const {
    if (bundle_body_) return *bundle_body_;
    std::vector<ZipMember> members;
    for (const auto& path : paths) {
        if (auto it = files_.find(path); it != files_.end()) members.push_back({path, it->second});
    }
    return make_zip(members, compression_);
}

// Called with the mutex held.
ScriptedReply FakePatchServer::endpoint(const RecordedRequest& request) {
    const std::string& path = request.path;
    auto not_found = [] { return ScriptedReply::status_only(404, "Not Found"); };
    if (request.method == "GET" && path == "/manifest") {
        const std::string text = manifest_body_ ? *manifest_body_ : make_manifest(files_);
        if (!manifest_validators_)
            return ScriptedReply::ok(text, {{"Content-Type", "application/json"}});
        // Hashes the text before compression, so the plain and the gzip reply carry the same tag.
        const std::string etag = "\"" + sha256_hex(text) + "\"";
        // A missing header compares unequal, so such a request gets the full reply.
        if (request.header("If-None-Match") == etag) {
            return ScriptedReply::status_only(304, "Not Modified", {{"ETag", etag}});
        }
        if (request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos) {
            return ScriptedReply::ok(gzip(text), {{"Content-Type", "application/json"},
                                                  {"Content-Encoding", "gzip"},
                                                  {"ETag", etag}});
        }
        return ScriptedReply::ok(text, {{"Content-Type", "application/json"}, {"ETag", etag}});
    }
    if (request.method == "GET" && (path == "/file" || path.ends_with("/file"))) {
        std::optional<std::string> wanted;
        std::string_view query = request.query;
        // Takes one pair per round: "path=a%2Fb&x=1" sets wanted to "a/b", then passes over "x=1".
        // If path is given twice, the last one wins.
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const std::size_t eq = pair.find('=');
            // Decoded after the split, so an encoded & or = inside a value does not break the pair
            // apart. A bare "path" without = is ignored.
            if (form_decode(pair.substr(0, eq)) == "path" && eq != std::string_view::npos) {
                wanted = form_decode(pair.substr(eq + 1));
            }
            query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
        }
        if (!wanted) return ScriptedReply::status_only(400, "Bad Request");
        auto it = files_.find(*wanted);
        if (it == files_.end()) return not_found();
        return ScriptedReply::ok(it->second, {{"Content-Type", "application/octet-stream"}});
    }
    if (path == "/bundle" && request.method == "GET") {
        std::vector<std::string> all;
        for (const auto& entry : files_) all.push_back(entry.first);
        return ScriptedReply::ok(bundle_of(all), {{"Content-Type", "application/zip"}});
    }
    if (path == "/bundle" && request.method == "POST") {
        std::vector<std::string> wanted;
        // One catch covers malformed JSON, a missing "files" and items that are not strings.
        try {
            const auto body = nlohmann::json::parse(request.body);
            for (const auto& item : body.at("files")) wanted.push_back(item.get<std::string>());
        } catch (const nlohmann::json::exception&) {
            return ScriptedReply::status_only(400, "Bad Request");
        }
        return ScriptedReply::ok(bundle_of(wanted), {{"Content-Type", "application/zip"}});
    }
    if (path == "/release" && request.method == "POST") return ScriptedReply::ok("");
    return not_found();
}

// Holds the mutex from start to end, so a setting changed by the test applies to a whole reply or
// not at all. The token is checked first, hence a 401 uses up neither a busy entry nor a drop.
ScriptedReply FakePatchServer::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (token_ && request.header("X-Patcher-Token") != token_) {
        return ScriptedReply::status_only(401, "Unauthorized");
    }
    for (auto it = busy_.begin(); it != busy_.end(); ++it) {
        // Entries for other paths are stepped over and stay queued for their own requests.
        if (!it->path.empty() && it->path != request.path) continue;
        // Copied first, because erase() destroys the entry. The early return below also means that
        // a busy reply gets no ticket, pace or drop and does not trigger the next release.
        const Busy busy = *it;
        busy_.erase(it);
        ScriptedReply reply = ScriptedReply::status_only(
            busy.status, busy.status == 429 ? "Too Many Requests" : "Service Unavailable");
        reply.body = "busy";
        if (busy.queue_token)
            reply.headers.emplace_back("X-Patcher-Queue-Token", *busy.queue_token);
        if (busy.position) reply.headers.emplace_back("X-Patcher-Queue-Position", *busy.position);
        if (busy.retry_after) reply.headers.emplace_back("Retry-After", *busy.retry_after);
        if (busy.session) reply.headers.emplace_back("X-Patcher-Session", *busy.session);
        return reply;
    }

    ScriptedReply reply;
    if (auto it = overrides_.find(request.path); it != overrides_.end()) {
        reply = it->second;
    } else {
        reply = endpoint(request);
        const auto range = request.header("Range");
        // Works on the finished body, so a range of a gzip manifest counts compressed bytes.
        // Replies other than 200 are left alone.
        if (reply.status == 200 && range && range->starts_with("bytes=")) {
            const std::string_view spec = std::string_view(*range).substr(6);
            const std::size_t dash = spec.find('-');
            const auto first = parse_size(spec.substr(0, dash));
            std::optional<std::size_t> last;
            // "bytes=100-" leaves last unset, meaning up to the end. In "bytes=-5" first is unset,
            // and with RangeMode::honour the reply stays a full 200.
            if (dash != std::string_view::npos && dash + 1 < spec.size()) {
                last = parse_size(spec.substr(dash + 1));
            }
            const std::size_t size = reply.body.size();
            const std::string whole = "/" + std::to_string(size);
            // With refuse, any such range gets 416. With honour, a start at or past the end does,
            // which includes every start on an empty body, so size - 1 below cannot wrap.
            if (range_mode_ == RangeMode::refuse ||
                (range_mode_ == RangeMode::honour && first && *first >= size)) {
                reply = ScriptedReply::status_only(
                    416, "Range Not Satisfiable",
                    {{"Content-Range", "bytes */" + std::to_string(size)}});
            } else if (range_mode_ == RangeMode::honour && first) {
                // An end past the body is pulled back: for 1000 bytes, "bytes=990-2000" gives end
                // 999, a body of 10 bytes and "bytes 990-999/1000".
                const std::size_t end = std::min(last.value_or(size - 1), size - 1);
                reply.status = 206;
                reply.reason = "Partial Content";
                reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(*first) +
                                                                "-" + std::to_string(end) + whole);
                reply.body = reply.body.substr(*first, end - *first + 1);
            }
        }
    }
    // Success replies alone carry the ticket; a 304 or an error does not.
    if (reply.status >= 200 && reply.status < 300 && ticket_) {
        reply.headers.emplace_back("X-Patcher-Session", *ticket_);
    }
    if (auto it = paces_.find(request.path); it != paces_.end()) {
        reply.pace_bytes = it->second.first;
        reply.pace_interval = it->second.second;
    }
    if (auto it = drops_.find(request.path); it != drops_.end() && it->second.times > 0) {
        reply.close_after = it->second.body_bytes;
        reply.reset = it->second.reset;
        // Counts down per reply: with times 2, two replies are cut and the third goes out whole.
        if (--it->second.times == 0) drops_.erase(it);
    }
    // Runs after the reply is built, so this manifest still lists the old files, while later
    // requests are served from the new set.
    if (request.path == "/manifest" && next_release_) {
        files_ = std::move(*next_release_);
        next_release_.reset();
    }
    return reply;
}

}  // namespace patcher::test

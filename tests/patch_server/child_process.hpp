// A program started in the background, with its standard output and error collected line by
// line while it runs; stopped and reaped on destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace patcher::test {

// Two threads meet here: the owner calls the methods while reader_ drains the pipes, and mutex_
// guards what they share, namely the lines, the error text, paused_ and eof_. pid_ and status_
// stay outside the lock because read_loop() does not touch them.
class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // Everything that allocates is done before the fork, since a child of a process with
        // several threads may make only async-signal-safe calls until it executes a program. argv
        // points into words, which therefore must not change afterwards.
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        // dup2() clears the close-on-exec flag on the copies, so the program keeps just these two
        // pipe ends. Status 127 reports a failed exec, and _exit() ends the child without running
        // the parent's exit handlers.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent's write ends are closed by now; if they stayed open, the reader would not see
        // end of file.
        out_fd_ = out[0];
        err_fd_ = err[0];
        reader_ = std::thread([this] { read_loop(); });
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        // A paused reader waits without a timeout, so it is released before the join. The
        // descriptors are closed last because the reader uses them until it ends.
        pause_reading(false);
        if (reader_.joinable()) reader_.join();
        ::close(out_fd_);
        ::close(err_fd_);
    }

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }

    // Exit status, or -signal when killed by one.
    int wait() {
        // The status is kept because a process can be reaped just once; later calls return the
        // stored value. A child killed by SIGKILL gives -9.
        if (!status_) {
            int raw = 0;
            while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        }
        return *status_;
    }

    // While paused, standard output is not read, so a chatty program blocks on a full pipe.
    void pause_reading(bool paused) {
        // Standard error is not read either, since the loop stops before polling both pipes. A
        // read already under way still completes.
        std::lock_guard lock(mutex_);
        paused_ = paused;
        changed_.notify_all();
    }

    // Waits until an output line satisfies the predicate; returns it, or nothing on timeout.
    std::optional<std::string> wait_for_line(
        const std::function<bool(const std::string&)>& wanted,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The search covers all lines since the start, so one printed before the call is found at
        // once. The predicate runs with mutex_ held and must not call methods that lock it. End of
        // output ends the wait early with nothing found.
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& line : out_lines_) {
                if (wanted(line)) {
                    found = line;
                    return true;
                }
            }
            return eof_;
        });
        return found;
    }

    std::vector<std::string> out_lines() const {
        std::lock_guard lock(mutex_);
        return out_lines_;
    }
    std::string out() const { return join(out_lines()); }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_text_;
    }

    // Waits for the first output line, as the patch server prints "Listening on http://host:port".
    int listening_port() {
        const auto line =
            wait_for_line([](const std::string& l) { return l.rfind("Listening on ", 0) == 0; });
        if (!line) throw std::runtime_error("server did not start: " + err());
        // Searching from the back skips the colon of the scheme: a line ending in ":8080" gives
        // 8080.
        return std::stoi(line->substr(line->rfind(':') + 1));
    }

  private:
    static std::string join(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        return text;
    }

    void read_loop() {
        std::string partial;
        bool out_open = true;
        bool err_open = true;
        char buffer[65536];
        while (out_open || err_open) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !paused_; });
            }
            // poll() ignores an entry with descriptor -1, so a pipe that has ended no longer wakes
            // the loop. The 50 ms timeout brings it back to the pause check.
            pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0},
                             {err_open ? err_fd_ : -1, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents) {
                const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
                if (n <= 0) {
                    out_open = false;
                } else {
                    partial.append(buffer, static_cast<std::size_t>(n));
                    std::lock_guard lock(mutex_);
                    // Complete lines are taken from the front; an unfinished one stays in partial
                    // until a later read brings its newline.
                    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;
                         partial.erase(0, nl + 1)) {
                        out_lines_.push_back(partial.substr(0, nl));
                    }
                    changed_.notify_all();
                }
            }
            if (fds[1].revents) {
                const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
                if (n <= 0) {
                    err_open = false;
                } else {
                    std::lock_guard lock(mutex_);
                    err_text_.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        std::lock_guard lock(mutex_);
        if (!partial.empty()) out_lines_.push_back(partial);
        eof_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_lines_;
    std::string err_text_;
    bool paused_ = false;
    bool eof_ = false;
};

}  // namespace patcher::test

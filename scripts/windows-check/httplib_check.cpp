// cpp-httplib: a loopback server on an ephemeral port and a client against it.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <thread>

// Runs server and client in one process: the server listens on its own thread while the main
// thread waits until it is running, sends one GET and compares status and body.
int main() {
    httplib::Server server;
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello from Windows", "text/plain");
    });
    // Binding before the thread starts makes the port known to the client.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    httplib::Client client("127.0.0.1", port);
    const auto result = client.Get("/hello");
    // Stopping ends the listen call, so the join can return; both precede the early return, as
    // destroying a joinable thread terminates the program.
    server.stop();
    thread.join();
    if (!result) {
        std::printf("GET failed: %s\n", httplib::to_string(result.error()).c_str());
        return 2;
    }
    std::printf("port %d: %d %s\n", port, result->status, result->body.c_str());
    return result->status == 200 && result->body == "hello from Windows" ? 0 : 3;
}

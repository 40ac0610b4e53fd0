#pragma once
// A small HTTP server on a loopback port for the HTTP client tests: routes answer from
// a table the test fills, every request is recorded. It also answers proxy requests
// (absolute targets): the scheme and host are dropped and the path is served as usual,
// and the request is marked as proxied.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testhttp {

struct Recorded {
    std::string method;
    std::string path;
    std::string target;  // as it stood in the request line
    std::string body;
    // Header names are compared without regard to case, so header("content-length") finds any
    // spelling; header() returns the first match, or an empty string when there is none.
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    bool proxied = false;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

struct Answer {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    // The server thread sleeps this long before it answers; zero means no sleep.
    std::chrono::milliseconds delay{0};
};

class LoopbackServer {
public:
    LoopbackServer() {
        server_.set_keep_alive_max_count(1);
        auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        // The ".*" pattern sends every path to serve, absolute proxy targets included.
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        server_.Put(".*", handle);
        // Lets the system choose a free port; a value of 0 or less means binding failed.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the server listens, so a request made right after construction cannot reach
        // a port that is not served yet.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        // listen blocks until stop is called, so stop has to come before join.
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void route(const std::string& path, Answer answer) {
        std::lock_guard<std::mutex> lock(lock_);
        routes_[path] = std::move(answer);
    }
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(lock_);
        routes_.erase(path);
    }
    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<Recorded> requests() const {
        std::lock_guard<std::mutex> lock(lock_);
        return requests_;
    }
    // How often a path was asked for.
    int hits(const std::string& path) const {
        std::lock_guard<std::mutex> lock(lock_);
        int n = 0;
        for (const auto& r : requests_)
            n += r.path == path;
        return n;
    }

private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        Recorded r;
        r.method = req.method;
        r.target = req.target;
        r.path = req.path;
        r.body = req.body;
        for (const auto& h : req.headers)
            r.headers.emplace(h.first, h.second);
        const std::string scheme = "http://";
        if (r.path.rfind(scheme, 0) == 0) {
            size_t slash = r.path.find('/', scheme.size());
            r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
            r.proxied = true;
        }
        Answer answer;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Requests are recorded before the route lookup, so unknown paths and 404 answers show
            // up too. The answer is copied under the lock so that the delay below is slept outside
            // it.
            requests_.push_back(r);
            auto it = routes_.find(r.path);
            if (it != routes_.end()) {
                answer = it->second;
                found = true;
            }
        }
        if (!found) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        if (answer.delay.count() > 0)
            std::this_thread::sleep_for(answer.delay);
        res.status = answer.status;
        for (const auto& h : answer.headers)
            res.set_header(h.first.c_str(), h.second);
        // The body goes out exactly as stored, always with this content type.
        res.set_content(answer.body, "application/octet-stream");
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::map<std::string, Answer> routes_;
    std::vector<Recorded> requests_;
};

// A loopback port on which nothing listens (bound, never listening, while it lives).
class ClosedPort {
public:
    ClosedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Zero-filled, so the port is 0 and the system picks a free one at bind time.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // getsockname reads back the port the system chose; listen is never called, so connections
        // to it are refused.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        port_ = ntohs(a.sin_port);
    }
    // Closing the socket gives the port back to the system.
    ~ClosedPort() { close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testhttp

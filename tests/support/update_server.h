#pragma once
// An engine update server on loopback for tests: serves /update/idx/master.idx and
// /update/files/<name> from what the test publishes. Needs cpp-httplib.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kitbase/core/sha256.h"

namespace testsupport {

class UpdateServer {
public:
    UpdateServer() {
        server_.Get(R"(/update/idx/master.idx)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            res.set_content(index_, "text/plain");
        });
        server_.Get(R"(/update/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~UpdateServer() {
        server_.stop();
        thread_.join();
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // The server as the configuration names it, and the address of its update folder.
    std::wstring address() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/update"; }

    // Publishes files: the index lists each with its digest (or a wrong one for the
    // file named), then the extra line as it stands.
    void publish(const std::map<std::string, std::string>& files, const std::string& wrongDigestFor = "",
                 const std::string& extraLine = "") {
        std::lock_guard<std::mutex> g(lock_);
        files_ = files;
        index_ = "QVUPDATE 1\n";
        for (const auto& [name, content] : files) {
            std::string module = name.size() > 4 && name.substr(name.size() - 4) == ".vdf" ? "VDF" : "AVE2";
            std::string digest = name == wrongDigestFor ? std::string(64, '0') : SHA256Text(content);
            index_ +=
                "file " + module + " " + name + " " + digest + " " + std::to_string(content.size()) + "\n";
        }
        index_ += extraLine;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string index_;
    std::map<std::string, std::string> files_;
};

}  // namespace testsupport

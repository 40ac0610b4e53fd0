#include "staged_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "kitbase/platform/roots.h"
#include "support/test_root.h"

namespace fs = std::filesystem;

namespace servicetest {

const char* const kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

namespace {

void linkOrCopy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        if (port >= 1024 && port <= 65534)
            return port;
    }
    throw std::runtime_error("no free port");
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

void keepOutsideServicesLocal() {
    setenv("KITBASE_PUBLIC_IP_SERVICE", "127.0.0.1:9", 1);
    setenv("KITBASE_ANALYTICS_SERVICE", "127.0.0.1:9", 1);
}

namespace {

const char* const kReportPrefix = "sanitizer-report";

void appendOption(const char* variable, const std::string& option) {
    const char* current = getenv(variable);
    const std::string value = current && *current ? std::string(current) + ":" + option : option;
    setenv(variable, value.c_str(), 1);
}

}  // namespace

void collectChildReports() {
    const std::string option = "log_path=" + testsupport::testRoot() + "/" + kReportPrefix;
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        appendOption(variable, option);
}

std::string childReports() {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(testsupport::testRoot(), ec))
        if (e.path().filename().string().rfind(kReportPrefix, 0) == 0)
            text += testsupport::readFile(e.path().string());
    return text;
}

void writeConfig(const StagedProgram& program, const std::vector<std::string>& extra) {
    std::string text = "listen_addr=127.0.0.1\nport=" + std::to_string(program.port) +
                       "\nencport=" + std::to_string(program.encPort) +
                       "\ntelemetry=0\nheartbeat=0\nheartbeatserverurl=https://127.0.0.1:9/"
                       "\nupdateserver=http://127.0.0.1:9\n";
    for (const auto& line : extra)
        text += line + "\n";
    testsupport::writeFile(program.folder + "/Scanwarden.conf", text);
}

StagedProgram stageProgram(const std::string& parent, const std::vector<std::string>& extra) {
    const fs::path stage = kitbase::executableFolder();
    StagedProgram program;
    program.folder = parent + "/program";
    program.demo = parent + "/demo";
    fs::create_directories(program.folder + "/Scanner/engine");
    fs::create_directories(program.demo);
    for (const char* name : {"scanwarden.exe", "libkitbase.so", "brandpack.dll", "lumenpost.exe",
                             "statusmith.exe", "shieldclerk.exe", "enumwick64.exe", "servicehost"})
        if (fs::exists(stage / name))
            linkOrCopy(stage / name, fs::path(program.folder) / name);
    for (const char* name : {"qvapi.dll", "qvupdate.exe", "vrnwsccomm.dll"})
        linkOrCopy(stage / "Scanner" / name, fs::path(program.folder) / "Scanner" / name);
    for (const char* folder : {"trust", "system32"})
        if (fs::exists(stage / folder))
            fs::copy(stage / folder, fs::path(program.folder) / folder, fs::copy_options::recursive);
    fs::copy(stage / "Scanner" / "engine", fs::path(program.folder) / "Scanner" / "engine",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    testsupport::writeFile(program.folder + "/Scanner/engine/qvoa.conf", "watch " + program.demo + "\n");
    program.port = freePort();
    do
        program.encPort = freePort();
    while (program.encPort == program.port);
    writeConfig(program, extra);
    return program;
}

}  // namespace servicetest

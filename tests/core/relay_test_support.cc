// The test service and blocking helpers for the relay suites.
#include "relay_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "relay.h"

extern char** environ;

namespace brevlo::testing {

// fetch_add returns the count before this answer, so only the first answer sees 0 and fulfils the
// promise. Any later one is recorded as a non-fatal test failure and returns early, since a second
// set_value would throw.
void WaitingResponder::set(Answer a) {
    if (count_.fetch_add(1) != 0) {
        ADD_FAILURE_AT(__FILE__, __LINE__);  // answered twice
        return;
    }
    promise_.set_value(std::move(a));
}

// Any command other than "api" goes to start_recording. The relay gets shared ownership of the
// responder, so it outlives this function. future() calls get_future, which a promise allows only
// once, so it is taken here and nowhere else.
std::shared_future<Answer> start(const char* command, const std::string& args_json) {
    auto responder = std::make_shared<WaitingResponder>();
    auto f = responder->future();
    if (std::string_view(command) == "api") start_api(CommandPayload::json(args_json), responder);
    else start_recording(CommandPayload::json(args_json), responder);
    return f;
}

Answer call(const char* command, const std::string& args_json) {
    auto f = start(command, args_json);
    // The answer is bounded at 60 s; past that the caller gets a runtime_error instead of hanging.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        throw std::runtime_error("relay did not answer");
    return f.get();
}

// Keys in `extra` override the defaults; a non-object `extra` (the default null) adds nothing. For
// example, api_args("GET", "/x", {{"body", 1}}) gives
// {"req":{"body":1,"method":"GET","path":"/x","workspace":"acme"}}.
std::string api_args(const std::string& method, const std::string& path, const nlohmann::json& extra) {
    nlohmann::json req = {{"method", method}, {"path", path}, {"workspace", "acme"}};
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) req[it.key()] = it.value();
    return nlohmann::json({{"req", req}}).dump();
}

std::string domain() { return BREVLO_SERVICE_DOMAIN; }

namespace {

// A non-zero status from the shell throws, carrying the command text, so a failed openssl step
// stops start().
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

void TestService::start() {
    char tmpl[] = "/tmp/brevlo-relay-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then holds the created directory's
    // path.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // A death-test child ends by exit() without the environment's TearDown: stop and clean up then too.
    std::atexit([] { service().stop(); });
    const std::string d = domain();
    const std::string q = "cd " + dir_ + " && ";
    const std::string quiet = " >/dev/null 2>&1";
    run(q + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Brevlo Test CA'" + quiet);
    // The leaf's names cover api.<domain> and other.<domain>. The untrusted certificate below uses
    // the api name too, but it is self-signed rather than issued by the test CA.
    run(q + "printf 'subjectAltName=DNS:api." + d + ",DNS:other." + d + "\\nbasicConstraints=CA:FALSE\\n' > leaf.ext");
    run(q + "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=api." + d + "'" + quiet);
    run(q + "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext" + quiet);
    run(q + "openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 2 -subj '/CN=api." + d +
        "' -addext 'subjectAltName=DNS:api." + d + "'" + quiet);
    ca_pem_ = slurp(dir_ + "/ca.pem");

    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads its stdin from in_pipe and writes its stdout to out_pipe. Its copies of the
    // parent's ends are closed so that end-of-file can be seen on each pipe.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    const std::string script = std::string(BREVLO_SOURCE_DIR) + "/tests/support/https_server.mjs";
    const std::string cert = dir_ + "/leaf.pem", key = dir_ + "/leaf.key";
    const std::string ucert = dir_ + "/untrusted.pem", ukey = dir_ + "/untrusted.key";
    const char* argv[] = {"node", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--untrusted-cert",
                          ucert.c_str(), "--untrusted-key", ukey.c_str(), nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start node");
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. A read on out_pipe then ends when the server exits, and
    // the server's stdin stays open until stop() closes stdin_fd_.
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];

    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out_pipe[0]);
    const auto ports = nlohmann::json::parse(line);
    for (auto it = ports.begin(); it != ports.end(); ++it) ports_[it.key()] = it.value().get<int>();
}

void TestService::stop() {
    // Resetting the fields afterwards makes a second stop(), such as the atexit one, close, signal
    // and delete nothing.
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    stdin_fd_ = -1;
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    dir_.clear();
}

nlohmann::json TestService::counts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port("control")));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("control port");
    }
    // HTTP/1.0 makes the server close the connection after replying, so reading until EOF gets the
    // whole response. Only the body after the first blank line is parsed.
    const std::string request = "GET /counts HTTP/1.0\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    std::string response;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return nlohmann::json::parse(response.substr(response.find("\r\n\r\n") + 4));
}

// A function-local static built on first use; the atexit handler stops this same instance.
TestService& service() {
    static TestService s;
    return s;
}

}  // namespace brevlo::testing

// Shared pieces of the relay suites: a blocking responder and the test HTTPS service (a test CA made
// with openssl at run time, tests/support/https_server.mjs started and stopped by PID).
#pragma once

#include <cstdint>
#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "responder.h"

namespace brevlo::testing {

struct Answer {
    enum class Kind { json, bytes, reject } kind = Kind::reject;
    std::string text;  // JSON text, or the rejection message
    std::vector<std::uint8_t> bytes;

    nlohmann::json json() const { return nlohmann::json::parse(text); }
};

// A responder whose answer can be awaited; counts answers so a second one shows up.
class WaitingResponder final : public Responder {
public:
    void resolve_json(std::string json_text) override { set({Answer::Kind::json, std::move(json_text), {}}); }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override { set({Answer::Kind::bytes, {}, std::move(bytes)}); }
    void reject(std::string message) override { set({Answer::Kind::reject, std::move(message), {}}); }
    std::shared_future<Answer> future() { return promise_.get_future().share(); }

private:
    void set(Answer a);
    std::promise<Answer> promise_;
    std::atomic<int> count_{0};
};

// Starts the relay and returns the pending answer.
std::shared_future<Answer> start(const char* command, const std::string& args_json);
// Starts and waits (generous bound: the relays answer on their own time-outs).
Answer call(const char* command, const std::string& args_json);
// {"req": {...}} for an api call.
std::string api_args(const std::string& method, const std::string& path, const nlohmann::json& extra = {});

class TestService {
public:
    // Makes the CA and certificates in a temp dir and starts the server.
    void start();
    void stop();
    int port(const std::string& listener) const { return ports_.at(listener); }
    // The control port's counts: connections per listener and "waiting" requests.
    nlohmann::json counts() const;
    const std::string& ca_pem() const { return ca_pem_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string ca_pem_;
    std::map<std::string, int> ports_;
    int pid_ = -1;
    int stdin_fd_ = -1;
};

TestService& service();
std::string domain();

}  // namespace brevlo::testing

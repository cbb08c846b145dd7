// brevlo-invoke: runs one page command through the command table and prints its answer as one line:
// "resolve <compact JSON>", "bytes <length> <sha256 hex>" or "reject <JSON string>".
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "command_table.h"
#include "http_client_testing.h"

namespace {

class PrintingResponder final : public brevlo::Responder {
public:
    void resolve_json(std::string json_text) override { answer("resolve " + json_text); }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(bytes.data(), bytes.size(), digest);
        std::string hex;
        char buf[3];
        for (unsigned char d : digest) {
            std::snprintf(buf, sizeof buf, "%02x", d);
            hex += buf;
        }
        answer("bytes " + std::to_string(bytes.size()) + " " + hex);
    }
    void reject(std::string message) override { answer("reject " + nlohmann::json(message).dump()); }

    std::string wait() {
        std::unique_lock lock(mutex_);
        answered_.wait(lock, [this] { return !line_.empty(); });
        return line_;
    }

private:
    void answer(std::string line) {
        {
            std::lock_guard lock(mutex_);
            line_ = std::move(line);
        }
        answered_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable answered_;
    std::string line_;
};

int usage() {
    std::cerr << "usage: brevlo-invoke [--roots PEM] [--connect-to H:P:A:P]... [--connect-timeout-ms N] "
                 "[--timeout-ms N] [--recording-timeout-ms N] COMMAND ARGS_JSON\n";
    return 2;
}

bool read_file(const char* path, std::string& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    brevlo::ClientOptionsForTesting options;
    bool any_option = false;
    int i = 1;
    for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
        const std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        any_option = true;
        if (flag == "--roots") {
            std::string pem;
            if (!read_file(value, pem)) {
                std::cerr << "brevlo-invoke: cannot read " << value << "\n";
                return 2;
            }
            options.roots_pem = std::move(pem);
        } else if (flag == "--connect-to") {
            options.connect_to.emplace_back(value);
        } else if (flag == "--connect-timeout-ms") {
            options.connect_timeout_ms = std::atol(value);
        } else if (flag == "--timeout-ms") {
            options.api_timeout_ms = std::atol(value);
        } else if (flag == "--recording-timeout-ms") {
            options.recording_timeout_ms = std::atol(value);
        } else {
            return usage();
        }
    }
    if (argc - i != 2) return usage();
    if (any_option) brevlo::set_client_options_for_testing(std::move(options));

    auto responder = std::make_shared<PrintingResponder>();
    brevlo::invoke(argv[i], brevlo::CommandPayload::json(argv[i + 1]), responder);
    std::cout << responder->wait() << std::endl;
    return 0;
}

// brevlo-invoke: runs one page command through the command table and prints its answer as one line:
// "resolve <compact JSON>", "bytes <length> <sha256 hex>" or "reject <JSON string>". With --lines it
// runs the commands read from standard input instead, one "COMMAND [ARGS_JSON]" a line, printing each
// answer as it comes, and ends once every command has been answered after the input ends.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "command_table.h"
#include "http_client_testing.h"

namespace {

// Returns 64 lower-case hex characters, two per digest byte.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex;
    // Room for two hex digits and the terminating NUL.
    char buf[3];
    for (unsigned char d : digest) {
        std::snprintf(buf, sizeof buf, "%02x", d);
        hex += buf;
    }
    return hex;
}

// Prints each answer as one line as it comes, and counts them.
class Answers {
public:
    // Holds a reference, so the Answers must outlive every responder and every answer it can still
    // receive.
    class Responder final : public brevlo::Responder {
    public:
        explicit Responder(Answers& answers) : answers_(answers) {}
        void resolve_json(std::string json_text) override { answers_.print("resolve " + json_text); }
        void resolve_bytes(std::vector<std::uint8_t> bytes) override {
            answers_.print("bytes " + std::to_string(bytes.size()) + " " + sha256_hex(bytes));
        }
        // The message is JSON-encoded so that quotes and newlines stay inside one output line.
        void reject(std::string message) override { answers_.print("reject " + nlohmann::json(message).dump()); }

    private:
        Answers& answers_;
    };

    std::shared_ptr<Responder> responder() { return std::make_shared<Responder>(*this); }

    // The lock keeps lines from different threads from interleaving. endl flushes so each answer
    // appears at once, and the count wakes any waiter.
    void print(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::cout << line << std::endl;
        ++answered_;
        changed_.notify_all();
    }
    // Returns once at least count answers have printed; if a command never answers, it keeps
    // waiting.
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answered_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t answered_ = 0;
};

int run_lines() {
    Answers answers;
    std::size_t issued = 0;
    // All input is read before waiting, so answers may print while lines are still being read;
    // blank lines are skipped and not counted.
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        // The name runs up to the first space. A line with no space gets "{}" as its arguments, so
        // "session_load" alone runs with an empty object.
        const std::size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        const std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
        ++issued;
        brevlo::invoke(name, brevlo::CommandPayload::json(args), answers.responder());
    }
    // The number of commands issued is known only once input ends, so this is where every answer
    // is awaited.
    answers.wait_for(issued);
    return 0;
}

int usage() {
    std::cerr << "usage: brevlo-invoke [--roots PEM] [--connect-to H:P:A:P]... [--connect-timeout-ms N] "
                 "[--timeout-ms N] [--recording-timeout-ms N] COMMAND ARGS_JSON\n"
                 "       brevlo-invoke --lines   (commands from standard input)\n";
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
    // --lines must be the only argument, so it takes no client options.
    if (argc == 2 && std::string_view(argv[1]) == "--lines") return run_lines();
    brevlo::ClientOptionsForTesting options;
    bool any_option = false;
    int i = 1;
    // Flags are read as flag/value pairs while the argument starts with "--" and has one after it.
    // Reading stops at the first other argument, which leaves COMMAND and ARGS_JSON.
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
            // atol gives 0 for text that is not a number.
            options.connect_timeout_ms = std::atol(value);
        } else if (flag == "--timeout-ms") {
            options.api_timeout_ms = std::atol(value);
        } else if (flag == "--recording-timeout-ms") {
            options.recording_timeout_ms = std::atol(value);
        } else {
            return usage();
        }
    }
    // Exactly COMMAND and ARGS_JSON must remain after the options.
    if (argc - i != 2) return usage();
    // Client options are replaced only when some flag was given; otherwise the defaults stay.
    if (any_option) brevlo::set_client_options_for_testing(std::move(options));

    Answers answers;
    brevlo::invoke(argv[i], brevlo::CommandPayload::json(argv[i + 1]), answers.responder());
    // main returns only after the one answer has printed, so the Answers outlives the responder's
    // use of it.
    answers.wait_for(1);
    return 0;
}

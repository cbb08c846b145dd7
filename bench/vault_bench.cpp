// Session vault timing: how long `invoke` holds the caller's thread, and how long until the answer arrives,
// next to a baseline that makes the same libsecret calls synchronously on the caller's thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include "command_table.h"

namespace {

using Clock = std::chrono::steady_clock;

class TimedResponder final : public brevlo::Responder {
public:
    void resolve_json(std::string) override { done(false); }
    void resolve_bytes(std::vector<std::uint8_t>) override { done(true); }
    void reject(std::string message) override {
        std::fprintf(stderr, "bench-vault: rejected: %s\n", message.c_str());
        done(true);
    }
    // The arrival time of the answer; false when it was a failure.
    bool wait(Clock::time_point& at) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return answered_; });
        at = at_;
        return !failed_;
    }

private:
    void done(bool failed) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        at_ = now;
        failed_ = failed;
        answered_ = true;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool answered_ = false, failed_ = false;
    Clock::time_point at_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto idx = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

// One command through invoke: fills the time until invoke returned and until the answer came.
bool timed_invoke(const char* name, const std::string& args, std::vector<double>& dispatch, std::vector<double>& roundtrip) {
    auto responder = std::make_shared<TimedResponder>();
    const auto start = Clock::now();
    brevlo::invoke(name, brevlo::CommandPayload::json(args), responder);
    const auto returned = Clock::now();
    Clock::time_point answered;
    if (!responder->wait(answered)) return false;
    dispatch.push_back(ms(returned - start));
    roundtrip.push_back(ms(answered - start));
    return true;
}

const SecretSchema kSchema = {
    "com.brevlo.session", SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The same store and lookup made synchronously on the caller's thread: the caller is held for the whole call.
bool blocking_pair(const std::string& session, std::vector<double>& held) {
    GError* error = nullptr;
    auto start = Clock::now();
    SecretValue* value = secret_value_new(session.data(), static_cast<gssize>(session.size()), "text/plain");
    const bool stored = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Brevlo sign-in session",
                                                          value, nullptr, &error, "service", "com.brevlo", "account",
                                                          "session", nullptr);
    secret_value_unref(value);
    held.push_back(ms(Clock::now() - start));
    if (!stored) return false;
    start = Clock::now();
    SecretValue* read = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", "com.brevlo",
                                                           "account", "session", nullptr);
    held.push_back(ms(Clock::now() - start));
    if (!read) return false;
    secret_value_unref(read);
    return true;
}

}  // namespace

int main() {
    constexpr int kRounds = 200;
    // A 2 KB sign-in session as the page stores it.
    nlohmann::json session = {{"accessToken", std::string(1400, 'a')}, {"refreshToken", std::string(400, 'r')},
                              {"name", "Zoë Example"}, {"userEmail", "zoe@example.com"}, {"role", "AGENT"},
                              {"agentId", 42}, {"agentCode", "A42"}, {"pbxExtension", "1042"}, {"orgId", 7},
                              {"orgName", "Example Ltd"}, {"workspace", "acme"}};
    std::string text = session.dump();
    text += std::string(2048 - std::min<std::size_t>(2048, text.size()), ' ');
    const std::string save_args = nlohmann::json{{"value", text}}.dump();

    std::vector<double> dispatch, roundtrip, held;
    // Warm-up (not counted): the vault thread and the bus connection are made on the first command.
    std::vector<double> ignored_a, ignored_b;
    if (!timed_invoke("session_save", save_args, ignored_a, ignored_b)) return 1;
    for (int i = 0; i < kRounds; ++i) {
        if (!timed_invoke("session_save", save_args, dispatch, roundtrip)) return 1;
        if (!timed_invoke("session_load", "{}", dispatch, roundtrip)) return 1;
    }
    // The baseline runs after, not between the rounds: its blocking calls on this very thread, and the
    // bus traffic they leave behind, would land in the next dispatch's window, which the program never
    // sees (its caller makes no libsecret call of its own).
    for (int i = 0; i < kRounds; ++i) {
        if (!blocking_pair(text, held)) {
            std::fprintf(stderr, "bench-vault: baseline call failed\n");
            return 1;
        }
    }
    const double dispatch_p99 = percentile(dispatch, 99);
    if (std::getenv("BENCH_VAULT_DETAIL")) {  // per-command percentiles, for looking into a slow run
        for (double p : {0.0, 50.0, 90.0, 95.0, 98.0, 99.0, 100.0}) std::printf("dispatch p%.0f %.4f\n", p, percentile(dispatch, p));
        std::vector<double> saves, loads;
        for (std::size_t i = 0; i < dispatch.size(); ++i) (i % 2 ? loads : saves).push_back(dispatch[i]);
        for (double p : {50.0, 90.0, 99.0})
            std::printf("save p%.0f %.4f  load p%.0f %.4f\n", p, percentile(saves, p), p, percentile(loads, p));
    }
    const double held_p99 = percentile(held, 99);
    std::printf("baseline (the same libsecret calls blocking the caller): held_p50_ms=%.3f held_p99_ms=%.3f\n",
                percentile(held, 50), held_p99);
    std::printf("caller's thread held: dispatch_p99 / baseline held_p99 = %.4f (target dispatch_p99_ms <= 0.1: %s)\n",
                dispatch_p99 / held_p99, dispatch_p99 <= 0.1 ? "met" : "MISSED");
    std::printf("bench-vault: dispatch_p99_ms=%.3f roundtrip_p50_ms=%.3f roundtrip_p99_ms=%.3f\n", dispatch_p99,
                percentile(roundtrip, 50), percentile(roundtrip, 99));
    return 0;
}

// Test helpers for the command table and the vault: a responder that records its answers, a memory store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_table.h"
#include "responder.h"
#include "vault.h"

namespace brevlo::testing {

struct Answer {
    enum class Kind { none, json, bytes, reject };
    Kind kind = Kind::none;
    std::string text;  // JSON text, bytes, or the rejection

    bool operator==(const Answer&) const = default;
};
inline Answer json_answer(std::string text) { return {Answer::Kind::json, std::move(text)}; }
inline Answer rejection(std::string text) { return {Answer::Kind::reject, std::move(text)}; }

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    static const char* names[] = {"none", "json", "bytes", "reject"};
    return os << names[static_cast<int>(a.kind)] << "(" << a.text << ")";
}

// Records every answer (a second one is a fault the tests look for) and lets a test wait for the first.
class RecordingResponder : public Responder {
public:
    // Called with each answer as it arrives, on the answering thread.
    std::function<void(const Answer&)> on_answer;

    void resolve_json(std::string json_text) override { add({Answer::Kind::json, std::move(json_text)}); }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
        add({Answer::Kind::bytes, std::string(bytes.begin(), bytes.end())});
    }
    void reject(std::string message) override { add({Answer::Kind::reject, std::move(message)}); }

    // The first answer, or kind none when none came within the time-out.
    Answer wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
        return answers_.empty() ? Answer{} : answers_.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    void add(Answer answer) {
        if (on_answer) on_answer(answer);
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Answer> answers_;
};

// Invokes a command and returns its responder without waiting.
inline std::shared_ptr<RecordingResponder> start(std::string_view name, CommandPayload payload) {
    auto responder = std::make_shared<RecordingResponder>();
    invoke(name, std::move(payload), responder);
    return responder;
}
inline std::shared_ptr<RecordingResponder> start(std::string_view name, std::string json_args = "{}") {
    return start(name, CommandPayload::json(std::move(json_args)));
}
// Invokes a command and waits for its answer.
inline Answer call(std::string_view name, std::string json_args = "{}") { return start(name, std::move(json_args))->wait(); }

// An in-memory session entry with injectable failures. Deferred, it holds each operation until run_pending(),
// so a test sees whether the caller was answered before the store acted.
class MemoryStore : public CredentialStore {
public:
    std::optional<std::string> entry;
    std::optional<std::string> store_failure, read_failure, remove_failure;
    int store_calls = 0;
    bool deferred = false;

    void store(std::string secret, Done done) override {
        run([this, secret = std::move(secret), done = std::move(done)] {
            ++store_calls;
            if (store_failure) return done(StoreOutcome::failure(*store_failure));
            entry = secret;
            done(StoreOutcome::ok());
        });
    }
    void read(Done done) override {
        run([this, done = std::move(done)] {
            if (read_failure) return done(StoreOutcome::failure(*read_failure));
            if (!entry) return done(StoreOutcome::no_entry());
            done(StoreOutcome::ok(*entry));
        });
    }
    void remove(Done done) override {
        run([this, done = std::move(done)] {
            if (remove_failure) return done(StoreOutcome::failure(*remove_failure));
            if (!entry) return done(StoreOutcome::no_entry());
            entry.reset();
            done(StoreOutcome::ok());
        });
    }
    std::size_t pending() const { return pending_.size(); }
    void run_pending() {
        while (!pending_.empty()) {
            auto op = std::move(pending_.front());
            pending_.pop_front();
            op();
        }
    }

private:
    void run(std::function<void()> op) {
        if (deferred) pending_.push_back(std::move(op));
        else op();
    }
    std::deque<std::function<void()>> pending_;
};

// Installs a store for one test and puts the earlier one back afterwards.
class ScopedStore {
public:
    explicit ScopedStore(std::shared_ptr<CredentialStore> store) : previous_(install_credential_store(std::move(store))) {}
    ~ScopedStore() { install_credential_store(previous_); }
    ScopedStore(const ScopedStore&) = delete;
    ScopedStore& operator=(const ScopedStore&) = delete;

private:
    std::shared_ptr<CredentialStore> previous_;
};

}  // namespace brevlo::testing

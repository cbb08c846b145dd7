// A small fixed pool of detached worker threads fed from one queue.
#include "relay_runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brevlo {
namespace {

class WorkerPool {
public:
    WorkerPool() {
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) std::thread([this] { work(); }).detach();
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

void post_relay_task(std::function<void()> task) {
    // Never destroyed: detached threads wait on it until the process ends.
    static WorkerPool* const pool = new WorkerPool;
    pool->post(std::move(task));
}

}  // namespace brevlo

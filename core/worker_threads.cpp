/*
 * Runs each job on its own thread. Each thread is tracked in a list together with a shared done
 * flag that the thread sets after its job. Start joins and removes the threads whose flag is set
 * before it adds a new one. JoinAll closes the set and joins threads until none remain.
 */
#include "core/worker_threads.h"

#include <exception>

#include "core/log.h"

bool WorkerThreads::Start(std::function<void()> job) {
    std::list<Worker> finished;
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        // splice moves the node without copying the thread, so finished threads leave workers_
        // under the lock.
        if (it->done->load()) finished.splice(finished.end(), workers_, it);
        it = next;
    }
    for (Worker& worker : finished) worker.thread.join();  // already past their last step
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([job = std::move(job), done] {
                            try {
                                job();
                            } catch (const std::exception& e) {
                                Log() << "Worker thread failed: " << e.what() << std::endl;
                            } catch (...) {
                                Log() << "Worker thread failed" << std::endl;
                            }
                            // Set even when the job threw, so a failed job's thread is still
                            // collected by the next Start.
                            done->store(true);
                        }),
                        done});
    return true;
}

void WorkerThreads::JoinAll() {
    for (;;) {
        std::list<Worker> joining;
        {
            std::lock_guard lock(mutex_);
            // Set before the list is taken, so any Start from now on returns false and adds
            // nothing.
            closed_ = true;
            if (workers_.empty()) return;
            joining.swap(workers_);
        }
        // Joins run outside the lock, so a job that calls Start while it ends gets false instead
        // of blocking; the next pass then finds the list empty.
        for (Worker& worker : joining) worker.thread.join();
    }
}

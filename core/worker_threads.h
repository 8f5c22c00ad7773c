#pragma once
// Threads of short jobs that start and end on their own (fetches, downloads, selections) but
// must all have ended before the objects they use go away: each is kept until it is joined.
// Finished ones are joined when the next one starts; JoinAll joins the rest and closes the set.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class WorkerThreads {
  public:
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { JoinAll(); }

    // Runs job on a new thread; false (nothing runs) once the set is closed. An exception that
    // leaves the job is logged, never the end of the process.
    bool Start(std::function<void()> job);
    // Waits for every thread, also those started meanwhile; later Starts run nothing.
    void JoinAll();

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
    bool closed_ = false;
};

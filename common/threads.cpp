// common/threads.cpp
#include "common/threads.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/core.h"

int numthreads = -1;
thread_local int worker_index = 0;

namespace {

// State of the one run under way; written by the calling thread before the
// workers start and after they are joined, otherwise only under the lock.
int job_count = 0;
// Taken without the lock: one shared add per job instead of a lock round trip,
// which on many cores left workers queueing for the lock. 64 bits, since every
// worker adds once more after the last job.
std::atomic<int64_t> next_job{0};
// Written only under the lock; read without it to see whether a mark is due.
std::atomic<int> last_tenth{-1};
bool show_progress = false;
uint64_t run_serial = 0;  // of the last run started
bool threads_running = false;
bool lock_held = false;
void (*job_function)(int) = nullptr;

// Whether this thread is the holder: it implies lock_held and, unlike that flag,
// may be read without the lock, so an unlock from a thread that never locked is
// caught rather than releasing another thread's lock.
thread_local bool this_thread_holds_lock = false;

// The lock lets its owner enter again, so a second ThreadLock on one thread
// reaches the recursion check instead of deadlocking. It lives in static
// storage and is built and torn down per run, so an exit during a run (a fatal
// error in a job) never destroys a lock that a worker may be waiting on.
alignas(std::recursive_mutex) unsigned char work_lock_storage[sizeof(std::recursive_mutex)];
std::recursive_mutex* work_lock = nullptr;

int TenthOf(int64_t jobs_handed_out, int jobs) {
    return static_cast<int>(10 * jobs_handed_out / jobs);
}

// Prints the marks for tenths first to last, inclusive, as one write.
void PrintTenths(int first, int last) {
    for (int tenth = first; tenth <= last; tenth++)
        std::printf("%i...", tenth);
    std::fflush(stdout);
}

// Closes the run's bookkeeping and tears the lock down, releasing it first when
// this thread still holds it.
void EndRun() {
    if (this_thread_holds_lock) {
        lock_held = false;
        this_thread_holds_lock = false;
        work_lock->unlock();
    }
    threads_running = false;
    work_lock->~recursive_mutex();
    work_lock = nullptr;
}

void StartWorker(void (*thread_function)(int), int index) {
    worker_index = index;
    thread_function(index);
}

}  // namespace

int AutomaticThreadCount(int processors) {
    if (processors < 1)
        return 1;
    // A big machine gets every thread the tables hold, not one thread.
    if (processors > MAX_THREADS)
        return MAX_THREADS;
    return processors;
}

void ChooseThreadCount() {
    if (numthreads == -1) {
        unsigned reported = std::thread::hardware_concurrency();
        int processors = reported > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(reported);
        numthreads = AutomaticThreadCount(processors);
    } else if (numthreads < 1 || numthreads > MAX_THREADS) {
        // Zero or negative counts would start no thread and run no job; larger
        // ones would overrun the thread tables.
        int held = numthreads < 1 ? 1 : MAX_THREADS;
        std::printf("WARNING: thread count %i is outside 1 to %i, using %i\n", numthreads,
                    MAX_THREADS, held);
        numthreads = held;
    }
    VerbosePrint("%i threads\n", numthreads);
}

void ThreadLock() {
    if (!threads_running)
        return;
    work_lock->lock();
    if (lock_held)
        FatalError("Recursive ThreadLock\n");
    lock_held = true;
    this_thread_holds_lock = true;
}

void ThreadUnlock() {
    if (!threads_running)
        return;
    if (!this_thread_holds_lock)
        FatalError("ThreadUnlock without lock\n");
    lock_held = false;
    this_thread_holds_lock = false;
    work_lock->unlock();
}

int TakeNextJob() {
    // Outside a run there is nothing to hand out.
    if (!threads_running)
        return -1;
    // Taking a job inside a locked section is the recursion the lock refuses.
    if (this_thread_holds_lock)
        FatalError("Recursive ThreadLock\n");
    if (next_job.load(std::memory_order_relaxed) >= job_count)
        return -1;
    const int64_t taken = next_job.fetch_add(1, std::memory_order_relaxed);
    if (taken >= job_count)
        return -1;
    const int job = static_cast<int>(taken);
    const int tenth = TenthOf(job, job_count);
    if (tenth > last_tenth.load(std::memory_order_acquire)) {
        // Marks are printed under the lock and skipped tenths filled in, so
        // they always come in order, whichever worker crosses a tenth first.
        ThreadLock();
        const int shown = last_tenth.load(std::memory_order_relaxed);
        if (tenth > shown) {
            if (show_progress)
                PrintTenths(shown + 1, tenth);
            last_tenth.store(tenth, std::memory_order_release);
        }
        ThreadUnlock();
    }
    return job;
}

uint64_t CurrentRunSerial() {
    return threads_running ? run_serial : 0;
}

void RunThreads(int jobs, bool progress, void (*thread_function)(int)) {
    if (threads_running)
        FatalError("RunThreads: a run is already under way");
    if (jobs < 0)
        FatalError("RunThreads: job count %i is negative", jobs);
    if (numthreads < 1 || numthreads > MAX_THREADS)
        ChooseThreadCount();

    int start = static_cast<int>(ClockSeconds());

    next_job.store(0);
    job_count = jobs;
    last_tenth.store(-1);
    show_progress = progress;
    run_serial++;
    work_lock = new (work_lock_storage) std::recursive_mutex;
    lock_held = false;
    threads_running = true;

    if (numthreads == 1) {
        int saved_index = worker_index;
        worker_index = 0;
        // A fatal error in a job ends the process, unless a fatal_error_hook
        // throws it back to the caller (the fuzzers do); the next run must then
        // start clean, not find this one still under way with its lock held.
        try {
            thread_function(0);
        } catch (...) {
            worker_index = saved_index;
            EndRun();
            throw;
        }
        worker_index = saved_index;
    } else {
        // Local, never static: a fatal exit from a job must not destroy
        // joinable threads, which would abort instead of exiting with 1.
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(numthreads));
        for (int i = 0; i < numthreads; i++) {
            try {
                threads.emplace_back(StartWorker, thread_function, i);
            } catch (const std::system_error&) {
                // The workers that did start take the remaining jobs.
                break;
            }
        }
        // With no worker at all the jobs would be lost, so the calling thread runs them.
        if (threads.empty()) {
            int saved_index = worker_index;
            worker_index = 0;
            thread_function(0);
            worker_index = saved_index;
        }
        for (std::thread& t : threads)
            t.join();
    }

    EndRun();

    int end = static_cast<int>(ClockSeconds());

    if (show_progress) {
        // Also 10 for a run without jobs, so it shows the same ten marks.
        const int64_t handed_out = std::min<int64_t>(next_job.load(), job_count);
        const int final_tenth = handed_out == job_count ? 10 : TenthOf(handed_out, job_count);
        const int shown = last_tenth.load();
        if (final_tenth > shown + 1)
            PrintTenths(shown + 1, final_tenth - 1);
        std::printf(" (%i)\n", end - start);
        std::fflush(stdout);
    }
}

void JobWorker(int /*thread_index*/) {
    for (;;) {
        int job = TakeNextJob();
        if (job == -1)
            break;
        job_function(job);
    }
}

void RunJobs(int jobs, bool progress, void (*function)(int)) {
    // Checked before the job slot is touched, so running workers keep their function.
    if (threads_running)
        FatalError("RunThreads: a run is already under way");
    if (numthreads == -1)
        ChooseThreadCount();
    job_function = function;
    RunThreads(jobs, progress, JobWorker);
}

// common/threads.cpp
#include "common/threads.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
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
// Taken without the lock, a run of jobs at a time, so workers never queue for
// the lock to take a job.
std::atomic<int64_t> next_job{0};
// Written only under the lock; read without it to see whether a mark is due.
std::atomic<int> last_tenth{-1};
bool show_progress = false;
uint64_t run_serial = 0;  // of the last run started
int run_threads = 1;      // threads taking jobs in the run under way

// Workers take consecutive jobs in runs: one shared add per run instead of per
// job, and neighbouring jobs, which read neighbouring data, on one core. Runs
// shrink as the jobs run out, so the last ones still spread over every worker.
constexpr int64_t LONGEST_JOB_RUN = 64;
constexpr int64_t JOB_RUNS_PER_THREAD = 8;  // of the jobs left, at most this share each

// The rest of the run of jobs this worker took last, valid while serial is the
// run's own.
struct JobRun {
    uint64_t serial = 0;
    int64_t next = 0;
    int64_t end = 0;
};
thread_local JobRun job_run;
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

void PrintRunEnd(int start);

void StartWorker(void (*thread_function)(int), int index) {
    worker_index = index;
    thread_function(index);
}

// Worker threads kept from run to run between StartWorkerPool and
// StopWorkerPool: starting and joining every thread cost a run about 2 ms,
// more than a whole bounce pass of jobs. The pool lives in static storage and
// is never destroyed while threads may wait on it, so a fatal exit from a job
// finds nothing torn down under a worker.
struct WorkerPool {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<std::thread>* threads = nullptr;
    uint64_t generation = 0;  // of the last run handed to the pool
    int run_workers = 0;      // workers taking part in that run
    int running = 0;          // of them, those not yet finished
    void (*function)(int) = nullptr;
    bool stopping = false;
};
alignas(WorkerPool) unsigned char worker_pool_storage[sizeof(WorkerPool)];
WorkerPool* worker_pool = nullptr;

void PoolWorker(int index) {
    worker_index = index;
    WorkerPool& pool = *worker_pool;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        pool.wake.wait(lock, [&] { return pool.stopping || pool.generation != seen; });
        if (pool.stopping)
            return;
        seen = pool.generation;
        if (index >= pool.run_workers)
            continue;
        void (*function)(int) = pool.function;
        lock.unlock();
        function(index);
        lock.lock();
        if (--pool.running == 0)
            pool.done.notify_one();
    }
}

// Runs thread_function on up to count pool workers, starting the ones still
// missing; returns the number that ran it, 0 when none could be started.
int RunOnPool(int count, void (*thread_function)(int)) {
    WorkerPool& pool = *worker_pool;
    std::vector<std::thread>& threads = *pool.threads;
    while (static_cast<int>(threads.size()) < count) {
        try {
            threads.emplace_back(PoolWorker, static_cast<int>(threads.size()));
        } catch (const std::system_error&) {
            break;
        }
    }
    const int workers = std::min(count, static_cast<int>(threads.size()));
    if (workers == 0)
        return 0;
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.function = thread_function;
    pool.run_workers = workers;
    pool.running = workers;
    pool.generation++;
    pool.wake.notify_all();
    pool.done.wait(lock, [&] { return pool.running == 0; });
    return workers;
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
    int64_t taken;
    if (job_run.serial == run_serial && job_run.next < job_run.end) {
        taken = job_run.next++;
    } else {
        int64_t first = next_job.load(std::memory_order_relaxed);
        int64_t length;
        do {
            if (first >= job_count)
                return -1;
            length = std::clamp<int64_t>((job_count - first) / (JOB_RUNS_PER_THREAD * run_threads), 1,
                                         LONGEST_JOB_RUN);
        } while (!next_job.compare_exchange_weak(first, first + length, std::memory_order_relaxed));
        job_run = {run_serial, first + 1, first + length};
        taken = first;
    }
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
    run_threads = numthreads;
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
        if (worker_pool) {
            if (RunOnPool(numthreads, thread_function) == 0) {
                int saved_index = worker_index;
                worker_index = 0;
                thread_function(0);
                worker_index = saved_index;
            }
            EndRun();
            PrintRunEnd(start);
            return;
        }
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
    PrintRunEnd(start);
}

namespace {

// The marks still due and the elapsed seconds of a run that showed progress.
void PrintRunEnd(int start) {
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

}  // namespace

void StartWorkerPool() {
    if (threads_running)
        FatalError("StartWorkerPool: a run is under way");
    if (worker_pool)
        return;
    worker_pool = new (worker_pool_storage) WorkerPool;
    worker_pool->threads = new std::vector<std::thread>;
}

void StopWorkerPool() {
    if (!worker_pool)
        return;
    if (threads_running)
        FatalError("StopWorkerPool: a run is under way");
    WorkerPool& pool = *worker_pool;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.stopping = true;
    }
    pool.wake.notify_all();
    for (std::thread& t : *pool.threads)
        t.join();
    delete pool.threads;
    pool.~WorkerPool();
    worker_pool = nullptr;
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

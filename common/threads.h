// common/threads.h
#pragma once
#include <cstdint>

// Size of the thread tables; an explicit count is held to it.
constexpr int MAX_THREADS = 64;

// Thread count setting (lighter's -threads); -1 chooses one per processor.
extern int numthreads;

// Index (0 upwards) of the worker running on this thread during a run, 0 on the
// calling thread. Jobs use it to pick their own scratch or partial sums.
extern thread_local int worker_index;

// The automatic count for a reported processor count: 1 when that is below 1,
// MAX_THREADS when it is above.
int AutomaticThreadCount(int processors);

// Settles numthreads (automatic when -1, otherwise held to 1..MAX_THREADS) and
// prints "%i threads\n" through VerbosePrint.
void ChooseThreadCount();

// The one work lock. Outside a run both are no-ops; inside one, locking twice
// on one thread or unlocking without the lock stops the program.
void ThreadLock();
void ThreadUnlock();

// The next job index of the current run, or -1 once all are handed out; prints
// the progress marks when the run shows progress.
int TakeNextJob();

// A number that differs for every run, fixed while it is under way; 0 outside
// a run. Jobs use it to do a run's shared set-up once instead of once per job.
uint64_t CurrentRunSerial();

// Runs thread_function(index) on numthreads threads, which pull jobs with
// TakeNextJob; returns when all have finished.
void RunThreads(int job_count, bool show_progress, void (*thread_function)(int));

// Between these two, runs on more than one thread reuse the same worker
// threads instead of starting and joining their own. Stopping joins them;
// neither may be called during a run.
void StartWorkerPool();
void StopWorkerPool();

// The thread function of RunJobs: calls the stored job function for each job it takes.
void JobWorker(int thread_index);

// Runs job_function(job) once for every job from 0 to job_count - 1.
void RunJobs(int job_count, bool show_progress, void (*job_function)(int));

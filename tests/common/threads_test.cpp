// tests/common/threads_test.cpp
#include "common/threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/core.h"
#include "tests/support/tempdir.h"

namespace {

// Sends stdout to a file that can be read back while a run is still going,
// so a job can see which marks were printed before it.
class StdoutFile {
public:
    // Points descriptor 1 at a file in the temporary directory and keeps a duplicate of the old
    // descriptor for Restore. The members are initialised before this body runs, so path_ is
    // already complete when open uses it.
    StdoutFile() {
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << path_;
        // Text still sitting in the stdio buffer belongs to the old destination. Without this
        // flush it would come out after the switch and be read back as output of the run.
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(fd, 1);
        // Descriptor 1 now refers to the open file itself, so the extra descriptor can go.
        close(fd);
    }
    // Covers tests that leave early through a failed ASSERT. The body runs before temp_ is
    // destroyed, so the file still exists when Restore reads it.
    ~StdoutFile() { Restore(); }
    // Puts the old stdout back and stores what was printed. The tests call it before they look at
    // Contents, and saved_ at -1 then turns the destructor's call into a no-op.
    void Restore() {
        if (saved_ < 0)
            return;
        // The buffer has to be emptied while descriptor 1 still leads to the file, or the last
        // marks would go to the real stdout and be absent from contents_.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        contents_ = ReadNow();
    }
    // Returns the text printed so far. The file is opened a second time for reading, so the write
    // position behind descriptor 1 does not move and a run can go on printing afterwards. A file
    // that cannot be opened gives an empty string.
    std::string ReadNow() const {
        // Progress marks carry no line feed and may still be in the stdio buffer; the flush makes
        // them visible to the read below.
        std::fflush(stdout);
        std::string text;
        FILE* f = std::fopen(path_.c_str(), "rb");
        if (!f)
            return text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
        return text;
    }
    // Holds nothing until Restore has run; use ReadNow for output while the redirection is active.
    const std::string& Contents() const { return contents_; }

private:
    // Must stay declared before path_, which is built from temp_.dir, because members are
    // initialised in declaration order.
    ScopedTempDir temp_{"hewmap_threads"};
    std::string path_ = temp_.dir + "stdout.txt";
    int saved_ = -1;
    std::string contents_;
};

// Ends without a line feed; the elapsed seconds in brackets complete the line, as in " (0)".
const char* const kTenMarks = "0...1...2...3...4...5...6...7...8...9...";

// A run shorter than a second shows 0 or 1 elapsed seconds.
bool IsTenMarksAndElapsed(const std::string& text) {
    return text == std::string(kTenMarks) + " (0)\n" || text == std::string(kTenMarks) + " (1)\n";
}

// Fixture for the thread tests. The recorders are static and public because the job callbacks are
// plain functions with no fixture object to reach them through.
class Threads : public testing::Test {
protected:
    // The thread count, the verbose flag and the recorders are globals that outlive a test, so
    // each test starts by resetting them. A count of -1 asks for automatic choice.
    void SetUp() override {
        numthreads = -1;
        verbose = false;
        seen_output.clear();
        job_order.clear();
        job_threads.clear();
    }
    void TearDown() override { numthreads = -1; }

public:
    // Points at a StdoutFile owned by the running test, or is null when RecordJob should not read
    // the output back.
    static StdoutFile* capture;
    static std::vector<std::string> seen_output;  // stdout as each job started
    static std::vector<int> job_order;
    static std::vector<std::thread::id> job_threads;
};

StdoutFile* Threads::capture = nullptr;
std::vector<std::string> Threads::seen_output;
std::vector<int> Threads::job_order;
std::vector<std::thread::id> Threads::job_threads;

// Appends to the vectors without a lock, so it may only be used in runs with numthreads set to 1.
// With more threads the push_back calls would race.
void RecordJob(int job) {
    Threads::job_order.push_back(job);
    Threads::job_threads.push_back(std::this_thread::get_id());
    if (Threads::capture)
        Threads::seen_output.push_back(Threads::capture->ReadNow());
}

// A single thread makes the order predictable, so the numbers can be compared as a list. The
// recorded ids show that the job runs on the caller itself and not on one spawned worker.
TEST_F(Threads, OneThreadRunsJobsInOrderOnTheCallingThread) {
    numthreads = 1;
    RunJobs(5, false, RecordJob);
    EXPECT_EQ(job_order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const std::thread::id& id : job_threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

// One run length with the output expected at the start of each of its jobs; before_job has one
// entry per job.
struct MarkCase {
    int jobs;
    // Output already printed when each job starts (thread count 1).
    std::vector<std::string> before_job;
};

// Reads stdout from inside each job to pin down when marks appear. With 3 jobs, job 1 is a third
// of the way, 10 * 1 / 3 = 3, so marks 0 to 3 are out; job 2 gives 20 / 3 = 6, so marks 0 to 6.
// Marks 7 to 9 follow later and are covered by the check of the complete text.
TEST_F(Threads, ProgressMarksAsJobsAreHandedOut) {
    std::vector<MarkCase> cases = {
        {1, {"0..."}},
        {3, {"0...", "0...1...2...3...", "0...1...2...3...4...5...6..."}},
    };
    // With 100 jobs a new mark is due at every tenth job: jobs 0 to 9 start after "0...", job 10
    // starts after "0...1...", and job 99 has seen all ten marks.
    MarkCase hundred{100, {}};
    std::string marks;
    for (int job = 0; job < 100; job++) {
        if (job % 10 == 0)
            marks += std::to_string(job / 10) + "...";
        hundred.before_job.push_back(marks);
    }
    cases.push_back(hundred);

    for (const MarkCase& c : cases) {
        SCOPED_TRACE(c.jobs);
        numthreads = 1;
        seen_output.clear();
        StdoutFile out;
        // out lives for one loop pass only, so the pointer is cleared right after the run to keep
        // RecordJob from reading a destroyed object.
        capture = &out;
        RunJobs(c.jobs, true, RecordJob);
        capture = nullptr;
        // Fills Contents and brings the real stdout back before the checks, so that failure
        // messages reach the test log.
        out.Restore();
        EXPECT_EQ(seen_output, c.before_job);
        EXPECT_TRUE(IsTenMarksAndElapsed(out.Contents())) << out.Contents();
    }
}

// Which job sees which mark depends on scheduling with 8 threads, so only the finished text is
// compared. It also shows that marks from several workers do not come out doubled or out of order,
// with a job count that ten does not divide.
TEST_F(Threads, ProgressMarksWithManyThreads) {
    numthreads = 8;
    StdoutFile out;
    RunJobs(37, true, [](int) {});
    out.Restore();
    EXPECT_TRUE(IsTenMarksAndElapsed(out.Contents())) << out.Contents();
}

TEST_F(Threads, ProgressOffPrintsNothing) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        numthreads = threads;
        StdoutFile out;
        RunJobs(20, false, [](int) {});
        out.Restore();
        EXPECT_EQ(out.Contents(), "");
    }
}

// A run without jobs shows the same ten marks as any other run.
TEST_F(Threads, NoJobsWithProgressShowsTheTenMarks) {
    numthreads = 1;
    StdoutFile out;
    // RecordJob is passed so that a job run by mistake would leave an entry in job_order.
    RunJobs(0, true, RecordJob);
    out.Restore();
    EXPECT_TRUE(job_order.empty());
    EXPECT_TRUE(IsTenMarksAndElapsed(out.Contents())) << out.Contents();
}

// Run counter per job number, atomic because workers add to it at the same time. Its size limits
// the tests that use CountJob to 1000 jobs.
std::atomic<int> job_runs[1000];

// Uses the job number as an index without a check, so it must lie in 0 to 999.
void CountJob(int job) {
    job_runs[job]++;
}

// A count of 0 would mean a lost job and 2 a job handed out twice. The counters are cleared for
// each thread count, since they would otherwise add up over the three runs.
TEST_F(Threads, EveryJobRunsExactlyOnceOnManyThreads) {
    for (int threads : {2, 15, 64}) {
        SCOPED_TRACE(threads);
        numthreads = threads;
        for (std::atomic<int>& runs : job_runs)
            runs = 0;
        RunJobs(1000, false, CountJob);
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(job_runs[i].load(), 1) << "job " << i;
    }
}

// Guards the two vectors and the set below while workers fill them. The tests read them without it
// after RunThreads has returned.
std::mutex index_mutex;
std::vector<int> indices_given;
std::vector<int> worker_indices_seen;
std::set<std::thread::id> worker_threads;

// Thread body for RunThreads, which passes a thread index where RunJobs passes a job number. It
// notes the index once and then drains the jobs itself.
void RecordThread(int index) {
    {
        // One guard covers all three inserts, so position i in both vectors comes from the same
        // thread and the vectors can be compared whole.
        std::lock_guard<std::mutex> guard(index_mutex);
        indices_given.push_back(index);
        worker_indices_seen.push_back(worker_index);
        worker_threads.insert(std::this_thread::get_id());
    }
    // Takes jobs until -1 says that none are left. With 10 jobs and 64 threads, at least 54
    // threads get -1 on their first call.
    while (TakeNextJob() != -1) {
    }
}

// 64 distinct values with 0 as the smallest and 63 as the largest leave no gap in the indexes. The
// order in which threads record is not fixed, hence the set. On the calling thread worker_index
// has to read 0 after the run.
TEST_F(Threads, EachThreadGetsItsOwnIndex) {
    numthreads = 64;
    indices_given.clear();
    worker_indices_seen.clear();
    worker_threads.clear();
    RunThreads(10, false, RecordThread);
    ASSERT_EQ(indices_given.size(), 64u);
    EXPECT_EQ(worker_threads.size(), 64u);
    std::set<int> distinct(indices_given.begin(), indices_given.end());
    EXPECT_EQ(distinct.size(), 64u);
    EXPECT_EQ(*distinct.begin(), 0);
    EXPECT_EQ(*distinct.rbegin(), 63);
    EXPECT_EQ(worker_indices_seen, indices_given);
    EXPECT_EQ(worker_index, 0);
}

// Jobs handed out in runs of consecutive indexes still run once each, on
// every worker, with the pool kept between runs as with threads of their own.
TEST_F(Threads, PoolWorkersAreReusedAcrossRunsAndKeepTheirIndexes) {
    StartWorkerPool();
    std::set<std::thread::id> first_run;
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        // The counts go 8, 6, 8: the middle run needs only part of the pool and the last one needs
        // the full number again, with no new thread allowed in either.
        numthreads = run == 1 ? 6 : 8;
        indices_given.clear();
        worker_indices_seen.clear();
        worker_threads.clear();
        RunThreads(10, false, RecordThread);
        ASSERT_EQ(indices_given.size(), static_cast<size_t>(numthreads));
        EXPECT_EQ(worker_indices_seen, indices_given);
        std::set<int> distinct(indices_given.begin(), indices_given.end());
        EXPECT_EQ(distinct.size(), static_cast<size_t>(numthreads));
        EXPECT_EQ(*distinct.rbegin(), numthreads - 1);
        // The first run uses the largest count, so its ids are the reference: ids of the later
        // runs must be among them.
        if (run == 0)
            first_run = worker_threads;
        for (const std::thread::id& id : worker_threads)
            EXPECT_EQ(first_run.count(id), 1u);

        // RunJobs is checked on the same pool right after RunThreads, so state left by one kind of
        // run would show in the other.
        for (std::atomic<int>& runs : job_runs)
            runs = 0;
        RunJobs(1000, false, CountJob);
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(job_runs[i].load(), 1) << "job " << i;
        StdoutFile out;
        RunJobs(37, true, [](int) {});
        out.Restore();
        EXPECT_TRUE(IsTenMarksAndElapsed(out.Contents())) << out.Contents();
    }
    // The pool outlives a single run, so it is stopped here before the last check and before other
    // tests start.
    StopWorkerPool();
    // Without the pool every run starts threads of its own again.
    numthreads = 4;
    indices_given.clear();
    RunThreads(10, false, RecordThread);
    EXPECT_EQ(indices_given.size(), 4u);
    EXPECT_EQ(worker_index, 0);
}

// Per-worker partial sums folded in worker order lose nothing.
long long partial_sums[MAX_THREADS];

// Adds without a lock or an atomic. That works only because each worker of a run has its own
// worker_index, and with it its own slot.
void AddToOwnPartial(int job) {
    partial_sums[worker_index] += job;
}

TEST_F(Threads, WorkerIndexSelectsPerWorkerScratch) {
    numthreads = 12;
    for (long long& s : partial_sums)
        s = 0;
    RunJobs(5000, false, AddToOwnPartial);
    long long total = 0;
    for (long long s : partial_sums)
        total += s;
    // The jobs are 0 to 4999, whose sum is 5000 * 4999 / 2 = 12497500. Two workers sharing a slot
    // could lose additions and fall short of it.
    EXPECT_EQ(total, 5000LL * 4999 / 2);
}

long long locked_total = 0;

// Reading and writing are separate steps so that a lock that fails to exclude shows up. If two
// threads both read 10 and add 3 and 4, the result is 13 or 14 in place of 17.
void AddUnderLock(int job) {
    ThreadLock();
    long long value = locked_total;
    locked_total = value + job;
    ThreadUnlock();
}

TEST_F(Threads, LockedAdditionsAreNeverLost) {
    numthreads = 16;
    locked_total = 0;
    RunJobs(20000, false, AddUnderLock);
    EXPECT_EQ(locked_total, 20000LL * 19999 / 2);
}

// Calls that end the program inside a run, such as a second lock or an unlock without a lock, must
// pass silently when no run is active. This lets shared code lock without knowing whether it runs
// on a worker.
TEST_F(Threads, LockOutsideARunDoesNothing) {
    StdoutFile out;
    ThreadLock();
    ThreadLock();
    ThreadUnlock();
    ThreadUnlock();
    ThreadUnlock();
    // With no run active there is nothing to hand out, and -1 is the same answer a worker gets at
    // the end of a run.
    EXPECT_EQ(TakeNextJob(), -1);
    out.Restore();
    EXPECT_EQ(out.Contents(), "");

    // And again once a run has ended.
    numthreads = 2;
    RunJobs(3, false, [](int) {});
    // Two locks against one unlock: the imbalance must not matter after the run has ended, and
    // getting past these calls is the whole check.
    ThreadLock();
    ThreadLock();
    ThreadUnlock();
    SUCCEED();
}

// Zero and negative processor counts give one thread, and 128 is cut to 64. Zero matters because
// std::thread::hardware_concurrency may return 0 when the number is unknown.
TEST_F(Threads, AutomaticCountUsesEveryProcessorUpToTheTable) {
    struct CountCase {
        int processors;
        int threads;
    };
    const CountCase kCases[] = {{0, 1}, {-3, 1}, {1, 1}, {8, 8}, {32, 32}, {33, 33}, {64, 64}, {128, 64}};
    for (const CountCase& c : kCases) {
        SCOPED_TRACE(c.processors);
        EXPECT_EQ(AutomaticThreadCount(c.processors), c.threads);
    }
}

TEST_F(Threads, ChooseThreadCountPicksAutomaticallyOnlyForMinusOne) {
    numthreads = -1;
    verbose = true;
    StdoutFile out;
    ChooseThreadCount();
    out.Restore();
    // Computed from the machine's own processor count, so the test does not depend on where it
    // runs.
    int expected = AutomaticThreadCount(static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_EQ(numthreads, expected);
    EXPECT_EQ(out.Contents(), std::to_string(expected) + " threads\n");

    // An explicit count within range must survive unchanged, and with verbose off nothing is
    // printed.
    numthreads = 5;
    verbose = false;
    StdoutFile quiet;
    ChooseThreadCount();
    quiet.Restore();
    EXPECT_EQ(numthreads, 5);
    EXPECT_EQ(quiet.Contents(), "");
}

// Counts the thread tables cannot hold, or that would run no job, are held
// to the nearest usable count with a warning.
TEST_F(Threads, ExplicitCountsOutsideOneToSixtyFourAreClamped) {
    // The count set before the call, the count expected in numthreads afterwards, and the complete
    // output including any warning.
    struct ClampCase {
        int given;
        int used;
        const char* output;
    };
    const ClampCase kCases[] = {
        {1, 1, "1 threads\n"},
        {64, 64, "64 threads\n"},
        {65, 64, "WARNING: thread count 65 is outside 1 to 64, using 64\n64 threads\n"},
        {1000, 64, "WARNING: thread count 1000 is outside 1 to 64, using 64\n64 threads\n"},
        {0, 1, "WARNING: thread count 0 is outside 1 to 64, using 1\n1 threads\n"},
        {-2, 1, "WARNING: thread count -2 is outside 1 to 64, using 1\n1 threads\n"},
    };
    verbose = true;
    for (const ClampCase& c : kCases) {
        SCOPED_TRACE(c.given);
        numthreads = c.given;
        StdoutFile out;
        ChooseThreadCount();
        out.Restore();
        EXPECT_EQ(numthreads, c.used);
        EXPECT_EQ(out.Contents(), c.output);
    }
}

TEST_F(Threads, RunWithAnUnusableCountStillRunsEveryJob) {
    for (int given : {0, -7, 500}) {
        SCOPED_TRACE(given);
        numthreads = given;
        for (std::atomic<int>& runs : job_runs)
            runs = 0;
        // Keeps whatever the run prints about the count out of the test log; the text itself is
        // not compared.
        StdoutFile out;
        RunJobs(100, false, CountJob);
        out.Restore();
        for (int i = 0; i < 100; i++)
            ASSERT_EQ(job_runs[i].load(), 1) << "job " << i;
        // The run is expected to write the corrected count back to numthreads, not just to use it
        // internally.
        EXPECT_GE(numthreads, 1);
        EXPECT_LE(numthreads, MAX_THREADS);
    }
}

TEST_F(Threads, RunJobsChoosesTheCountWhenAutomatic) {
    numthreads = -1;
    RunJobs(3, false, [](int) {});
    EXPECT_EQ(numthreads, AutomaticThreadCount(static_cast<int>(std::thread::hardware_concurrency())));
}

// The second lock comes from the thread that already holds the first one, so the run must end with
// a message where it could otherwise hang.
void LockTwice(int) {
    ThreadLock();
    ThreadLock();
}

void UnlockWithoutLock(int) {
    ThreadUnlock();
}

// Starts a run from inside a job, while the outer run is still active.
void StartNestedRun(int) {
    RunJobs(2, false, [](int) {});
}

// Handing out a job enters the lock when a progress mark is due, so taking one
// inside a locked section is refused whether or not a mark is due.
void TakeJobUnderLock(int) {
    ThreadLock();
    TakeNextJob();
    ThreadUnlock();
}

// One misuse, the thread count it runs with, and the text expected before the program exits with
// code 1.
struct DeathCase {
    const char* name;
    int threads;
    void (*job)(int);
    const char* message;
};

// Uses plain TEST, so the fixture's SetUp and TearDown do not run and numthreads is set by hand.
// The threadsafe style re-executes the test program for each death check, which suits code that
// starts threads.
TEST(ThreadsDeathTest, LockMisuseInsideARunStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeathCase kCases[] = {
        {"recursive lock, one thread", 1, LockTwice, "Recursive ThreadLock"},
        {"recursive lock, four threads", 4, LockTwice, "Recursive ThreadLock"},
        {"unlock without lock, one thread", 1, UnlockWithoutLock, "ThreadUnlock without lock"},
        {"unlock without lock, four threads", 4, UnlockWithoutLock, "ThreadUnlock without lock"},
        {"nested run", 1, StartNestedRun, "RunThreads: a run is already under way"},
        {"job taken under the lock, four threads", 4, TakeJobUnderLock, "Recursive ThreadLock"},
    };
    for (const DeathCase& c : kCases) {
        SCOPED_TRACE(c.name);
        numthreads = c.threads;
        // EXPECT_EXIT matches only what the child writes to stderr, while the messages go to
        // stdout; dup2(2, 1) joins the two in the child and leaves the parent's stdout alone.
        EXPECT_EXIT((dup2(2, 1), RunJobs(8, false, c.job)), testing::ExitedWithCode(1), c.message);
    }
}

TEST(ThreadsDeathTest, NegativeJobCountStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    numthreads = 1;
    // Progress is on and the count is negative; the run must stop with the message about the count
    // before it gets to any job.
    EXPECT_EXIT((dup2(2, 1), RunJobs(-1, true, [](int) {})), testing::ExitedWithCode(1),
                "RunThreads: job count -1 is negative");
}


// A type of its own, so EXPECT_THROW is satisfied by the hook's exception and not by some other
// runtime_error.
struct JobRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Serves as fatal_error_hook and turns a fatal error into an exception, which lets the test go on
// in the same process.
void ThrowRefusal(const char* message) {
    throw JobRefused(message);
}

// Job 2 fails while it holds the work lock.
void FailingJob(int job) {
    // Recorded before the failure, so job 2 itself appears in job_order.
    RecordJob(job);
    if (job == 2) {
        ThreadLock();
        FatalError("job %i refused", job);
    }
}

// A fatal error that the hook throws back through a one-thread run left that
// run "under way" with its lock held, so a fuzzer compiling map after map in
// one process had every later map stop at once.
TEST_F(Threads, RunThatAHookThrowsOutOfLeavesTheNextRunClean) {
    numthreads = 1;
    fatal_error_hook = ThrowRefusal;
    EXPECT_THROW(RunJobs(5, false, FailingJob), JobRefused);
    // Cleared at once, since the hook is global and a later fatal error would otherwise throw
    // where an exit is expected.
    fatal_error_hook = nullptr;
    // The exception leaves the run at job 2, so jobs 3 and 4 are not started.
    EXPECT_EQ(job_order, (std::vector<int>{0, 1, 2}));

    job_order.clear();
    // Each job takes the lock, so a lock still held from the failed run would stop this one as a
    // recursive lock, and a run still marked active would stop it as a nested one.
    RunJobs(3, false, [](int job) {
        ThreadLock();
        RecordJob(job);
        ThreadUnlock();
    });
    EXPECT_EQ(job_order, (std::vector<int>{0, 1, 2}));
}

}  // namespace

// The thread setting and the worker pool (Threads.h).
#include "Threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace image {

int threadSetting()
{
   if (const char *e = std::getenv("TANDEM_THREADS")) {
      char *end = nullptr;
      const long v = std::strtol(e, &end, 10);
      if (end != e && *end == '\0' && v >= 1)
         return static_cast<int>(std::min(v, 256L));
   }
   return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}


SignalsBlocked::SignalsBlocked()
{
   sigset_t all;
   sigfillset(&all);
   for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
      sigdelset(&all, sig);
   fBlocked = pthread_sigmask(SIG_BLOCK, &all, &fSaved) == 0;
}

SignalsBlocked::~SignalsBlocked()
{
   if (!fBlocked)
      return;
   pthread_sigmask(SIG_SETMASK, &fSaved, nullptr);
}

namespace {

/// How long a worker that has left a job watches for the next one, and the
/// caller of a job for its last workers, before sleeping on a condition
/// variable. The potential's solver posts some thousand jobs of a
/// millisecond or less in a row; handing each to workers that are awake
/// takes a few microseconds, waking fourteen sleeping ones some hundred.
constexpr std::chrono::microseconds kWatch{200};

/// Waits while busy() holds, for at most kWatch, giving the processor up
/// between looks (sched_yield: on a loaded machine the threads that run a
/// job's blocks, or another process's, get the core; on an idle one the
/// look comes back at once); true when it stopped holding.
template <class Busy>
bool watch(Busy busy)
{
   const auto end = std::chrono::steady_clock::now() + kWatch;
   for (unsigned k = 0;; ++k) {
      if (!busy())
         return true;
      if ((k & 15) == 15 && std::chrono::steady_clock::now() > end)
         return false;
      std::this_thread::yield();
   }
}

/// Workers that watch for a job for a while (kWatch), then sleep until one
/// is posted, take its blocks in turn, and report when they have left it.
/// One job at a time (fRun). A job is posted as a generation number and a
/// number of seats in one atomic word (fState); a worker joins by taking a
/// seat of the generation it saw (so one that comes late, after its job,
/// never touches the next job's fields before it holds a seat of that
/// job), and the caller, once it has run out of blocks, closes the seats
/// and waits until every worker seated has left (fLeft).
class Pool {
public:
   /// Runs the job on the calling thread and up to threads - 1 workers; false
   /// when the pool is busy with another job.
   bool run(int blocks, int threads, const std::function<void(int)> &body)
   {
      std::unique_lock<std::mutex> busy(fRun, std::try_to_lock);
      if (!busy.owns_lock())
         return false;
      int helpers = std::min(threads, blocks) - 1;
      {
         std::lock_guard<std::mutex> lock(fMutex);
         try {
            const SignalsBlocked quiet; // the workers never take the process's signals
            while (static_cast<int>(fWorkers.size()) < helpers)
               fWorkers.emplace_back([this] {
                  // named once running, as debuggers and /proc show it
                  pthread_setname_np(pthread_self(), "tandem-pool");
                  work();
               });
         } catch (const std::exception &) {
            // no memory for another thread's stack: go on with those there are
            helpers = static_cast<int>(fWorkers.size());
         }
      }
      // the job's fields, published by the release of fState below
      fBody = &body;
      fFailure = nullptr;
      fBlocks = blocks;
      fNext.store(0, std::memory_order_relaxed);
      fLeft.store(0, std::memory_order_relaxed);
      const std::uint64_t job = (fState.load(std::memory_order_relaxed) >> 32) + 1;
      {
         std::lock_guard<std::mutex> lock(fMutex); // a worker going to sleep sees it or is woken
         fState.store(job << 32 | static_cast<std::uint32_t>(helpers), std::memory_order_release);
         if (fSleepers > 0)
            fWake.notify_all();
      }
      take();
      // no worker may join the job once the caller has seen it through
      const std::uint32_t open = static_cast<std::uint32_t>(fState.exchange(job << 32, std::memory_order_acq_rel));
      const int seated = helpers - static_cast<int>(open);
      if (!watch([&] { return fLeft.load(std::memory_order_acquire) != seated; })) {
         std::unique_lock<std::mutex> lock(fMutex);
         fCallerAsleep.store(true);
         fDone.wait(lock, [&] { return fLeft.load() == seated; });
         fCallerAsleep.store(false);
      }
      fBody = nullptr;
      if (fFailure) {
         std::exception_ptr failure = fFailure;
         fFailure = nullptr;
         std::rethrow_exception(failure);
      }
      return true;
   }

private:
   /// Runs blocks until none is left. A block that throws (out of memory)
   /// ends the job: the first exception goes to the caller of run.
   void take()
   {
      for (int b; (b = fNext.fetch_add(1)) < fBlocks;) {
         try {
            (*fBody)(b);
         } catch (...) {
            std::lock_guard<std::mutex> lock(fFailureMutex);
            if (!fFailure)
               fFailure = std::current_exception();
            fNext.store(fBlocks);
         }
      }
   }
   void work()
   {
      std::uint64_t seen = 0; // the generation last seen
      for (;;) {
         auto fresh = [&] { return (fState.load(std::memory_order_acquire) >> 32) != seen; };
         if (!watch([&] { return !fresh(); })) {
            std::unique_lock<std::mutex> lock(fMutex);
            ++fSleepers;
            fWake.wait(lock, fresh);
            --fSleepers;
         }
         std::uint64_t s = fState.load(std::memory_order_acquire);
         seen = s >> 32;
         bool seat = false;
         while (!seat && (s >> 32) == seen && static_cast<std::uint32_t>(s) > 0)
            seat = fState.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel, std::memory_order_acquire);
         if (!seat)
            continue;
         take();
         fLeft.fetch_add(1);
         if (fCallerAsleep.load()) {
            std::lock_guard<std::mutex> lock(fMutex);
            fDone.notify_all();
         }
      }
   }

   std::mutex fRun;   // held by the caller of the job in progress
   std::mutex fMutex; // guards the workers' list and the sleepers' count
   std::condition_variable fWake, fDone;
   std::vector<std::thread> fWorkers;
   int fSleepers = 0;
   // the job: generation (high 32 bits) and seats still open (low 32 bits)
   std::atomic<std::uint64_t> fState{0};
   std::atomic<int> fLeft{0};             // seated workers that have left the job
   std::atomic<bool> fCallerAsleep{false}; // the caller sleeps on fDone
   const std::function<void(int)> *fBody = nullptr;
   int fBlocks = 0;
   std::atomic<int> fNext{0};
   std::mutex fFailureMutex;      // guards fFailure while blocks run
   std::exception_ptr fFailure;   // the first exception of a block
};

/// Guards the choice of the process's pool. fork() holds it from before the
/// child is made until both processes go on, so that a child never starts with
/// it locked by a parent's thread that the child does not have.
std::mutex &poolGuard()
{
   static std::mutex guard;
   return guard;
}

/// The process's pool, made at first use and never destroyed (its workers
/// sleep until the process ends); a forked child, which has none of its
/// parent's threads, makes its own.
Pool &pool()
{
   static const int atfork = pthread_atfork([] { poolGuard().lock(); }, [] { poolGuard().unlock(); },
                                            [] { poolGuard().unlock(); });
   (void)atfork;
   static Pool *p = nullptr;
   static pid_t owner = 0;
   std::lock_guard<std::mutex> lock(poolGuard());
   if (!p || owner != getpid()) {
      p = new Pool; // the parent's pool, if any, is left: its threads are not in this process
      owner = getpid();
   }
   return *p;
}

} // namespace

void parallelBlocks(int blocks, int threads, const std::function<void(int)> &body)
{
   if (threads > 1 && blocks > 1 && pool().run(blocks, threads, body))
      return;
   for (int b = 0; b < blocks; ++b)
      body(b);
}

} // namespace image

int image::ThreadsFor(long pieces, long minPieces)
{
   const long most = std::max(1L, pieces / std::max(1L, minPieces));
   return (int)std::min<long>(threadSetting(), most);
}

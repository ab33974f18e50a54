// The thread setting and the worker pool (Threads.h).
#include "Threads.h"

#include <algorithm>
#include <atomic>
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

/// Workers that sleep until a job is posted, take its blocks in turn, and
/// report when they have left it. One job at a time (fRun).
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
         fBody = &body;
         fFailure = nullptr;
         fBlocks = blocks;
         fNext.store(0);
         fWanted = helpers;
         fActive = 0;
         ++fJob;
      }
      fWake.notify_all();
      take();
      std::unique_lock<std::mutex> lock(fMutex);
      // no worker may join the job once the caller has seen it through
      fWanted = 0;
      fDone.wait(lock, [this] { return fActive == 0; });
      fBody = nullptr;
      if (fFailure) {
         std::exception_ptr failure = fFailure;
         fFailure = nullptr;
         lock.unlock();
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
      unsigned long seen = 0;
      std::unique_lock<std::mutex> lock(fMutex);
      for (;;) {
         fWake.wait(lock, [&] { return fJob != seen; });
         seen = fJob;
         if (fWanted <= 0)
            continue;
         --fWanted;
         ++fActive;
         lock.unlock();
         take();
         lock.lock();
         if (--fActive == 0)
            fDone.notify_all();
      }
   }

   std::mutex fRun;   // held by the caller of the job in progress
   std::mutex fMutex; // guards the job's fields below
   std::condition_variable fWake, fDone;
   std::vector<std::thread> fWorkers;
   const std::function<void(int)> *fBody = nullptr;
   int fBlocks = 0, fWanted = 0, fActive = 0;
   unsigned long fJob = 0;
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

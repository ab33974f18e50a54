// The library's threads: the thread setting (TANDEM_THREADS) and one pool of
// worker threads, kept between calls, that the kernels share their rows
// among. Internal to the library (no dictionary is made for it).
#ifndef TANDEM_THREADS_H
#define TANDEM_THREADS_H

#include <csignal>
#include <functional>

namespace image {

/// The thread setting: the environment variable TANDEM_THREADS when it is a
/// whole number >= 1 (at most 256), otherwise the machine's cores. Read at
/// every call, so a session can change it; campaign workers set it to 1.
int threadSetting();

/// While one lives, the calling thread has every asynchronous signal
/// blocked (all but the faults a thread raises itself: SIGSEGV, SIGBUS,
/// SIGFPE, SIGILL, SIGTRAP, SIGSYS, and SIGABRT), and a thread started
/// meanwhile inherits that mask; the caller's own mask is put back when it
/// ends. Every thread of the library is started so: a signal sent to the
/// process (SIGCHLD of a child, SIGALRM, SIGINT, SIGPIPE, ...) then goes to
/// one of the caller's threads, never to a worker, where ROOT's handlers
/// are not safe (one that runs on a worker while the process exits finds
/// them torn down and jumps to a null handler).
class SignalsBlocked {
public:
   SignalsBlocked();
   ~SignalsBlocked();
   SignalsBlocked(const SignalsBlocked &) = delete;
   SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
   sigset_t fSaved; // the caller's mask
   bool fBlocked = false;
};

/// Runs body(b) once for every b in 0 .. blocks - 1 on at most `threads`
/// threads (the calling thread and workers of the pool), the blocks taken in
/// turn as threads come free, and returns when all are done. With threads
/// <= 1, or when the pool is already running blocks (a call from inside a
/// body, or from another thread at the same time), the calling thread runs
/// them all in ascending order. Which thread runs which block is not fixed:
/// body(b) must write only what block b owns and read nothing another block
/// writes. When a block throws (std::bad_alloc), the blocks not yet started
/// are skipped and the first exception is thrown here once the others are
/// done. Workers that cannot be started (no memory for a stack) are done
/// without. A process forked from one that used the pool gets a pool of its
/// own.
void parallelBlocks(int blocks, int threads, const std::function<void(int)> &body);

/// The threads for `pieces` pieces of work of which each thread should get
/// at least `minPieces`: the thread setting, never more than pieces /
/// minPieces, never fewer than 1.
int ThreadsFor(long pieces, long minPieces = 1);

/// Runs body(k) once for every k in 0 .. n - 1 on at most `threads` threads
/// of the pool (parallelBlocks). body must write only what piece k owns.
/// Returns when all are done.
template <class Body>
void ParallelFor(int n, int threads, Body body)
{
   if (n <= 0)
      return;
   if (threads <= 1 || n == 1) {
      for (int k = 0; k < n; ++k)
         body(k);
      return;
   }
   parallelBlocks(n, threads, [&body](int k) { body(k); });
}

} // namespace image

#endif

// The current thread and its priority; the one processor.
//
//   KeGetCurrentThread, KeSetPriorityThread, KeQueryPriorityThread,
//   KeGetCurrentProcessorNumber, KeNumberProcessors
//
// Priorities are recorded, not scheduled by; a real-time one (16 and up) gives the thread a larger
// share of the host than normal threads get.
#include "sched_internal.h"

using namespace hvsim::sched::detail;

HV_EXTERN_C_BEGIN

CCHAR KeNumberProcessors = 1;

PKTHREAD KeGetCurrentThread(void) { return current_thread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    if (!Thread || Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY)
        hvsim::bug_check(hvsim::DRIVER_VERIFIER_DETECTED_VIOLATION, "KeSetPriorityThread: priority " +
                                                                        std::to_string(Priority) + " for thread " +
                                                                        hex(Thread) + " is outside 0..31");
    auto* thread = static_cast<_ETHREAD*>(Thread);
    // The host's share changes under the lock, so that two changes land in their order. A thread
    // that has not run yet gets its share when it starts; one that ended has no host thread.
    Lock lock(dispatcher().lock);
    const KPRIORITY old = thread->priority;
    thread->priority = Priority;
    if ((old >= LOW_REALTIME_PRIORITY) != (Priority >= LOW_REALTIME_PRIORITY))
        set_host_share(thread->host_tid, Priority >= LOW_REALTIME_PRIORITY);
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    Lock lock(dispatcher().lock);
    return static_cast<_ETHREAD*>(Thread)->priority;
}

ULONG KeGetCurrentProcessorNumber(void) { return 0; }

HV_EXTERN_C_END

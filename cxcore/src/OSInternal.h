#pragma once
// Handle table shared by events and processes.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cxcore/OS.h"

namespace kstr_detail {

struct Waiter {
    std::condition_variable cv;
};

// Something a handle can wait for. Guarded by Lock().
struct Waitable {
    enum Kind { kEvent, kProcess } kind = kEvent;
    bool manualReset = true;
    bool signalled = false;
    std::vector<Waiter*> waiters;
    // Processes.
    int pid = -1;
    bool ours = false;             // our child, reaped by its own thread
    bool lazyReap = false;         // our child without a reaper thread
    int exitCode = KSTR_STILL_ACTIVE;
    unsigned long long startTime = 0;  // from /proc, guards against pid reuse
    bool groupLeader = false;
};

std::mutex& Lock();
// Caller holds Lock().
void Signal(Waitable& w);
KstrHandle AddHandle(std::shared_ptr<Waitable> w);
std::shared_ptr<Waitable> FindHandle(KstrHandle h);
// Our children by pid while they run. Caller holds Lock().
std::unordered_map<int, std::weak_ptr<Waitable>>& OwnChildren();
// Brings a process entry up to date (not-our-child polling, lazy reaping).
// Caller holds Lock().
void RefreshProcess(Waitable& w);
// Start time of a process from /proc/<pid>/stat, 0 when there is none; sets
// `state` to its state letter and `exitStatus` to its wait status.
unsigned long long ReadProcStat(int pid, char* state, int* exitStatus, int* ppid);
int DecodeWaitStatus(int status);

}  // namespace kstr_detail

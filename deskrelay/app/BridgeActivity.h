#pragma once
// What runs inside the bridge at a time: the exports of the C API on host
// threads and the desktop's call-backs that the host-side objects serve.
// An export is admitted only while the bridge is started; a shut-down asked
// from inside a call-back stops the runtime only once every admitted export
// and every call-back has returned, so that neither the call-back's answer
// nor an export waiting on the desktop is cut off.
#include <functional>

#include "DeskrelayExport.h"

// One export in flight, from its start to its return. Not admitted (false)
// when the host has not initialised the bridge or has shut it down: it then
// logs "<exportName> refused: the library is not initialised.".
class DESKRELAY_API CBridgeCall {
public:
    explicit CBridgeCall(const char* exportName);
    ~CBridgeCall();
    CBridgeCall(const CBridgeCall&) = delete;
    CBridgeCall& operator=(const CBridgeCall&) = delete;
    explicit operator bool() const { return m_admitted; }

private:
    bool m_admitted;
};

// One desktop call-back served by a host-side object, from its start to its
// return.
class DESKRELAY_API CBridgeCallBack {
public:
    CBridgeCallBack();
    ~CBridgeCallBack();
    CBridgeCallBack(const CBridgeCallBack&) = delete;
    CBridgeCallBack& operator=(const CBridgeCallBack&) = delete;
    // Whether the calling thread is serving a call-back now.
    static bool IsServedOnThisThread();
};

namespace deskrelay {

// Ends the admission of exports: `stop`, which makes the bridge count as
// shut down, runs under the lock of each admission.
DESKRELAY_API void StopAdmittingExports(const std::function<void()>& stop);
// Waits until no admitted export and no call-back runs any more.
DESKRELAY_API void WaitForCallsInFlight();

}  // namespace deskrelay

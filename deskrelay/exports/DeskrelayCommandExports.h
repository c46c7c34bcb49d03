#pragma once
// The shared body of the four transfer-data exports, selected by index.
#include "DeskrelayExport.h"

namespace deskrelay {

enum TransferDataFunc : int {
    kAcquireTransferDataConnection = 0,
    kReleaseTransferDataConnection = 1,
    kRetrieveTransferData = 2,
    kRefreshTransferData = 3,
    kNumTransferDataFuncs = 4,
};

// The names the body logs, by index.
extern DESKRELAY_API const char* const TransferDataFuncNames[kNumTransferDataFuncs];

// p2 to p6 are the export's texts in the slots it fills (p3 the name of a
// retrieval); unfilled slots are null. Required: the launch record, p2 and
// p4. The setter gets the answer block as XML, only when the desktop
// answered 0 with its result flag true. 1 or 0, as the export returns it.
DESKRELAY_API int CallTransferDataFuncOnDesktop(const char* launchSystemCmd, const char* p2, const char* p3,
                                                const char* p4, const char* p5, const char* p6,
                                                void (*setter)(const char*), int index);

}  // namespace deskrelay

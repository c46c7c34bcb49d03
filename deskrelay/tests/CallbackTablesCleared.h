#pragma once
// The bridge's callback tables are process-wide: a test that registers
// callbacks, or needs empty slots, holds one of these, which empties both
// tables when the test starts and again when it ends.
#include "CDeskrelayApplication.h"
#include "DesktopCallbackHandler.h"
#include "TestSupport.h"

namespace drtest {

inline void ClearCallbackTables()
{
    AssertCapture quiet;  // replacing a set slot reports
    CDeskrelayApplication* app = GetDeskrelayApplication();
    if (!app)
        return;
    for (const char* context : {"addin", "opv"}) {
        DesktopCallbackHandler* table = app->GetCallbackHandler(context);
#define DR_CLEAR_SLOT(slot, Export, Name, Type, setAssert, getAssert) table->Set##Name##CB(nullptr);
        DESKRELAY_CALLBACK_SLOTS(DR_CLEAR_SLOT)
#undef DR_CLEAR_SLOT
    }
}

struct CallbackTablesCleared {
    CallbackTablesCleared() { ClearCallbackTables(); }
    ~CallbackTablesCleared() { ClearCallbackTables(); }
    CallbackTablesCleared(const CallbackTablesCleared&) = delete;
    CallbackTablesCleared& operator=(const CallbackTablesCleared&) = delete;
};

}  // namespace drtest

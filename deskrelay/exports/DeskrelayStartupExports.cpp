// The start-up, callback-registration and utility exports of the C API.

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/LogReset.h"
#include "cxcore/OS.h"
#include "cxcore/Process.h"
#include "CDeskrelayApplication.h"
#include "CDeskrelayMessageManager.h"
#include "DeskrelayAPI.h"
#include "DesktopCallbackHandler.h"
#include "MessageManagerAccess.h"

namespace {
constexpr const char* kModule = "DeskrelayLib.dll";
constexpr int kLevel = 1;

// The application object for an export, or null (with one log line) when
// the host calls before the library was loaded fully or after
// UninitializeDeskrelayDLL.
CDeskrelayApplication* ApplicationFor(const char* exportName)
{
    CDeskrelayApplication* app = GetDeskrelayApplication();
    if (!app)
        VadUvazo(kModule, kLevel, "%s refused: the library is not initialised.\n", exportName);
    return app;
}

bool Refuse(const char* exportName, const char* what)
{
    VadUvazo(kModule, kLevel, "%s refused: %s is null.\n", exportName, what);
    return false;
}
}

extern "C" {

int InitializeDeskrelayDLL(void)
{
    CDeskrelayApplication* app = ApplicationFor("InitializeDeskrelayDLL");
    return app ? app->InitInstance() : 0;
}

int IsDeskrelayDLLInitialized(void)
{
    return globalApp.IsInitialized() ? 1 : 0;
}

int UninitializeDeskrelayDLL(void)
{
    VadUvazo(kModule, kLevel, "In UninitializeDeskrelayLibDLL\n");
    CDeskrelayApplication* app = ApplicationFor("UninitializeDeskrelayDLL");
    if (!app) {
        KES_ASSERT_IMPL("gProxyApp != 0");
        return -1;
    }
    return app->ExitInstance();
}

// A null callback is stored like any other: it empties the slot, which is
// then never called. A null calling context names no table.
#define DR_DEFINE_REGISTER(slot, Export, Name, Type, setAssert, getAssert)          \
    int Export(const char* callingContext, Type cb)                                  \
    {                                                                                \
        if (!callingContext)                                                         \
            return Refuse(#Export, "the calling context");                           \
        CDeskrelayApplication* app = ApplicationFor(#Export);                        \
        if (!app)                                                                    \
            return 0;                                                                \
        app->GetCallbackHandler(callingContext)->Set##Name##CB(cb);                  \
        return 1;                                                                    \
    }
DESKRELAY_CALLBACK_SLOTS(DR_DEFINE_REGISTER)
#undef DR_DEFINE_REGISTER

void SetStringByPointer(unsigned long target, const char* text)
{
    if (!target)
        return;
    if (!text) {
        Refuse("SetStringByPointer", "the text");
        return;
    }
    reinterpret_cast<AString*>(target)->assign(text);
}

void SetEnv(const char* name, const char* value)
{
    if (!name || !value)
        return;
    // "name=value" as the environment reads it: a name that holds "=" ends
    // at the first one.
    const std::string text = AString::Formatted("%s=%s", name, value).Serialize(i18n::kUTF8);
    const size_t eq = text.find('=');
    // Through the lock that every start of a child process copies the
    // environment under: another host thread may be starting a desktop.
    const int err = KstrSetEnvironmentVariable(text.substr(0, eq).c_str(), text.c_str() + eq + 1);
    if (err != 0)
        VadUvazo(kModule, kLevel, "SetEnv: %s is not set (error %d).\n", text.c_str(), err);
}

int LoadDll(bool isInOPV, const char* path)
{
    VadUvazo(kModule, kLevel, "Begin LoadDll \n");
    if (!path)
        return Refuse("LoadDll", "the path");
    IMessageManager* manager = GetMessageManager();
    if (!manager) {
        VadUvazo(kModule, kLevel, "LoadDll refused: the library is not initialised.\n");
        return 0;
    }
    CDeskrelayMessageContext context(manager, isInOPV);
    if (KstrLoadDll(path)) {
        VadUvazo(kModule, kLevel, "Return from LoadDll\n");
        return 1;
    }
    VadUvazo(kModule, kLevel, "failed to load %s \n", path);
    return 0;
}

void ResetLogging(bool readSettings, bool reopenDestination)
{
    KesResetDebug(readSettings, reopenDestination);
}

void LogAddin1(const char* text)
{
    if (text)
        VadUvazo(1, "%s", text);
}

void LogAddin2(int level, const char* text)
{
    if (text)
        VadUvazo(level, "%s", text);
}

void LogAddin3(const char* module, int level, const char* text)
{
    if (text)
        VadUvazo(module ? module : "", level, "%s", text);
}

const char* GetProductInstallationDir(void)
{
    return nullptr;
}

}  // extern "C"

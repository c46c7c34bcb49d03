#pragma once
// The directories that the test programs' application objects name: the
// executable's own (without the final '/', as applications give it) and
// KC_SCHED_INSTALL_DIR as the installation directory, so that a client and
// the engines it starts scan the same "schedulers" folders.
#include <cstdlib>

#include "cxcore/AString.h"
#include "cxcore/Files.h"

template <class Base>
class SchedTestDirs : public Base {
public:
    AString GetInstallationDir() override
    {
        const char* dir = std::getenv("KC_SCHED_INSTALL_DIR");
        return dir ? AString(dir) : AString();
    }
    AString GetExeDirectory() const override
    {
        AString dir = core::GetExeDirPath();
        if (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        return dir;
    }
};

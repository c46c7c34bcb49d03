#pragma once
// Starts engine processes for object creation. Implementations come with the
// launch support; the globals only hold and replace one.
#include "KestroCOMExport.h"

class KESTROCOM_API IKestroProcessLauncher {
public:
    virtual ~IKestroProcessLauncher() = default;
};

#pragma once
// The process's configuration manager as the runtime sees it. The operations
// grow with the configuration file support; here only what the globals need.
#include "KestroCOMExport.h"

class KESTROCOM_API IKestroCOMConfigurationManager {
public:
    virtual ~IKestroCOMConfigurationManager() = default;
};

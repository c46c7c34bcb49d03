#include "cxcore/Message.h"

const AString MessageManagerStrings::kSeverity = "Severity";

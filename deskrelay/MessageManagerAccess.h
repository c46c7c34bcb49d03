#pragma once
// The calling thread's message manager, as the application object hands it
// out.
#include "DeskrelayExport.h"
#include "IMessageManager.h"

// Null when there is no application object or it offers no manager; callers
// then queue nothing.
DESKRELAY_API IMessageManager* GetMessageManager();

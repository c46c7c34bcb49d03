#include "MessageManagerAccess.h"

#include "cxcore/Application.h"

IMessageManager* GetMessageManager()
{
    IKestroApplication* app = core::GetApplication();
    return app ? app->GetIMessageManager() : nullptr;
}

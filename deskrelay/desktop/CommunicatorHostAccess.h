#pragma once
// What a communicator's connector asks of the host when it launches a
// desktop: the application object answers for the calling context's
// callback table at the time of the question.
#include "CDesktopConnectionHelper.h"

CDesktopHostAccess ApplicationHostAccess();

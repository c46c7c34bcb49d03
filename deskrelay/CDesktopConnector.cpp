#include "CDesktopConnector.h"

#include "CDesktopInterfaceWrappers.h"

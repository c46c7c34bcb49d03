#pragma once
// Operating-system helpers.
#include "cxcore/Sync.h"

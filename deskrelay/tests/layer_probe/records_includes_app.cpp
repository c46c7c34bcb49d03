// Built only by the layer test: the records layer may not see the
// application layer above it, so this include must not be found.
#include "CDeskrelayApplication.h"

int LayerProbe()
{
    return 0;
}

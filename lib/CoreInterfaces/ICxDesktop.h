#pragma once
// The application object of a desktop-side program or of a library that acts
// as one inside its host: the runtime's application with the desktop's own
// questions added.
#include "cxcore/Application.h"

class ICxDesktop : public virtual IKestroApplication {
public:
    ~ICxDesktop() override = default;
    virtual bool SupportsNewReports() const { return false; }
    virtual bool SupportsPostProcessingVariables() const { return false; }
    virtual bool SupportsNonIndexedVariables() const { return false; }
    virtual bool SupportsFixedVariables() const { return false; }
    // Lets queued runtime messages run on the caller's window thread.
    virtual void PumpKestroCOMMessages() {}
    virtual bool SupportsNonIndexedIntrinsicProjectAndLocalVariables() const { return false; }
    virtual bool SupportsInterpolatedTraceDataForPerQtyPrimary() const { return false; }
    virtual bool SupportsGraphicalErrorRecovery() const { return false; }
};

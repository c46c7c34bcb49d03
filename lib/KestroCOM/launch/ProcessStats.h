#pragma once
// One running engine process as the launch daemon describes it.
#include <cstdint>

#include "cxcore/Record.h"
#include "KestroCOMExport.h"

class KESTROCOM_API ProcessStats : public io::CStreamio_block_object {
public:
    int32_t m_Pid = 0;
    AString m_Name;
    AString m_Path;
    AString m_UserName;
    AString m_StartTime;

    AString GetItemName() const override { return "ProcessStats"; }
    // Every key is optional; a missing one keeps its value. The result is the
    // record's stored read-error state.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;
};

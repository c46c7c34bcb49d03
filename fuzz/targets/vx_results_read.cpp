// Reads arbitrary bytes as a results file, in both modes: no crash, no
// exception, and every row kept has one input value per input column, the
// columns standing where the header put them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "../../deskrelay/records/VXSetupResults.h"
#include "cxcore/Assert.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "vx_results_read: %s\n", what);
        std::abort();
    }
}

void CheckTable(const VXSetupResults& r)
{
    Check(r.m_inputUnits.size() == r.m_inputNames.size(), "units and input names differ in number");
    for (const VXSetupResults::Row& row : r.m_resultContent)
        Check(row.first.size() == r.m_inputNames.size(), "a row without a value per input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IgnoreAllAsserts_G = true;
    static const AString path = AString::Formatted("/tmp/vx_results_read_%d.txt", static_cast<int>(getpid()));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        VXSetupResults counted(path);
        if (counted.Read())
            Check(counted.m_numInputs >= 0 && static_cast<size_t>(counted.m_numInputs) == counted.m_inputNames.size(),
                  "input count differs from the input columns");
        CheckTable(counted);
        VXSetupResults vx(path);
        vx.ReadInVXMode();
        CheckTable(vx);
    } catch (const std::exception& e) {
        Check(false, e.what());
    }
    std::remove(path.c_str());
    return 0;
}

// The job's environment: one "EnvironmentVariables" block holding one
// "EnvVar" block per variable, in name order.
#include "GenericJobRecords.h"

#include "cxcore/Assert.h"
#include "JobRecordSupport.h"

namespace GenericScheduler {

namespace {
struct Keys {
    AString vars{"EnvironmentVariables"}, var{"EnvVar"}, name{"Name"}, value{"Value"};
};
const Keys& K()
{
    static const Keys keys;
    return keys;
}
}  // namespace

void JobOptions::AddEnvVar(const AString& name, const AString& value)
{
    if (!name.empty())
        m_EnvVars[name] = value;
}

io::ReadError JobOptions::DoDataExchange(io::CBlock& block, bool reading)
{
    if (!reading) {
        io::CBlock& vars = block.AddBlock(K().vars);  // also when empty
        for (const auto& v : m_EnvVars) {
            io::CBlock& b = vars.AddBlock(K().var);
            b.AddText(K().name, v.first);
            b.AddText(K().value, v.second);
        }
        return io::kNoError;
    }
    for (const io::CBlock_item& item : block) {
        if (!detail::IsBlockNamed(item, K().vars))
            continue;
        // Every item inside is one variable, whatever its name. A plain
        // value there is reported and passed over; the read still counts as
        // clean, so that the variables beside it reach the job.
        for (const io::CBlock_item& var : *item.Block()) {
            const io::CBlock* envVarBlock = var.IsBlock() ? var.Block() : nullptr;
            if (!envVarBlock) {
                KES_ASSERT_IMPL("envVarBlock");
                continue;
            }
            // The first value read for a name stays.
            m_EnvVars.emplace(envVarBlock->GetText(K().name), envVarBlock->GetText(K().value));
        }
    }
    return io::kNoError;
}

void JobOptions::ToStruct(JobOptionsStruct& out) const
{
    out.envVars.clear();
    for (const auto& v : m_EnvVars)
        out.envVars.emplace(detail::ToPlainText(v.first), detail::ToPlainText(v.second));
}

void JobOptions::FromStruct(const JobOptionsStruct& in)
{
    m_EnvVars.clear();
    for (const auto& v : in.envVars)
        m_EnvVars.emplace(detail::FromPlain(v.first), detail::FromPlain(v.second));
}

}  // namespace GenericScheduler

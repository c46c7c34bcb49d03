/*
 * Carries method calls between proxy and stub as packed blocks keyed by argument position. A
 * ProxyCall gathers in-arguments into its input block, sends it through the proxy either
 * synchronously or one-way, and unpacks the reply for Out. A StubCall unpacks the same text for
 * Get, collects Put values and packs the reply with the result in Finish. Both sides must use the
 * same ArgKeyStyle, because ArgKey turns each position and direction into the key that one side
 * writes and the other reads.
 */
#include "KestroCOMInterfaceSupport.h"

#include "cxcore/Assert.h"
#include "cxcore/Log.h"

namespace KestroCOM {

namespace {
// Zero-based keys ignore direction, so in- and out-value 2 both become "2"; the prefixed style
// adds one, so position 0 gives "p1" as an input and "r1" as an output.
AString FormatArgKey(ArgKeyStyle style, int position, bool out)
{
    if (style == ArgKeyStyle::kPrefixedOneBased)
        return AString::Formatted("%s%d", out ? "r" : "p", position + 1);
    return AString::Formatted("%d", position);
}

// The keys of the first positions, made once: every call names its
// arguments, and formatting them each time showed in the call's cost.
constexpr int kKeptArgKeys = 32;
struct ArgKeyTable {
    AString keys[2][2][kKeptArgKeys];  // [style][out][position]
    ArgKeyTable()
    {
        // Fills every style, direction and position; the casts rely on kZeroBased being 0 and
        // kPrefixedOneBased 1, which is the enum's declared order.
        for (int s = 0; s < 2; ++s)
            for (int o = 0; o < 2; ++o)
                for (int p = 0; p < kKeptArgKeys; ++p)
                    keys[s][o][p] = FormatArgKey(static_cast<ArgKeyStyle>(s), p, o != 0);
    }
};
} // namespace

AString ArgKey(ArgKeyStyle style, int position, bool out)
{
    // Built on first use. Positions 0 to 31 come from the table; any other position, negatives
    // included, is formatted on each call, so position 40 in the prefixed style becomes "p41".
    static const ArgKeyTable table;
    if (position >= 0 && position < kKeptArgKeys)
        return table.keys[static_cast<int>(style)][out ? 1 : 0][position];
    return FormatArgKey(style, position, out);
}

namespace {
AString PackCall(io::CBlock const& block)
{
    // Every block a call sends uses scientific notation with precision 16, so doubles keep 16
    // significant digits in the text.
    return block.Pack(std::ios::scientific, 16);
}

// Unpacks into a temporary, so value changes only when the key exists and its text unpacks.
bool ReadBlockArg(io::CBlock const& from, AString const& key, io::CBlock& value)
{
    AString text;
    if (from.Get(key, text) != io::kNoError)
        return false;
    io::CBlock b;
    if (!b.Unpack(text))
        return false;
    value = b;
    return true;
}
} // namespace

// ---------------------------------------------------------------- proxy side

ProxyCall::ProxyCall(KestroCOMProxyBase* proxy, unsigned methodID, ArgKeyStyle style)
    : m_Proxy(proxy), m_MethodID(methodID), m_Style(style)
{
    m_Proxy->InUse();
}

ProxyCall::~ProxyCall()
{
    m_Proxy->NotInUse();  // may release (and destroy) the proxy
}

void ProxyCall::Arg(int position, int value)
{
    m_In.AddInt(ArgKey(m_Style, position, false), value);
}
void ProxyCall::Arg(int position, bool value)
{
    m_In.AddBool(ArgKey(m_Style, position, false), value);
}
void ProxyCall::Arg(int position, AString const& value)
{
    m_In.AddText(ArgKey(m_Style, position, false), value);
}
void ProxyCall::Arg(int position, double value)
{
    m_In.AddDouble(ArgKey(m_Style, position, false), value);
}
void ProxyCall::Arg(int position, io::CBlock const& value)
{
    m_In.AddText(ArgKey(m_Style, position, false), PackCall(value));
}

// The reference travels as a sub-block named by the argument key, not as text;
// StubCall::GetInterface finds it by that name. A null or non-stub object marks the call bad, and
// Invoke and Send then return 1 without sending.
bool ProxyCall::ArgInterface(int position, IKestroCOMUnknown* localObject)
{
    IKestroCOMStub* stub = nullptr;
    if (!localObject || !localObject->GetInterfaceForEdit(&stub)) {
        KES_ASSERT_IMPL("stub != NULL");
        m_bBadArgument = true;
        return false;
    }
    io::CBlock reference(ArgKey(m_Style, position, false));
    stub->GetCommParamsToMarshall(reference);
    m_In.AddBlock(std::move(reference));
    return true;
}

int ProxyCall::Invoke()
{
    if (m_bBadArgument)
        return 1;
    AString reply;
    // A transport error is returned unchanged; otherwise the reply text and the out binary data
    // arrive in reply and m_OutData.
    int r = m_Proxy->GetData(m_MethodID, reply, m_OutData, PackCall(m_In), m_InData, kKindSyncCall);
    if (r != 0)
        return r;
    // An empty or unreadable reply counts as having no result: it gives m_MissingResult and leaves
    // HasResult as it was.
    if (reply.empty() || !m_Out.Unpack(reply))
        return m_MissingResult;
    bool found = false;
    r = m_Out.GetInt(kResultKey, kErrNoResult, &found);
    m_bHasResult = found;
    return found ? r : m_MissingResult;
}

int ProxyCall::Send()
{
    if (m_bBadArgument)
        return 1;
    return m_Proxy->SendData(m_MethodID, PackCall(m_In), m_InData, kKindOneWayCall, 0);
}

bool ProxyCall::Out(int position, int& value) const
{
    return m_Out.Get(ArgKey(m_Style, position, true), value) == io::kNoError;
}
bool ProxyCall::Out(int position, bool& value) const
{
    return m_Out.Get(ArgKey(m_Style, position, true), value) == io::kNoError;
}
bool ProxyCall::Out(int position, AString& value) const
{
    return m_Out.Get(ArgKey(m_Style, position, true), value) == io::kNoError;
}
bool ProxyCall::Out(int position, double& value) const
{
    return m_Out.Get(ArgKey(m_Style, position, true), value) == io::kNoError;
}
bool ProxyCall::Out(int position, io::CBlock& value) const
{
    return ReadBlockArg(m_Out, ArgKey(m_Style, position, true), value);
}

// ---------------------------------------------------------------- stub side

StubCall::StubCall(AString const& inText, BinaryDataItemBlock const& inData, AString& outText,
                   BinaryDataItemBlock& outData, ArgKeyStyle style)
    : m_Style(style), m_InData(inData), m_OutText(outText), m_OutData(outData)
{
    // With empty text m_In stays empty and every Get returns false; text that fails to unpack is
    // only logged, and the call goes on.
    if (!inText.empty() && !m_In.Unpack(inText))
        VadUvazo(1, "*Error: KestroCOM stub could not read the arguments of a call.\n");
}

bool StubCall::Get(int position, int& value) const
{
    return m_In.Get(ArgKey(m_Style, position, false), value) == io::kNoError;
}
bool StubCall::Get(int position, bool& value) const
{
    return m_In.Get(ArgKey(m_Style, position, false), value) == io::kNoError;
}
bool StubCall::Get(int position, AString& value) const
{
    return m_In.Get(ArgKey(m_Style, position, false), value) == io::kNoError;
}
bool StubCall::Get(int position, double& value) const
{
    return m_In.Get(ArgKey(m_Style, position, false), value) == io::kNoError;
}
bool StubCall::Get(int position, io::CBlock& value) const
{
    return ReadBlockArg(m_In, ArgKey(m_Style, position, false), value);
}

int StubCall::GetInterface(KestroCOMStubBase* stub, int position, IKestroCOMUnknown** out) const
{
    const io::CBlock* reference = m_In.FindBlock(ArgKey(m_Style, position, false));
    if (!reference || !stub)
        return kErrBadArgument;
    return stub->MarshallParamsToInterface(out, *reference);
}

void StubCall::Put(int position, int value)
{
    m_Out.AddInt(ArgKey(m_Style, position, true), value);
    m_bHasOutValues = true;
}
void StubCall::Put(int position, bool value)
{
    m_Out.AddBool(ArgKey(m_Style, position, true), value);
    m_bHasOutValues = true;
}
void StubCall::Put(int position, AString const& value)
{
    m_Out.AddText(ArgKey(m_Style, position, true), value);
    m_bHasOutValues = true;
}
void StubCall::Put(int position, double value)
{
    m_Out.AddDouble(ArgKey(m_Style, position, true), value);
    m_bHasOutValues = true;
}
void StubCall::Put(int position, io::CBlock const& value)
{
    m_Out.AddText(ArgKey(m_Style, position, true), PackCall(value));
    m_bHasOutValues = true;
}

int StubCall::Finish(int result)
{
    m_Out.SetInt(kResultKey, result);
    // Out-values are packed in the call format; a reply holding only the result uses the block's
    // default packing.
    m_OutText = m_bHasOutValues ? PackCall(m_Out) : m_Out.Pack();
    return result;
}

} // namespace KestroCOM

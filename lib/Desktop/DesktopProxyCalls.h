#pragma once
// One line per proxy method of the desktop's interfaces: the in-values go
// under their positions "0", "1", ... in declaration order, the out-values
// under the positions after them.
//     return Sync(this, kGetQBCellHasOutput, In(block), Out(hasOutput));
// Out-values are read only from a reply that carried the desktop's result: a
// reply without one (the desktop did not do the call) returns the runtime's
// no-result code and leaves them as they were.
#include <tuple>

#include "KestroCOMInterfaceSupport.h"

namespace DesktopProxyCalls {

template <class... I>
struct InValues {
    std::tuple<const I&...> values;
};
template <class... O>
struct OutValues {
    std::tuple<O&...> values;
};
template <class... I>
InValues<I...> In(const I&... in)
{
    return {std::tie(in...)};
}
template <class... O>
OutValues<O...> Out(O&... out)
{
    return {std::tie(out...)};
}

template <class T>
void PutIn(KestroCOM::ProxyCall& call, int position, const T& value)
{
    call.Arg(position, value);
}
// An interface travels as its object's reference; a null one sends nothing.
template <class T>
void PutIn(KestroCOM::ProxyCall& call, int position, T* const& object)
{
    if (IKestroCOMUnknown* unknown = object)
        call.ArgInterface(position, unknown);
}

template <class T>
void GetOut(const KestroCOM::ProxyCall& call, int position, T& value)
{
    call.Out(position, value);
}
// A block missing from the reply leaves the caller's block as an empty text
// unpacks it.
inline void GetOut(const KestroCOM::ProxyCall& call, int position, io::CBlock& value)
{
    if (!call.Out(position, value))
        value.Unpack(AString());
}

template <class... I>
int PutAll(KestroCOM::ProxyCall& call, const InValues<I...>& in)
{
    int position = 0;
    std::apply([&](const auto&... v) { (PutIn(call, position++, v), ...); }, in.values);
    return position;
}

template <class... I, class... O>
int Sync(KestroCOMProxyBase* proxy, unsigned id, const InValues<I...>& in, OutValues<O...> out)
{
    KestroCOM::ProxyCall call(proxy, id);
    int position = PutAll(call, in);
    const int r = call.Invoke();
    if (call.HasResult())
        std::apply([&](auto&... v) { (GetOut(call, position++, v), ...); }, out.values);
    return r;
}

template <class... I>
int Sync(KestroCOMProxyBase* proxy, unsigned id, const InValues<I...>& in)
{
    return Sync(proxy, id, in, Out());
}

// One-way (kind 4, no reply): the send's code.
template <class... I>
int OneWay(KestroCOMProxyBase* proxy, unsigned id, const InValues<I...>& in)
{
    KestroCOM::ProxyCall call(proxy, id);
    PutAll(call, in);
    return call.Send();
}

}  // namespace DesktopProxyCalls

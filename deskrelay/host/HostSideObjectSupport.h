#pragma once
// What the two host-side objects share: the factory they are registered
// under, their result codes, access to the worker thread of their thread
// model, and the one rule by which both their proxies and their stubs turn a
// method's declaration into a call: every parameter is a value at its
// position ("0", "1", ...); non-const references are out-values, everything
// else in-values.
#include <unistd.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include "BridgeActivity.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMThreadModel.h"

// The factory of both host-side interfaces; its name is also its
// registration name.
#define QB_PROXY_FACTORY_NAME "QbProxyForDeskrelayStubFactory3"

// Result of a host-side method id the object does not serve.
constexpr int kQBErrNotServed = -3;
// Result of creation or release of a system's interfaces while another runs.
constexpr int kQBErrBusy = -31;
// Result of a call refused because its caller is not a process of the host's
// user on this machine.
constexpr int kQBErrCallerRefused = -35;
// Results of the host-side methods.
constexpr int kQBOK = 0;
constexpr int kQBFalse = 1;

// Lets the application force the join of an object's worker thread at
// shut-down. Null when the object's stub runs another thread model.
class KestroCOMStubThreadTerminationPolicyMixin {
public:
    explicit KestroCOMStubThreadTerminationPolicyMixin(KestroCOMThreadModel* model)
        : m_pMultiThreadModel(dynamic_cast<KestroCOMMultiThreadModel*>(model))
    {
    }
    KestroCOMMultiThreadModel* GetMultiThreadModel() const { return m_pMultiThreadModel; }

private:
    KestroCOMMultiThreadModel* m_pMultiThreadModel;
};

// Expansions of an interface's method table X(method, parameters,
// arguments): its id, its pure declaration, an override's declaration, and
// a proxy's definition.
#define HOST_SIDE_METHOD_ID(Name, Params, Args) k##Name,
#define HOST_SIDE_PURE_METHOD(Name, Params, Args) virtual int Name Params = 0;
#define HOST_SIDE_METHOD_OVERRIDE(Name, Params, Args) int Name Params override;
#define HOST_SIDE_PROXY_METHOD(Proxy, Interface, Name, Params, Args) \
    int Proxy::Name Params { return HostSideCalls::Caller(this, &Interface::Name, Interface::k##Name) Args; }

namespace HostSideCalls {

template <class P>
struct IsOut : std::false_type {};
template <class P>
struct IsOut<P&> : std::integral_constant<bool, !std::is_const<P>::value> {};
template <class P>
using Value = std::remove_cv_t<std::remove_reference_t<P>>;

// Whether the caller of the call this thread serves is a process of this
// process's user on this machine; logs a refusal.
bool IsCallerVerified(const char* object, unsigned methodID);

// The proxy side: sends the in-values, and for a synchronous method (I's
// IsOneWay false) waits and reads the out-values of a reply that carried a
// result. Out-values stay as they were otherwise. The proxy's interface
// tells which ids are one-way.
template <class Proxy, class C, class... P, class... A>
int Call(Proxy* proxy, int (C::*)(P...), unsigned id, A&... args)
{
    static_assert(sizeof...(P) == sizeof...(A), "one argument per parameter");
    KestroCOM::ProxyCall call(proxy, id);
    int position = 0;
    auto put = [&](auto isOut, const auto& value) {
        if constexpr (!decltype(isOut)::value)
            call.Arg(position, value);
        ++position;
    };
    (put(IsOut<P>(), args), ...);
    static_cast<void>(put);  // unused by a method without parameters
    if (Proxy::IsOneWay(id))
        return call.Send();
    const int r = call.Invoke();
    if (call.HasResult()) {
        position = 0;
        auto get = [&](auto isOut, auto& value) {
            if constexpr (decltype(isOut)::value)
                call.Out(position, value);
            ++position;
        };
        (get(IsOut<P>(), args), ...);
        static_cast<void>(get);
    }
    return r;
}

// Call's first half, so that a method table's argument list completes it.
template <class Proxy, class C, class... P>
struct Caller {
    Proxy* proxy;
    int (C::*method)(P...);
    unsigned id;
    Caller(Proxy* p, int (C::*m)(P...), unsigned i) : proxy(p), method(m), id(i) {}
    template <class... A>
    int operator()(A&... args) const
    {
        return Call(proxy, method, id, args...);
    }
};

template <class T, class C, class... P, size_t... N>
int ServeIndexed(KestroCOM::StubCall& call, T& impl, int (C::*method)(P...), unsigned id, std::index_sequence<N...>)
{
    // Missing keys leave these: empty texts and blocks, 0, false.
    std::tuple<Value<P>...> values{};
    auto get = [&](auto isOut, int position, auto& value) {
        if constexpr (!decltype(isOut)::value)
            call.Get(position, value);
    };
    (get(IsOut<P>(), static_cast<int>(N), std::get<N>(values)), ...);
    static_cast<void>(get);  // unused by a method without parameters
    const int r = (impl.*method)(std::get<N>(values)...);
    // A one-way method leaves the reply empty, so that nothing goes back.
    if (T::IsOneWay(id))
        return r;
    auto put = [&](auto isOut, int position, const auto& value) {
        if constexpr (decltype(isOut)::value)
            call.Put(position, value);
    };
    (put(IsOut<P>(), static_cast<int>(N), std::get<N>(values)), ...);
    static_cast<void>(put);
    return call.Finish(r);
}

// The stub side: reads the in-values, calls the implementation and writes
// the out-values and the result; the implementation's interface tells which
// ids are one-way.
template <class T, class C, class... P>
int Serve(KestroCOM::StubCall& call, T& impl, int (C::*method)(P...), unsigned id)
{
    return ServeIndexed(call, impl, method, id, std::index_sequence_for<P...>());
}

// A call refused before it reached the implementation: an error result of
// its own, and no reply for a one-way method.
template <class I>
int Refuse(KestroCOM::StubCall& call, unsigned id)
{
    return I::IsOneWay(id) ? kQBErrCallerRefused : call.Finish(kQBErrCallerRefused);
}

// What every host-side stub does before it serves: an id outside 1 to
// `lastID` answers kQBErrNotServed; a caller that is not verified is refused
// (except for `openID`, which reaches nothing of the host); `serve` serves
// the rest.
template <class I, class F>
int Dispatch(KestroCOM::StubCall& call, const char* object, unsigned fn, unsigned lastID, unsigned openID, F serve)
{
    // A shut-down the host asks for from inside the call-back waits for it.
    const CBridgeCallBack served;
    if (fn < 1 || fn > lastID)
        return call.Finish(kQBErrNotServed);
    if (fn != openID && !IsCallerVerified(object, fn))
        return Refuse<I>(call, fn);
    return serve();
}

}  // namespace HostSideCalls

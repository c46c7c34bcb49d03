/*
 * Interfaces every remote object is built on. IKestroUnknown is the reference-counted, queryable
 * root. IKestroCOMUnknown adds the life cycle and identity calls. A proxy forwards calls to a peer
 * as messages. A stub receives those calls and serves them on the object. A factory makes both and
 * takes them back. The KestroCOM namespace holds the result codes, message kinds and framework
 * function ids that the runtime and these objects exchange.
 */
#pragma once
// Root interfaces of every remote object: the object itself, its proxy, its
// stub and the factory that makes both.
#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Interface.h"
#include "CommMessage.h"
#include "KestroCOMExport.h"

// Only named by reference in the binary overloads below, so a forward declaration is enough here.
class BinaryDataItemBlock;

// Base of everything that is reference counted and can be asked for its
// interfaces.
class KESTROCOM_API IKestroUnknown : public virtual IInterfaceQueriable {
public:
    // The base is inherited virtually, so a class that reaches IInterfaceQueriable through several
    // of these interfaces holds one shared copy of it.
    ~IKestroUnknown() override = default;
};

namespace KestroCOM {
// Result codes shared by the runtime.
constexpr int kOK = 0;
// Negative values are errors and zero is success. kClosed and kErrNoResult are positive, so a
// caller that treats any non-zero value as failure must test for them first.
constexpr int kClosed = 2;                // Release destroyed the object
constexpr int kErrNoRuntime = -1;
constexpr int kErrBadArgument = -3;
constexpr int kErrTransport = -4;
constexpr int kErrNoInterface = -6;
constexpr int kErrNoLauncher = -7;
constexpr int kErrNotProxy = -8;
constexpr int kErrLeftoverFactories = -9;
constexpr int kErrUnknownFactory = -10;
constexpr int kErrNotStub = -12;
constexpr int kErrTimeout = -13;
constexpr int kErrQueue = -14;
// A synchronous call that came back without a result block.
constexpr int kErrNoResult = 1;

// Message kinds.
constexpr unsigned kKindFramework = 0;
// A Release is sent as its own kind, apart from other framework messages.
constexpr unsigned kKindFrameworkRelease = 1;
constexpr unsigned kKindSyncCall = 3;
constexpr unsigned kKindOneWayCall = 4;

// Framework function ids.
constexpr unsigned kFnAddRef = 0;
constexpr unsigned kFnRelease = 1;
constexpr unsigned kFnStubReady = 2;
constexpr unsigned kFnCloseThread = 3;
constexpr unsigned kFnCommError = 4;
constexpr unsigned kFnEndNested = 5;

// The key that carries a remote operation's own result.
extern KESTROCOM_API const char* const kResultKey;  // "VEZ_ADURIRA"
}

// When Release returns kClosed, the runtime's factory code deletes the object itself. Nothing else
// may use the pointer after that.
class KESTROCOM_API IKestroCOMUnknown : public IKestroUnknown {
public:
    ~IKestroCOMUnknown() override = default;
    virtual int FinalConstruct() = 0;
    virtual int AddRef() = 0;
    virtual int Release() = 0;
    virtual int GetInstanceID() const = 0;
    virtual int GetInterfaceID() const = 0;
    virtual AString GetFactoryInterfaceID() const = 0;
    virtual int FinalRelease() = 0;
};

// Synchronous GetData calls are paired with the callback event trio below. Threads that serve no
// stub wait on WaitForProxyCallbackEvent until the reply sets it.
class KESTROCOM_API IKestroCOMProxy : public virtual IKestroCOMUnknown {
public:
    ~IKestroCOMProxy() override = default;
    virtual int Initialize(CommMessage* message, int connectionID) = 0;
    virtual int SendData(unsigned functionID, AString const& text, int kind, unsigned messageID) = 0;
    virtual int GetData(unsigned functionID, AString& outText, AString const& inText, int kind) = 0;
    virtual int ProcessReplyFromStub(CommMessage* message, int connectionID) = 0;
    virtual int GetProxyParams(io::CBlock& block) const = 0;
    virtual int GetProxyParamsToMarshall(io::CBlock& block) const = 0;
    virtual int SetStubParams(io::CBlock const& block) = 0;
    virtual int SetCommParamsBlock(io::CBlock const& block) = 0;
    virtual int SetFactoryInterfaceID(AString const& id) = 0;
    virtual bool IsUserControlled() const = 0;
    virtual int WaitForProxyCallbackEvent(int timeoutMs) = 0;
    virtual int SetProxyCallbackEvent() = 0;
    virtual int ResetProxyCallbackEvent() = 0;
    virtual int CloseProxyCallbackEvent() = 0;
    virtual int SetIsFrameworkInterface() = 0;
    virtual int SendData(unsigned functionID, AString const& text, BinaryDataItemBlock const& data, int kind,
                         unsigned messageID) = 0;
    virtual int GetData(unsigned functionID, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                        BinaryDataItemBlock const& inData, int kind) = 0;
};

// Both MarshallProxyCall overloads are virtual but not pure, so a stub class does not have to
// override either of them.
class KESTROCOM_API IKestroCOMStub : public virtual IKestroCOMUnknown {
public:
    ~IKestroCOMStub() override = default;
    virtual int Initialize(CommMessage* message, int connectionID) = 0;
    virtual int MarshallProxyCall(unsigned functionID, AString& outText, AString const& inText);
    virtual int GetStubParams(io::CBlock& block) const = 0;
    virtual int SetProxyParams(io::CBlock const& block) = 0;
    virtual int GetCommParamsToMarshall(io::CBlock& block) const = 0;
    virtual int SetFactoryInterfaceID(AString const& id) = 0;
    virtual int MarshallProxyCall(unsigned functionID, AString& outText, BinaryDataItemBlock& outData,
                                  AString const& inText, BinaryDataItemBlock const& inData);
};

// ReleaseStub's deleteObject is the flag the caller passes to ReleaseStubInstance, unchanged.
class KESTROCOM_API IKestroCOMProxyStubFactory : public IKestroCOMUnknown {
public:
    ~IKestroCOMProxyStubFactory() override = default;
    virtual int CreateProxy(IKestroCOMUnknown** pUnk, int interfaceID, io::CBlock const& block) = 0;
    virtual int CreateStub(IKestroCOMUnknown** pUnk, int interfaceID, io::CBlock const& block) = 0;
    virtual int ReleaseProxy(IKestroCOMUnknown* proxy) = 0;
    virtual int ReleaseStub(IKestroCOMUnknown* stub, bool deleteObject) = 0;
};

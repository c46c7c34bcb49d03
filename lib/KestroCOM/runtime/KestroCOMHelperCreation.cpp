// Object creation in new engines, connection to existing stubs, local objects
// and marshalled references.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "IMessageManager.h"
#include "cxcore/Application.h"
#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/RegistryOverride.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMHelper.h"

namespace {

// Reads the whole file in binary mode, so line endings reach the caller unchanged; if the file
// cannot be opened it returns false and leaves text as it was.
bool ReadTextFile(const AString& path, AString& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Tells the user which address preference could not be honoured; only when
// a message manager listens.
void PostPreferredAddressMessage(const IKestroCOMConfigurationManager& config)
{
    // Nothing is reported without a global message manager. Otherwise the first non-empty of IP
    // address, subnet and product subnet is named: with no IP but a subnet, the subnet is
    // reported, and with all three empty no message is posted.
    IMessageManager* manager = core::GetGlobalMessageManager();
    if (!manager)
        return;
    AString ip, subnet, productSubnet;
    config.GetPreferredIPAddressOrSubnet(ip, subnet, productSubnet);
    const AString& chosen = !ip.empty() ? ip : !subnet.empty() ? subnet : productSubnet;
    if (chosen.empty())
        return;
    KestroMessage message(kInfoMessage, kCoreMsgPreferredAddressNotLocal);
    message.AddArg(chosen);
    manager->AddKestroMessage(message);
}

// Chooses the address the engine connects back to (errors keep the router's).
void ApplyAddressStep(io::CBlock& block, AString const& machine)
{
    // The environment variable is read once per process and cached in these statics. Any non-empty
    // value other than "0" turns on the machine-aware lookup, so "1" enables it, while "0" or an
    // empty value keeps the default lookup.
    static bool initialized = false;
    static bool useComengineIpAddrForDesktopSubnet = false;
    if (!initialized) {
        const char* name = "RADARIRO_DESKTOP_SUBNET_FROM_COMENGINE_ADDR";
        if (const char* v = std::getenv(name)) {
            VadUvazo(2, "Info: Environment variable %s=%s.\n", name, v);
            if (*v && AString(v) != "0")
                useComengineIpAddrForDesktopSubnet = true;
        }
        VadUvazo(2, "*Info: Using COM engine to determine IP addresses for connection to desktop: %s.\n",
                 useComengineIpAddrForDesktopSubnet ? "true" : "false");
        initialized = true;
    }
    IKestroCOMConfigurationManager* config = KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager();
    if (!config) {
        VadUvazo(1, "*Error: KestroCOMHelper InternalCoCreateInstance error: Cannot get config mgr.\n");
        KES_ASSERT_IMPL("configMgr");
        return;
    }
    const io::CBlock* found = block.FindBlock("CommDetails");
    if (!found)
        return;
    // The code edits a copy of CommDetails and writes it back only at the end, so every early
    // return leaves the router's addresses in the block.
    io::CBlock details = *found;
    std::vector<AString> addresses;
    AString error;
    const int r = useComengineIpAddrForDesktopSubnet
                      ? config->GetIPAddressesForConnectionToDesktop2(addresses, error, machine)
                      : config->GetIPAddressesForConnectionToDesktop(addresses, error);
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Warning: CocreateInstance, Error getting IP addresses: %s - Using default IP address.\n",
                 error.c_str());
        return;
    }
    // A zero return with error text means the preference could not be met; the user is told, and
    // the router's address stays.
    if (!error.empty()) {
        VADUVAZO_IF_ON(1, "*Warning: CoCreateInstance: %s\n", error.c_str());
        PostPreferredAddressMessage(*config);
        return;
    }
    if (addresses.empty())
        return;
    // The first address becomes IPAddress and the rest form IPAddressVector. With three addresses
    // A, B and C that gives IPAddress A and a vector of B and C; a single address leaves no
    // vector, because the old one is erased first.
    details.SetText("IPAddress", addresses.front());
    details.EraseAll("IPAddressVector");
    if (addresses.size() > 1)
        details.AddTextVec("IPAddressVector", std::vector<AString>(addresses.begin() + 1, addresses.end()));
    // The edited copy replaces the first direct item named CommDetails, and the loop stops there.
    for (auto& item : block)
        if (item.IsBlock() && item.Block()->Name() == "CommDetails") {
            *item.Block() = details;
            break;
        }
}

} // namespace

// Launches a new engine process and returns a proxy connected to it. The proxy is made first; the
// router then fills the block with communication parameters for its instance ID. Addresses are
// adjusted, the proxy stores the block and adds its own parameters, and the packed block becomes
// the launch data. A failed CreateProxy closes the factory; every failure after that releases the
// proxy and leaves *out null.
int KestroCOMHelper::InternalCoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                                              AString const& factoryName, AString const& machine,
                                              std::vector<AString> const& machines, AString const& exeName,
                                              AString const& version, AString const& userArgs, int launchMode,
                                              AString const& exeDir)
{
    VADUVAZO_IF_ON(1, "*Info: CocreateInstance Started for factoryID %s, interfaceID %d.\n", factoryName.c_str(),
             interfaceID);
    if (!out)
        return KestroCOM::kErrBadArgument;
    IInterProcessCommunicationManager* router = m_pCommManager.load();
    if (!router)
        return KestroCOM::kErrNoRuntime;
    IKestroProcessLauncher* launcher = KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMProcessLauncher();
    if (!launcher)
        return KestroCOM::kErrNoLauncher;
    IKestroCOMProxyStubFactory* factory = nullptr;
    int r = GetKestroProxyStubFactory(&factory, factoryName, false);
    if (r != 0)
        return r;
    io::CBlock block("KestroCOM");
    *out = nullptr;
    r = factory->CreateProxy(out, interfaceID, block);
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Error: CocreateInstance, create proxy failed for factory:%s, interface:%d\n",
                 factoryName.c_str(), interfaceID);
        CloseKestroProxyStubFactory(factoryName);
        return r;
    }
    IKestroCOMProxy* proxy = nullptr;
    (*out)->GetInterfaceForEdit(&proxy);
    // Releases the proxy and nulls *out before returning the code, so the caller never receives a
    // proxy whose engine was not launched or did not answer.
    auto fail = [&](int code) {
        InternalReleaseInstance(*out);
        *out = nullptr;
        return code;
    };
    // This must run before ApplyAddressStep, which only edits the CommDetails block the router
    // writes here for the new proxy's instance ID.
    r = router->StartCommunicationAndGetParams(block, machine, (*out)->GetInstanceID());
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Error: CocreateInstance, Communicator creation failed:%s\n", kes_debug_data::PackForLog(block).c_str());
        return fail(r);
    }
    ApplyAddressStep(block, machine);
    // Addresses are adjusted before the proxy stores the block, so the proxy keeps the chosen
    // address; GetProxyParams then adds its own parameters to the same block that is launched.
    proxy->SetCommParamsBlock(block);
    proxy->GetProxyParams(block);
    io::CBlock env("EnvBlock");
    // The environment block is added only when at least one variable was collected.
    if (kes_debug_data::GetEnvVarsForRemoteProcesses(env) > 0)
        block.AddBlock(env);
    // The override file's text is parsed into Config inside BatchOptions; if the file cannot be
    // read, an empty Config is still added.
    const AString overrideFile = KestroRegistryOverride::GetRegistryOverrideFile();
    if (!overrideFile.empty()) {
        VADUVAZO_IF_ON(2, "*Info: Registry override file = \"%s\"\n", overrideFile.c_str());
        AString text;
        io::CBlock config("Config");
        if (ReadTextFile(overrideFile, text))
            io::CBlock::ReadTextSequence(text, config);
        io::CBlock batch("BatchOptions");
        batch.AddBlock(config);
        block.AddBlock(batch);
    }
    r = launcher->LaunchProcess(auth, machine, machines, exeName, version, block.Pack(), userArgs, launchMode, exeDir);
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Warning: CocreateInstance, comengine launch failed for %s:%s at %s\n", exeName.c_str(),
                 version.c_str(), machine.c_str());
        return fail(r);
    }
    // Runs after the launch; a nonzero result is logged as the engine not answering in time, and
    // the proxy is released.
    r = (*out)->FinalConstruct();
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Warning: CocreateInstance, comengine %s:%s at %s failed to respond back in timely fashion \n",
                 exeName.c_str(), version.c_str(), machine.c_str());
        return fail(r);
    }
    VADUVAZO_IF_ON(1, "*Info: CocreateInstance Done for factoryID %s, interfaceID %d, instanceID %d\n", factoryName.c_str(),
             interfaceID, (*out)->GetInstanceID());
    return 0;
}

// Connects a new proxy to an object that already runs, using the communication parameters in block
// instead of launching a process, with no address step or environment added. With framework set,
// the factory lookup gets that flag and the proxy is marked as a framework interface. Failures
// after CreateProxy release the proxy and null *out.
int KestroCOMHelper::InternalCoConnectToInstance(IKestroCOMUnknown** out, int interfaceID, AString const& factoryName,
                                                 io::CBlock const& block, bool framework)
{
    VADUVAZO_IF_ON(1, "*Info: CoConnectToInstance Started for factoryID %s, interfaceID %d.\n", factoryName.c_str(),
             interfaceID);
    if (!out)
        return KestroCOM::kErrBadArgument;
    IInterProcessCommunicationManager* router = m_pCommManager.load();
    if (!router)
        return KestroCOM::kErrNoRuntime;
    IKestroCOMProxyStubFactory* factory = nullptr;
    int r = GetKestroProxyStubFactory(&factory, factoryName, framework);
    if (r != 0)
        return r;
    *out = nullptr;
    r = factory->CreateProxy(out, interfaceID, block);
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Error: CoConnectToInstance, create proxy failed for factory:%s, interface:%d\n",
                 factoryName.c_str(), interfaceID);
        CloseKestroProxyStubFactory(factoryName);
        return r;
    }
    IKestroCOMProxy* proxy = nullptr;
    (*out)->GetInterfaceForEdit(&proxy);
    // Communication must start before SetCommParamsBlock and FinalConstruct; false fills the
    // argument that InternalCoCreateStubInstance takes from orphanOnError.
    r = router->StartCommunicationGivenParams(block, (*out)->GetInstanceID(), false);
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Error: CoConnectToInstance, Communicator could not connect back to the caller :%s\n",
                 kes_debug_data::PackForLog(block).c_str());
        InternalReleaseInstance(*out);
        *out = nullptr;
        return r;
    }
    if (framework)
        proxy->SetIsFrameworkInterface();
    proxy->SetCommParamsBlock(block);
    r = (*out)->FinalConstruct();
    if (r != 0) {
        VadUvazo(1, "*Error: CoConnectToInstance, Final Construct returned error.\n");
        InternalReleaseInstance(*out);
        *out = nullptr;
        return r;
    }
    VADUVAZO_IF_ON(1, "*Info: CoConnectToInstance Done for factoryID %s, interfaceID %d, instanceID %d\n",
             factoryName.c_str(), interfaceID, (*out)->GetInstanceID());
    return 0;
}

// Serves the other end of a creation: it makes the stub for the factory and interface, connects it
// back to the caller with the parameters in block, and finishes it with FinalConstruct. A factory
// that reports success but returns no stub yields kErrNotStub. Later failures release the stub
// with true. The caller gets only 0 or an error code, not the stub.
int KestroCOMHelper::InternalCoCreateStubInstance(int interfaceID, AString const& factoryName, io::CBlock const& block,
                                                  bool orphanOnError)
{
    VADUVAZO_IF_ON(1, "*Info: CocreateStubInstance Started for factoryID %s, interfaceID %d.\n", factoryName.c_str(),
             interfaceID);
    IInterProcessCommunicationManager* router = m_pCommManager.load();
    if (!router)
        return KestroCOM::kErrNoRuntime;
    IKestroCOMProxyStubFactory* factory = nullptr;
    int r = GetKestroProxyStubFactory(&factory, factoryName, false);
    if (r != 0)
        return r;
    IKestroCOMUnknown* stub = nullptr;
    r = factory->CreateStub(&stub, interfaceID, block);
    if (r != 0 || !stub) {
        VADUVAZO_IF_ON(1, "*Error: CocreateStubInstance, create Stub failed for factory:%s, interface:%d\n",
                 factoryName.c_str(), interfaceID);
        CloseKestroProxyStubFactory(factoryName);
        return r != 0 ? r : KestroCOM::kErrNotStub;
    }
    const int stubID = stub->GetInstanceID();
    r = router->StartCommunicationGivenParams(block, stubID, orphanOnError);
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Error: CocreateStubInstance, Communicator could not connect back to the caller :%s\n",
                 kes_debug_data::PackForLog(block).c_str());
        InternalReleaseStubInstance(stub, true);
        return r;
    }
    r = stub->FinalConstruct();
    if (r != 0) {
        VadUvazo(1, "*Error: CocreateStubInstance, Final Construct returned error.\n");
        InternalReleaseStubInstance(stub, true);
        return r;
    }
    VADUVAZO_IF_ON(1, "*Info: CocreateStubInstance Done for factoryID %s, interfaceID %d, instanceID %d\n",
             factoryName.c_str(), interfaceID, stubID);
    return 0;
}

// Creates a stub object inside this process; no process is launched, and the communication block
// also carries a Marshall sub-block describing the object.
int KestroCOMHelper::InternalCreateObject(IKestroCOMUnknown** object, int interfaceID, AString const& factoryName)
{
    VADUVAZO_IF_ON(1, "*Info: Createobject Started for factoryID %s, interfaceID %d.\n", factoryName.c_str(), interfaceID);
    // Both the pointer and the object it points to must be non-null; otherwise the call returns
    // kErrBadArgument.
    if (!object || !*object)
        return KestroCOM::kErrBadArgument;
    IInterProcessCommunicationManager* router = m_pCommManager.load();
    if (!router)
        return KestroCOM::kErrNoRuntime;
    IKestroCOMProxyStubFactory* factory = nullptr;
    int r = GetKestroProxyStubFactory(&factory, factoryName, false);
    if (r != 0)
        return r;
    io::CBlock block("KestroCOM");
    // No machine and an invalid instance ID are given, because no remote engine is involved.
    r = router->StartCommunicationAndGetParams(block, AString(), id::invalidID);
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Error: CreateObject, Communicator creation failed:%s\n", kes_debug_data::PackForLog(block).c_str());
        CloseKestroProxyStubFactory(factoryName);
        return r;
    }
    io::CBlock m("Marshall");
    // InstanceID stays invalid; InterfaceID and FactoryIntID are the keys that
    // InternalUnMarshallBlockToInterface reads back.
    m.AddInt("InstanceID", id::invalidID);
    m.AddInt("InterfaceID", interfaceID);
    m.AddText("FactoryIntID", factoryName);
    block.AddBlock(m);
    r = factory->CreateStub(object, interfaceID, block);
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Error: Createobject, create Stub failed for factory:%s, interface:%d\n", factoryName.c_str(),
                 interfaceID);
        // The factory destroyed the object; only the factory is left to close.
        CloseKestroProxyStubFactory(factoryName);
        *object = nullptr;
        return r;
    }
    r = (*object)->FinalConstruct();
    if (r != 0) {
        VadUvazo(1, "*Error: CreateObject, Final Construct returned error.\n");
        // Once created, the object is released as a stub with true, as
        // InternalCoCreateStubInstance does on failure.
        InternalReleaseStubInstance(*object, true);
        *object = nullptr;
        return r;
    }
    VADUVAZO_IF_ON(1, "*Info: CreateObject Done for factoryID %s, interfaceID %d, instanceID %d\n", factoryName.c_str(),
             interfaceID, (*object)->GetInstanceID());
    return 0;
}

// Writes a proxy's marshalling parameters into block. Only objects that expose IKestroCOMProxy can
// be marshalled, so a null or non-proxy object gives kErrNotProxy.
int KestroCOMHelper::InternalMarshallInterfaceToBlock(io::CBlock& block, const IKestroCOMUnknown* object)
{
    if (!object)
        return KestroCOM::kErrNotProxy;
    IKestroCOMProxy* proxy = nullptr;
    // The interface lookup needs a non-const object, hence the cast.
    if (!const_cast<IKestroCOMUnknown*>(object)->GetInterfaceForEdit(&proxy)) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Error: KestroCOMHelper InternalMarshallInterfaceToBlock error: Error getting proxy for interface.\n");
        KES_ASSERT_IMPL("prxy");
        return KestroCOM::kErrNotProxy;
    }
    proxy->GetProxyParamsToMarshall(block);
    return 0;
}

// Reverses marshalling: it reads the interface ID and factory name from the Marshall sub-block and
// connects a non-framework proxy using the whole block. Without that sub-block, an invalid ID and
// an empty name are passed on.
int KestroCOMHelper::InternalUnMarshallBlockToInterface(IKestroCOMUnknown** out, io::CBlock const& block)
{
    const io::CBlock* m = block.FindBlock("Marshall");
    const int interfaceID = m ? m->GetInt("InterfaceID", id::invalidID) : id::invalidID;
    const AString factoryName = m ? m->GetText("FactoryIntID") : AString();
    return CoConnectToInstance(out, interfaceID, factoryName, block, false);
}

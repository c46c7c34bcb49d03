/*
 * Declares the abstract configuration manager the runtime works through: start-up from the
 * product's path, look-ups of configuration and communication blocks, reads and writes of single
 * blocks in the configuration file, registration of managed servers, and local address and subnet
 * choices. Most methods report an int status and hand their results back through reference
 * parameters. The void preference getters have no status to report.
 */
#pragma once
// The process's configuration manager as the runtime sees it: the program's
// configuration file, the connection blocks and the local addresses.
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "KestroCOMExport.h"
#include "KestroCOMLocalAddress.h"

// Only a pointer to it crosses this interface, so a forward declaration is enough here.
class IKestroApplication;

class KESTROCOM_API IKestroCOMConfigurationManager {
public:
    virtual int Initialize(const AString& path) = 0;
    // Same as the overload above, but `error` receives any message text produced during start-up.
    virtual int Initialize(AString& error, const AString& path) = 0;
    virtual int GetProductFullPathAndName(AString& path) const = 0;
    virtual int GetConfigurationFullPathAndName(AString& path) const = 0;
    virtual int GetExeFullPathAndName(AString& path, const AString& exeName, const AString& version) const = 0;
    virtual int RegisterServer(const AString& exeName, const AString& version, const AString& path) = 0;
    virtual int UnRegisterServer(const AString& exeName, const AString& version) = 0;
    // The block's name selects the top-level configuration block.
    virtual int GetConfigurationBlock(io::CBlock& block, bool fromFile) const = 0;
    virtual int GetCommunicationBlock(io::CBlock& block, const AString& name) const = 0;
    virtual int GetStubInstanceDefaultID(int& id, int interfaceID, const AString& factoryID) const = 0;
    virtual int GetKestroCOMDaemonCommDetails(io::CBlock& block) const = 0;
    virtual int SetDefaultCommBlock(const io::CBlock& block) = 0;
    virtual int GetUserCredentials(int& launchAsType, AString& user, AString& password, AString& extra) const = 0;
    // The manager in this program returns the pointer its constructor was given, which can be
    // null.
    virtual IKestroApplication* GetKestroApplication() const = 0;
    virtual int WriteBlockToConfigFile(const io::CBlock& block) = 0;
    virtual int ReadBlockFromConfigFile(io::CBlock& block) const = 0;
    virtual int SetProductDefaultsIntoConfigurationManager(const io::CBlock& block) = 0;
    // `loopbackFirst` asks for the loopback address to be put at the head of the list.
    virtual int GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString& error, bool loopbackFirst) const = 0;
    virtual int SetSingleThreadNotifyWindow(void* window) = 0;
    virtual int GetSingleThreadNotifyWindow(void*& window) const = 0;
    virtual int GetIPAddressesForConnectionToDesktop(std::vector<AString>& list, AString& error) const = 0;
    virtual void GetPreferredIPAddress(AString& ip) const = 0;
    virtual void GetPreferredSubnetAddress(AString& subnet) const = 0;
    virtual void GetRadariROPreferredSubnetAddress(AString& subnet) const = 0;
    virtual void GetPreferredIPAddressOrSubnet(AString& ip, AString& subnet, AString& productSubnet) const = 0;
    // Not pure: a manager that does not override it leaves `subnets` as the caller passed it.
    virtual void GetSubnetsOfLocalMachine(std::vector<SubnetSpec>& subnets) const {}
    // Like GetIPAddressesForConnectionToDesktop, but the choice is made against
    // `referenceAddress`.
    virtual int GetIPAddressesForConnectionToDesktop2(std::vector<AString>& list, AString& error,
                                                      const AString& referenceAddress) const = 0;
    virtual bool UseLoopbackAddressForConnectionToDesktop() const = 0;

    // Last in the table so the slots above keep their places; lets an owner
    // delete any manager through this interface.
    virtual ~IKestroCOMConfigurationManager() = default;
};

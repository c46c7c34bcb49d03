#pragma once
// One per process: reads the program's ".cfg" file (beside the path the
// process gives, same name, extension ".cfg"), merges it with the product's
// defaults and answers for the connection blocks, default stub ids, the
// registered engine executables and the local addresses.
#include <functional>
#include <vector>

#include "IKestroCOMConfigurationManager.h"

class KESTROCOM_API KestroCOMConfigurationManager : public IKestroCOMConfigurationManager {
public:
    explicit KestroCOMConfigurationManager(IKestroApplication* application);
    ~KestroCOMConfigurationManager() override;
    KestroCOMConfigurationManager(const KestroCOMConfigurationManager&) = delete;
    KestroCOMConfigurationManager& operator=(const KestroCOMConfigurationManager&) = delete;

    int Initialize(const AString& path) override;
    int Initialize(AString& error, const AString& path) override;
    int GetProductFullPathAndName(AString& path) const override;
    int GetConfigurationFullPathAndName(AString& path) const override;
    int GetExeFullPathAndName(AString& path, const AString& exeName, const AString& version) const override;
    int RegisterServer(const AString& exeName, const AString& version, const AString& path) override;
    int UnRegisterServer(const AString& exeName, const AString& version) override;
    int GetConfigurationBlock(io::CBlock& block, bool fromFile) const override;
    int GetCommunicationBlock(io::CBlock& block, const AString& name) const override;
    int GetStubInstanceDefaultID(int& id, int interfaceID, const AString& factoryID) const override;
    int GetKestroCOMDaemonCommDetails(io::CBlock& block) const override;
    int SetDefaultCommBlock(const io::CBlock& block) override;
    int GetUserCredentials(int& launchAsType, AString& user, AString& password, AString& extra) const override;
    IKestroApplication* GetKestroApplication() const override;
    int WriteBlockToConfigFile(const io::CBlock& block) override;
    int ReadBlockFromConfigFile(io::CBlock& block) const override;
    int SetProductDefaultsIntoConfigurationManager(const io::CBlock& block) override;
    int GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString& error, bool loopbackFirst) const override;
    int SetSingleThreadNotifyWindow(void* window) override;
    int GetSingleThreadNotifyWindow(void*& window) const override;
    int GetIPAddressesForConnectionToDesktop(std::vector<AString>& list, AString& error) const override;
    void GetPreferredIPAddress(AString& ip) const override;
    void GetPreferredSubnetAddress(AString& subnet) const override;
    void GetRadariROPreferredSubnetAddress(AString& subnet) const override;
    void GetPreferredIPAddressOrSubnet(AString& ip, AString& subnet, AString& productSubnet) const override;
    void GetSubnetsOfLocalMachine(std::vector<SubnetSpec>& subnets) const override;
    int GetIPAddressesForConnectionToDesktop2(std::vector<AString>& list, AString& error,
                                              const AString& referenceAddress) const override;
    bool UseLoopbackAddressForConnectionToDesktop() const override;

    // The whole configuration file; a missing or unreadable file leaves
    // `block` empty. Always 0.
    virtual int PopulateConfigBlockFromFile(io::CBlock& block) const;

    // The registry-override preferences (read once per process); true when
    // any of the three keys was present.
    static bool GetPreferredIPAddressOrSubnetBatchoptions(AString& ip, AString& subnet, AString& productSubnet);

    // Test hook: called while the configuration file is rewritten, with the
    // temporary file's name, once it is complete and synced and before it
    // replaces the old file. Empty removes the hook.
    using WriteHook = std::function<void(const AString& tempPath)>;
    static void SetConfigFileWriteHook(WriteHook hook);

protected:
    // Writes `container` as the whole configuration file: atomically where
    // the writer may replace the file with one of the same owner and group,
    // else in place.
    bool WriteConfigFile(const io::CBlock& container) const;
    // Reads the whole file under a read lock; false when it yields no blocks.
    bool ReadConfigFile(io::CBlock& container) const;

private:
    // PopulateConfigBlockFromFile under a read lock of the file.
    void ReadWholeFile(io::CBlock& block) const;
    // Reads the file, lets `change` edit it and writes it back, all under
    // one lock of the file (a write lock where this process may write it);
    // 0, or -16 with the reason logged.
    int UpdateConfigFile(const std::function<void(io::CBlock&)>& change);

protected:
    AString m_ProductFullPathAndName;
    AString m_ProductName;
    AString m_ProductDirectory;
    io::CBlock m_ProductDefaults;
    io::CBlock m_Configuration;
    void* m_SingleThreadNotifyWindow = nullptr;
    IKestroApplication* m_Application = nullptr;
    std::vector<SubnetSpec> m_LocalSubnets;
};

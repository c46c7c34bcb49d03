// Slot order of the transport's and the runtime's interfaces: programs built
// against them call through these vtable slots, so an operation added later
// goes after the listed ones, never between them.
#include <gtest/gtest.h>

#include "ASIOSocketConnection.h"
#include "ASIOSocketConnector.h"
#include "ASIOSocketListener.h"
#include "BinaryDataItem.h"
#include "IConnection.h"
#include "IConnectionUser.h"
#include "IInterProcessCommunicationManager.h"
#include "IKestroCOMConfigurationManager.h"
#include "IKestroCOMUnknown.h"
#include "KestroCOMHelper.h"
#include "KestroCOMProxyBase.h"
#include "KestroCOMStubBase.h"
#include "KestroCOMThreadModel.h"
#include "VtableSlots.h"

namespace {

using kctest::DestructorSlots;
using kctest::NamedSlot;
using kctest::Slot;
using kctest::SlotsInOrder;

// One interface's expected layout, checked by SlotsInOrder through ExpectSlots. Aggregate
// initialization lets each case in the tests below be written as a brace list of name, starting
// slot, table and an optional later list.
struct SlotCase {
    // The name streamed after a failing check, so a failure says which interface moved.
    const char* interface;
    // Slot index where the table's first entry must sit. For example, 8 for ASIOSocketConnector
    // equals IConnectionCreator's table: two destructor slots plus six operations.
    long first;                     // slots of the bases the table continues
    // Entries must take consecutive slots from `first` on. DestructorSlots() stands for the
    // destructor's entries at the point the class declares it.
    std::vector<NamedSlot> table;       // in the order callers rely on
    // Operations added after the table. Their slots must follow the table's. Defaulting to an
    // empty list lets cases with nothing added leave it out.
    std::vector<NamedSlot> added = {};  // later operations: after the table
};

// Runs every case as its own non-fatal check, so one moved interface does not hide failures in the
// others listed after it.
void ExpectSlots(const std::vector<SlotCase>& cases)
{
    // The loop keeps going after a failed case because EXPECT_TRUE only records the failure.
    for (const SlotCase& c : cases)
        EXPECT_TRUE(SlotsInOrder(c.first, c.table, c.added)) << c.interface;
}

// What the helper relies on: an operation put between two others moves the
// second one, and a non-virtual function names no slot.
struct Listed {
    // The virtual destructor comes first, so First sits right after the destructor's slots. That
    // is slot 2, given the two destructor slots implied by kQueryRoot below.
    virtual ~Listed() = default;
    // With the destructor at slots 0 and 1, First takes slot 2.
    virtual int First() { return 1; }
    // Second takes slot 3 in Listed.
    virtual int Second() { return 2; }
    // Non-virtual, so it takes no slot. VtableSlot gives -1 for it, and Listed's layout still
    // matches the three-entry table.
    int Plain() { return 0; }
};
// Same operations as AddedAfter, but Added is declared between First and Second. That pushes
// Second from slot 3 to slot 4, the move a caller built against the old layout would not see.
struct InsertedBetween {
    // Destructor first, matching Listed, so the only difference is where Added is declared.
    virtual ~InsertedBetween() = default;
    // Stays at slot 2, as in Listed.
    virtual int First() { return 1; }
    // Declared here, Added takes slot 3, the one Second used to have.
    virtual int Added() { return 3; }
    // Now at slot 4, so a table expecting it at 3 fails.
    virtual int Second() { return 2; }
};
// Added is declared last, so First and Second keep the slots 2 and 3 they have in Listed, and
// Added takes slot 4.
struct AddedAfter {
    // Destructor first, as in the other two structs.
    virtual ~AddedAfter() = default;
    // Slot 2, unchanged from Listed.
    virtual int First() { return 1; }
    // Slot 3, unchanged from Listed.
    virtual int Second() { return 2; }
    // Slot 4, past the table, which is where an added operation is allowed.
    virtual int Added() { return 3; }
};

// Checks the helper itself before the real interfaces rely on it. An insertion must fail, an
// addition at the end must pass, and a non-virtual member must name no slot.
TEST(SlotOrder, HelperTellsAnInsertionFromAnAddition)
{
    // -1 marks a member pointer that names no vtable slot. Plain is non-virtual, so it gets -1.
    EXPECT_EQ(-1, kctest::VtableSlot(&Listed::Plain));
    // Listed passes with Plain left out of the table, since non-virtual members take no slot.
    EXPECT_TRUE(SlotsInOrder(0, {DestructorSlots(), Slot("First", &Listed::First), Slot("Second", &Listed::Second)}));
    // Fails because Second sits at slot 4 while the table expects it at 3, even though Added is
    // listed as a later operation.
    EXPECT_FALSE(SlotsInOrder(
        0, {DestructorSlots(), Slot("First", &InsertedBetween::First), Slot("Second", &InsertedBetween::Second)},
        {Slot("Added", &InsertedBetween::Added)}));
    // Passes: First and Second are at 2 and 3 as listed, and Added at slot 4 follows the table.
    EXPECT_TRUE(SlotsInOrder(0,
                             {DestructorSlots(), Slot("First", &AddedAfter::First),
                              Slot("Second", &AddedAfter::Second)},
                             {Slot("Added", &AddedAfter::Added)}));
    // An addition in front of the table moves every listed operation.
    EXPECT_FALSE(SlotsInOrder(0, {DestructorSlots(), Slot("Added", &AddedAfter::Added)}));
}

// Layouts of the transport interfaces and the ASIO classes' state bases. Each `added` list holds
// operations that must stay after their table.
TEST(SlotOrder, TransportInterfaces)
{
    using Router = IInterProcessCommunicationManager;
    using ConnState = ASIOSocketConnectionStateBase;
    using ConnectorState = ASIOSocketConnectorStateBase;
    using ListenerState = ASIOSocketListenerStateBase;
    // IInterProcessCommunicationManager's table has no destructor entry and starts at 0, so its
    // first slot belongs to ReceivedConnectionCompletion. The two ASIO classes start at 8, after
    // IConnectionCreator's eight slots.
    ExpectSlots({
        {"IConnectionUser",
         0,
         {DestructorSlots(), Slot("EventHandler", &IConnectionUser::EventHandler),
          Slot("ProcessMessageQueue", &IConnectionUser::ProcessMessageQueue)}},
        {"IInterProcessCommunicationManager",
         0,
         {Slot("ReceivedConnectionCompletion", &Router::ReceivedConnectionCompletion),
          Slot("ReceivedWriteCompletion", &Router::ReceivedWriteCompletion),
          Slot("ReceivedReadCompletion", &Router::ReceivedReadCompletion),
          Slot("ReceivedConnectionError", &Router::ReceivedConnectionError),
          Slot("ReportConnectionInUse", &Router::ReportConnectionInUse),
          Slot("ReportConnectionNotInUse", &Router::ReportConnectionNotInUse),
          Slot("RegisterEventHandler", &Router::RegisterEventHandler),
          Slot("UnRegisterEventHandler", &Router::UnRegisterEventHandler),
          Slot("SendCommMessage", &Router::SendCommMessage), Slot("Intialize", &Router::Intialize),
          Slot("StartCommunicationAndGetParams", &Router::StartCommunicationAndGetParams),
          Slot("StartCommunicationGivenParams", &Router::StartCommunicationGivenParams),
          Slot("CloseAllConnections", &Router::CloseAllConnections),
          Slot("CloseConnection", &Router::CloseConnection)},
         {Slot("SendCommMessages", &Router::SendCommMessages),
          Slot("ReceivedConnectionEnd", &Router::ReceivedConnectionEnd),
          Slot("ReceivedPeerEnd", &Router::ReceivedPeerEnd), Slot("AwaitRecords", &Router::AwaitRecords),
          Slot("ReceivedConnectionShared", &Router::ReceivedConnectionShared)}},
        {"IConnection",
         0,
         {DestructorSlots(), Slot("Start", &IConnection::Start), Slot("Stop", &IConnection::Stop),
          Slot("Write", &IConnection::Write), Slot("GetID", &IConnection::GetID),
          Slot("GetRequesterID", &IConnection::GetRequesterID),
          Slot("GetConnectionCreator", &IConnection::GetConnectionCreator)},
         {Slot("WriteRecords", &IConnection::WriteRecords), Slot("DuplicateSocket", &IConnection::DuplicateSocket),
          Slot("AwaitRecords", &IConnection::AwaitRecords), Slot("IsReading", &IConnection::IsReading)}},
        {"IConnectionManager",
         0,
         {DestructorSlots(), Slot("StopConnection", &IConnectionManager::StopConnection),
          Slot("StopAllConnections", &IConnectionManager::StopAllConnections),
          Slot("GetID", &IConnectionManager::GetID), Slot("GetTransportType", &IConnectionManager::GetTransportType),
          Slot("WriteMessage", &IConnectionManager::WriteMessage),
          Slot("DeleteAllConnections", &IConnectionManager::DeleteAllConnections)},
         {Slot("DuplicateSocket", &IConnectionManager::DuplicateSocket),
          Slot("FindConnection", &IConnectionManager::FindConnection)}},
        {"IConnectionCreator",
         0,
         {DestructorSlots(), Slot("Initialize", &IConnectionCreator::Initialize),
          Slot("GetID", &IConnectionCreator::GetID),
          Slot("DoesConnectionExist", &IConnectionCreator::DoesConnectionExist),
          Slot("GetConnectionID", &IConnectionCreator::GetConnectionID), Slot("Run", &IConnectionCreator::Run),
          Slot("Close", &IConnectionCreator::Close)}},
        {"ASIOSocketConnector",
         8,
         {Slot("InternalInitialize", &ASIOSocketConnector::InternalInitialize),
          Slot("InternalRun", &ASIOSocketConnector::InternalRun)}},
        {"ASIOSocketListener",
         8,
         {Slot("InternalInitialize", &ASIOSocketListener::InternalInitialize),
          Slot("InternalRun", &ASIOSocketListener::InternalRun),
          Slot("InternalClose", &ASIOSocketListener::InternalClose)}},
        // The state bases' destructors (where kept) come after their operations.
        {"ASIOSocketConnectionStateBase",
         0,
         {Slot("Start", &ConnState::Start), Slot("Stop", &ConnState::Stop), Slot("Write", &ConnState::Write),
          Slot("HandleReadHeader", &ConnState::HandleReadHeader),
          Slot("HandleReadBody", &ConnState::HandleReadBody), Slot("GetStateID", &ConnState::GetStateID)}},
        {"ASIOSocketConnectorStateBase",
         0,
         {Slot("Initialize", &ConnectorState::Initialize), Slot("Run", &ConnectorState::Run),
          Slot("Close", &ConnectorState::Close), Slot("GetStateID", &ConnectorState::GetStateID)}},
        {"ASIOSocketListenerStateBase",
         0,
         {Slot("Initialize", &ListenerState::Initialize), Slot("Run", &ListenerState::Run),
          Slot("Close", &ListenerState::Close), Slot("HandleAccept", &ListenerState::HandleAccept),
          Slot("GetStateID", &ListenerState::GetStateID)}},
    });
}

// The configuration manager's destructor is declared after all its operations. DestructorSlots()
// therefore closes the table instead of opening it, and Initialize(path) holds slot 0.
TEST(SlotOrder, ConfigurationManager)
{
    using Config = IKestroCOMConfigurationManager;
    // The two Initialize overloads share a name, so each Slot takes an explicit member-pointer
    // type to pick one. The table lists them in the order their slots hold.
    ExpectSlots({
        {"IKestroCOMConfigurationManager",
         0,
         {Slot<int (Config::*)(const AString&)>("Initialize(path)", &Config::Initialize),
          Slot<int (Config::*)(AString&, const AString&)>("Initialize(error, path)", &Config::Initialize),
          Slot("GetProductFullPathAndName", &Config::GetProductFullPathAndName),
          Slot("GetConfigurationFullPathAndName", &Config::GetConfigurationFullPathAndName),
          Slot("GetExeFullPathAndName", &Config::GetExeFullPathAndName),
          Slot("RegisterServer", &Config::RegisterServer), Slot("UnRegisterServer", &Config::UnRegisterServer),
          Slot("GetConfigurationBlock", &Config::GetConfigurationBlock),
          Slot("GetCommunicationBlock", &Config::GetCommunicationBlock),
          Slot("GetStubInstanceDefaultID", &Config::GetStubInstanceDefaultID),
          Slot("GetKestroCOMDaemonCommDetails", &Config::GetKestroCOMDaemonCommDetails),
          Slot("SetDefaultCommBlock", &Config::SetDefaultCommBlock),
          Slot("GetUserCredentials", &Config::GetUserCredentials),
          Slot("GetKestroApplication", &Config::GetKestroApplication),
          Slot("WriteBlockToConfigFile", &Config::WriteBlockToConfigFile),
          Slot("ReadBlockFromConfigFile", &Config::ReadBlockFromConfigFile),
          Slot("SetProductDefaultsIntoConfigurationManager", &Config::SetProductDefaultsIntoConfigurationManager),
          Slot("GetIPAddressVecOfLocalMachine", &Config::GetIPAddressVecOfLocalMachine),
          Slot("SetSingleThreadNotifyWindow", &Config::SetSingleThreadNotifyWindow),
          Slot("GetSingleThreadNotifyWindow", &Config::GetSingleThreadNotifyWindow),
          Slot("GetIPAddressesForConnectionToDesktop", &Config::GetIPAddressesForConnectionToDesktop),
          Slot("GetPreferredIPAddress", &Config::GetPreferredIPAddress),
          Slot("GetPreferredSubnetAddress", &Config::GetPreferredSubnetAddress),
          Slot("GetRadariROPreferredSubnetAddress", &Config::GetRadariROPreferredSubnetAddress),
          Slot("GetPreferredIPAddressOrSubnet", &Config::GetPreferredIPAddressOrSubnet),
          Slot("GetSubnetsOfLocalMachine", &Config::GetSubnetsOfLocalMachine),
          Slot("GetIPAddressesForConnectionToDesktop2", &Config::GetIPAddressesForConnectionToDesktop2),
          Slot("UseLoopbackAddressForConnectionToDesktop", &Config::UseLoopbackAddressForConnectionToDesktop),
          DestructorSlots()}},
    });
}

// Object interfaces continue a chain of bases. The starting slot of each table is the sum of the
// tables before it, worked out in the constants below.
TEST(SlotOrder, RuntimeInterfaces)
{
    using Helper = IKestroCOMHelper;
    using HelperState = KestroCOMHelperStateBase;
    using Model = KestroCOMThreadModel;
    using Proxy = IKestroCOMProxy;
    using Stub = IKestroCOMStub;
    using Factory = IKestroCOMProxyStubFactory;
    using Item = IBinaryDataItem;
    using CreateOnOneMachine =
        int (Helper::*)(IKestroCOMUnknown**, KestroAuthInfo const&, int, AString const&, AString const&,
                        AString const&, AString const&, AString const&, int, AString const&);
    using CreateOnAList = int (Helper::*)(IKestroCOMUnknown**, KestroAuthInfo const&, int, AString const&,
                                          AString const&, std::vector<AString> const&, AString const&,
                                          AString const&, AString const&, int, AString const&);
    using SendText = int (Proxy::*)(unsigned, AString const&, int, unsigned);
    using SendItems = int (Proxy::*)(unsigned, AString const&, BinaryDataItemBlock const&, int, unsigned);
    using GetText = int (Proxy::*)(unsigned, AString&, AString const&, int);
    using GetItems =
        int (Proxy::*)(unsigned, AString&, BinaryDataItemBlock&, AString const&, BinaryDataItemBlock const&, int);
    using CallText = int (Stub::*)(unsigned, AString&, AString const&);
    using CallItems =
        int (Stub::*)(unsigned, AString&, BinaryDataItemBlock&, AString const&, BinaryDataItemBlock const&);
    // Every object interface starts with the query root's destructor and
    // GetInterface; IKestroCOMUnknown's seven operations follow.
    constexpr long kQueryRoot = 3;
    // 3 for the query root plus IKestroCOMUnknown's seven listed operations gives 10.
    // IKestroCOMProxy, IKestroCOMStub and IKestroCOMProxyStubFactory all start there.
    constexpr long kUnknown = kQueryRoot + 7;
    // 10 plus the seventeen entries of the IKestroCOMProxy table, counting both SendData and both
    // GetData overloads, gives 27. KestroCOMProxyBase's operations start at 27.
    constexpr long kProxy = kUnknown + 17;
    // 10 plus IKestroCOMStub's seven entries, counting both MarshallProxyCall overloads, gives 17.
    // KestroCOMStubBase's operations start at 17.
    constexpr long kStub = kUnknown + 7;
    // Overloaded names (CoCreateInstance, SendData, GetData, MarshallProxyCall) are each listed
    // twice with their own pointer types. The machine-list CoCreateInstance sits at the end of the
    // helper's table, after ApplicationOrphaned. KestroCOMHelperStateBase, unlike IBinaryDataItem,
    // has its destructor after its last operation; IBinaryDataItem's destructor follows Read.
    ExpectSlots({
        {"IKestroCOMHelper",
         0,
         {Slot("CoInitialize", &Helper::CoInitialize), Slot("CoFinalize", &Helper::CoFinalize),
          Slot<CreateOnOneMachine>("CoCreateInstance(machine)", &Helper::CoCreateInstance),
          Slot("CoCreateStubInstance", &Helper::CoCreateStubInstance),
          Slot("CoConnectToInstance", &Helper::CoConnectToInstance), Slot("CreateObject", &Helper::CreateObject),
          Slot("ReleaseInstance", &Helper::ReleaseInstance), Slot("ReleaseStubInstance", &Helper::ReleaseStubInstance),
          Slot("IsThreadInUse", &Helper::IsThreadInUse), Slot("SetThreadInUseByStub", &Helper::SetThreadInUseByStub),
          Slot("SetThreadNotInUseByStub", &Helper::SetThreadNotInUseByStub),
          Slot("GetCommunicationManager", &Helper::GetCommunicationManager),
          Slot("MarshallInterfaceToBlock", &Helper::MarshallInterfaceToBlock),
          Slot("UnMarshallBlockToInterface", &Helper::UnMarshallBlockToInterface),
          Slot("WaitForCOMExit", &Helper::WaitForCOMExit), Slot("WaitforCOMReturn", &Helper::WaitforCOMReturn),
          Slot("ApplicationOrphaned", &Helper::ApplicationOrphaned),
          Slot<CreateOnAList>("CoCreateInstance(machines)", &Helper::CoCreateInstance)}},
        {"KestroCOMHelperStateBase",
         0,
         {Slot("CoInitialize", &HelperState::CoInitialize), Slot("CoFinalize", &HelperState::CoFinalize),
          Slot("CoCreateInstance", &HelperState::CoCreateInstance),
          Slot("CoCreateStubInstance", &HelperState::CoCreateStubInstance),
          Slot("CoConnectToInstance", &HelperState::CoConnectToInstance),
          Slot("CreateObject", &HelperState::CreateObject), Slot("ReleaseInstance", &HelperState::ReleaseInstance),
          Slot("ReleaseStubInstance", &HelperState::ReleaseStubInstance),
          Slot("MarshallInterfaceToBlock", &HelperState::MarshallInterfaceToBlock),
          Slot("UnMarshallBlockToInterface", &HelperState::UnMarshallBlockToInterface),
          Slot("WaitForCOMExit", &HelperState::WaitForCOMExit),
          Slot("WaitforCOMReturn", &HelperState::WaitforCOMReturn),
          Slot("ApplicationOrphaned", &HelperState::ApplicationOrphaned),
          Slot("GetStateID", &HelperState::GetStateID), DestructorSlots()}},
        {"KestroCOMThreadModel",
         0,
         {DestructorSlots(), Slot("EventHandler", &Model::EventHandler),
          Slot("ProcessMessageQueue", &Model::ProcessMessageQueue), Slot("SetOwnerStub", &Model::SetOwnerStub),
          Slot("ReadEventHandler", &Model::ReadEventHandler),
          Slot("SendDeadlockEndMessage", &Model::SendDeadlockEndMessage),
          Slot("ProcessSingleMessage", &Model::ProcessSingleMessage)}},
        {"IInterfaceQueriable",
         0,
         {DestructorSlots(), Slot("GetInterface", &IInterfaceQueriable::GetInterface)}},
        {"IKestroCOMUnknown",
         kQueryRoot,
         {Slot("FinalConstruct", &IKestroCOMUnknown::FinalConstruct), Slot("AddRef", &IKestroCOMUnknown::AddRef),
          Slot("Release", &IKestroCOMUnknown::Release), Slot("GetInstanceID", &IKestroCOMUnknown::GetInstanceID),
          Slot("GetInterfaceID", &IKestroCOMUnknown::GetInterfaceID),
          Slot("GetFactoryInterfaceID", &IKestroCOMUnknown::GetFactoryInterfaceID),
          Slot("FinalRelease", &IKestroCOMUnknown::FinalRelease)}},
        {"IKestroCOMProxy",
         kUnknown,
         {Slot("Initialize", &Proxy::Initialize), Slot<SendText>("SendData(text)", &Proxy::SendData),
          Slot<GetText>("GetData(text)", &Proxy::GetData),
          Slot("ProcessReplyFromStub", &Proxy::ProcessReplyFromStub), Slot("GetProxyParams", &Proxy::GetProxyParams),
          Slot("GetProxyParamsToMarshall", &Proxy::GetProxyParamsToMarshall),
          Slot("SetStubParams", &Proxy::SetStubParams), Slot("SetCommParamsBlock", &Proxy::SetCommParamsBlock),
          Slot("SetFactoryInterfaceID", &Proxy::SetFactoryInterfaceID),
          Slot("IsUserControlled", &Proxy::IsUserControlled),
          Slot("WaitForProxyCallbackEvent", &Proxy::WaitForProxyCallbackEvent),
          Slot("SetProxyCallbackEvent", &Proxy::SetProxyCallbackEvent),
          Slot("ResetProxyCallbackEvent", &Proxy::ResetProxyCallbackEvent),
          Slot("CloseProxyCallbackEvent", &Proxy::CloseProxyCallbackEvent),
          Slot("SetIsFrameworkInterface", &Proxy::SetIsFrameworkInterface),
          Slot<SendItems>("SendData(items)", &Proxy::SendData), Slot<GetItems>("GetData(items)", &Proxy::GetData)}},
        {"KestroCOMProxyBase",
         kProxy,
         {Slot("EventHandler", &KestroCOMProxyBase::EventHandler),
          Slot("GetBinaryData", &KestroCOMProxyBase::GetBinaryData),
          Slot("SendBinaryData", &KestroCOMProxyBase::SendBinaryData)}},
        {"IKestroCOMStub",
         kUnknown,
         {Slot("Initialize", &Stub::Initialize), Slot<CallText>("MarshallProxyCall(text)", &Stub::MarshallProxyCall),
          Slot("GetStubParams", &Stub::GetStubParams), Slot("SetProxyParams", &Stub::SetProxyParams),
          Slot("GetCommParamsToMarshall", &Stub::GetCommParamsToMarshall),
          Slot("SetFactoryInterfaceID", &Stub::SetFactoryInterfaceID),
          Slot<CallItems>("MarshallProxyCall(items)", &Stub::MarshallProxyCall)}},
        {"KestroCOMStubBase",
         kStub,
         {Slot("EventHandler", &KestroCOMStubBase::EventHandler),
          Slot("MarshallParamsToInterface", &KestroCOMStubBase::MarshallParamsToInterface),
          Slot("GetThreadModelEventHandler", &KestroCOMStubBase::GetThreadModelEventHandler)}},
        {"IKestroCOMProxyStubFactory",
         kUnknown,
         {Slot("CreateProxy", &Factory::CreateProxy), Slot("CreateStub", &Factory::CreateStub),
          Slot("ReleaseProxy", &Factory::ReleaseProxy), Slot("ReleaseStub", &Factory::ReleaseStub)}},
        {"IBinaryDataItem",
         0,
         {Slot("GetItemSize", &Item::GetItemSize), Slot("Write", &Item::Write), Slot("Read", &Item::Read),
          DestructorSlots(), Slot("Clone", &Item::Clone), Slot("IsEmpty", &Item::IsEmpty),
          Slot("Assign", &Item::Assign), Slot("GetItemType", &Item::GetItemType), Slot("Clear", &Item::Clear)}},
    });
}

}  // namespace

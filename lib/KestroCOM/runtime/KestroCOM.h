#pragma once
// The runtime's exported functions: start and stop, object creation,
// connection and release, marshalling, reply waits. Each returns -1 when the
// runtime singleton cannot be had.
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "IKestroCOMUnknown.h"
#include "IKestroProcessLauncher.h"
#include "KestroCOMExport.h"
#include "KestroCOMGlobals.h"

namespace KestroCOM {
// Starts the runtime in client mode (the process listens); 0 or -30 = started.
KESTROCOM_API int CoInitialize();
// Shuts the runtime down and destroys the singleton: 0 after a started
// runtime, 1 when it was not started.
KESTROCOM_API int CoFinalize();
KESTROCOM_API int CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                                   AString const& factoryName, AString const& machine, AString const& exeName,
                                   AString const& version, AString const& userArgs, int launchMode,
                                   AString const& exeDir);
KESTROCOM_API int CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                                   AString const& factoryName, AString const& machine,
                                   std::vector<AString> const& machines, AString const& exeName,
                                   AString const& version, AString const& userArgs, int launchMode,
                                   AString const& exeDir);
KESTROCOM_API int CreateObject(IKestroCOMUnknown** object, int interfaceID, AString const& factoryName, int n);
KESTROCOM_API int ReleaseInstance(IKestroCOMUnknown* proxy);
KESTROCOM_API int ReleaseStubInstance(IKestroCOMUnknown* stub, bool deleteObject);
KESTROCOM_API int MarshallInterfaceToBlock(io::CBlock& block, const IKestroCOMUnknown* object);
KESTROCOM_API int UnMarshallBlockToInterface(IKestroCOMUnknown** out, io::CBlock const& block);
KESTROCOM_API int WaitforCOMReturn(IKestroCOMProxy* proxy, int timeoutMs);
KESTROCOM_API bool IsIpv4LoopbackAddress(AString const& address);
// The window thread's entry for a message posted by a single-thread model:
// `threadModel` is the KestroCOMThreadModel, `message` the StubMessage.
KESTROCOM_API int SingleThreadModelCallback(unsigned long threadModel, unsigned long message);
}

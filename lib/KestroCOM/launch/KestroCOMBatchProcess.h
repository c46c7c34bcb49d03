#pragma once
// Starts one child process, as the current user or, inside the launch daemon
// (running as root), as another local user after a logon.
//
// Launch-as type 1 (kLaunchAsUserWithPassword): the password argument is two
// characters of code 1 followed by the cipher text of a block encoded with
// the launch-password key KestroCOM::key_1_1; the clear block holds the
// password as the text "data". It is checked with crypt against the password
// entry, then against the shadow entry, and the child runs with the user's
// uid, primary gid and supplementary groups (from the password entry and the
// group database), never with root's groups.
//
// Launch-as type 2 (kLaunchAsCurrentUser): the child runs as the user who
// asks. A process that is not root simply starts it as itself. A root process
// cannot trust a user name that arrives over the network, so it starts the
// child as the named user only when the caller hands in `verifiedPeerUid`, a
// uid it established itself (for example SO_PEERCRED of a unix-domain or
// loopback connection whose peer process it could check), and the named user
// has exactly that uid. This holds for root and for the process's own user
// too (the child then keeps our identity).
// Any other type 2 request is refused with -17 and a service-log line: a
// client that wants to run as someone else logs on with type 1.
//
// Every logon outcome and every refusal of a type 2 request by root writes one
// time-stamped line to the service log (WindowsServiceUtils::LogMessage).
// Neither the password nor the decoded block is ever logged.
//
// Results: 0 child started (pid set); -17 launch refused or the child could
// not be created; -19 logon refused (not root, unknown user, authentication
// failure; pid -1); -20 libcrypt cannot be loaded (type 1; pid -1); 1
// unusable password argument or unknown launch-as type.
#include <vector>

#include "cxcore/AString.h"
#include "KestroCOMExport.h"

class KESTROCOM_API KestroCOMBatchProcess {
public:
    // No verified peer: a root process starts no type 2 child.
    static constexpr int kNoVerifiedPeer = -1;
    // A launch refused or its child not created; a logon refused.
    static constexpr int kErrLaunchRefused = -17;
    static constexpr int kErrLogonRefused = -19;
    // A type 1 logon with no usable libcrypt.so.1 (it is opened on first use).
    static constexpr int kErrCryptUnavailable = -20;

    // What a caller may add to a launch: variables for the child only
    // ("NAME=value" sets, "NAME" removes; this process's environment is
    // never touched) and, back, the system's error code of the child's
    // creation (0 when it started or was never tried).
    struct ChildExtras {
        std::vector<AString> envAdd;
        int createError = 0;
    };

    // `args[1]`, when there are more than 2 arguments, is the packed
    // framework block (maybe in double quotes); only its CommDetails
    // "IPAddress" is read, to name the requesting machine in log lines.
    // `workDir`, the three descriptors (-1 inherit), `niceIncrement` and
    // `newProcessGroup` go to the core library's process creation. The child
    // gets descriptors 0 to 2 only.
    static int CreateBatchProcess(int launchAsType, AString const& exePath, AString const* args, int argCount,
                                  int& pid, AString const& userName, AString const& unusedDomain,
                                  AString const& password, bool unusedFlag, AString const& workDir,
                                  int stdinFd, int stdoutFd, int stderrFd, int niceIncrement,
                                  bool newProcessGroup, int verifiedPeerUid = kNoVerifiedPeer,
                                  ChildExtras* extras = nullptr);

    // "[" + local time as strftime "%c" + "] "; "[] " when formatting fails.
    static AString GetTimeStamp();

    // The launch password form the batch process accepts: "\x01\x01" + the
    // "CypherText" of {"data": clearPassword} encoded with `key`. False when
    // encoding fails (no valid key). For launchers and tests.
    static bool MakeLaunchPassword(AString const& key, AString const& clearPassword, AString& out);
};

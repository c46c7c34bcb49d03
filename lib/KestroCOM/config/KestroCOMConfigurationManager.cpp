#include "KestroCOMConfigurationManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "cxcore/Application.h"
#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "cxcore/Token.h"
#include "ConfigFileLock.h"
#include "KestroCOMAddressInternal.h"


namespace {

const char* const kDefaultCommDetails = "Default:CommDetails";
const char* const kCommDetails = "CommDetails";
const char* const kDaemonCommDetails = "Daemon CommDetails";
const char* const kInstanceIDDefaults = "InstanceIDDefaults";
const char* const kManagedServers = "Managed COM Servers";

std::mutex g_hookLock;
KestroCOMConfigurationManager::WriteHook g_writeHook;

// A block of that name holding at least one item.
const io::CBlock* FindNonEmpty(const io::CBlock& container, const AString& name)
{
    const io::CBlock* b = container.FindBlock(name);
    return (b && !b->IsEmpty()) ? b : nullptr;
}

// Texts of a "CommDetails" block; a number written without quotes counts too.
void ReadText(const io::CBlock& block, const char* key, AString& out)
{
    const io::CValue* v = block.FindValue(key);
    if (!v)
        return;
    if (!v->GetText(out) && v->IsNumber())
        out = v->ToString();
}

void ReplaceBlock(io::CBlock& container, const io::CBlock& block)
{
    container.EraseAll(block.Name());
    container.AddBlock(block);
}

// Writes the whole text from the file's start.
bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Room for `size` bytes from the start of a file of `oldSize` bytes,
// without changing one of them. A reservation that fails part-way may
// have grown the file: it is cut back to its old length.
bool Reserve(int fd, off_t oldSize, size_t size)
{
    if (size == 0)
        return true;
    int rc;
    do
        rc = posix_fallocate(fd, 0, off_t(size));
    while (rc == EINTR);
    if (rc != 0) {
        struct stat now;
        if (fstat(fd, &now) == 0 && now.st_size != oldSize)
            (void)ftruncate(fd, oldSize);
    }
    errno = rc;
    return rc == 0;
}

AString JoinList(const std::vector<AString>& list)
{
    AString s;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i)
            s += ",";
        s += list[i];
    }
    return s;
}

struct ResolvedPreferences {
    AString ip, subnet, productSubnet;
};

} // namespace

KestroCOMConfigurationManager::KestroCOMConfigurationManager(IKestroApplication* application)
    : m_Application(application)
{
}

KestroCOMConfigurationManager::~KestroCOMConfigurationManager() = default;

void KestroCOMConfigurationManager::SetConfigFileWriteHook(WriteHook hook)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_writeHook = std::move(hook);
}

int KestroCOMConfigurationManager::Initialize(const AString& path)
{
    AString error;
    return Initialize(error, path);
}

int KestroCOMConfigurationManager::Initialize(AString& error, const AString& path)
{
    m_ProductFullPathAndName = path;
    LongFileName file(path);
    m_ProductDirectory = file.DirPath();
    m_ProductName = file.NameWOExt();

    if (m_ProductDefaults.IsEmpty())
        SetProductDefaultsIntoConfigurationManager(io::CBlock());

    KestroCOM::LocalAddress::GetLocalMachineSubnets(m_LocalSubnets);

    ReadWholeFile(m_Configuration);

    int transportType = 1;
    AString address, port, mask("255.255.255.0");

    if (const io::CBlock* defaults = m_ProductDefaults.FindBlock(kDefaultCommDetails)) {
        if (const io::CBlock* cd = defaults->FindBlock(kCommDetails)) {
            cd->Get("TransportType", transportType);
            if (transportType == 1) {
                ReadText(*cd, "IPAddress", address);
                ReadText(*cd, "ListenPort", port);
                ReadText(*cd, "SubnetBroadcastMask", mask);
                m_ProductDefaults.EraseAll(kDefaultCommDetails);
            }
        }
    }

    io::CBlock fileDefault(kDefaultCommDetails);
    if (const io::CBlock* fromFile = m_Configuration.FindBlock(kDefaultCommDetails)) {
        fileDefault = *fromFile;
        if (const io::CBlock* cd = fileDefault.FindBlock(kCommDetails)) {
            cd->Get("TransportType", transportType);
            if (transportType == 1) {
                ReadText(*cd, "IPAddress", address);
                ReadText(*cd, "ListenPort", port);
                ReadText(*cd, "SubnetBroadcastMask", mask);
                fileDefault.EraseAll(kCommDetails);
            }
        }
    }

    std::vector<AString> addresses;
    if (transportType == 1) {
        int rc = GetIPAddressesForConnectionToDesktop(addresses, error);
        if (rc != 0)
            return rc;
        if (addresses.empty())
            VadUvazo(1, "*Warning: KestroCOMConfigurationManager Initialize error: No IP addresses for local host.\n");
    }

    if (addresses.size() == 1 && KstrIsIpv4LoopbackAddress(addresses[0])) {
        VadUvazo(1, "KestroCOMConfigurationManager::Initialize(): listening on loopback IP address only.\n");
        address = addresses[0];
        addresses.clear();
    } else {
        VadUvazo(1, "KestroCOMConfigurationManager::Initialize(): listening on all IP addresses.\n");
        if (address.empty()) {
            if (addresses.empty()) {
                KES_ASSERT_IMPL("!ipvec.empty()");
            } else {
                address = addresses.front();
                addresses.erase(addresses.begin());
            }
        } else {
            for (auto it = addresses.begin(); it != addresses.end(); ++it)
                if (it->CompareNoCase(address) == 0) {
                    addresses.erase(it);
                    break;
                }
        }
    }

    VadUvazo(1, "*Info: IP address in config mgr is \"%s\".\n", address.c_str());
    m_Configuration.EraseAll(kDefaultCommDetails);

    io::CBlock cd(kCommDetails);
    cd.AddInt("TransportType", transportType);
    cd.AddText("IPAddress", address);
    cd.AddText("ListenPort", port);
    if (!addresses.empty())
        cd.AddTextVec("IPAddressVector", addresses);
    cd.AddText("SubnetBroadcastMask", mask);
    // Look-ups find the first block of a name: the new one must be the only one.
    fileDefault.EraseAll(kCommDetails);
    fileDefault.AddBlock(cd);
    m_Configuration.AddBlock(fileDefault);
    return 0;
}

int KestroCOMConfigurationManager::GetProductFullPathAndName(AString& path) const
{
    path = m_ProductFullPathAndName;
    return 0;
}

int KestroCOMConfigurationManager::GetConfigurationFullPathAndName(AString& path) const
{
    path = m_ProductDirectory + m_ProductName + ".cfg";
    return 0;
}

namespace {

using KestroCOM::ConfigFileLock;

// Whether a reader holding `lock` goes on to read. Not a FIFO or device:
// opening one to read can wait for ever. A reader that waited its bound
// reads anyway: a stale or torn read is logged, a hung engine start would
// not be.
bool MayRead(const ConfigFileLock& lock, const AString& path)
{
    switch (lock.GetState()) {
    case ConfigFileLock::State::kNotRegular:
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager: \"%s\" is not a regular file; not read.\n",
                 path.c_str());
        return false;
    case ConfigFileLock::State::kTimedOut:
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager: configuration file \"%s\" stayed locked for %d s; read without the lock.\n",
                 path.c_str(), int(ConfigFileLock::kWait.count() / 1000));
        return true;
    default:
        return true;
    }
}

} // namespace

int KestroCOMConfigurationManager::PopulateConfigBlockFromFile(io::CBlock& block) const
{
    AString path;
    GetConfigurationFullPathAndName(path);
    // Nested in ReadWholeFile this is a no-op; called on its own it keeps an
    // in-place write from being met half done.
    ConfigFileLock lock(path, ConfigFileLock::Mode::kRead);
    if (!MayRead(lock, path))
        return 0;
    io::CToken_istream in(path, 1);
    if (!in.is_open()) {
        VadUvazo(2, "*Info: KestroCOMConfigurationManager: no configuration file \"%s\".\n", path.c_str());
        return 0;
    }
    io::CBlock all(block.Name());
    AString error;
    if (!in.ReadBlocks(all, &error)) {
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager: configuration file \"%s\" is not readable: %s\n",
                 path.c_str(), error.c_str());
        in.Close();
        return 0;
    }
    in.Close();
    block = all;
    return 0;
}

void KestroCOMConfigurationManager::ReadWholeFile(io::CBlock& block) const
{
    // Held around the virtual read, so a product's own reading is covered
    // too, and is not asked to read a FIFO either.
    AString path;
    GetConfigurationFullPathAndName(path);
    ConfigFileLock lock(path, ConfigFileLock::Mode::kRead);
    if (MayRead(lock, path))
        PopulateConfigBlockFromFile(block);
}

bool KestroCOMConfigurationManager::ReadConfigFile(io::CBlock& container) const
{
    container.Clear();
    ReadWholeFile(container);
    return !container.IsEmpty();
}

int KestroCOMConfigurationManager::UpdateConfigFile(const std::function<void(io::CBlock&)>& change)
{
    AString path;
    GetConfigurationFullPathAndName(path);
    // Held from the read to the write, so a second writer reads what the
    // first wrote and a reader never meets a write half done.
    ConfigFileLock lock(path, ConfigFileLock::Mode::kWrite);
    const char* const where = path.c_str();
    AString refused;  // why the file is not written: one line, one exit
    switch (lock.GetState()) {
    case ConfigFileLock::State::kNoFile:
        // Never created here; and one put there since would be written unlocked.
        VadUvazo(2, "*Info: KestroCOMConfigurationManager: no configuration file \"%s\".\n", where);
        return KestroCOM::kErrConfigMissing;
    case ConfigFileLock::State::kNotRegular:
        refused = AString::Formatted("\"%s\" is not a regular file", where);
        break;
    case ConfigFileLock::State::kTimedOut:
        refused = AString::Formatted("configuration file \"%s\" stayed locked for %d s", where,
                                     int(ConfigFileLock::kWait.count() / 1000));
        break;
    case ConfigFileLock::State::kReadInProgress:
        refused = AString::Formatted("configuration file \"%s\" is being read by this thread", where);
        break;
    case ConfigFileLock::State::kWriteInProgress:
        refused = AString::Formatted("configuration file \"%s\" is being written by this thread", where);
        break;
    case ConfigFileLock::State::kFailed:
        refused = AString::Formatted("configuration file \"%s\" cannot be locked: %s", where,
                                     core::GetSystemErrorString(lock.Error()).c_str());
        break;
    case ConfigFileLock::State::kUnsupported:
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager: \"%s\" cannot be locked; written without a lock.\n", where);
        break;
    default:
        break;
    }
    if (!refused.empty()) {
        VadUvazo(1, "*Error: KestroCOMConfigurationManager: %s; not written.\n", refused.c_str());
        return KestroCOM::kErrConfigMissing;
    }
    io::CBlock file;
    if (!ReadConfigFile(file))
        return KestroCOM::kErrConfigMissing;
    change(file);
    return WriteConfigFile(file) ? 0 : KestroCOM::kErrConfigMissing;
}

bool KestroCOMConfigurationManager::WriteConfigFile(const io::CBlock& container) const
{
    AString path;
    GetConfigurationFullPathAndName(path);
    std::string bytes = io::CBlock::WriteTextSequence(container).Serialize(i18n::kByteText);

    // A crash or a full disk mid-write must not cost the old file: write a
    // fresh file beside it, sync it, then rename it over the old one.
    AString directory = m_ProductDirectory.empty() ? AString("./") : m_ProductDirectory;
    // A link (say, to a site file several installs share) is written
    // through: its target gets the text and the link stays a link.
    struct stat entry;
    if (lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            path = real;
            free(real);
            directory = LongFileName(path).DirPath();
        }
    }
    struct stat old;
    const bool exists = stat(path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        VadUvazo(1, "*Error: KestroCOMConfigurationManager: \"%s\" is not a regular file; not written.\n",
                 path.c_str());
        return false;
    }
    AString tmp;
    const bool fresh = KstrGetTempFileName(tmp, directory, "." + m_ProductName + ".cfg.", "tmp");
    int fd = fresh ? open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
    // The old file's owner and group, where we may give them.
    const bool ownerKept = fd >= 0 && (!exists || fchown(fd, old.st_uid, old.st_gid) == 0);
    // A writer who may write the file but not its folder, or may not give
    // the fresh file the old one's owner (a member of its group), writes it
    // in place as a plain write does: that keeps its owner, group and mode.
    // It opens it without blocking and takes only a regular file: a FIFO
    // put there since must neither hold the writer nor take the text. It
    // opens it to read as well where it may: where the file system cannot
    // reserve room, the C library does so by reading a byte per block.
    int target = -1;
    if (exists && !ownerKept) {
        target = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (target < 0 && errno == EACCES)
            target = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    struct stat opened;
    if (target >= 0 && (fstat(target, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        close(target);
        if (fresh) {
            if (fd >= 0)
                close(fd);
            unlink(tmp.c_str());
        }
        VadUvazo(1, "*Error: KestroCOMConfigurationManager: \"%s\" is not a regular file; not written.\n",
                 path.c_str());
        return false;
    }
    const bool inPlace = target >= 0;
    if (inPlace && fresh) {
        if (fd >= 0)
            close(fd);
        unlink(tmp.c_str());
    }
    if (!inPlace && !fresh) {
        VadUvazo(1, "*Error: KestroCOMConfigurationManager: cannot create a temporary file in \"%s\".\n",
                 directory.c_str());
        return false;
    }
    bool ok;
    if (inPlace) {
        // Nothing of the old text changes until the new one has its room
        // (a full disk, the owner's quota, the file-size limit): then it is
        // written over the old from the start, cut to its length and synced.
        ok = Reserve(target, opened.st_size, bytes.size()) && WriteAll(target, bytes) &&
             ftruncate(target, off_t(bytes.size())) == 0 && fsync(target) == 0;
        const int err = errno;
        const bool closed = close(target) == 0;
        if (!ok)
            errno = err;  // the first failure is the one to report
        ok = closed && ok;
    } else {
        ok = fd >= 0;
        if (ok) {
            if (exists) {
                if (!ownerKept)
                    VadUvazo(4, "*Info: KestroCOMConfigurationManager: \"%s\" now belongs to its writer.\n",
                             path.c_str());
                fchmod(fd, old.st_mode & 07777);
            }
            ok = WriteAll(fd, bytes) && fsync(fd) == 0;
            ok = (close(fd) == 0) && ok;
        }
        if (ok) {
            WriteHook hook;
            {
                std::lock_guard<std::mutex> guard(g_hookLock);
                hook = g_writeHook;
            }
            if (hook)
                hook(tmp);
            ok = rename(tmp.c_str(), path.c_str()) == 0;
        }
    }
    if (!ok) {
        int err = errno;
        VadUvazo(1, "*Error: KestroCOMConfigurationManager: cannot write configuration file \"%s\": %s\n",
                 path.c_str(), core::GetSystemErrorString(err).c_str());
        if (!inPlace)
            unlink(tmp.c_str());
        return false;
    }
    if (inPlace)
        return true;  // no rename to make durable
    // Make the rename itself durable.
    int dfd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

int KestroCOMConfigurationManager::GetConfigurationBlock(io::CBlock& block, bool fromFile) const
{
    const io::CBlock* found = nullptr;
    io::CBlock file;
    if (fromFile) {
        ReadConfigFile(file);
        found = FindNonEmpty(file, block.Name());
    } else {
        found = FindNonEmpty(m_Configuration, block.Name());
    }
    if (!found)
        found = FindNonEmpty(m_ProductDefaults, block.Name());
    if (!found)
        return KestroCOM::kErrConfigMissing;
    block = *found;
    return 0;
}

int KestroCOMConfigurationManager::GetCommunicationBlock(io::CBlock& block, const AString&) const
{
    io::CBlock defaults(kDefaultCommDetails);
    if (GetConfigurationBlock(defaults, false) != 0) {
        KES_ASSERT_IMPL("0");
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager: Error getting communication block\n");
        return 0;
    }
    defaults >> block;
    VadUvazo(1, "*Info: KestroCOMConfigurationManager: Success getting communication block\n");
    return 0;
}

int KestroCOMConfigurationManager::GetStubInstanceDefaultID(int& id, int interfaceID, const AString& factoryID) const
{
    io::CBlock ids(kInstanceIDDefaults);
    if (GetConfigurationBlock(ids, false) != 0)
        return KestroCOM::kErrConfigMissing;
    AString key = AString::Formatted("%s:%d", factoryID.c_str(), interfaceID);
    ids.Get(key, id);
    return id == id::invalidID ? 1 : 0;
}

int KestroCOMConfigurationManager::GetKestroCOMDaemonCommDetails(io::CBlock& block) const
{
    return GetConfigurationBlock(block, false);
}

int KestroCOMConfigurationManager::SetDefaultCommBlock(const io::CBlock& block)
{
    io::CBlock d(kDefaultCommDetails);
    if (const io::CBlock* cfg = FindNonEmpty(m_Configuration, kDefaultCommDetails))
        d = *cfg;
    else if (const io::CBlock* def = m_ProductDefaults.FindBlock(kDefaultCommDetails))
        d = *def;

    io::CBlock published = block;
    if (const io::CBlock* old = d.FindBlock(kCommDetails)) {
        if (!published.FindValue("IPAddressVector")) {
            if (const io::CValue* vec = old->FindValue("IPAddressVector"))
                published.AddValue("IPAddressVector", *vec);
        }
        d.EraseAll(kCommDetails);
    }
    m_Configuration.EraseAll(kDefaultCommDetails);
    d.AddBlock(published);
    ReplaceBlock(m_ProductDefaults, d);
    return 0;
}

int KestroCOMConfigurationManager::GetUserCredentials(int& launchAsType, AString& user, AString& password,
                                                      AString& extra) const
{
    if (!m_Application)
        return 0;
    LaunchAsUserType type = static_cast<LaunchAsUserType>(launchAsType);
    m_Application->GetLaunchingUserCredentials(type, user, password, extra);
    launchAsType = int(type);
    return 0;
}

IKestroApplication* KestroCOMConfigurationManager::GetKestroApplication() const
{
    return m_Application;
}

int KestroCOMConfigurationManager::ReadBlockFromConfigFile(io::CBlock& block) const
{
    io::CBlock file;
    if (!ReadConfigFile(file))
        return KestroCOM::kErrConfigMissing;
    const io::CBlock* found = file.FindBlock(block.Name());
    if (!found)
        return KestroCOM::kErrConfigMissing;
    block = *found;
    return 0;
}

int KestroCOMConfigurationManager::WriteBlockToConfigFile(const io::CBlock& block)
{
    return UpdateConfigFile([&](io::CBlock& file) { ReplaceBlock(file, block); });
}

int KestroCOMConfigurationManager::GetExeFullPathAndName(AString& path, const AString& exeName,
                                                         const AString& version) const
{
    io::CBlock file;
    if (!ReadConfigFile(file))
        return KestroCOM::kErrConfigMissing;
    const io::CBlock* servers = file.FindBlock(kManagedServers);
    if (!servers)
        return KestroCOM::kErrConfigMissing;
    path.clear();
    servers->Get(exeName + ":" + version, path);
    return path.empty() ? -3 : 0;
}

int KestroCOMConfigurationManager::RegisterServer(const AString& exeName, const AString& version,
                                                  const AString& path)
{
    // Never creates a configuration file: only an existing one is updated.
    return UpdateConfigFile([&](io::CBlock& file) {
        io::CBlock servers(kManagedServers);
        if (const io::CBlock* old = file.FindBlock(kManagedServers))
            servers = *old;
        AString key = exeName + ":" + version;
        servers.EraseAll(key);
        if (!path.empty())
            servers.AddText(key, path);
        file.SetBlock(servers);
    });
}

int KestroCOMConfigurationManager::UnRegisterServer(const AString& exeName, const AString& version)
{
    return RegisterServer(exeName, version, AString());
}

int KestroCOMConfigurationManager::SetProductDefaultsIntoConfigurationManager(const io::CBlock& block)
{
    m_ProductDefaults = block;
    return 0;
}

int KestroCOMConfigurationManager::SetSingleThreadNotifyWindow(void* window)
{
    m_SingleThreadNotifyWindow = window;
    return 0;
}

int KestroCOMConfigurationManager::GetSingleThreadNotifyWindow(void*& window) const
{
    window = m_SingleThreadNotifyWindow;
    return 0;
}

// ---- local addresses

int KestroCOMConfigurationManager::GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString& error,
                                                                 bool loopbackFirst) const
{
    return KestroCOM::LocalAddress::GetIPAddressVecOfLocalMachine(list, error, loopbackFirst);
}

int KestroCOMConfigurationManager::GetIPAddressesForConnectionToDesktop(std::vector<AString>& list,
                                                                        AString& error) const
{
    VadUvazo(2, "Calling KestroCOMConfigurationManager::GetIPAddressesForConnectionToDesktop().\n");
    list.clear();
    std::vector<AString> local;
    int rc = GetIPAddressVecOfLocalMachine(local, error, false);
    if (rc == 0) {
        AString ip, subnet, productSubnet;
        GetPreferredIPAddressOrSubnet(ip, subnet, productSubnet);
        KestroCOM::LocalAddress::SelectForConnectionToDesktop(local, ip, subnet, productSubnet,
                                                              KestroCOM::LocalAddress::SystemNetmaskMapSource(), list,
                                                              error);
    }
    VadUvazo(4, "Info: GetIPAddressesForConnectionToDesktop returning address list: %s.\n", JoinList(list).c_str());
    return rc;
}

int KestroCOMConfigurationManager::GetIPAddressesForConnectionToDesktop2(std::vector<AString>& list, AString& error,
                                                                         const AString& referenceAddress) const
{
    core::CxLoggingHelper trace(2, "KestroCOMConfigurationManager::GetIPAddressesForConnectionToDesktop2");
    list.clear();
    std::vector<AString> local;
    int rc = GetIPAddressVecOfLocalMachine(local, error, false);
    if (rc == 0)
        KestroCOM::LocalAddress::SelectForReference(referenceAddress, local,
                                                    KestroCOM::LocalAddress::SystemNetmaskMapSource(), list, error);
    VadUvazo(4, "Info: GetIPAddressesForConnectionToDesktop2 returning address list: %s.\n", JoinList(list).c_str());
    return rc;
}

bool KestroCOMConfigurationManager::UseLoopbackAddressForConnectionToDesktop() const
{
    std::vector<AString> list;
    AString error;
    if (GetIPAddressesForConnectionToDesktop(list, error) != 0)
        return false;
    return list.size() == 1 && KstrIsIpv4LoopbackAddress(list[0]);
}

bool KestroCOMConfigurationManager::GetPreferredIPAddressOrSubnetBatchoptions(AString& ip, AString& subnet,
                                                                             AString& productSubnet)
{
    return KestroCOM::LocalAddress::GetRegistryPreferences(ip, subnet, productSubnet);
}

void KestroCOMConfigurationManager::GetPreferredIPAddressOrSubnet(AString& ip, AString& subnet,
                                                                  AString& productSubnet) const
{
    // Fixed by the first call of the process, whichever manager makes it.
    static const ResolvedPreferences prefs = [this] {
        ResolvedPreferences p;
        if (GetPreferredIPAddressOrSubnetBatchoptions(p.ip, p.subnet, p.productSubnet))
            return p;
        p = ResolvedPreferences();
        if (m_Application) {
            m_Application->GetPreferredIPAddress(p.ip);
            m_Application->GetPreferredSubnetAddress(p.subnet);
            m_Application->GetRadariROPreferredSubnetAddress(p.productSubnet);
        }
        return p;
    }();
    ip = prefs.ip;
    subnet = prefs.subnet;
    productSubnet = prefs.productSubnet;
}

void KestroCOMConfigurationManager::GetPreferredIPAddress(AString& ip) const
{
    AString subnet, productSubnet;
    GetPreferredIPAddressOrSubnet(ip, subnet, productSubnet);
}

void KestroCOMConfigurationManager::GetPreferredSubnetAddress(AString& subnet) const
{
    AString ip, productSubnet;
    GetPreferredIPAddressOrSubnet(ip, subnet, productSubnet);
}

void KestroCOMConfigurationManager::GetRadariROPreferredSubnetAddress(AString& productSubnet) const
{
    AString ip, subnet;
    GetPreferredIPAddressOrSubnet(ip, subnet, productSubnet);
}

void KestroCOMConfigurationManager::GetSubnetsOfLocalMachine(std::vector<SubnetSpec>& subnets) const
{
    subnets = m_LocalSubnets;
}

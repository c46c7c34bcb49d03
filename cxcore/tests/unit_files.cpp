// LongFileName, the LFN_ helpers, the executable directory, and the
// application interface with its interface query.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "cxcore/Application.h"
#include "cxcore/Files.h"

namespace {
// Current working directory, used to build the expected absolute form of relative inputs.
std::string Cwd()
{
    char b[PATH_MAX];
    return getcwd(b, sizeof b);
}
}  // namespace

// The table shows the normalisation: backslashes become slashes, relative inputs (a drive-letter
// path counts as one) gain the current directory, and repeated slashes and '.' segments drop.
// DirPath keeps its trailing slash. The extension is the text after the last dot of the name,
// except that a name whose only dot leads, like .bashrc, has none, and a trailing dot yields an
// empty one.
TEST(LongFileName, SplitTable)
{
    const std::string cwd = Cwd();
    struct Case {
        std::string in, path, dir, name, nameWOExt, ext;
    } cases[] = {
        {"/a/b/c.txt", "/a/b/c.txt", "/a/b/", "c.txt", "c", "txt"},
        {"C:\\work\\run\\motor.prj", cwd + "/C:/work/run/motor.prj", cwd + "/C:/work/run/", "motor.prj", "motor", "prj"},
        {cwd + "\\DeskrelayLib.dll", cwd + "/DeskrelayLib.dll", cwd + "/", "DeskrelayLib.dll", "DeskrelayLib", "dll"},
        {"/mixed\\sep/x.tar.gz", "/mixed/sep/x.tar.gz", "/mixed/sep/", "x.tar.gz", "x.tar", "gz"},
        {"/a/noext", "/a/noext", "/a/", "noext", "noext", ""},
        {"/a/.bashrc", "/a/.bashrc", "/a/", ".bashrc", ".bashrc", ""},
        {"/a/.config.json", "/a/.config.json", "/a/", ".config.json", ".config", "json"},
        {"/a/trailingdot.", "/a/trailingdot.", "/a/", "trailingdot.", "trailingdot", ""},
        {"/a/b/", "/a/b/", "/a/b/", "", "", ""},
        {"/a//b///c", "/a/b/c", "/a/b/", "c", "c", ""},
        {"/a/./b.x", "/a/b.x", "/a/", "b.x", "b", "x"},
        {"/file", "/file", "/", "file", "file", ""},
        {"rel/f.c", cwd + "/rel/f.c", cwd + "/rel/", "f.c", "f", "c"},
        {"/dir.d/file", "/dir.d/file", "/dir.d/", "file", "file", ""},
    };
    for (auto& c : cases) {
        LongFileName f(c.in);
        EXPECT_EQ(f.FilePath(), c.path) << c.in;
        EXPECT_EQ(f.DirPath(), c.dir) << c.in;
        EXPECT_EQ(f.Name(), c.name) << c.in;
        EXPECT_EQ(f.NameWithExt(), c.name) << c.in;
        EXPECT_EQ(f.NameWOExt(), c.nameWOExt) << c.in;
        EXPECT_EQ(f.Ext(), c.ext) << c.in;
        // The original spelling is kept exactly as given, backslashes included.
        EXPECT_EQ(f.GetOriginalName(), c.in);
    }
    // Unlike a relative name, an empty one is not resolved against the current directory.
    LongFileName empty("");
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.DirPath(), "");
    EXPECT_FALSE(empty.Exists());
}

TEST(LongFileName, NameInDirectory)
{
    // Directory and name are joined with exactly one slash whether or not the directory ends with
    // one, and an empty directory means the current one.
    EXPECT_EQ(LongFileName("engine", "/opt/app").FilePath(), "/opt/app/engine");
    EXPECT_EQ(LongFileName("engine", "/opt/app/").FilePath(), "/opt/app/engine");
    EXPECT_EQ(LongFileName("lib_scheduler.so", "/opt/app/schedulers").DirPath(), "/opt/app/schedulers/");
    EXPECT_EQ(LongFileName("x", "").FilePath(), Cwd() + "/x");
}

TEST(LongFileName, FileTestsAndHelpers)
{
    char tmpl[] = "/tmp/kc_files_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string file = dir + "/data.bin";
    {
        std::ofstream o(file, std::ios::binary);
        // A known byte count lets the size check compare against 12345.
        o << std::string(12345, 'x');
    }
    LongFileName f(file), d(dir), missing(dir + "/none.txt");
    EXPECT_TRUE(f.Exists());
    EXPECT_FALSE(f.IsDirectory());
    EXPECT_TRUE(d.Exists());
    EXPECT_TRUE(d.IsDirectory());
    EXPECT_TRUE(LFN_IsDirectory(d));
    EXPECT_FALSE(missing.Exists());
    EXPECT_TRUE(LFN_Exists(f));
    EXPECT_TRUE(LFN_SynchWithObject(f));
    EXPECT_EQ(LFN_GetSizeLarge(f), 12345);
    // -1 stands for no size, both for a missing path and for a directory.
    EXPECT_EQ(LFN_GetSizeLarge(missing), -1);
    EXPECT_EQ(LFN_GetSizeLarge(d), -1);
    // LFN_GetDirectoryName gives the last component of the parent directory, and an empty text for
    // a file directly in the root.
    EXPECT_EQ(LFN_GetDirectoryName(f), d.Name());
    EXPECT_EQ(LFN_GetDirectoryName(LongFileName("/top.txt")), "");
    EXPECT_EQ(LFN_GetDirectoryName(LongFileName("/work/run/results.txt")), "run");
    AString err;
    // A failed delete returns false and writes a reason into err.
    EXPECT_FALSE(LFN_DeleteFile(missing, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(LFN_DeleteFile(d));  // never a directory
    EXPECT_TRUE(d.Exists());
    EXPECT_TRUE(LFN_DeleteFile(f));
    EXPECT_FALSE(f.Exists());
    rmdir(dir.c_str());
}

TEST(CoreFiles, ExeDirPathHoldsThisProgram)
{
    AString d = core::GetExeDirPath();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '/');
    char self[PATH_MAX];
    // readlink writes no terminating zero, hence the byte held back here and the self[n] = 0
    // below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // GetExeDirPath ends with a slash and, joined with the program's own name, gives the resolved
    // path of the running executable.
    EXPECT_EQ(d + LongFileName(self).Name(), std::string(self));
}

TEST(CoreFiles, WildCardFindListsMatchingRegularFilesOnly)
{
    char tmpl[] = "/tmp/cx_find_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    // The pattern must match the whole name, so c_scheduler.so.1 and notes.txt are left out, and
    // the directory below is left out as no regular file; only bare names come back.
    for (const char* name : {"liba_scheduler.so", "b_scheduler.so", "c_scheduler.so.1", "notes.txt"})
        std::ofstream(dir + "/" + name) << "x";
    mkdir((dir + "/d_scheduler.so").c_str(), 0700);  // a directory is no candidate
    std::vector<AString> names;
    ASSERT_TRUE(CFileUtilities::SimpleFindWithWildCard(dir + "/*_scheduler.so", names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<AString>{"b_scheduler.so", "liba_scheduler.so"}), names);

    std::vector<AString> none;
    // A folder that does not exist makes the search fail and leaves the list empty.
    EXPECT_FALSE(CFileUtilities::SimpleFindWithWildCard(dir + "/missing/*_scheduler.so", none));
    EXPECT_TRUE(none.empty());
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(CoreFiles, BackSlashSpellingLeavesALinuxPathUsable)
{
    // On Linux the backslash spelling leaves a path unchanged, so it is still a usable directory.
    const AString path = CFileUtilities::SetToBackSlashes(core::GetExeDirPath());
    EXPECT_EQ(core::GetExeDirPath(), path);
    EXPECT_TRUE(LongFileName(path).IsDirectory());
}

namespace {
// IFoo and IBar inherit IInterfaceQueriable virtually, so Impl holds one shared sub-object of it.
class IFoo : public virtual IInterfaceQueriable {
public:
    virtual int Foo() = 0;
};
class IBar : public virtual IInterfaceQueriable {
public:
    virtual int Bar() = 0;
};
// Pad comes first in Impl and carries data, so the IFoo and IBar sub-objects sit at non-zero
// offsets and a missing pointer adjustment would show in the comparisons.
class Pad {
public:
    virtual ~Pad() = default;
    long pad[3] = {1, 2, 3};
};
class Impl : public Pad, public IFoo, public IBar {
public:
    int Foo() override { return 1; }
    int Bar() override { return 2; }
};
class IExtra {
public:
    virtual ~IExtra() = default;
    virtual int Extra() = 0;
};
class ExtraImpl : public IExtra {
public:
    int Extra() override { return 7; }
};
// Handing does not derive from IExtra; it hands out its member through GetInterface and counts how
// often it is asked.
class Handing : public IInterfaceQueriable {
public:
    ExtraImpl extra;
    int calls = 0;
    void* GetInterface(const KestroTypeInfo& type) override
    {
        ++calls;
        return type == KestroTypeInfo(typeid(IExtra*)) ? static_cast<IExtra*>(&extra) : nullptr;
    }
};

// Overrides only these three methods, so every other value the test checks comes from
// IKestroApplication's own definitions.
class App : public IKestroApplication {
public:
    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }
};
}  // namespace

TEST(Interface, QueryByCastByNameAndByGetInterface)
{
    Impl impl;
    IFoo* foo = &impl;
    IBar* bar = nullptr;
    // GetInterfaceForEdit reaches IBar from an IFoo pointer, and the result must equal the
    // compiler's adjusted IBar address.
    ASSERT_TRUE(foo->GetInterfaceForEdit(&bar));
    EXPECT_EQ(bar->Bar(), 2);
    EXPECT_EQ(bar, static_cast<IBar*>(&impl));
    IExtra* extra = nullptr;
    EXPECT_FALSE(foo->GetInterfaceForEdit(&extra));
    EXPECT_EQ(extra, nullptr);
    // The by-name search finds the same sub-objects as the compiler does,
    // through non-virtual and virtual bases.
    const std::type_info& dyn = typeid(impl);
    // FindBaseByTypeName takes the object address and its dynamic type, and returns the address of
    // the named base, or null when that type is no base.
    EXPECT_EQ(core::FindBaseByTypeName(&impl, dyn, typeid(IBar)), static_cast<void*>(static_cast<IBar*>(&impl)));
    EXPECT_EQ(core::FindBaseByTypeName(&impl, dyn, typeid(IFoo)), static_cast<void*>(static_cast<IFoo*>(&impl)));
    EXPECT_EQ(core::FindBaseByTypeName(&impl, dyn, typeid(IInterfaceQueriable)),
              static_cast<void*>(static_cast<IInterfaceQueriable*>(static_cast<IFoo*>(&impl))));
    EXPECT_EQ(core::FindBaseByTypeName(&impl, dyn, typeid(IExtra)), nullptr);

    Handing h;
    // IExtra is no base of Handing, so the query is answered by Handing::GetInterface, which calls
    // shows is asked exactly once.
    ASSERT_TRUE(h.GetInterfaceForEdit(&extra));
    EXPECT_EQ(extra->Extra(), 7);
    EXPECT_EQ(h.calls, 1);
    EXPECT_FALSE(GetInterfaceForEdit<IExtra>(nullptr, &extra));
}

TEST(Application, DefaultsAndProcessObject)
{
    App app;
    EXPECT_EQ(app.GetTempDir(), "/tmp/kestro/");
    EXPECT_EQ(app.GetVersionedProductExeName(), "regfile");
    EXPECT_FALSE(app.SupportsKestroCOM());
    EXPECT_FALSE(app.SupportsFileBasedRegistry());
    EXPECT_FALSE(app.SupportsArrayVariables());
    EXPECT_EQ(app.GetInstallationDir(), "");
    EXPECT_EQ(app.GetApplicationMode(), 0);
    EXPECT_EQ(app.GetInterface(KestroTypeInfo(typeid(IExtra*))), nullptr);
    AString ip = "10.0.0.1";
    // The defaults clear the address and leave the credentials below untouched.
    app.GetPreferredIPAddress(ip);
    EXPECT_EQ(ip, "");
    LaunchAsUserType t = kLaunchAsCurrentUser;
    AString user = "u", pw = "p", extra = "e";
    app.GetLaunchingUserCredentials(t, user, pw, extra);
    EXPECT_EQ(t, kLaunchAsCurrentUser);
    EXPECT_EQ(user + pw + extra, "upe");

    ASSERT_TRUE(InitCxcoreDLL(&app));
    EXPECT_EQ(core::GetApplication(), &app);
    {
        AssertCapture asserts;
        // A null application is refused with one assertion and leaves the registered application
        // in place.
        EXPECT_FALSE(InitCxcoreDLL(nullptr));
        EXPECT_EQ(asserts.Count(), 1u);
    }
    EXPECT_EQ(core::GetApplication(), &app);  // a refused call changes nothing
    // App is a local object, so its registration is cleared before it is destroyed.
    core::SetApplication(nullptr);
    EXPECT_EQ(core::GetApplication(), nullptr);
}

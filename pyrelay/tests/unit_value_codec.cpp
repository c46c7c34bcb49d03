// The value text codec inside an embedded interpreter: encoder and decoder
// tables, the callbacks' reference rules, malformed replies and a round-trip
// property over generated nested values.
#include "PyEmbedSupport.h"
#include "PyLeakSuppressions.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PyEmbed);

// Python side of the callbacks: objects that can be weakly referenced, a
// block type, and the id getter's rule.
const char* kPythonSide = R"(
import weakref
class Remote:
    def __init__(self, objid, flag, names):
        self.objid, self.flag, self.names = objid, flag, names
    def __repr__(self):
        return 'Remote(%d,%d,%r)' % (self.objid, self.flag, self.names)
class Block(list):
    pass
made = []
created_ids = []
def creator(objid, flag, names):
    created_ids.append(objid)
    r = Remote(objid, flag, names)
    made.append(weakref.ref(r))
    return r
def block(lst):
    return Block(lst)
def getid(obj):
    return obj.objid if isinstance(obj, Remote) else None
)";

// Callback call counts, reset in SetUp; tests read them to prove which lists reached the block
// creator and that no creator ran after a failure.
int g_creatorCalls = 0;
int g_blockCalls = 0;

// Looks up a function that kPythonSide defined in the interpreter's globals and calls it. It
// releases `args` itself, so callers pass the new tuple from Py_BuildValue straight in. The result
// is a new reference, or null with the Python exception set.
PyObject* CallPy(const char* name, PyObject* args)
{
    PyObject* fn = PyDict_GetItemString(PyEmbed::Globals(), name);
    PyObject* r = PyObject_CallObject(fn, args);
    Py_DECREF(args);
    return r;
}

// Forwards to the Python creator, which appends the id to created_ids and a weak reference to
// made, so tests can see which objects were built and whether they have since been freed.
PyObject* ObjCreator(int id, int flag, PyObject* names)
{
    ++g_creatorCalls;
    return CallPy("creator", Py_BuildValue("(iiO)", id, flag, names));
}

PyObject* BlockCreator(PyObject* list)
{
    ++g_blockCalls;
    return CallPy("block", Py_BuildValue("(O)", list));
}

// Returns the objid of a Remote and None for anything else; the tables expect a Remote to encode
// as "92:<id>" and other unknown objects to raise TypeError.
PyObject* IdGetter(PyObject* obj)
{
    return CallPy("getid", Py_BuildValue("(O)", obj));
}

// Sets its own KeyError and returns null; the decoder is expected to pass that exception through
// unchanged.
PyObject* FailingCreator(int, int, PyObject*)
{
    ++g_creatorCalls;
    PyErr_SetString(PyExc_KeyError, "creator failed");
    return nullptr;
}

// Returns null without setting any exception; the decoder is expected to raise its own
// RuntimeError in its place.
PyObject* SilentNullCreator(int, int, PyObject*)
{
    ++g_creatorCalls;
    return nullptr;
}

// Returns a real object but leaves an exception pending; the decoder must report the error and
// free the object it was handed.
PyObject* ObjectAndErrorCreator(int id, int flag, PyObject* names)
{
    PyObject* r = ObjCreator(id, flag, names);
    PyErr_SetString(PyExc_LookupError, "late failure");
    return r;
}

class Codec : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Python side is run once per program, so the classes stay the same across tests; only
        // its record lists are emptied before each test.
        static bool loaded = false;
        if (!loaded) {
            PyExec(kPythonSide);
            loaded = true;
        }
        PyExec("made.clear(); created_ids.clear()");
        // Some tests replace these callbacks or set them to null, so every test starts again from
        // the recording ones.
        pPyObjCreater = ObjCreator;
        pBlockCreater = BlockCreator;
        pTvexObjIDGeter = IdGetter;
        g_creatorCalls = g_blockCalls = 0;
    }
    // Drops any exception a failed assertion left pending, so the next test does not see it.
    void TearDown() override { PyErr_Clear(); }

    // Top-level encoding of the value of `expr`.
    std::string EncodeArgs(const std::string& expr, std::string* error = nullptr)
    {
        // PyEval can return null, hence Py_XDECREF. At top level a tuple or list of n items
        // becomes "n" followed by one line per item; a single value such as 5 is written as one
        // item ("1\n3:5").
        PyObject* v = PyEval(expr);
        std::string text;
        WritePyListToString(text, v);
        Py_XDECREF(v);
        // TakePyError yields the pending exception's type name and clears it. Without an `error`
        // pointer, any exception fails the test.
        std::string e = TakePyError();
        if (error)
            *error = e;
        else
            EXPECT_EQ(e, "") << expr;
        return text;
    }

    // repr of the decoded reply, or "!Type: message".
    std::string Decode(const std::string& reply)
    {
        // Gives the repr of the decoded value, or "!Type: message" for an exception; "<null
        // without error>" marks a null result that set no exception.
        PyObject* v = DecodeTvexReply(reply);
        std::string message;
        std::string error = TakePyError(&message);
        if (!v)
            return error.empty() ? "<null without error>" : "!" + error + ": " + message;
        EXPECT_EQ(error, "") << "value and exception both came back";
        std::string r = PyRepr(v);
        Py_DECREF(v);
        return r;
    }
};

TEST_F(Codec, EncodesTheWorkedExampleAndEdgeCases)
{
    // Each case is a Python expression and the exact text expected. Ints that fit 32 bits take
    // code 3 and wider ones take 20 (2**31 → "20:2147483648"). Floats use 17 significant digits
    // with no trailing zeros (0.1 → "0.10000000000000001", 1.0 → "1"), and NaN loses its sign. A
    // string is its UTF-8 byte length, a comma, then the bytes, so é counts 2 and an embedded NUL
    // survives. An empty tuple is "" at top level and "27:" inside, while an empty list is "0" and
    // "27:0".
    struct Case { const char* expr; std::string text; } cases[] = {
        {"(1, 'ab', [2.5, True], {'k': 7})", "4\n3:1\n8:2,ab\n27:2\n5:2.5\n11:1\n27:1\n8:1,k:=\n3:7"},
        {"()", ""},
        {"[]", "0"},
        {"([],)", "1\n27:0"},
        {"((),)", "1\n27:"},
        {"(True, False)", "2\n11:1\n11:0"},
        {"(-5,)", "1\n3:-5"},
        {"(2**31,)", "1\n20:2147483648"},
        {"(-2**31, 2**31-1, -2**31-1, 2**63-1, -2**63)",
         "5\n3:-2147483648\n3:2147483647\n20:-2147483649\n20:9223372036854775807\n20:-9223372036854775808"},
        {"(1.0, 0.1, -0.0)", "3\n5:1\n5:0.10000000000000001\n5:-0"},
        {"(float('inf'), float('-inf'), float('nan'), -float('nan'))", "4\n5:inf\n5:-inf\n5:nan\n5:nan"},
        {"('\\u00e9',)", "1\n8:2,\xc3\xa9"},
        {"('a\\x00b',)", std::string("1\n8:3,a\0b", 9)},
        {"{'a': 1}", "1\n8:1,a:=\n3:1"},
        {"5", "1\n3:5"},
        {"(__import__('enum').IntEnum('E', 'X').X,)", "1\n3:1"},
        {"(Remote(42, 0, []),)", "1\n92:42"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(EncodeArgs(c.expr), c.text) << c.expr;
}

TEST_F(Codec, EncoderFailuresRaiseAndCallNoFurtherCallback)
{
    // 2**63 does not fit signed 64 bits; a lone surrogate has no UTF-8 form; a dict key that is
    // not a string is a ValueError; None and plain objects are TypeErrors.
    struct Case { const char* expr; const char* error; } cases[] = {
        {"(2**63,)", "OverflowError"},
        {"('\\ud800',)", "UnicodeEncodeError"},
        {"({1: 2},)", "ValueError"},
        {"(None,)", "TypeError"},
        {"(object(),)", "TypeError"},
    };
    for (auto const& c : cases) {
        std::string error;
        EncodeArgs(c.expr, &error);
        EXPECT_EQ(error, c.error) << c.expr;
    }
    // Without an id getter an unknown object is the same TypeError.
    pTvexObjIDGeter = nullptr;
    std::string error;
    EncodeArgs("(Remote(1, 0, []),)", &error);
    EXPECT_EQ(error, "TypeError");
}

TEST_F(Codec, EncoderRefusesSelfContainingAndDeepValues)
{
    // A list that contains itself must be refused with ValueError, not recursed into. The
    // 300-level and 150-level values place the depth limit between those two depths; `error` is
    // overwritten by each call.
    PyExec("loop = []; loop.append(loop)");
    std::string error;
    EncodeArgs("(loop,)", &error);
    EXPECT_EQ(error, "ValueError");
    PyExec("deep = []\nfor _ in range(300): deep = [deep]\n"
           "fine = []\nfor _ in range(150): fine = [fine]");
    EncodeArgs("(deep,)", &error);
    EXPECT_EQ(error, "ValueError");
    EncodeArgs("(fine,)", &error);
    EXPECT_EQ(error, "");
}

// A value as deep as the encoder takes comes back from the decoder: a
// desktop that echoes it must not have its reply refused.
TEST_F(Codec, DeepestValueTheEncoderTakesDecodes)
{
    for (const char* innermost : {"[]", "[1]", "['text']"}) {
        SCOPED_TRACE(innermost);
        // levels[n] is the innermost value wrapped in n further lists, so n is the depth added.
        PyExec(std::string("levels = [") + innermost + "]\nfor _ in range(300): levels.append([levels[-1]])");
        PyObject* levels = PyEval("levels");
        ASSERT_NE(levels, nullptr);
        Py_ssize_t deepest = -1;
        std::string text;
        // Stops at the first depth the encoder refuses and keeps the text of the last one it took;
        // clearing the error each round keeps one failure from spilling into the next.
        for (Py_ssize_t n = 0; n < PyList_GET_SIZE(levels); ++n) {
            std::string attempt;
            WritePyObjectToString(attempt, PyList_GET_ITEM(levels, n));
            if (!TakePyError().empty())
                break;
            deepest = n;
            text = attempt;
        }
        // The two bounds check that a limit exists and that it lies between these depths; the
        // decoder must then accept exactly that deepest text.
        EXPECT_GT(deepest, 100);
        EXPECT_LT(deepest, 300) << "the encoder took everything";
        PyObject* back = DecodeTvexReply(text);
        EXPECT_NE(back, nullptr) << TakePyError() << " at depth " << deepest;
        if (back)
            EXPECT_EQ(PyObject_RichCompareBool(back, PyList_GET_ITEM(levels, deepest), Py_EQ), 1);
        Py_XDECREF(back);
        Py_DECREF(levels);
    }
}

// The id getter empties the list being encoded: the snapshot keeps every
// item alive and the count right.
PyObject* MutatingIdGetter(PyObject* obj)
{
    // Runs for each Remote met while encoding, so the first call already empties both containers.
    // The expected text still lists all the items, which requires the encoder to hold its own
    // references to them.
    PyExec("victim.clear(); victim_dict.clear()");
    return IdGetter(obj);
}

TEST_F(Codec, CallbackChangingTheContainerDoesNotBreakTheEncoding)
{
    PyExec("victim = [Remote(1, 0, []), 'x' * 10, Remote(2, 0, [])]\n"
           "victim_dict = {'a': Remote(3, 0, []), 'b': 'y' * 10}");
    pTvexObjIDGeter = MutatingIdGetter;
    EXPECT_EQ(EncodeArgs("(victim,)"), "1\n27:3\n92:1\n8:10,xxxxxxxxxx\n92:2");
    // The list's encoding already emptied victim_dict through the getter, so it is rebuilt before
    // being encoded.
    PyExec("victim_dict = {'a': Remote(3, 0, []), 'b': 'y' * 10}");
    EXPECT_EQ(EncodeArgs("(victim_dict,)"), "1\n27:2\n8:1,a:=\n92:3\n8:1,b:=\n8:10,yyyyyyyyyy");
}

TEST_F(Codec, DecodesTheEdgeCaseTable)
{
    // Items may follow a count after ":" with one shared type code ("27:3:3:1:2:3"), or on lines
    // each carrying its own code ("27:2\n3:1\n3:2"). Unknown codes such as 0, 77 and a bare 92
    // decode to None. An error record (10) maps its code to an exception class, and it ends the
    // whole reply even inside a list. An object record (9) carries id, flag and a count of
    // "len,text" names. Text after a complete value is ignored.
    struct Case { std::string reply; const char* result; } cases[] = {
        {"27:3:3:1:2:3", "[1, 2, 3]"},
        {"27:2:8:1,a:2,bc", "['a', 'bc']"},
        {"27:1\n3:1", "[1]"},
        {"27:0", "[]"},
        {"27:2\n3:1\n3:2", "[1, 2]"},
        {"27:2:12\n3:1\n3:2", "[1, 2]"},
        {"27:2:7:1:2", "None"},
        {"27:", "None"},
        {"", "None"},
        {"10:2:4,oops", "!TypeError: oops"},
        {"10:9:1,x", "!OSError: x"},
        {"10:1:1,x", "!ValueError: x"},
        {"10:3:1,x", "!SyntaxError: x"},
        {"10:4:1,x", "!RuntimeError: x"},
        {"27:2\n10:1:1,x\n3:5", "!ValueError: x"},
        {"11:x", "True"},
        {"11:0", "False"},
        {"0:", "None"},
        {"92:4", "None"},
        {"77:whatever", "None"},
        {"3:-5", "-5"},
        {"20:-9223372036854775808", "-9223372036854775808"},
        {"3: +7", "7"},
        {"5:0.10000000000000001", "0.1"},
        {"5:-0", "-0.0"},
        {"5:inf", "inf"},
        {"5:-inf", "-inf"},
        {"5:nan", "nan"},
        {"5:1e999", "inf"},
        {"8:2,\xc3\xa9", "'\xc3\xa9'"},
        {std::string("8:3,a\0b", 7), "'a\\x00b'"},
        {"9:7:1:2\n1,a\n2,bc", "Remote(7,1,['a', 'bc'])"},
        {"9:7:0:0", "Remote(7,0,[])"},
        {"27:3:3:1:2:3 trailing", "[1, 2, 3]"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Decode(c.reply), c.result) << c.reply;
    // Only untyped lists of two or more go through the block creator.
    EXPECT_EQ(g_blockCalls, 2);
}

TEST_F(Codec, MalformedRepliesRaiseAndNeverReadPastTheEnd)
{
    struct Case { std::string reply; const char* error; const char* fault; } cases[] = {
        {"3:", "ValueError", "integer expected at byte 2"},
        {"3:99999999999999999999", "ValueError", "integer beyond 64 bits at byte 2"},
        {"3:-9223372036854775809", "ValueError", "beyond 64 bits"},
        {"8:5,ab", "ValueError", "string length runs past the end at byte 3"},
        {"8:-1,ab", "ValueError", "negative string length at byte 2"},
        {"8:99999999999999999999999,", "ValueError", "beyond 64 bits"},
        {"27:5\n3:1", "ValueError", "count runs past the end"},
        {"27:-3\n3:1", "ValueError", "negative count at byte 3"},
        {"27:9223372036854775807\n", "ValueError", "count runs past the end"},
        {"27:2\n3:1", "ValueError", "type code expected at byte 8"},
        {"27:2:8:1,a:5,b", "ValueError", "runs past the end"},
        {"27:1:5:x", "ValueError", "number expected"},
        {"10:1:50,short", "ValueError", "error message length runs past the end"},
        {"11:", "ValueError", "boolean missing"},
        {"9:1", "ValueError", "object flag missing"},
        {"9:1:0:3\n1,a", "ValueError", "string length expected"},
        {"9:4294967296:0:0", "ValueError", "object id beyond 32 bits"},
        {"8:1,\xc3\xa9", "UnicodeDecodeError", "unexpected end of data"},
        {"8:2,\xff\xfe", "UnicodeDecodeError", "invalid start byte"},
        {"27:1\n" + std::string(), "ValueError", "type code expected"},
    };
    for (auto const& c : cases) {
        std::string got = Decode(c.reply);
        // rfind at position 0 checks that the result starts with "!Type:". The byte offsets in the
        // messages count from zero, so byte 2 of "3:" is just past the colon.
        EXPECT_EQ(got.rfind("!" + std::string(c.error) + ":", 0), 0u) << c.reply << " -> " << got;
        EXPECT_NE(got.find(c.fault), std::string::npos) << c.reply << " -> " << got;
    }
    std::string deep;
    // 100000 nested one-item lists; the decoder must stop with "nest too deep" rather than go down
    // every level.
    for (int i = 0; i < 100000; ++i)
        deep += "27:1\n";
    deep += "3:1";
    EXPECT_NE(Decode(deep).find("nest too deep"), std::string::npos);
}

TEST_F(Codec, ObjectsBuiltBeforeAFailureAreFreedAndNoCallbackRunsAfterIt)
{
    // Objects first, then an error record, then another object.
    EXPECT_EQ(Decode("27:4\n9:1:0:0\n27:1\n9:2:0:0\n10:4:3,bad\n9:3:0:0"), "!RuntimeError: bad");
    PyObject* alive = PyEval("[w() for w in made if w() is not None]");
    EXPECT_EQ(PyRepr(alive), "[]");
    Py_XDECREF(alive);
    PyObject* ids = PyEval("created_ids");
    EXPECT_EQ(PyRepr(ids), "[1, 2]");
    Py_XDECREF(ids);
    // The outer list never completes, and the inner one holds a single item, so the block creator
    // is never reached.
    EXPECT_EQ(g_blockCalls, 0);
}

TEST_F(Codec, FailingCallbacksEndTheDecoding)
{
    pPyObjCreater = FailingCreator;
    // The first object record already fails, so the second one never reaches the creator and the
    // count stays at 1.
    EXPECT_EQ(Decode("27:2\n9:1:0:0\n9:2:0:0"), "!KeyError: 'creator failed'");
    EXPECT_EQ(g_creatorCalls, 1);
    g_creatorCalls = 0;
    pPyObjCreater = SilentNullCreator;
    EXPECT_EQ(Decode("27:2\n9:1:0:0\n9:2:0:0"), "!RuntimeError: The object creator returned no object");
    EXPECT_EQ(g_creatorCalls, 1);
    g_creatorCalls = 0;
    pPyObjCreater = ObjectAndErrorCreator;
    // The pending exception wins over the returned object, and that object must not stay alive.
    EXPECT_EQ(Decode("27:2\n9:1:0:0\n9:2:0:0"), "!LookupError: late failure");
    PyObject* alive = PyEval("[w() for w in made if w() is not None]");
    EXPECT_EQ(PyRepr(alive), "[]");
    Py_XDECREF(alive);
    pPyObjCreater = nullptr;
    // With no creator at all, an object record raises this ValueError.
    EXPECT_EQ(Decode("9:1:0:0"), "!ValueError: Script module is not initialized");
    pPyObjCreater = ObjCreator;
    // Without a block creator a list stays a list.
    pBlockCreater = nullptr;
    EXPECT_EQ(Decode("27:2\n3:1\n3:2"), "[1, 2]");
}

TEST_F(Codec, RootReplyWithAndWithoutItsTypeCode)
{
    // The root reply is accepted with or without its leading "9:" type code.
    for (const char* reply : {"9:5:1:1\n4,root", "5:1:1\n4,root"}) {
        PyObject* v = DecodeTvexRootReply(reply);
        ASSERT_NE(v, nullptr) << TakePyError();
        EXPECT_EQ(PyRepr(v), "Remote(5,1,['root'])");
        Py_DECREF(v);
    }
    // 9 followed by something else than a colon is the record itself.
    PyObject* v = DecodeTvexRootReply("9 1:1\n4,root");
    ASSERT_NE(v, nullptr) << TakePyError();
    EXPECT_EQ(PyRepr(v), "Remote(9,1,['root'])");
    Py_DECREF(v);
}

TEST_F(Codec, ReferenceCountsStayBalanced)
{
    PyObject* args = PyEval("(1, 2.5, 'text', [True, False, None is None], {'k': Remote(3, 0, [])})");
    // Any reference the codec leaks or over-releases on these shared singletons or on the encoded
    // tuple would shift their counts across 10000 rounds.
    PyObject* watched[] = {Py_None, Py_True, Py_False, args};
    // Garbage an earlier test left holds references to these as well: it
    // goes first, and no collection runs while the counts are compared.
    PyGC_Collect();
    struct CollectionPaused {
        // PyGC_Disable reports whether collection was on; the destructor turns it back on only in
        // that case, at the end of the test.
        const int wasEnabled = PyGC_Disable();
        ~CollectionPaused()
        {
            if (wasEnabled)
                PyGC_Enable();
        }
    } paused;
    Py_ssize_t before[4];
    for (int i = 0; i < 4; ++i)
        before[i] = Py_REFCNT(watched[i]);
    for (int round = 0; round < 10000; ++round) {
        std::string text;
        WritePyListToString(text, args);
        PyObject* v = DecodeTvexReply("27:5\n11:1\n11:0\n0:\n27:2\n3:1\n9:1:0:0\n5:1");
        ASSERT_NE(v, nullptr);
        // A count of 1 means the caller is the decoded value's only owner.
        ASSERT_EQ(Py_REFCNT(v), 1);
        Py_DECREF(v);
        // This reply ends in an error record, so the decoder must return null; clearing the
        // exception keeps the next round clean.
        PyObject* e = DecodeTvexReply("27:2\n11:1\n10:1:1,x");
        ASSERT_EQ(e, nullptr);
        PyErr_Clear();
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Py_REFCNT(watched[i]), before[i]) << i;
    Py_DECREF(args);
}

TEST_F(Codec, CommaLocaleChangesNoNumber)
{
    // A comma locale made from the system's sources in a private LOCPATH.
    char dir[] = "/tmp/pyrelay_locXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Builds the locale into the private temporary folder, so nothing outside it is touched; the
    // test is skipped where localedef fails.
    std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "localedef could not build de_DE";
    setenv("LOCPATH", dir, 1);
    ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 2.5);
    // With the comma locale in force, the encoder must still write "." and the decoder must still
    // read it.
    EXPECT_STREQ(probe, "2,5");  // the locale is really in force
    EXPECT_EQ(EncodeArgs("(2.5, 1e-300)"), "2\n5:2.5\n5:1e-300");
    EXPECT_EQ(Decode("5:2.5"), "2.5");
    EXPECT_EQ(Decode("27:2:5:2.5:-1e3"), "[2.5, -1000.0]");
    // Puts back the C numeric locale and the environment, then deletes the built locale.
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(Codec, GeneratedNestedValuesSurviveEncodeAndDecode)
{
    // Values the decoder gives back unchanged: tuples come back as lists.
    PyExec(R"(
import random
rng = random.Random(23)
def gen(depth):
    k = rng.randrange(8 if depth < 6 else 5)
    if k == 0: return rng.choice([True, False])
    if k == 1: return rng.randrange(-2**63, 2**63)
    if k == 2: return rng.choice([0.1, -0.0, 1e308, 5e-324, float('inf'), rng.uniform(-1e9, 1e9)])
    if k == 3: return ''.join(chr(rng.choice([0, 10, 44, 58, 65, 0xe9, 0x20ac, 0x1f600])) for _ in range(rng.randrange(6)))
    if k == 4: return rng.randrange(-2**31, 2**31)
    return [gen(depth + 1) for _ in range(rng.randrange(5))]
samples = [gen(0) for _ in range(400)]
)");
    PyObject* samples = PyEval("samples");
    ASSERT_NE(samples, nullptr);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(samples); ++i) {
        PyObject* value = PyList_GET_ITEM(samples, i);
        std::string text;
        WritePyObjectToString(text, value);
        ASSERT_EQ(TakePyError(), "");
        PyObject* back = DecodeTvexReply(text);
        ASSERT_NE(back, nullptr) << TakePyError() << " for " << PyRepr(value);
        // Blocks are lists too; compare plain structure.
        EXPECT_EQ(PyObject_RichCompareBool(back, value, Py_EQ), 1) << PyRepr(value) << " -> " << PyRepr(back);
        Py_DECREF(back);
    }
    Py_DECREF(samples);
}

}  // namespace

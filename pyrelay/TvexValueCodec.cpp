/*
 * Converts Python values to and from the text exchanged with the desktop server. Encoding walks a
 * value recursively and writes items as "code:payload". Containers are written as a count followed
 * by items, each after a line feed, and strings carry a length prefix so NUL bytes survive.
 * Decoding moves a TvexTextCursor forward and dispatches on each type code. Objects and untyped
 * lists go to the callbacks held in the three pointers below, and the callbacks' results replace
 * the parsed data. Each failure leaves a Python exception pending and returns null or false, and
 * nesting is bounded by kTvexMaxNesting in both directions.
 */
#include "TvexValueCodec.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

extern "C" {
// Null until the Python side registers them. While null, object replies fail with ValueError,
// lists stay plain lists, and any value that is not a bool, number, string or container fails to
// encode.
TvexObjCreatorFn pPyObjCreater = nullptr;
TvexBlockCreatorFn pBlockCreater = nullptr;
TvexObjIdGetterFn pTvexObjIDGeter = nullptr;
}

namespace {

// Type codes of the value text.
enum TvexTypeCode : long long {
    // Decoding turns this code, and every code it has no case for, into None.
    kCodeNone = 0,
    kCodeInt32 = 3,
    kCodeDouble = 5,
    kCodeString = 8,
    kCodeObject = 9,
    kCodeError = 10,
    kCodeBool = 11,
    kCodeListOfValues = 12,  // element code only
    kCodeInt64 = 20,
    kCodeSequence = 27,
    kCodeObjectRef = 92,
};

// Kinds of an error record.
enum TvexErrorKind : long long {
    kErrorValue = 1,
    kErrorType = 2,
    kErrorSyntax = 3,
    kErrorRuntime = 4,
};

constexpr char kItemSeparator = '\n';

// ---------------------------------------------------------------- encoding

bool EncodeValue(std::string& text, PyObject* obj, int depth);

bool CheckDepth(int depth)
{
    // Depth counts the containers around a value: the encoder passes depth + 1 to their items, so
    // the top value is at 0.
    if (depth <= kTvexMaxNesting)
        return true;
    PyErr_Format(PyExc_ValueError, "Value nests deeper than %d levels", kTvexMaxNesting);
    return false;
}

void AppendNumber(std::string& text, long long value)
{
    char buf[32];
    // Any long long takes at most 20 characters, so to_chars cannot run out of room here.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    text.append(buf, r.ptr);
}

// "%.17g" without the locale: a comma LC_NUMERIC must not change the text.
void AppendDouble(std::string& text, double value)
{
    // Each NaN is written as plain "nan", whatever its sign bit; infinities come out of to_chars
    // as "inf" or "-inf".
    if (std::isnan(value)) {
        text += "nan";
        return;
    }
    char buf[64];
    // Seventeen significant digits let every finite double read back to the same bits.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17);
    text.append(buf, r.ptr);
}

bool EncodeString(std::string& text, PyObject* str)
{
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);  // whole string, NULs included
    if (!utf8)
        return false;
    // For example, "abc" becomes "8:3,abc". The length is in UTF-8 bytes, not characters.
    text += "8:";
    AppendNumber(text, size);
    text += ',';
    text.append(utf8, size_t(size));
    return true;
}

// Items of `items` (a tuple we own), each after a line feed.
bool EncodeItems(std::string& text, PyObject* items, int depth)
{
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // For example, the tuple (1, "a") gives the body "2\n3:1\n8:1,a".
        text += kItemSeparator;
        if (!EncodeValue(text, PyTuple_GET_ITEM(items, i), depth))
            return false;
    }
    return true;
}

// Dict entries from a snapshot of (key, value) pairs: a callback that
// changes the dict cannot free an item we still use or break the count.
bool EncodeDictBody(std::string& text, PyObject* dict, int depth)
{
    PyObject* entries = PyDict_Items(dict);
    if (!entries)
        return false;
    Py_ssize_t n = PyList_GET_SIZE(entries);
    // For example, {"a": 1} gives "1\n8:1,a:=\n3:1". A non-string key stops the encoding partway,
    // with ValueError set.
    AppendNumber(text, n);
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(entries, i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_ValueError, "Key is not a string, failed to convert it to Tvex data");
            ok = false;
            break;
        }
        text += kItemSeparator;
        ok = EncodeString(text, key);
        if (ok) {
            text += ":=";
            text += kItemSeparator;
            ok = EncodeValue(text, PyTuple_GET_ITEM(pair, 1), depth);
        }
    }
    Py_DECREF(entries);
    return ok;
}

bool EncodeBody(std::string& text, PyObject* obj, int depth, bool topLevel)
{
    // A null argument tuple adds nothing to the text.
    if (!obj)
        return true;
    if (!CheckDepth(depth))
        return false;
    if (PyTuple_Check(obj)) {
        Py_ssize_t n = PyTuple_GET_SIZE(obj);
        // An empty tuple writes no count at all, while an empty list writes "0".
        if (n == 0)
            return true;
        AppendNumber(text, n);
        // Holds the tuple while its items are encoded, because the object-id callback runs Python
        // code.
        Py_INCREF(obj);
        bool ok = EncodeItems(text, obj, depth + 1);
        Py_DECREF(obj);
        return ok;
    }
    if (PyList_Check(obj)) {
        // The list is copied, so a callback that changes it mid-encoding cannot shift the items
        // being read.
        PyObject* snapshot = PyList_AsTuple(obj);
        if (!snapshot)
            return false;
        AppendNumber(text, PyTuple_GET_SIZE(snapshot));
        bool ok = EncodeItems(text, snapshot, depth + 1);
        Py_DECREF(snapshot);
        return ok;
    }
    if (PyDict_Check(obj))
        return EncodeDictBody(text, obj, depth + 1);
    if (!topLevel) {
        PyErr_SetString(PyExc_TypeError, "Unsupport object type is passed in as function argument.");
        return false;
    }
    // At the top level, a single non-container argument is sent as a one-item list: 7 becomes
    // "1\n3:7".
    text += '1';
    text += kItemSeparator;
    return EncodeValue(text, obj, depth + 1);
}

bool EncodeObjectRef(std::string& text, PyObject* obj)
{
    // An exception pending after the getter wins, even if it returned an id.
    PyObject* id = pTvexObjIDGeter ? pTvexObjIDGeter(obj) : nullptr;
    if (PyErr_Occurred()) {
        Py_XDECREF(id);
        return false;
    }
    // Bools are refused as ids because bool is a subclass of int.
    bool isId = id && PyLong_Check(id) && !PyBool_Check(id);
    long value = isId ? PyLong_AsLong(id) : 0;
    Py_XDECREF(id);
    if (!isId) {
        PyErr_SetString(PyExc_TypeError, "Unsupport object type is passed in as function argument.");
        return false;
    }
    // -1 is a valid id, so only a pending exception marks an overflow.
    if (value == -1 && PyErr_Occurred())
        return false;
    text += "92:";
    AppendNumber(text, value);
    return true;
}

bool EncodeValue(std::string& text, PyObject* obj, int depth)
{
    if (!obj) {
        text += "0:";
        return true;
    }
    if (!CheckDepth(depth))
        return false;
    // Bool is tested first and by exact type, because the int check below would also accept it.
    if (Py_IS_TYPE(obj, &PyBool_Type)) {
        text += obj == Py_True ? "11:1" : "11:0";
        return true;
    }
    if (PyLong_Check(obj)) {
        // Integers beyond 64 bits fail here with the library's OverflowError pending.
        long long v = PyLong_AsLongLong(obj);
        if (v == -1 && PyErr_Occurred())
            return false;
        // For example, -5 becomes "3:-5" and 2**31 becomes "20:2147483648".
        text += (v >= INT32_MIN && v <= INT32_MAX) ? "3:" : "20:";
        AppendNumber(text, v);
        return true;
    }
    if (PyFloat_Check(obj)) {
        text += "5:";
        AppendDouble(text, PyFloat_AS_DOUBLE(obj));
        return true;
    }
    if (PyUnicode_Check(obj))
        return EncodeString(text, obj);
    if (PyTuple_Check(obj) || PyList_Check(obj) || PyDict_Check(obj)) {
        // Containers nested in values carry "27:" before their body, and decoding reads that as a
        // list.
        text += "27:";
        return EncodeBody(text, obj, depth, false);
    }
    return EncodeObjectRef(text, obj);
}

// ---------------------------------------------------------------- decoding

PyObject* Malformed(const TvexTextCursor& c, const char* fault)
{
    // The offset counts bytes from the start of the reply.
    PyErr_Format(PyExc_ValueError, "Malformed reply: %s at byte %zd", fault, Py_ssize_t(c.pos - c.begin));
    return nullptr;
}

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

void SkipOne(TvexTextCursor& c)
{
    // Steps over one separator without checking which byte it is; at the end it does nothing, so
    // the next read reports the fault.
    if (c.pos < c.end)
        ++c.pos;
}

size_t Remaining(const TvexTextCursor& c)
{
    return size_t(c.end - c.pos);
}

enum class NumberRead { kOk, kNone, kOverflow };

// A decimal integer as strtoll reads one (blanks, sign, digits), within 64
// bits; the cursor moves only on success.
NumberRead ParseInt64(TvexTextCursor& c, long long& value)
{
    const char* p = c.pos;
    while (p < c.end && IsBlank(*p))
        ++p;
    bool negative = false;
    if (p < c.end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    const char* digits = p;
    unsigned long long magnitude = 0;
    // The negative limit is one larger, so "-9223372036854775808" reads, while
    // "9223372036854775808" overflows.
    const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    for (; p < c.end && *p >= '0' && *p <= '9'; ++p) {
        unsigned d = unsigned(*p - '0');
        // This test keeps magnitude * 10 + d within the limit without any unsigned wrap-around.
        if (magnitude > (limit - d) / 10)
            return NumberRead::kOverflow;
        magnitude = magnitude * 10 + d;
    }
    if (p == digits)
        return NumberRead::kNone;
    // Unsigned negation wraps, and the cast then gives the intended negative value, including the
    // 64-bit minimum.
    value = negative ? (long long)(0 - magnitude) : (long long)magnitude;
    c.pos = p;
    return NumberRead::kOk;
}

bool ReadInt64(TvexTextCursor& c, long long& value, const char* what)
{
    switch (ParseInt64(c, value)) {
    case NumberRead::kOk:
        return true;
    case NumberRead::kOverflow:
        PyErr_Format(PyExc_ValueError, "Malformed reply: %s beyond 64 bits at byte %zd", what,
                     Py_ssize_t(c.pos - c.begin));
        return false;
    default:
        PyErr_Format(PyExc_ValueError, "Malformed reply: %s expected at byte %zd", what,
                     Py_ssize_t(c.pos - c.begin));
        return false;
    }
}

// A count or length: not negative and no larger than what is left, since
// every element or byte takes at least one byte of the reply. Nothing is
// allocated from a count before this check.
bool ReadSize(TvexTextCursor& c, Py_ssize_t& size, const char* what)
{
    long long v = 0;
    const char* start = c.pos;
    if (!ReadInt64(c, v, what))
        return false;
    if (v < 0) {
        // Moves back so the error points at the number itself.
        c.pos = start;
        PyErr_Format(PyExc_ValueError, "Malformed reply: negative %s at byte %zd", what,
                     Py_ssize_t(c.pos - c.begin));
        return false;
    }
    // For example, a length of 5 with 3 bytes left is refused before anything is allocated.
    if ((unsigned long long)v > Remaining(c)) {
        PyErr_Format(PyExc_ValueError, "Malformed reply: %s runs past the end at byte %zd", what,
                     Py_ssize_t(c.pos - c.begin));
        return false;
    }
    size = Py_ssize_t(v);
    return true;
}

bool ReadDouble(TvexTextCursor& c, double& value)
{
    const char* p = c.pos;
    while (p < c.end && IsBlank(*p))
        ++p;
    // from_chars refuses a leading '+', which strtod accepts, so it is skipped here.
    if (p < c.end && *p == '+')
        ++p;
    // from_chars takes no locale: a comma LC_NUMERIC must not cut "2.5" to 2.
    auto r = std::from_chars(p, c.end, value, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument) {
        Malformed(c, "number expected");
        return false;
    }
    if (r.ec == std::errc::result_out_of_range) {
        // strtod's answer: the infinity or zero of the right sign.
        bool negative = *p == '-';
        const char* e = p;
        while (e < r.ptr && *e != 'e' && *e != 'E')
            ++e;
        bool tiny = e < r.ptr && e + 1 < r.ptr && e[1] == '-';
        value = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
    }
    c.pos = r.ptr;
    return true;
}

// `size` bytes of UTF-8 as a str; the length was checked by ReadSize.
PyObject* ReadUtf8(TvexTextCursor& c, Py_ssize_t size)
{
    // Still needed after ReadSize: the separator skipped since then shortens what is left. With
    // "3,ab", 3 fits the 3 bytes after the digits, but only 2 remain after the comma.
    if (size_t(size) > Remaining(c))
        return Malformed(c, "text runs past the end");
    // Invalid UTF-8 raises UnicodeDecodeError and leaves the cursor where it was.
    PyObject* s = PyUnicode_DecodeUTF8(c.pos, size, "strict");
    if (s)
        c.pos += size;
    return s;
}

// Length, one separator, then the bytes.
PyObject* ReadSizedString(TvexTextCursor& c)
{
    Py_ssize_t size = 0;
    if (!ReadSize(c, size, "string length"))
        return nullptr;
    SkipOne(c);
    return ReadUtf8(c, size);
}

PyObject* SetErrorRecord(TvexTextCursor& c)
{
    long long kind = 0;
    if (!ReadInt64(c, kind, "error kind"))
        return nullptr;
    SkipOne(c);
    Py_ssize_t size = 0;
    if (!ReadSize(c, size, "error message length"))
        return nullptr;
    SkipOne(c);
    if (size_t(size) > Remaining(c))
        return Malformed(c, "error message runs past the end");
    // Bad bytes are replaced rather than refused, so the server's own error is still raised.
    PyObject* message = PyUnicode_DecodeUTF8(c.pos, size, "replace");
    if (!message)
        return nullptr;
    c.pos += size;
    // Kinds with no mapping raise OSError. The record always ends with null and the exception set.
    PyObject* type = kind == kErrorValue     ? PyExc_ValueError
                     : kind == kErrorType    ? PyExc_TypeError
                     : kind == kErrorSyntax  ? PyExc_SyntaxError
                     : kind == kErrorRuntime ? PyExc_RuntimeError
                                             : PyExc_OSError;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    return nullptr;
}

PyObject* CallerResult(PyObject* result, const char* callback)
{
    if (result && PyErr_Occurred()) {
        // An object and a pending exception: the exception wins, so that no
        // further callback runs.
        Py_DECREF(result);
        return nullptr;
    }
    // A callback that gives null without an exception still leaves one pending, so callers can
    // rely on null meaning an error is set.
    if (!result && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "The %s returned no object", callback);
    return result;
}

PyObject* ReadTypedElement(TvexTextCursor& c, long long code)
{
    // The list-of-values code, like any code without a case here, makes each element a full
    // "code:payload" value.
    switch (code) {
    case kCodeInt32: {
        long long v = 0;
        // Elements are read as 64-bit integers, whichever width the server meant.
        return ReadInt64(c, v, "integer") ? PyLong_FromLongLong(v) : nullptr;
    }
    case kCodeDouble: {
        double v = 0;
        return ReadDouble(c, v) ? PyFloat_FromDouble(v) : nullptr;
    }
    case kCodeString:
        return ReadSizedString(c);
    default:
        return ReadPyObjectFromString(c);
    }
}

struct DepthGuard {
    // The depth lives on the cursor and is restored on every return path.
    explicit DepthGuard(TvexTextCursor& c) : cursor(c) { ++cursor.depth; }
    ~DepthGuard() { --cursor.depth; }
    // The list itself stands at depth - 1: the encoder's count of the lists
    // around a value.
    bool Ok() const { return cursor.depth - 1 <= kTvexMaxNesting; }
    TvexTextCursor& cursor;
};

}  // namespace

void WritePyObjectToString(std::string& text, PyObject* obj)
{
    // Failure is not returned: callers check PyErr_Occurred afterwards.
    EncodeValue(text, obj, 0);
}

void WritePyListToString(std::string& text, PyObject* obj)
{
    EncodeBody(text, obj, 0, true);
}

PyObject* ReadPyObjectFromString(TvexTextCursor& c)
{
    long long code = 0;
    if (!ReadInt64(c, code, "type code"))
        return nullptr;
    // Skips the ':' after the type code.
    SkipOne(c);
    switch (code) {
    case kCodeInt32:
    case kCodeInt64:
        return ReadTypedElement(c, kCodeInt32);
    case kCodeDouble:
    case kCodeString:
        return ReadTypedElement(c, code);
    case kCodeObject:
        return CreateTvexPythonObject(c);
    case kCodeError:
        return SetErrorRecord(c);
    case kCodeBool: {
        if (c.pos >= c.end)
            return Malformed(c, "boolean missing");
        // Any byte other than '0' counts as true.
        bool value = *c.pos++ != '0';
        return Py_NewRef(value ? Py_True : Py_False);
    }
    case kCodeSequence:
        return ReadPyListFromString(c);
    default:
        // Unknown codes give None and leave the rest of the text unread.
        return Py_NewRef(Py_None);
    }
}

// Only lists nest, so a level is counted here alone, as the encoder counts:
// whatever it sends, a reply of the same depth reads back.
PyObject* ReadPyListFromString(TvexTextCursor& c)
{
    DepthGuard depth(c);
    if (!depth.Ok())
        return Malformed(c, "values nest too deep");
    if (c.pos >= c.end)
        return Py_NewRef(Py_None);  // "27:" and nothing after it
    long long count = 0;
    const char* countAt = c.pos;
    if (!ReadInt64(c, count, "count"))
        return nullptr;
    long long elementCode = kCodeListOfValues;
    // A line feed right after the count means untyped values. Any other byte introduces an element
    // code: "3,5\n1.5\n2\n3.25" reads as three floats.
    bool typed = c.pos < c.end && *c.pos != kItemSeparator;
    if (typed) {
        SkipOne(c);
        if (!ReadInt64(c, elementCode, "element code"))
            return nullptr;
        // An unsupported element code yields None, and no elements are read.
        if (elementCode != kCodeInt32 && elementCode != kCodeDouble && elementCode != kCodeString &&
            elementCode != kCodeListOfValues)
            return Py_NewRef(Py_None);
    }
    if (count < 0) {
        c.pos = countAt;
        return Malformed(c, "negative count");
    }
    // Each element takes at least a separator byte, so a larger count cannot be met.
    if ((unsigned long long)count > Remaining(c))
        return Malformed(c, "count runs past the end");
    PyObject* list = PyList_New(Py_ssize_t(count));
    if (!list)
        return nullptr;
    for (Py_ssize_t i = 0; i < Py_ssize_t(count); ++i) {
        SkipOne(c);
        PyObject* item = ReadTypedElement(c, elementCode);
        if (!item) {
            Py_DECREF(list);  // releases the items read so far
            return nullptr;
        }
        PyList_SET_ITEM(list, i, item);
    }
    // Only untyped lists of two or more elements go to the block creator; other lists stay plain
    // lists.
    if (elementCode != kCodeListOfValues || count < 2 || !pBlockCreater)
        return list;
    PyObject* block = pBlockCreater(list);
    Py_DECREF(list);
    return CallerResult(block, "block creator");
}

PyObject* CreateTvexPythonObject(TvexTextCursor& c)
{
    if (!pPyObjCreater) {
        PyErr_SetString(PyExc_ValueError, "Script module is not initialized");
        return nullptr;
    }
    long long id = 0;
    if (!ReadInt64(c, id, "object id"))
        return nullptr;
    // The creator takes an int, so the id must fit in 32 bits.
    if (id < INT32_MIN || id > INT32_MAX)
        return Malformed(c, "object id beyond 32 bits");
    SkipOne(c);
    if (c.pos >= c.end)
        return Malformed(c, "object flag missing");
    // The object record is id, separator, flag byte, separator, name count, then for each name a
    // separator, length, separator and bytes. "7,1,1\n3,abc" calls the creator with (7, 1,
    // ["abc"]).
    int flag = *c.pos++ != '0' ? 1 : 0;
    SkipOne(c);
    Py_ssize_t count = 0;
    if (!ReadSize(c, count, "name count"))
        return nullptr;
    PyObject* names = PyList_New(count);
    if (!names)
        return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        SkipOne(c);
        PyObject* name = ReadSizedString(c);
        if (!name) {
            Py_DECREF(names);
            return nullptr;
        }
        PyList_SET_ITEM(names, i, name);
    }
    PyObject* obj = pPyObjCreater(int(id), flag, names);
    Py_DECREF(names);
    return CallerResult(obj, "object creator");
}

PyObject* DecodeTvexReply(const std::string& reply)
{
    // An empty reply means None, not an error.
    if (reply.empty())
        return Py_NewRef(Py_None);
    TvexTextCursor c(reply.data(), reply.size());
    return ReadPyObjectFromString(c);
}

PyObject* DecodeTvexRootReply(const std::string& reply)
{
    TvexTextCursor c(reply.data(), reply.size());
    long long first = 0;
    TvexTextCursor probe = c;
    // The root reply may start with "9:" or not. The probe reads a copy, so "9:7,0,0" and "7,0,0"
    // both give object 7. An unprefixed id of 9 is kept, because ',' follows it, not ':'.
    if (ParseInt64(probe, first) == NumberRead::kOk && first == kCodeObject && probe.pos < probe.end &&
        *probe.pos == ':')
        c.pos = probe.pos + 1;
    return CreateTvexPythonObject(c);
}

// Parameter values with units, the unit table, parametric tables and header
// cells, unique names and path components.
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "cxcore/NameServer.h"
#include "cxcore/ParametricFile.h"
#include "cxcore/Value.h"

namespace {

// Writes `content` to a new unique file under /tmp and removes it on destruction; the (void)! form
// discards write's result without a compiler warning.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content)
    {
        char tmpl[] = "/tmp/cx_value_XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            (void)!write(fd, content.data(), content.size());
            close(fd);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
};

}  // namespace

// Each row gives a text, the parameter type SetValueText must assign, and the expected real and
// imaginary parts, with NaN parts marking rows that must be rejected. It covers surrounding
// spaces, negative zero, the smallest subnormal, infinity, and complex forms with and without a
// real part. The rejected rows include a unit suffix, two numbers, a bare "i" and "1+i", which has
// no imaginary coefficient.
TEST(Value, TextTable)
{
    const double nan = std::nan("");
    struct Case {
        const char* text;
        int type;
        double re, im;
    } cases[] = {
        {"1.5", ValueBase::kReal, 1.5, 0},
        {"  -2e-3 ", ValueBase::kReal, -2e-3, 0},
        {"-0", ValueBase::kReal, -0.0, 0},
        {"1e-300", ValueBase::kReal, 1e-300, 0},
        {"4.9406564584124654e-324", ValueBase::kReal, 4.9406564584124654e-324, 0},
        {"inf", ValueBase::kReal, HUGE_VAL, 0},
        {"1+2i", ValueBase::kComplex, 1, 2},
        {"1.5e-3-2.5e+2i", ValueBase::kComplex, 1.5e-3, -250},
        {"-0.5-1e-3i", ValueBase::kComplex, -0.5, -1e-3},
        {"2i", ValueBase::kComplex, 0, 2},
        {"", ValueBase::kOther, nan, nan},
        {"abc", ValueBase::kOther, nan, nan},
        {"1.5mm", ValueBase::kOther, nan, nan},
        {"1 2", ValueBase::kOther, nan, nan},
        {"i", ValueBase::kOther, nan, nan},
        {"1+i", ValueBase::kOther, nan, nan},
    };
    for (const Case& c : cases) {
        Value v(Units::kNoUnit);
        // The success flag from SetValueText must match whether the row expects a number.
        EXPECT_EQ(c.type != ValueBase::kOther, v.SetValueText(c.text, Units::kNoUnit, false)) << c.text;
        EXPECT_EQ(c.type, v.GetParameterType()) << c.text;
        if (std::isnan(c.re)) {
            // Not a number must never read as 0.
            EXPECT_TRUE(std::isnan(v.GetDoubleValue())) << c.text;
            EXPECT_TRUE(std::isnan(v.GetImag())) << c.text;
            // A rejected text is still kept as the value's text.
            EXPECT_EQ(AString(c.text), v.GetText());
        } else {
            EXPECT_EQ(c.re, v.GetDoubleValue()) << c.text;
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately.
            EXPECT_EQ(std::signbit(c.re), std::signbit(v.GetDoubleValue())) << c.text;
            EXPECT_EQ(c.im, v.GetImag()) << c.text;
        }
    }
}

// Each value is tried as a real and as a complex with imaginary part -re/3, then carried through
// GetValueText and through a packed block. Both trips must restore it exactly, including negative
// zero, a subnormal, DBL_MAX, a 17-digit value and negative infinity.
TEST(Value, OwnTextAndBlockFormKeepEveryBit)
{
    const double values[] = {0.1, -0.0, 1e-300, 4.9406564584124654e-324, DBL_MAX, 0.12345678901234567, -HUGE_VAL};
    for (double re : values) {
        for (int type : {ValueBase::kReal, ValueBase::kComplex}) {
            Value v;
            if (type == ValueBase::kReal)
                v.SetReal(re);
            else
                v.SetComplex(re, -re / 3);
            Value fromText;
            ASSERT_TRUE(fromText.SetValueText(v.GetValueText(), Units::kNoUnit, false)) << v.GetValueText();
            EXPECT_TRUE(fromText == v) << v.GetValueText();

            io::CBlock b("B");
            io::DoDataExchange(b, false, "V", v);
            io::CBlock again;
            // Scientific notation with precision 16 gives 1 + 16 = 17 significant digits, enough
            // to restore any double exactly.
            ASSERT_TRUE(again.Unpack(b.Pack(std::ios_base::scientific, 16)));
            Value back;
            ASSERT_EQ(io::kNoError, io::DoDataExchange(again, true, "V", back));
            EXPECT_TRUE(back == v) << b.Pack();
        }
    }
    // A non-numeric text value must also survive the block exchange.
    Value text;
    text.SetValueText("open", Units::kNoUnit, false);
    io::CBlock b("B");
    io::DoDataExchange(b, false, "V", text);
    Value back;
    EXPECT_EQ(io::kNoError, io::DoDataExchange(b, true, "V", back));
    EXPECT_TRUE(back == text);
}

// A missing name gives kMissingElement. A bool or a three-number vector gives kBadElement and
// leaves the value at 5, while an int element is accepted and read as 7.
TEST(Value, BlockReadCodes)
{
    io::CBlock b("B");
    b.AddBool("Flag", true);
    b.AddNumberVec("Three", {1, 2, 3});
    b.AddInt("Int", 7);
    Value v;
    v.SetReal(5);
    EXPECT_EQ(io::kMissingElement, io::DoDataExchange(b, true, "None", v));
    EXPECT_EQ(io::kBadElement, io::DoDataExchange(b, true, "Flag", v));
    EXPECT_EQ(io::kBadElement, io::DoDataExchange(b, true, "Three", v));
    EXPECT_EQ(5, v.GetDoubleValue());
    EXPECT_EQ(io::kNoError, io::DoDataExchange(b, true, "Int", v));
    EXPECT_EQ(7, v.GetDoubleValue());
}

// Unit lookup is case-sensitive ("MM" is unknown) and filtered by unit class (mm is not a mass);
// unknown or empty names give kNoUnit or nullptr. ConvertToSI(1000) for mm equals ConvertToSI(1)
// for m, and 0 cel converts to 273.15, so conversion adds an offset as well as scaling.
TEST(Units, TableAndConversion)
{
    EXPECT_EQ(Units::kLength, Units::GetFullUnitType("mm", Units::kAnyUnitClass));
    EXPECT_EQ(Units::kNoUnit, Units::GetFullUnitType("xyz", Units::kAnyUnitClass));
    EXPECT_EQ(Units::kNoUnit, Units::GetFullUnitType("", Units::kAnyUnitClass));
    EXPECT_EQ(Units::kNoUnit, Units::GetFullUnitType("MM", Units::kAnyUnitClass));
    EXPECT_EQ(Units::kNoUnit, Units::GetFullUnitType("mm", Units::kMass));
    const UnitDefinition* mm = Units::GetUnitDef("mm", Units::kAnyUnitClass);
    const UnitDefinition* m = Units::GetUnitDef("m", Units::kLength);
    ASSERT_TRUE(mm && m);
    EXPECT_DOUBLE_EQ(1.0, mm->ConvertToSI(1000) / m->ConvertToSI(1));
    EXPECT_DOUBLE_EQ(1e-3, mm->ConvertToSI(1.0) / m->ConvertToSI(1.0));
    const UnitDefinition* cel = Units::GetUnitDef("cel", Units::kAnyUnitClass);
    ASSERT_TRUE(cel);
    EXPECT_DOUBLE_EQ(273.15, cel->ConvertToSI(0));
    EXPECT_EQ(nullptr, Units::GetUnitDef("xyz", Units::kAnyUnitClass));
}

TEST(ImportParametricFileHelper, TableRowsAndCells)
{
    // The text holds a #NumOfInput line, a header row, a data row, a blank line and a CRLF row
    // with trailing tabs. Three rows are expected, so the # line and the blank line must not
    // become rows.
    TempFile f("#NumOfInput\t2\nw[mm]\th\tloss\t\n1.5\t2\t0.125\t\n\n3\t\t4\t\t\r\n");
    ImportParametricFileHelper::Table t;
    ASSERT_TRUE(ImportParametricFileHelper::GetParametricTable(f.path, "\t\n", t));
    ASSERT_EQ(3u, t.size());
    EXPECT_EQ((std::vector<AString>{"w[mm]", "h", "loss"}), t[0]);
    EXPECT_EQ((std::vector<AString>{"1.5", "2", "0.125"}), t[1]);
    // An empty cell between others stays; those after the last value go.
    EXPECT_EQ((std::vector<AString>{"3", "", "4"}), t[2]);
    // A missing file fails; an empty file succeeds with no rows, so t must be cleared of the three
    // rows it held.
    EXPECT_FALSE(ImportParametricFileHelper::GetParametricTable(f.path + ".none", "\t\n", t));
    TempFile empty("");
    ASSERT_TRUE(ImportParametricFileHelper::GetParametricTable(empty.path, "\t\n", t));
    EXPECT_TRUE(t.empty());
}

TEST(ImportParametricFileHelper, HeaderCells)
{
    // A cell splits into a name and a bracketed unit only when the unit is known, so "w [xyz]" and
    // "[mm]" stay whole with no unit. An empty "[]" stays in the name, spaces inside the brackets
    // are trimmed, and only the last bracket pair counts as the unit. A stray "]" or a blank cell
    // fails.
    struct Case {
        const char* cell;
        bool ok;
        const char* name;
        const char* unit;
    } cases[] = {
        {"w [mm]", true, "w", "mm"}, {"w[mm]", true, "w", "mm"},   {"w [xyz]", true, "w [xyz]", ""},
        {"[mm]", true, "[mm]", ""},  {"a[]", true, "a[]", ""},     {"w]", false, "", ""},
        {"  ", false, "", ""},       {"loss", true, "loss", ""},   {"w [ mm ]", true, "w", "mm"},
        {"a[b][mm]", true, "a[b]", "mm"},
    };
    for (const Case& c : cases) {
        std::vector<AString> names, units;
        EXPECT_EQ(c.ok, ImportParametricFileHelper::GetVarNameAndUnits({c.cell}, "[]", false, names, units)) << c.cell;
        if (!c.ok)
            continue;
        ASSERT_EQ(1u, names.size());
        ASSERT_EQ(1u, units.size());
        EXPECT_EQ(AString(c.name), names[0]) << c.cell;
        EXPECT_EQ(AString(c.unit), units[0]) << c.cell;
    }
    std::vector<AString> names, units;
    // With the fourth argument true, an unknown unit is split off as well.
    ASSERT_TRUE(ImportParametricFileHelper::GetVarNameAndUnits({"w [xyz]"}, "[]", true, names, units));
    EXPECT_EQ("w", names[0]);
    EXPECT_EQ("xyz", units[0]);
}

// Names compare without regard to case, so once a name is added, any other casing of it is not
// unique and AddName refuses it.
TEST(LocalNameServer, UniqueIgnoringCase)
{
    LocalNameServer names;
    EXPECT_TRUE(names.IsNameUnique("WaveDesign1"));
    EXPECT_TRUE(names.AddName("WaveDesign1"));
    EXPECT_FALSE(names.IsNameUnique("wavedesign1"));
    EXPECT_FALSE(names.AddName("WAVEDESIGN1"));
    EXPECT_TRUE(names.IsNameUnique("WaveDesign2"));
}

// GetBackSubPath removes and returns the last component, treating both '/' and '\\' as separators.
// Separators at the end are skipped, and once the path is empty each further call returns an empty
// string.
TEST(CFileUtilities, GetBackSubPath)
{
    AString p = "/a/b\\c/d.prj";
    EXPECT_EQ("d.prj", CFileUtilities::GetBackSubPath(p));
    EXPECT_EQ("c", CFileUtilities::GetBackSubPath(p));
    EXPECT_EQ("b", CFileUtilities::GetBackSubPath(p));
    EXPECT_EQ("a", CFileUtilities::GetBackSubPath(p));
    EXPECT_EQ("", p);
    EXPECT_EQ("", CFileUtilities::GetBackSubPath(p));
    EXPECT_EQ("", p);
    AString trailing = "x/y//";
    EXPECT_EQ("y", CFileUtilities::GetBackSubPath(trailing));
    EXPECT_EQ("x", CFileUtilities::GetBackSubPath(trailing));
    EXPECT_EQ("", trailing);
}

/*
 * Holds one value as a real number, a complex pair or, when its text parses as neither, the text
 * itself, and moves it between text, block values and block storage. SetValueText trims the text,
 * tries ParseReal, then ParseComplex, and otherwise falls back to kOther with both parts NaN.
 * GetValueText and ToBlockValue write whichever form the type tag chose, and FromBlockValue and
 * DoDataExchange read those forms back. The unit type given to SetValueText is kept even when
 * parsing fails, and FromBlockValue reuses it when it re-parses text. A fixed unit table is
 * searched by name and class.
 */
#include "cxcore/Value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cxcore/Record.h"

namespace {

// The whole of `s` as a double; false for anything else.
bool ParseReal(const std::string& s, double& out)
{
    // strtod skips leading whitespace itself, so without this check " 1" would be accepted. An
    // empty string must be refused here because strtod consumes nothing, and the end check below
    // would then pass with 0.
    if (s.empty() || s[0] == ' ' || s[0] == '\t')
        return false;
    char* end = nullptr;
    errno = 0;
    // Whatever strtod accepts counts, including exponents, hexadecimal forms, "inf" and "nan".
    const double v = std::strtod(s.c_str(), &end);
    // Out of range still gives the nearest double (subnormal or infinity);
    // only the consumed length decides.
    if (end != s.c_str() + s.size())
        return false;
    out = v;
    return true;
}

// "re+imi", "re-imi" or "imi".
bool ParseComplex(const std::string& s, double& re, double& im)
{
    // There must be at least one character before the 'i', so a lone "i" is refused.
    if (s.size() < 2 || s.back() != 'i')
        return false;
    const std::string body = s.substr(0, s.size() - 1);
    // A body that is one number is purely imaginary: "2.5i" gives re 0 and im 2.5.
    if (ParseReal(body, im)) {
        re = 0;
        return true;
    }
    // Scans right to left for a sign that splits the real and imaginary parts. A sign just after
    // 'e' or 'E' belongs to an exponent and is skipped. Position 0 is never tried, so a leading
    // sign stays with the real part. Example: "1e-3+2i" has body "1e-3+2"; the '+' at 4 splits it
    // into "1e-3" and "+2", giving re 0.001 and im 2.
    for (size_t at = body.size(); at-- > 1;) {
        const char c = body[at];
        if ((c != '+' && c != '-') || body[at - 1] == 'e' || body[at - 1] == 'E')
            continue;
        double r, m;
        // The imaginary part keeps its sign, which strtod accepts, so both "+2" and "-2" parse.
        if (ParseReal(body.substr(0, at), r) && ParseReal(body.substr(at), m)) {
            re = r;
            im = m;
            return true;
        }
    }
    return false;
}

// Each row gives a name, a unit class and a factor; only "cel" has a fourth value. Names are
// matched case-sensitively, so "mH" and "MHz" stay apart.
const UnitDefinition kUnitTable[] = {
    {"m", Units::kLength, 1}, {"km", Units::kLength, 1e3}, {"cm", Units::kLength, 1e-2},
    {"mm", Units::kLength, 1e-3}, {"um", Units::kLength, 1e-6}, {"nm", Units::kLength, 1e-9},
    {"in", Units::kLength, 0.0254}, {"mil", Units::kLength, 2.54e-5}, {"ft", Units::kLength, 0.3048},
    {"kg", Units::kMass, 1}, {"g", Units::kMass, 1e-3}, {"mg", Units::kMass, 1e-6},
    {"s", Units::kTime, 1}, {"ms", Units::kTime, 1e-3}, {"us", Units::kTime, 1e-6}, {"ns", Units::kTime, 1e-9},
    {"min", Units::kTime, 60}, {"h", Units::kTime, 3600},
    {"rad", Units::kAngle, 1}, {"deg", Units::kAngle, M_PI / 180},
    {"Hz", Units::kFrequency, 1}, {"kHz", Units::kFrequency, 1e3}, {"MHz", Units::kFrequency, 1e6},
    {"GHz", Units::kFrequency, 1e9},
    {"K", Units::kTemperature, 1}, {"cel", Units::kTemperature, 1, 273.15},
    {"V", Units::kVoltage, 1}, {"mV", Units::kVoltage, 1e-3}, {"kV", Units::kVoltage, 1e3},
    {"A", Units::kCurrent, 1}, {"mA", Units::kCurrent, 1e-3},
    {"W", Units::kPower, 1}, {"mW", Units::kPower, 1e-3}, {"kW", Units::kPower, 1e3},
    {"ohm", Units::kResistance, 1}, {"kOhm", Units::kResistance, 1e3},
    {"F", Units::kCapacitance, 1}, {"uF", Units::kCapacitance, 1e-6}, {"nF", Units::kCapacitance, 1e-9},
    {"pF", Units::kCapacitance, 1e-12},
    {"H", Units::kInductance, 1}, {"mH", Units::kInductance, 1e-3}, {"uH", Units::kInductance, 1e-6},
    {"nH", Units::kInductance, 1e-9},
    {"percent", Units::kRatio, 1e-2},
};

}  // namespace

namespace Units {

const UnitDefinition* GetUnitDef(const AString& unitName, int unitClass)
{
    // Linear search in table order; the first row whose name matches and whose class matches, or
    // any class when kAnyUnitClass is given, is returned.
    for (const UnitDefinition& u : kUnitTable)
        if (unitName == u.GetName() && (unitClass == kAnyUnitClass || unitClass == u.GetFullUnitType()))
            return &u;
    return nullptr;
}

int GetFullUnitType(const AString& unitName, int unitClass)
{
    const UnitDefinition* u = GetUnitDef(unitName, unitClass);
    // kNoUnit covers both an unknown name and a name outside the requested class.
    return u ? u->GetFullUnitType() : kNoUnit;
}

}  // namespace Units

double Value::NaN() { return std::numeric_limits<double>::quiet_NaN(); }

// The third parameter is ignored. Parsing works on the trimmed copy, but text that parses as
// neither form is stored untrimmed, as given.
bool Value::SetValueText(const AString& text, int fullUnitType, bool)
{
    m_fullUnitType = fullUnitType;
    AString t(text);
    t.Trim();
    m_text.clear();
    double re = 0, im = 0;
    // Reals are tried first, so "3" becomes kReal rather than a complex with zero imaginary part.
    if (ParseReal(t, re)) {
        SetReal(re);
        return true;
    }
    if (ParseComplex(t, re, im)) {
        SetComplex(re, im);
        return true;
    }
    m_type = kOther;
    m_re = m_im = NaN();
    m_text = text;
    return false;
}

void Value::SetReal(double v)
{
    m_type = kReal;
    m_re = v;
    m_im = 0;
    m_text.clear();
}

void Value::SetComplex(double re, double im)
{
    m_type = kComplex;
    m_re = re;
    m_im = im;
    m_text.clear();
}

AString Value::GetValueText() const
{
    switch (m_type) {
    case kReal:
        // %.17g prints enough digits for ParseReal to get back the same double.
        return AString::Formatted("%.17g", m_re);
    case kComplex:
        // %+ always gives the imaginary part a sign, so the output takes the "re+imi" or "re-imi"
        // form that ParseComplex splits: re 1, im -2 prints as "1-2i".
        return AString::Formatted("%.17g%+.17gi", m_re, m_im);
    default:
        return m_text;
    }
}

io::CValue Value::ToBlockValue() const
{
    switch (m_type) {
    case kReal:
        return io::CValue::Double(m_re);
    case kComplex:
        // A complex value travels as a two-number vector, which is the only vector size
        // FromBlockValue accepts.
        return io::CValue::NumberVec({m_re, m_im});
    default:
        return io::CValue::Text(m_text);
    }
}

bool Value::FromBlockValue(const io::CValue& v)
{
    // Text is re-parsed and may become a real or a complex value. Text that parses as neither is
    // still stored as kOther, and true is returned either way.
    if (v.Kind() == io::EValueKind::kText) {
        SetValueText(v.RawText(), m_fullUnitType, false);
        return true;
    }
    if (v.Kind() == io::EValueKind::kNumberVec) {
        if (v.RawNumbers().size() != 2)
            return false;
        SetComplex(v.RawNumbers()[0], v.RawNumbers()[1]);
        return true;
    }
    // Unit values and booleans are refused before the generic GetDouble conversion can turn them
    // into a number.
    if (v.Kind() == io::EValueKind::kUnitValue || v.Kind() == io::EValueKind::kBool)
        return false;
    double d = 0;
    if (!v.GetDouble(d))
        return false;
    SetReal(d);
    return true;
}

bool Value::operator==(const Value& o) const
{
    if (m_type != o.m_type)
        return false;
    if (m_type == kOther)
        return m_text == o.m_text;
    // The comparison is bitwise, so a NaN equals an identical NaN, while 0.0 and -0.0 differ.
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    return same(m_re, o.m_re) && same(m_im, o.m_im);
}

namespace io {

ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, Value& value, TExcRq rq)
{
    // Writing always succeeds. On reading, a missing key is judged by detail::Missing from the
    // request kind, and a value FromBlockValue refuses becomes kBadElement.
    if (!reading) {
        block.AddValue(key, value.ToBlockValue());
        return kNoError;
    }
    const CValue* v = block.FindValue(key);
    if (!v)
        return detail::Missing(rq);
    return value.FromBlockValue(*v) ? kNoError : kBadElement;
}

}  // namespace io

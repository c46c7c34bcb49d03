#pragma once
// Numbers with units: the value of a parameter (real, complex or a text that
// is no number), the unit table and its conversions to SI.
#include "cxcore/AString.h"
#include "cxcore/Block.h"

// What a Value holds, as GetParameterType reports it.
class ValueBase {
public:
    enum ParameterType { kOther = 0, kReal = 1, kComplex = 2 };
    virtual ~ValueBase() = default;
    virtual int GetParameterType() const = 0;
};

namespace Units {
// Full unit type of a value without unit, and of a unit the table does not
// know.
constexpr int kNoUnit = 90;
// Unit class argument that searches every class of the table.
constexpr int kAnyUnitClass = 15;
}  // namespace Units

// One unit of the table: SI value = value * factor + offset.
class UnitDefinition {
public:
    UnitDefinition(const char* name, int fullUnitType, double factor, double offset = 0)
        : m_name(name), m_fullUnitType(fullUnitType), m_factor(factor), m_offset(offset) {}
    const char* GetName() const { return m_name; }
    int GetFullUnitType() const { return m_fullUnitType; }
    double ConvertToSI(double value) const { return value * m_factor + m_offset; }
    double ConvertFromSI(double si) const { return (si - m_offset) / m_factor; }

private:
    const char* m_name;
    int m_fullUnitType;
    double m_factor;
    double m_offset;
};

namespace Units {
// Full unit types of the table's classes.
enum FullUnitType {
    kLength = 1, kMass, kTime, kAngle, kFrequency, kTemperature, kVoltage, kCurrent, kPower, kResistance,
    kCapacitance, kInductance, kRatio
};
// Unit names compare exactly ("mm" is not "Mm"). `unitClass` is one of the
// full unit types, or kAnyUnitClass; a unit of another class is not found.
// kNoUnit when not found.
int GetFullUnitType(const AString& unitName, int unitClass);
// Null when not found.
const UnitDefinition* GetUnitDef(const AString& unitName, int unitClass);
}  // namespace Units

// A parameter value. Text forms that SetValueText understands (blanks around
// are ignored):
//   real     a decimal or exponent number, "inf", "-inf", "nan": "1.5", "-2e-3"
//   complex  real part, a sign, imaginary part and "i" ("1+2i", "-0.5-1e-3i"),
//            or an imaginary part alone ("2i")
// Anything else is kept as text; its numbers are NaN.
class Value : public ValueBase {
public:
    explicit Value(int fullUnitType = Units::kNoUnit) : m_fullUnitType(fullUnitType) {}
    // Replaces the content with what `text` holds. `fullUnitType` becomes the
    // value's unit type; `siUnits` true would take numbers as SI values,
    // which makes no difference without a unit. False when `text` is no
    // number (the value then holds the text).
    bool SetValueText(const AString& text, int fullUnitType, bool siUnits);
    void SetReal(double v);
    void SetComplex(double re, double im);

    int GetParameterType() const override { return m_type; }
    int GetFullUnitType() const { return m_fullUnitType; }
    // Real part (the number of a real value); NaN for a text.
    double GetDoubleValue() const { return m_type == kOther ? NaN() : m_re; }
    double GetReal() const { return GetDoubleValue(); }
    // Imaginary part: 0 for a real value, NaN for a text.
    double GetImag() const { return m_type == kOther ? NaN() : m_im; }
    // The text it was set from when it is no number.
    const AString& GetText() const { return m_text; }
    // The value's own text form, which SetValueText reads back exactly.
    AString GetValueText() const;

    // In a block: a real as a double value, a complex as a vector of two
    // doubles (real, imaginary), any other as a text value.
    io::CValue ToBlockValue() const;
    // False (and unchanged) for a value of another kind (bool, unit value,
    // vectors not of two numbers).
    bool FromBlockValue(const io::CValue& v);

    // Same kind and the same numbers bit for bit (or the same text).
    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }

private:
    static double NaN();
    int m_fullUnitType;
    int m_type = kReal;
    double m_re = 0;
    double m_im = 0;
    AString m_text;
};

namespace io {
// A Value under `key`, in the form of Value::ToBlockValue. 2 when missing, 1
// when the item is of another kind.
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, Value& value, TExcRq rq = kExcNotRequired);
}  // namespace io

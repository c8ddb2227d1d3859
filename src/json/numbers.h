// Numbers as text: the form of the JSON writing rules, and the general form of printf's %g with
// the shortest digits that read back as the same double.
#pragma once

#include <cstdint>
#include <string>

namespace lumaquist::json {

/// Appends `value` in the form the writing rules give: the shortest digits that read back as
/// the same double, in plain decimal when the magnitude is zero or in [1e-6, 1e21), otherwise
/// in exponent form with a sign and no leading zero in the exponent (1e+21, 1.5e-7); -0 keeps
/// its sign.
void appendNumber(std::string &out, double value);

/// Appends `value` as printf's %g writes it, but with the shortest digits that read back as
/// the same double: plain decimal when the decimal exponent is from -4 to 5, else exponent
/// form with at least two exponent digits ("1e+06", "2.5e-05").
void appendGeneralNumber(std::string &out, double value);

/// Appends a signed integer in plain decimal.
void appendInteger(std::string &out, std::int64_t value);

} // namespace lumaquist::json

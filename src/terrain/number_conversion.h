// Text to number exactly as the C library converts it: atof is strtod(text, 0),
// atoi is (int)strtol(text, 0, 10). Short plain decimals take an exact fast path.
#pragma once

double convertDecimal(const char* text);
int convertInteger(const char* text);

#pragma once
// The value of a hexadecimal digit, for the readers of hex in requests and
// key files.

// 0 to 15 for 0-9, a-f and A-F; -1 for any other character.
int HexDigitValue(char c);

// g_com: opens a serial device; the line is put into effect afterwards,
// as every later change is (endpoints/line.h).
#pragma once

#include "endpoints/file.h"

// The kernel's termios2 record (<asm/termbits.h>); declared only, because
// that header clashes with <termios.h>.
struct termios2;

class g_com : public g_file {
public:
    // -1 when already open or the device cannot be opened (err says why); 0 otherwise.
    int open_com(char const* name);
};

// The B constant of a rate, or BOTHER when the rate has none.
unsigned int g_com_value_baud(unsigned int baud);
// The rate of a B constant; 0 for BOTHER and codes without a rate.
unsigned int g_com_rate_of_code(unsigned int code);
// CS5, CS6 or CS7 for 5, 6 or 7; CS8 for every other value.
unsigned int g_com_value_bite_size(unsigned char byte_size);

// Turns the device's current settings in t into the raw line of the given
// rate, byte size, parity (0 none, 1 odd, 2 even, 3 mark, 4 space) and stop
// bits (0 one, 1 one and a half, 2 two). Pure: touches nothing but t.
void g_com_line_settings(termios2& t, unsigned int baud, unsigned char byte_size, unsigned char parity,
                         unsigned char stop_bits);

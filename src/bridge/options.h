// The command-line options that the argument scan accepts, in one table:
// a short letter (0 when the option has only a long name), a long name
// (null when it has only a letter) and whether it takes a value.
#pragma once

struct G_OPTION {
    char c_short;       // the letter after "-", case-sensitive; 0: long name only
    const char* p_long; // the name after "--", matched case-insensitively; null: letter only
    bool b_value;       // the letter takes the rest of its argument or the next argument
};

extern const G_OPTION G_OPTIONS[];
extern const unsigned G_OPTIONS_COUNT;

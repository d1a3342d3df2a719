// The command line, one row per option. The rows are the one place that
// knows the option names: the argument scan, the usage text and the man
// page check all read them.
//
// Adding an option: one field in G_SETTINGS (core/settings.h), with its
// default, and one row in G_OPTIONS (config.cpp), whose setter is usually
// one of the generic ones there.
#pragma once

struct G_SETTINGS;

struct G_OPTION {
    char c_short;         // the letter after "-", case-sensitive; 0: long name only
    const char* p_long;   // the name after "--", matched case-insensitively; null: letter only
    const char* p_value;  // what its value is called ("port"); null: it takes none
    // Parses the value (null for an option without one) into the record:
    // null when taken, else why the value is refused.
    const char* (*set)(G_SETTINGS& c, const char* value);
    const char* p_default;  // the value the record starts from; null: the field's own
    const char* p_usage;    // its line(s) in the usage text; null: shown on another row's line
};

// In the order of the usage text. A row with neither letter nor name is
// usage text only.
extern const G_OPTION G_OPTIONS[];
extern const unsigned G_OPTIONS_COUNT;

// Console reports: the error line that follows a failed call, and small
// time formatters. Standard output is wide-oriented, so everything here
// goes through the wide print functions.
#pragma once

// Prints the text (when not null) on its own line, then
// "   ^ERROR: <err as unsigned>, <strerror>" and an empty line on stdout.
// Returns err so callers can write "return print_format_inline(e, L"...")".
int print_format_inline(int err, const wchar_t* text);

// The same two lines on standard error.
int print_format_stderr(int err, const wchar_t* text);

// "<err> <text><strerror>" on stdout without a newline; a null text is empty.
int print_format_message(int err, const wchar_t* text);

// Milliseconds as "h:mm:ss.mmm [hh:mm:ss.ms]", "ss.mmm s " or
// "m:ss.mmm [mm:ss.ms]"; returns what wprintf returned.
int print_time(unsigned long long ms);

// As print_time, with tenths of a second and no unit text.
int print_time_short(unsigned long long ms);

// Makes descriptor 1 a duplicate of standard error's descriptor; the dup2 result.
int redirect_stdout_to_stderr();

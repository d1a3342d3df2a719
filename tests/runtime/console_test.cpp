/*
 * Checks the exact console text of the error reports, the two time formats and the redirection of
 * standard output. Each check runs in a child through run_captured, which returns both streams as
 * strings. Return values are compared inside the child, and only a small verdict comes back as its
 * exit status, 0 for a match.
 */
#include "runtime/console.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "capture.h"

namespace {

// Selects the function under test, so that one table and one test body serve all three reports.
enum class report_fn { inline_report, stderr_report, message };

struct report_case {
    const char* name;
    report_fn fn;
    int err;
    const wchar_t* text;
    const char* expected;
};

// Linux numbers and texts; a negative code shows its 32-bit unsigned pattern.
const report_case report_cases[] = {
    {"inline_null_text", report_fn::inline_report, 61, nullptr, "   ^ERROR: 61, No data available\n\n"},
    {"inline_empty_text", report_fn::inline_report, 61, L"", "\n   ^ERROR: 61, No data available\n\n"},
    {"inline_call_text", report_fn::inline_report, 2, L"open(path, O_RDWR)",
     "open(path, O_RDWR)\n   ^ERROR: 2, No such file or directory\n\n"},
    {"inline_negative", report_fn::inline_report, -1, L"\n!! recv(so)",
     "\n!! recv(so)\n   ^ERROR: 4294967295, Unknown error -1\n\n"},
    {"stderr_null_text", report_fn::stderr_report, 12, nullptr, "   ^ERROR: 12, Cannot allocate memory\n\n"},
    {"stderr_empty_text", report_fn::stderr_report, 12, L"", "\n   ^ERROR: 12, Cannot allocate memory\n\n"},
    {"stderr_text", report_fn::stderr_report, 12, L"!! alloc", "!! alloc\n   ^ERROR: 12, Cannot allocate memory\n\n"},
    {"stderr_negative", report_fn::stderr_report, -2, nullptr, "   ^ERROR: 4294967294, Unknown error -2\n\n"},
    {"message_text", report_fn::message, 5, L"write: ", "5 write: Input/output error"},
    {"message_null_text", report_fn::message, 5, nullptr, "5 Input/output error"},
    {"message_negative", report_fn::message, -1, L"x ", "4294967295 x Unknown error -1"},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of report_case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const report_case& c, std::ostream* os) { *os << c.name; }

class ReportTest : public ::testing::TestWithParam<report_case> {};

TEST_P(ReportTest, PrintsExactTextOnItsStreamAndReturnsTheNumber) {
    const report_case& c = GetParam();
    // Capturing by reference works across the fork because the child has its own copy of the
    // parent's memory.
    captured_output got = run_captured([&c]() {
        int rc = 0;
        switch (c.fn) {
        case report_fn::inline_report: rc = print_format_inline(c.err, c.text); break;
        case report_fn::stderr_report: rc = print_format_stderr(c.err, c.text); break;
        case report_fn::message: rc = print_format_message(c.err, c.text); break;
        }
        // The number itself cannot be the exit status, which has only 8 bits: -1 would arrive as
        // 255.
        return rc == c.err ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0) << "the result was not the error number";
    // The other stream is checked to be empty too, so text sent to the wrong place or to both
    // fails.
    if (c.fn == report_fn::stderr_report) {
        EXPECT_EQ(got.err, c.expected);
        EXPECT_EQ(got.out, "");
    } else {
        EXPECT_EQ(got.out, c.expected);
        EXPECT_EQ(got.err, "");
    }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Console, ReportTest, ::testing::ValuesIn(report_cases),
                         [](const ::testing::TestParamInfo<report_case>& info) { return info.param.name; });

TEST(ConsoleTest, StdoutStaysWideOrientedAfterAReport) {
    captured_output got = run_captured([]() {
        print_format_inline(1, nullptr);
        // A mode of 0 asks for the orientation without setting it, and a positive answer means
        // wide. The child's stdout starts with none, so the report itself has set it.
        return fwide(stdout, 0) > 0 ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "   ^ERROR: 1, Operation not permitted\n\n");
}

struct time_case {
    bool short_form;
    unsigned long long ms;
    const char* expected;
};

// Values sit on both sides of each change of form. The short form cuts the fraction and does not
// round it: 59999 ms gives 59.9, not 60.0. 3723456 ms is 1 h, 2 min, 3 s and 456 ms, so it ends in
// 03.4, and 65537 hours wrap to 1.
const time_case time_cases[] = {
    {false, 0, " 0.000 s "},
    {false, 1234, " 1.234 s "},
    {false, 59999, "59.999 s "},
    {false, 60000, " 1:00.000 [mm:ss.ms]"},
    {false, 3599999, "59:59.999 [mm:ss.ms]"},
    {false, 3600000, " 1:00:00.000 [hh:mm:ss.ms]"},
    {false, 90061001, "25:01:01.001 [hh:mm:ss.ms]"},
    // 65536 hours wrap the 16-bit hour count to 0: the sub-hour forms apply.
    {false, 65536ULL * 3600000ULL, " 0.000 s "},
    {false, 65536ULL * 3600000ULL + 61001, " 1:01.001 [mm:ss.ms]"},
    {true, 0, " 0.0 "},
    {true, 1234, " 1.2 "},
    {true, 59999, "59.9 "},
    {true, 60000, " 1:00.0 "},
    {true, 3600000, " 1:00:00.0 "},
    {true, 3723456, " 1:02:03.4 "},
    {true, 65537ULL * 3600000ULL + 5, " 1:00:00.0 "},
};

TEST(ConsoleTest, PrintTimeFormsAtTheirBoundaries) {
    for (const time_case& c : time_cases) {
        captured_output got = run_captured([&c]() {
            int n = c.short_form ? print_time_short(c.ms) : print_time(c.ms);
            // The result is the count of characters printed.
            return n == (int)strlen(c.expected) ? 0 : 1;
        });
        EXPECT_EQ(got.out, c.expected) << (c.short_form ? "print_time_short(" : "print_time(") << c.ms << ")";
        EXPECT_EQ(got.status, 0) << "result of " << c.ms;
    }
}

TEST(ConsoleTest, RedirectSendsDescriptorOneToStandardError) {
    captured_output got = run_captured([]() {
        int rc = redirect_stdout_to_stderr();
        // write goes straight to the descriptor, so the test sees where descriptor 1 leads without
        // any stdio buffering. Status 2 tells a failed write from an unexpected result of the
        // redirection, which gives 1.
        if (write(1, "moved", 5) != 5) return 2;
        return rc == 1 ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "moved");
}

}  // namespace
